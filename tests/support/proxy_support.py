"""The user's proxy settings and a real proxy for the end-to-end tests:
Debian's tinyproxy, started on a free loopback port with a configuration
and a log of its own, and the settings written into the prefix the way
Windows keeps them (the binary DefaultConnectionSettings of Internet
Settings, which Wine's WinHTTP reads)."""

from __future__ import annotations

import contextlib
import dataclasses
import pathlib
import shutil
import socket
import struct
import subprocess
import time
from typing import Iterator, List

import install_support as support
import signing
from tarnwick_release import index as package_index

INTERNET_SETTINGS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections"
SETTINGS_VALUE = "DefaultConnectionSettings"
DIRECT, FIXED, SCRIPT, DETECT = 0x01, 0x02, 0x04, 0x08


def free_port(host: str = "127.0.0.1") -> int:
    with socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET) as probe:
        probe.bind((host, 0))
        return probe.getsockname()[1]


@dataclasses.dataclass
class Tinyproxy:
    port: int
    log: pathlib.Path
    process: subprocess.Popen
    host: str = "127.0.0.1"

    @property
    def address(self) -> str:
        return f"[{self.host}]:{self.port}" if ":" in self.host else f"{self.host}:{self.port}"

    def tunnels(self) -> List[str]:
        """The targets of the CONNECT requests it logged, "host:port"."""
        found = []
        for line in self.log.read_text(errors="replace").splitlines():
            # CONNECT   Dec 20 14:08:56.797 [3153]: Request (file descriptor 5): CONNECT host:port HTTP/1.1
            request = line.partition("): CONNECT ")[2]
            if "Request (file descriptor" in line and request:
                found.append(request.split()[0])
        return found


@contextlib.contextmanager
def tinyproxy(folder: pathlib.Path, extra: str = "",
              host: str = "127.0.0.1") -> Iterator[Tinyproxy]:
    """A tinyproxy listening on `host` (127.0.0.1, or ::1)."""
    binary = shutil.which("tinyproxy") or "/usr/bin/tinyproxy"
    folder.mkdir(parents=True, exist_ok=True)
    port = free_port(host)
    log = folder / "tinyproxy.log"
    config = folder / "tinyproxy.conf"
    config.write_text(f"Port {port}\nListen {host}\nTimeout 60\nLogFile \"{log}\"\n"
                      f"LogLevel Connect\nMaxClients 20\nAllow {host}\n{extra}")
    process = subprocess.Popen([binary, "-d", "-c", str(config)], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while True:
            with contextlib.suppress(OSError), socket.create_connection((host, port), 1):
                break
            assert process.poll() is None, f"tinyproxy ended with {process.returncode}"
            assert time.monotonic() < deadline, "tinyproxy did not listen"
            time.sleep(0.05)
        yield Tinyproxy(port, log, process, host)
    finally:
        process.terminate()
        process.wait(10)


def connection_settings(flags: int, proxy: str = "", bypass: str = "", script: str = "") -> bytes:
    """DefaultConnectionSettings as Windows writes it: version, counter and
    flags, then the proxy, bypass list and script address, each with its
    length, then 32 bytes of zeros."""
    data = struct.pack("<III", 0x46, 1, flags)
    for text in (proxy, bypass, script):
        raw = text.encode("ascii")
        data += struct.pack("<I", len(raw)) + raw
    return data + bytes(32)


def reg(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run(["wine", "reg", *args], stdin=subprocess.DEVNULL, capture_output=True,
                          env=support.wine_environment(), timeout=60)


@contextlib.contextmanager
def user_proxy_settings(settings: bytes) -> Iterator[None]:
    """The user's proxy settings for the duration; none again afterwards."""
    written = reg("add", INTERNET_SETTINGS, "/v", SETTINGS_VALUE, "/t", "REG_BINARY", "/d",
                  settings.hex(), "/f")
    assert written.returncode == 0, written
    try:
        yield
    finally:
        reg("delete", INTERNET_SETTINGS, "/v", SETTINGS_VALUE, "/f")


@contextlib.contextmanager
def machine_wide_proxy(address: str) -> Iterator[None]:
    """The machine-wide WinHTTP proxy (what "netsh winhttp set proxy"
    writes), in the registry view that 32-bit programs read."""
    raw = address.encode("ascii")
    settings = struct.pack("<III", 0x18, 0, DIRECT | FIXED) + struct.pack("<I", len(raw)) + raw \
        + struct.pack("<I", 0)
    key = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections"
    written = reg("add", key, "/v", "WinHttpSettings", "/t", "REG_BINARY", "/d", settings.hex(),
                  "/f", "/reg:32")
    assert written.returncode == 0, written
    try:
        yield
    finally:
        reg("delete", key, "/v", "WinHttpSettings", "/f", "/reg:32")


def publish_with_index(service, data: bytes, version: str, package_service=None) -> str:
    """Publishes `data` as release `version` on `service`, with its signed
    index beside the package on `package_service` (`service` by default):
    a first install then asks for the metadata, the index, the package's
    central directory and the package, an update for the changed entries
    by ranges. Gives the package's file name."""
    package_service = package_service or service
    name = support.package_file_name(version, "amd64")
    path = package_service.add_package(name, data)
    index = package_index.encode(package_index.build(path))
    package_service.add_package(name + ".index", index)
    service.set_metadata(signing.metadata(
        version, signing.artifact(data, package_service.package_url(name), version=version),
        signing.index_artifact(index, package_service.package_url(name + ".index"),
                               version=version)))
    return name


def routing_script(proxied_port: int, proxy: str) -> bytes:
    """A proxy script that sends the URLs of one port through `proxy` and
    every other URL direct."""
    return ('function FindProxyForURL(url, host) {\n'
            f'  if (url.indexOf(":{proxied_port}/") >= 0) return "PROXY {proxy}";\n'
            '  return "DIRECT";\n'
            '}\n').encode()
