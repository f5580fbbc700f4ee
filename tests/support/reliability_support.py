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
import os
import pathlib
import re
import subprocess
import time
from typing import Dict, List, Mapping, Optional, Tuple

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
                       timeout: float = 300) -> Tuple[SetupRun, float]:
    """A whole run and the peak resident memory (MiB) of the very process it
    started: under Wine the Windows process is the host process that `wine`
    becomes."""
    started = time.monotonic()
    process = subprocess.Popen(["wine", str(setup_exe), *map(str, args)],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, env=support.wine_environment(env))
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
    return [p for p in tools.processes() if p.exe.lower() == "tarnwicksetup.exe"]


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


# ---- The table of cases ----------------------------------------------------------------------

@dataclasses.dataclass
class Row:
    section: str
    case: str
    expected: str
    observed: str = "(not reached)"
    held: bool = False


class Report:
    """Rows of the reliability table, in the order the cases ran; `case`
    marks a row held only when its block ends without a failure."""

    SECTIONS = ["Hostile packages", "Hostile local state", "Network shares",
                "Hostile registry values", "Planted DLLs", "Downgrades",
                "Network faults", "Stalled and trickled services", "Crash points",
                "Concurrency", "Held files", "Disk full"]
    NOTES = {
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
        "Disk full":
            "A tmpfs of 8 MiB mounted on the host and mapped as a drive letter of the prefix "
            "(a symbolic link in `dosdevices`); for the download folder TEMP and TMP point at "
            "it through `HKCU\\Environment` (Wine takes them from the registry, not from the "
            "caller).",
    }

    def __init__(self):
        self.rows: List[Row] = []
        self.notes: Dict[str, str] = dict(self.NOTES)

    @contextlib.contextmanager
    def case(self, section: str, case: str, expected: str):
        row = Row(section, case, expected)
        self.rows.append(row)
        yield row
        row.held = True

    def note(self, section: str, text: str) -> None:
        self.notes[section] = text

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
