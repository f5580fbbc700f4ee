"""Tools of the reliability suite (test_reliability*.py): whole setup runs
started from outside and watched, snapshots of folder trees, and the table
of cases tried that the suite writes (docs/reliability.md).

Runs that must not start the launcher or register anything are QA runs
("/qa" with TARNWICK_QA=1 and TARNWICK_SETUP_NO_LAUNCH=1): the setup's
pipeline is the same, and many of them can run side by side without
fighting over the one registration of the prefix."""

from __future__ import annotations

import contextlib
import dataclasses
import hashlib
import json
import os
import pathlib
import re
import socket
import ssl
import subprocess
import threading
import time
from typing import Callable, Dict, List, Mapping, Optional, Tuple

import install_support as support
from paths import wine_path

QA_QUIET = {"TARNWICK_QA": "1", "TARNWICK_SETUP_NO_LAUNCH": "1"}
RESULT_NAME = ".setup-result.ini"
LOCK_NAME = ".setup.lock"
STAGING_NAME = ".setup-staging"


def is_run_own_temporary(name: str, fixed: str) -> bool:
    """Whether name is a temporary of one run for the fixed name: the fixed
    name, the run's process id and a counter ("TarnwickSetup.exe.1234-2.tmp")."""
    return re.fullmatch(re.escape(fixed) + r"\.\d+-\d+\.tmp", name) is not None


def directory_args(path) -> List[str]:
    """"/D=" and the directory (a host path, or a Windows path as text) as
    separate words: Wine rebuilds the command line from them without quotes,
    so the raw line carries the blanks."""
    text = str(path)
    words = (wine_path(path) if text.startswith("/") else text).split(" ")
    return [f"/D={words[0]}", *words[1:]]


def read_result(path) -> Optional[Dict[str, str]]:
    """The keys of a result file, or None when there is none."""
    try:
        data = pathlib.Path(path).read_bytes()
    except FileNotFoundError:
        return None
    assert data[:2] == b"\xff\xfe", data[:16]
    lines = data[2:].decode("utf-16-le").split("\r\n")
    assert lines[0] == "[result]" and lines[-1] == "", lines
    return dict(line.split("=", 1) for line in lines[1:-1])


class SetupLog:
    """The setup log of the download folder, from the moment this was made:
    `lines()` gives what the runs since then have written, also when the
    log has been rotated to setup.old.log in the meantime."""

    def __init__(self, folder):
        self.path = pathlib.Path(folder) / "setup.log"
        self.old = pathlib.Path(folder) / "setup.old.log"
        self.mark = self.path.stat().st_size if self.path.exists() else 0

    def text(self) -> str:
        current = self.path.read_bytes() if self.path.exists() else b""
        if len(current) >= self.mark:
            data = current[self.mark:]
        else:
            old = self.old.read_bytes() if self.old.exists() else b""
            data = old[self.mark:] + current
        return data.decode("utf-8")

    def lines(self) -> List[str]:
        return self.text().splitlines()


# ---- Snapshots ---------------------------------------------------------------------------

Tree = Dict[str, Tuple]


def snapshot(root) -> Tree:
    """Every folder and file under root by its relative POSIX path: ("dir",)
    or ("file", size, sha256); links are not followed. An absent root is an
    empty tree."""
    root = pathlib.Path(root)
    tree: Tree = {}
    if not root.exists():
        return tree
    for folder, directories, files in os.walk(root):
        base = pathlib.Path(folder)
        for name in directories:
            tree[(base / name).relative_to(root).as_posix()] = ("dir",)
        for name in files:
            path = base / name
            if path.is_symlink():
                tree[path.relative_to(root).as_posix()] = ("link", os.readlink(path))
                continue
            digest = hashlib.sha256()
            with open(path, "rb") as stream:
                for chunk in iter(lambda: stream.read(1 << 20), b""):
                    digest.update(chunk)
            tree[path.relative_to(root).as_posix()] = ("file", path.stat().st_size,
                                                       digest.hexdigest())
    return tree


def tree_difference(before: Tree, after: Tree) -> Dict[str, List[str]]:
    """What changed between two snapshots: added, removed and changed paths."""
    return {
        "added": sorted(set(after) - set(before)),
        "removed": sorted(set(before) - set(after)),
        "changed": sorted(p for p in set(before) & set(after) if before[p] != after[p]),
    }


def files_of(tree: Tree) -> Dict[str, Tuple]:
    return {path: entry for path, entry in tree.items() if entry[0] == "file"}


def file_entry(data: bytes) -> Tuple:
    return ("file", len(data), hashlib.sha256(data).hexdigest())


