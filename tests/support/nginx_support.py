"""Debian's nginx, started by a test as an ordinary process to serve a
release tree with the publisher's guide's own configuration.

The site configuration is docs/nginx/tarnwick-release.conf, the file that
docs/publishing.md shows whole. Its lines marked "# yours" name the host
(listen, server_name, the certificate and key, root, the access log); only
their values are replaced here, by the test's port on loopback, the test
CA's localhost certificate, the test's tree and a log in the test's folder.
Every other line runs as written.

Around it sits the test's own main configuration, in the shape of Debian's
/etc/nginx/nginx.conf (the site goes into its http block, after Debian's
mime.types), with the process's pid file, lock file, error log and
temporary folders in the test's folder, in the foreground (`daemon off`).
Run as root, the workers stay root: they must read the test's files, which
live in folders that only their owner may enter.
"""

from __future__ import annotations

import dataclasses
import os
import pathlib
import re
import signal
import socket
import subprocess
import time
from typing import Dict, List, Optional

from paths import ROOT

SITE_CONFIG = ROOT / "docs" / "nginx" / "tarnwick-release.conf"
NGINX = "/usr/sbin/nginx"
MARK = "# yours"
# The directives of the site file that name the host, in the file's order.
HOST_DIRECTIVES = ("listen", "server_name", "ssl_certificate", "ssl_certificate_key", "root",
                   "access_log")

_MAIN = """\
# The test's own nginx process; everything it writes stays in {run}.
daemon off;
master_process on;
worker_processes 1;
{user}pid {run}/nginx.pid;
lock_file {run}/nginx.lock;
error_log {run}/error.log info;

events {{
    worker_connections 64;
}}

http {{
    client_body_temp_path {run}/temp/client-body;
    proxy_temp_path {run}/temp/proxy;
    fastcgi_temp_path {run}/temp/fastcgi;
    uwsgi_temp_path {run}/temp/uwsgi;
    scgi_temp_path {run}/temp/scgi;

    # As in Debian's nginx.conf, where the site file is included.
    sendfile on;
    tcp_nopush on;
    include /etc/nginx/mime.types;
    default_type application/octet-stream;

    include {run}/tarnwick-release.conf;
}}
"""

# The guide's log format: time, address, "request line", status, bytes,
# range="Range header", "user agent".
_LOG_LINE = re.compile(r'^(?P<time>\S+) (?P<address>\S+) "(?P<request>[^"]*)" (?P<status>\d+) '
                       r'(?P<bytes>\d+) range="(?P<range>[^"]*)" "(?P<agent>[^"]*)"$')


@dataclasses.dataclass(frozen=True)
class Access:
    """One line of the access log."""
    line: str
    method: str
    target: str         # path with the query string, as requested
    status: int
    bytes: int
    range: Optional[str]   # the Range header; None without one
    agent: str

    @property
    def path(self) -> str:
        return self.target.split("?", 1)[0]


def site_config(values: Dict[str, str], text: Optional[str] = None) -> str:
    """The guide's site file with the values of its marked lines replaced:
    `values` maps each of HOST_DIRECTIVES to its new value. Fails when the
    marked lines are not exactly those directives."""
    text = SITE_CONFIG.read_text() if text is None else text
    lines = text.split("\n")
    marked = []
    for number, line in enumerate(lines):
        if not line.rstrip().endswith(MARK):
            continue
        statement = line[:line.rindex(MARK)].strip()
        directive = statement.split()[0]
        assert statement.endswith(";"), f"line {number + 1}: {line!r}"
        marked.append(directive)
        indent = line[:len(line) - len(line.lstrip())]
        lines[number] = f"{indent}{directive} {values[directive]};"
    assert tuple(marked) == HOST_DIRECTIVES, marked
    return "\n".join(lines)


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Nginx:
    """nginx serving `tree` over HTTPS on 127.0.0.1:`port` with the given
    certificate chain and key; its files in `run`. `start` returns once it
    accepts connections; `stop` ends it (and only it)."""

    def __init__(self, tree, run, port: int, certificate, key):
        self.tree = pathlib.Path(tree)
        self.run = pathlib.Path(run)
        self.port = port
        self.certificate = pathlib.Path(certificate)
        self.key = pathlib.Path(key)
        self.process: Optional[subprocess.Popen] = None

    @property
    def access_log_path(self) -> pathlib.Path:
        return self.run / "access.log"

    @property
    def error_log_path(self) -> pathlib.Path:
        return self.run / "error.log"

    def base_url(self) -> str:
        return f"https://localhost:{self.port}"

    def write_config(self) -> pathlib.Path:
        (self.run / "temp").mkdir(parents=True, exist_ok=True)
        site = site_config({
            "listen": f"127.0.0.1:{self.port} ssl",
            "server_name": "localhost",
            "ssl_certificate": str(self.certificate),
            "ssl_certificate_key": str(self.key),
            "root": str(self.tree),
            "access_log": f"{self.access_log_path} tarnwick_release",
        })
        (self.run / "tarnwick-release.conf").write_text(site)
        user = "user root root;\n" if os.geteuid() == 0 else ""
        main = self.run / "nginx.conf"
        main.write_text(_MAIN.format(run=self.run, user=user))
        return main

    def start(self, timeout: float = 30.0) -> "Nginx":
        main = self.write_config()
        command = [NGINX, "-p", str(self.run), "-e", str(self.error_log_path), "-c", str(main)]
        checked = subprocess.run([*command, "-t"], capture_output=True, text=True, timeout=60)
        assert checked.returncode == 0, f"nginx -t: {checked.stderr}"
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + timeout
        while True:
            if self.process.poll() is not None:
                raise AssertionError(f"nginx ended with {self.process.returncode}: "
                                     f"{self.errors()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return self
            except OSError:
                if time.monotonic() > deadline:
                    self.stop()
                    raise AssertionError(f"nginx does not listen on {self.port}: "
                                         f"{self.errors()}")
                time.sleep(0.05)

    def stop(self) -> None:
        if self.process is None:
            return
        # SIGQUIT: the master lets its worker finish and ends with it; SIGTERM:
        # the master ends its worker at once. Killing the master alone would
        # leave the worker behind, so that is the last resort only.
        for stop in (signal.SIGQUIT, signal.SIGTERM, signal.SIGKILL):
            if self.process.poll() is not None:
                break
            self.process.send_signal(stop)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                continue
        self.process = None

    def __enter__(self) -> "Nginx":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def errors(self) -> str:
        try:
            return self.error_log_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def log_lines(self) -> List[str]:
        try:
            return self.access_log_path.read_text().splitlines()
        except FileNotFoundError:
            return []

    def requests(self, at_least: int = 0, timeout: float = 10.0) -> List[Access]:
        """The access log, line by line, once it holds `at_least` lines:
        nginx writes a line when it has sent its answer, which may be just
        after the client has read it."""
        deadline = time.monotonic() + timeout
        while len(self.log_lines()) < at_least and time.monotonic() < deadline:
            time.sleep(0.05)
        found = []
        for line in self.log_lines():
            match = _LOG_LINE.match(line)
            assert match, f"not the guide's log format: {line!r}"
            method, _, rest = match["request"].partition(" ")
            target = rest.rsplit(" ", 1)[0]
            found.append(Access(line, method, target, int(match["status"]),
                                int(match["bytes"]),
                                None if match["range"] == "-" else match["range"],
                                match["agent"]))
        return found