# ---- Setup runs ----------------------------------------------------------------------------

@dataclasses.dataclass
class SetupRun:
    code: int
    seconds: float
    stdout: bytes
    stderr: bytes


def run_setup(setup_exe, *args, env: Optional[Mapping[str, str]] = None,
              timeout: float = 180) -> SetupRun:
    started = time.monotonic()
    completed = subprocess.run(["wine", str(setup_exe), *map(str, args)],
                               stdin=subprocess.DEVNULL, capture_output=True,
                               env=support.wine_environment(env), timeout=timeout)
    return SetupRun(completed.returncode, time.monotonic() - started, completed.stdout,
                    completed.stderr)


def run_setup_measured(setup_exe, *args, env: Optional[Mapping[str, str]] = None,
                       timeout: float = 300, preexec_fn: Optional[Callable[[], None]] = None
                       ) -> Tuple[SetupRun, float]:
    """A whole run and the peak resident memory (MiB) of the very process it
    started: under Wine the Windows process is the host process that `wine`
    becomes. `preexec_fn` runs in that process before `wine` starts (limits
    of its own, say)."""
    started = time.monotonic()
    process = subprocess.Popen(["wine", str(setup_exe), *map(str, args)],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, env=support.wine_environment(env),
                               preexec_fn=preexec_fn)
    peak_kib = 0
    try:
        while process.poll() is None:
            try:
                status = pathlib.Path(f"/proc/{process.pid}/status").read_text()
                match = re.search(r"^VmHWM:\s+(\d+) kB", status, re.M)
                if match:
                    peak_kib = max(peak_kib, int(match.group(1)))
            except OSError:
                pass
            if time.monotonic() - started > timeout:
                raise AssertionError(f"the setup ran longer than {timeout} s")
            time.sleep(0.01)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    return SetupRun(process.returncode, time.monotonic() - started, b"", b""), peak_kib / 1024


def start_setup(setup_exe, *args, env: Optional[Mapping[str, str]] = None) -> subprocess.Popen:
    return subprocess.Popen(["wine", str(setup_exe), *map(str, args)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=support.wine_environment(env))


def setup_processes(tools: support.Tools) -> List[support.Process]:
    """The setups that run, without the child a setup starts for a proxy
    look-up (a TarnwickSetup.exe whose parent is one)."""
    setups = [p for p in tools.processes() if p.exe.lower() == "tarnwicksetup.exe"]
    ids = {p.pid for p in setups}
    return [p for p in setups if p.parent_pid not in ids]


def wait_for_setup_pid(tools: support.Tools, host: subprocess.Popen, known=(),
                       timeout: float = 60) -> int:
    """The Windows process id of the setup that `host` started: the one
    TarnwickSetup.exe process that was not running before (`known`)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        assert host.poll() is None, f"the setup ended early with {host.returncode}"
        fresh = [p.pid for p in setup_processes(tools) if p.pid not in known]
        if len(fresh) == 1:
            return fresh[0]
        assert len(fresh) < 2, fresh
        time.sleep(0.05)
    raise AssertionError("the setup's process never showed up")


def kill_setup_when(tools: support.Tools, host: subprocess.Popen, known,
                    moment: Callable[[], bool], timeout: float = 120) -> bool:
    """Kills the setup that `host` started as soon as `moment()` holds,
    through a handle opened beforehand; whether the kill landed (False: the
    setup ended on its own between the moment and the kill). The setup
    ending before the moment fails the test."""
    try:
        pid = wait_for_setup_pid(tools, host, known)
        with tools.armed_kill(pid) as fire:
            deadline = time.monotonic() + timeout
            while not moment():
                assert host.poll() is None, f"the setup ended first ({host.returncode})"
                assert time.monotonic() < deadline, "the moment never came"
                time.sleep(0.002)
            landed = fire()
        host.wait(timeout=30)
        return landed
    finally:
        if host.poll() is None:
            host.kill()
            host.wait()


# ---- Loopback servers that misbehave -------------------------------------------------------

class RawServer(threading.Thread):
    """A listener on loopback that treats each connection with `serve`
    (socket) on a thread of its own, until it is stopped."""

    def __init__(self, serve: Callable[[socket.socket], None], tls=None):
        super().__init__(daemon=True)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.serve, self.tls = serve, tls
        self.connections = 0
        self._stopped = threading.Event()
        self._open: List[socket.socket] = []

    def run(self) -> None:
        self.listener.settimeout(0.2)
        while not self._stopped.is_set():
            try:
                connection, _ = self.listener.accept()
            except (socket.timeout, OSError):
                continue
            self.connections += 1
            self._open.append(connection)
            threading.Thread(target=self._handle, args=(connection,), daemon=True).start()

    def _handle(self, connection: socket.socket) -> None:
        try:
            if self.tls is not None:
                connection = self.tls.wrap_socket(connection, server_side=True)
                self._open.append(connection)
            self.serve(connection)
        except (OSError, ssl.SSLError):
            pass

    def base_url(self) -> str:
        return f"https://localhost:{self.port}"

    def stop(self) -> None:
        self._stopped.set()
        self.join()
        for connection in self._open:
            with contextlib.suppress(OSError):
                connection.close()
        self.listener.close()


def tls_context(pki) -> ssl.SSLContext:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(*pki.server_tls)
    return context


# ---- The table of cases ----------------------------------------------------------------------

@dataclasses.dataclass
class Row:
    section: str
    case: str
    expected: str
    observed: str = "(not reached)"
    held: bool = False
    # The place of its test in the run, then its own place among that test's
    # rows: test processes running side by side still give one order.
    place: Tuple[int, int] = (0, 0)


class Report:
    """Rows of the reliability table, in the order of their tests (`place`
    gives the current test's place in the run) and within a test in the
    order the cases ran; `case` marks a row held only when its block ends
    without a failure. Each test process `save`s its own rows; `load`
    brings those of all of them together."""

    SECTIONS = ["Hostile packages", "One verdict on every path", "Hostile local state",
                "Network shares", "Hostile registry values", "Planted DLLs", "Downgrades",
                "Network faults", "Stalled and trickled services", "Crash points",
                "Concurrency", "Held files", "Disk full", "Updates by ranges",
                "Updates by patches", "Real lines", "Proxies, proxy scripts and redirects",
                "Setup log", "Publishing"]
    NOTES = {
        "Setup log":
            "Silent QA runs against setup.log in the download folder: setups side by side "
            "across the 1 MiB cap; links, dangling links and files planted by a host "
            "process at the log's names and at its folder; and a release whose package "
            "address is 1.4 MB long, with the run's time and \"peak\", the peak resident "
            "memory of the setup's own process.",
        "Publishing":
            "`tarnwick-release publish --tree` against links planted in the tree, the "
            "guide's nginx site file (docs/nginx) started on loopback against names the tree "
            "does not publish, and release keys that verify no signature given to the "
            "configure (the test preset in a scratch folder) and to the tool's --pubkey.",
        "Updates by patches":
            "Three consecutive real releases from the npm registry (@esbuild/linux-x64 0.20.0 "
            "to 0.20.2, a 9.6 MB ELF binary rebuilt in every release, and typescript 5.4.3 to "
            "5.4.5, about a hundred files of which four JS bundles of 1.7 to 9.1 MB and "
            "package.json change a little) made into launcher packages of 121 entries (10.1 MB, "
            "42 MB unpacked), published in version order into one tree with `tarnwick-release "
            "publish --tree --key` (v2 indexes, a patch file per older release), and updated "
            "in silent QA runs over copies of an installation the setup made of 40.1.0 or "
            "40.2.0, from the release service (host-side changes in a folder of its own) or "
            "nginx with the guide's site file. A row holds when the installation is byte for "
            "byte the new release's, the log line's counts of files by patch and by range and "
            "their bytes are the index's, and the host served the patches and not the "
            "entries of the patched files. \"Peak\" is the peak resident memory of the "
            "setup's own process.",
        "Real lines":
            "Silent QA runs through a simulated wide-area line (tests/support/wan_support.py): "
            "the release service in a network namespace of its own behind a VDE hub and a "
            "`wirefilter` with the line's bandwidth, round trip and loss each way (named by "
            "its figures, as in the test ids), reached by name with a certificate of the test "
            "CA, serving a tree published with `tarnwick-release publish --tree --key` (v2 "
            "indexes, patches from the older release). Packages are stored random files of "
            "tens of MiB; an update runs over an installation the setup made from the older "
            "release's package handed over as the launcher hands one. \"Sent\" is the release "
            "service's own count of the body bytes it handed to its connections (`served`), "
            "which includes what an answer still had on its way when the setup stopped reading "
            "it (a part that reached the next part's start); \"sent again\" is the share of "
            "the host's TCP segments it retransmitted; \"put on the line\" the bytes its IP "
            "sent during the run (/proc/net/netstat), which include what was queued in the "
            "line when a part stopped (the line's queue has no bound). A host that refuses connections stops "
            "listening on its port (a connect is reset) and closes its kept-alive connections "
            "that wait for a request, as a host short of connections does; the answers under "
            "way go on. Kills are TerminateProcess through the "
            "setup's Windows process id (`inspect kill`). \"Peak\" is the peak resident memory "
            "of the setup's own process; times are as measured, on a machine running other "
            "tests beside.",
        "Hostile packages":
            "Every archive of tests/corpus/hostile.py, signed with the release key and handed "
            "to the setup (TARNWICK_SETUP_PAYLOAD, _VERSION, _SIG) in a silent QA run that "
            "starts nothing, each over a previous installation that the setup made, eight "
            "runs at a time. Refused: the result file's detail is the corpus's; an inotify "
            "watch over the folder holding the installation (all but the inside of "
            "`.setup-staging`) saw no write but the lock and the result file (with the new "
            "file it is written through, `.setup-result.ini.<process>-<n>.tmp`); that folder is "
            "byte-identical afterwards but for `.setup-result.ini`. Accepted: exactly the "
            "package's files (read by the publisher tool's own reader) over the previous "
            "files. The prefix's user folders are byte-identical after the whole batch.",
        "One verdict on every path":
            "Archives of tests/corpus/hostile.py (the cases whose verdict once depended on the "
            "way of installing, and refusals of each kind), each with a stored 256 KiB file "
            "appended, signed, and published with a signed index (built by the publisher "
            "tool, or from the same facts where it refuses to index what it cannot unpack), "
            "installed four ways in silent QA runs, eight at a time, each with a release "
            "service (QUARRIX_URL) and a release version of its own: handed by the launcher "
            "over a previous installation; streamed, a first install that unpacks while it "
            "downloads; an update by ranges over an installation of a release that shares "
            "the launcher and the 256 KiB file; a repair over the package's own files with "
            "the refused entry's file damaged. A row holds when every case of its group "
            "gives the corpus's exit code and detail on its way, the installation is "
            "byte-identical after a refusal (the package's files over it after an "
            "acceptance), no download attempt is repeated, and the release service's log "
            "shows the way (one whole download for the streamed install). Last, a staging "
            "write that fails for another reason than a full disk while the package "
            "downloads: the setup's process may write files of 4 MiB at most (RLIMIT_FSIZE, "
            "SIGXFSZ ignored), so that its 16 MiB staged file fails with EFBIG, which Wine "
            "gives Windows code as error 31 (\"General failure.\"). \"Peak\" is the peak "
            "resident memory of the setup's own process.",
        "Hostile local state":
            "What an attacker or an unlucky player leaves in the install directory and the "
            "download folder: files swapped under the setup while it runs, links and hard "
            "links at the names the setup writes, paths beyond the Windows limit, folders "
            "where the package has files, central directories of any size. Links are host "
            "symbolic links, which Wine shows to Windows programs as reparse points (to "
            "folders) or plain files (to files); hard links are host hard links. \"Outside\" "
            "is a folder outside the installation whose bytes must not change.",
        "Network shares":
            "A host folder linked at the prefix's `dosdevices/unc/SERVER/SHARE`, which Windows "
            "code under Wine sees as `\\\\SERVER\\SHARE`.",
        "Hostile registry values":
            "Values of the per-user uninstall entry (`InstallLocation`, `DisplayVersion`) set "
            "through the test tools before a run, as a damaged or hand-edited registration "
            "leaves them.",
        "Planted DLLs":
            "A marker DLL (tests/tools/plantedMarker.cpp) that notes every process that loads "
            "it, copied under the names of the DLLs the two programs import, delay-load, or "
            "that system code loads by name: advapi32, gdi32, kernel32, msvcrt, ole32, "
            "shell32, user32; winhttp, bcrypt, crypt32, rstrtmgr, comctl32; uxtheme, dwmapi, "
            "version, cryptbase, propsys, profapi, userenv, secur32, sspicli, iphlpapi, "
            "dnsapi, ncrypt, bcryptprimitives, cryptsp, rsaenh, wintrust, msasn1, "
            "windows.storage, wininet, urlmon, mpr, netapi32, wtsapi32, dbghelp, winmm, "
            "ntmarta.",
        "Downgrades":
            "Releases signed with the right key but older than the registered installation, "
            "from the release service or handed over by the launcher.",
        "Stalled and trickled services":
            "Loopback services that take the connection and never speak TLS, never answer, "
            "or answer a byte at a time, against the query's first pass (8-second time-outs) "
            "and the download; the query's second service is a good one.",
        "Network faults":
            "Each fault of tools/release_service/faults.py on the release query "
            "(`/updates/latest`) or on the package (`/packages/`), for good or for the first "
            "N requests, each case with a release service of its own (QUARRIX_URL in a QA "
            "run), a release version of its own (so its files in the download folder are its "
            "own) and a previous installation. \"Download folder\" is what is left there.",
        "Crash points":
            "The setup (500 files of a new release over 500 of the old one) is ended by "
            "TerminateProcess through its Windows process id (`inspect kill`) when an inotify "
            "watch shows the moment; then the same setup runs again.",
        "Concurrency":
            "Two setups started together on one directory (the package answer held back 4 s "
            "so that they overlap); installs while a test launcher runs.",
        "Held files":
            "A folder or file that another Windows program keeps open without delete sharing "
            "(`inspect hold`, opened the moment it appears) during a silent QA run.",
        "Proxies, proxy scripts and redirects":
            "The user's proxy settings written into the prefix as Windows keeps them "
            "(DefaultConnectionSettings); proxy scripts served, proxies played and endless "
            "headers sent by loopback servers of the harness (RawServer), tinyproxy where a "
            "real proxy is needed; a silent QA run against the release service (QUARRIX_URL), "
            "with a second one (TARNWICK_SETUP_API) where the query is to move on. \"Peak\" "
            "is the peak resident memory of the setup's own process.",
        "Updates by ranges":
            "Silent QA runs over an installation that the setup made from a handed package "
            "(for a first install, into an empty folder), against a release service of the "
            "case's own (QUARRIX_URL) that publishes the new package with its signed index, so "
            "that an update fetches only the changed entries by range; the service holds back, "
            "cuts or stalls ranged answers "
            "(tests/e2e/test_updateFaults.py), and counts the body bytes it sent. Kills are "
            "TerminateProcess through the setup's Windows process id (`inspect kill`); a small "
            "download folder is the tmpfs of \"Disk full\". \"Peak\" is the peak resident "
            "memory of the setup's own process.",
        "Disk full":
            "A tmpfs of 8 MiB mounted on the host and mapped as a drive letter of the prefix "
            "(a symbolic link in `dosdevices`); for the download folder TEMP and TMP point at "
            "it through `HKCU\\Environment` (Wine takes them from the registry, not from the "
            "caller).",
    }

    def __init__(self, place: Callable[[], int] = lambda: 0):
        self.rows: List[Row] = []
        self.notes: Dict[str, str] = dict(self.NOTES)
        self._place = place

    @contextlib.contextmanager
    def case(self, section: str, case: str, expected: str):
        row = Row(section, case, expected, place=(self._place(), len(self.rows)))
        self.rows.append(row)
        yield row
        row.held = True

    def note(self, section: str, text: str) -> None:
        self.notes[section] = text

    def save(self, path) -> None:
        data = {"rows": [dataclasses.asdict(r) for r in self.rows],
                "notes": {k: v for k, v in self.notes.items() if self.NOTES.get(k) != v}}
        pathlib.Path(path).write_text(json.dumps(data, ensure_ascii=False), encoding="utf-8")

    @classmethod
    def load(cls, paths) -> "Report":
        report = cls()
        for path in paths:
            data = json.loads(pathlib.Path(path).read_text(encoding="utf-8"))
            report.rows += [Row(**{**r, "place": tuple(r["place"])}) for r in data["rows"]]
            report.notes.update(data["notes"])
        report.rows.sort(key=lambda r: r.place)
        return report

    def markdown(self) -> str:
        def cell(text: str) -> str:
            return str(text).replace("|", "\\|").replace("\n", " ")

        held = sum(r.held for r in self.rows)
        lines = ["# Reliability suite: cases tried and held", "",
                 "Written by the reliability suite (`tests/e2e/test_reliability*.py`, part of "
                 "`scripts/test.sh`) from its own results; every row is one case the suite "
                 "ran against the real `TarnwickSetup.exe` of the test build under Wine.", "",
                 f"{held} of {len(self.rows)} cases held.", ""]
        sections = self.SECTIONS + sorted({r.section for r in self.rows} - set(self.SECTIONS))
        for section in sections:
            rows = [r for r in self.rows if r.section == section]
            if not rows:
                continue
            lines += [f"## {section}", ""]
            if section in self.notes:
                lines += [self.notes[section], ""]
            lines += ["| Case | Expected | Observed | Held |", "|---|---|---|---|"]
            lines += [f"| {cell(r.case)} | {cell(r.expected)} | {cell(r.observed)} | "
                      f"{'yes' if r.held else '**no**'} |" for r in rows]
            lines.append("")
        return "\n".join(lines)
