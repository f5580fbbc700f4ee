"""Tools for the end-to-end tests of whole installs: launcher packages built
around the test launcher (tests/tools/testLauncher.cpp), signed and
published on a release service; the launcher's start records; and a look
at the prefix from outside through inspect.exe (tests/tools/inspect.cpp):
registry values, shortcuts, known folders, processes.

Every Windows program runs in the prefix of WINEPREFIX (the test harness
sets it), or in the prefix that a `Tools` was made for. Processes are only
ever ended by their Windows process id, and `Launchers` ends only those it
started or was told about.

The test launcher, in short: on start it appends one JSON line (event
"start") to its record file, TARNWICK_TEST_RECORD or "launcher-starts.jsonl"
beside it, with its image, pid, parentPid, cwd, commandLine, arguments,
environment, the behaviour it chose and whether it has a window. Its
behaviour: the argument --exit, --stay or --exit-after=MS, else the words
of "launcher-behaviour.txt" beside it (the same three, and
close-on-request), else exit. While it stays, WM_QUERYENDSESSION,
WM_ENDSESSION and WM_CLOSE are recorded as lines of event "message"; it
ends on them only with close-on-request. Every way it ends by itself is a
line of event "exit". It always exits with 0.

Facts of Wine 8 that these tests live with:
- In a prefix booted without a display no program can create a window, so
  a staying launcher there has none (its start line says "window":
  {"error": 1400}); window messages need a prefix booted with a display
  (`display_prefix`).
- The Restart Manager is a set of stubs: RmStartSession,
  RmRegisterResources, RmGetList, RmShutdown (with or without
  RmForceShutdown) and RmEndSession all return 0, RmGetList lists no
  application, and no process is asked to close or closed: a staying
  launcher receives no message at all and keeps running. A launcher only
  "closes" under Wine if it ends by itself (exit-after) within the wait.
"""

from __future__ import annotations

import contextlib
import dataclasses
import functools
import hashlib
import io
import json
import os
import pathlib
import random
import shutil
import subprocess
import tempfile
import time
import uuid
import zipfile
from typing import Callable, Dict, Iterable, List, Mapping, Optional

import signing
from paths import wine_path, worker_dir

LAUNCHER_NAME = "Tarnwick Launcher.exe"
OLD_LAUNCHER_NAME = "TarnwickLauncher.exe"
RECORD_NAME = "launcher-starts.jsonl"
BEHAVIOUR_NAME = "launcher-behaviour.txt"
RECORD_VARIABLE = "TARNWICK_TEST_RECORD"
UNINSTALL_KEY = r"Software\Microsoft\Windows\CurrentVersion\Uninstall\TarnwickLauncher"
PROTOCOL_KEY = r"Software\Classes\tarnwick"

# Entries get a fixed time stamp, so that the same files make the same
# package bytes (and digest) in every run.
_ZIP_TIME = (2024, 1, 1, 0, 0, 0)
_WINE_OVERRIDES = "mscoree,mshtml=;winemenubuilder.exe=d"


def wine_environment(extra: Optional[Mapping[str, str]] = None, *, prefix=None,
                     display: Optional[str] = None) -> Dict[str, str]:
    """The environment for a Windows program: the harness's own, without a
    display (so that message boxes return at once) unless one is given."""
    environment = dict(os.environ)
    environment.pop("DISPLAY", None)
    environment.setdefault("WINEDEBUG", "-all")
    if prefix is not None:
        environment["WINEPREFIX"] = str(prefix)
    if display:
        environment["DISPLAY"] = display
    if extra:
        environment.update(extra)
    return environment


# What the two programs import at load time, what the setup loads on first
# use, and what Windows' own code loads by name on their behalf.
_IMPORTED = ["advapi32", "gdi32", "kernel32", "msvcrt", "ole32", "shell32", "user32", "ws2_32"]
_DELAY_LOADED = ["winhttp", "bcrypt", "crypt32", "rstrtmgr", "comctl32"]
_LOADED_BY_NAME = ["uxtheme", "dwmapi", "version", "cryptbase", "propsys", "profapi",
                   "userenv", "secur32", "sspicli", "iphlpapi", "dnsapi", "ncrypt",
                   "bcryptprimitives", "cryptsp", "rsaenh", "wintrust", "msasn1",
                   "windows.storage", "wininet", "urlmon", "mpr", "netapi32", "wtsapi32",
                   "dbghelp", "winmm", "ntmarta", "mswsock"]
PLANTED_DLL_NAMES = _IMPORTED + _DELAY_LOADED + _LOADED_BY_NAME


# ---- Packages ------------------------------------------------------------------------

def zip_package(files: Mapping[str, bytes], compression: int = zipfile.ZIP_DEFLATED) -> bytes:
    """A ZIP archive of the given entry names and contents, in that order."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name, data in files.items():
            info = zipfile.ZipInfo(name, date_time=_ZIP_TIME)
            info.compress_type = compression
            info.external_attr = 0o644 << 16
            archive.writestr(info, data)
    return buffer.getvalue()


def launcher_bytes(build_dir) -> bytes:
    return tool_path(build_dir, "testLauncher").read_bytes()


def launcher_package(build_dir, files: Optional[Mapping[str, bytes]] = None, *,
                     launcher: Optional[str] = LAUNCHER_NAME,
                     compression: int = zipfile.ZIP_DEFLATED) -> bytes:
    """A launcher package: the test launcher as `launcher` (None leaves it
    out), then `files`; an entry of `files` with the launcher's name wins."""
    entries: Dict[str, bytes] = {}
    if launcher is not None and launcher not in (files or {}):
        entries[launcher] = launcher_bytes(build_dir)
    entries.update(files or {})
    return zip_package(entries, compression)


def large_package_files(total_size: int = 64 << 20, count: int = 500,
                        seed: int = 1) -> Dict[str, bytes]:
    """`count` files of random bytes (so nothing compresses) in a few
    folders, of varied sizes that add up to exactly `total_size`; the same
    arguments give the same files."""
    if count < 1 or total_size < count:
        raise ValueError("need at least one byte for each of at least one file")
    rng = random.Random(seed)
    average = total_size / count
    weights = [rng.uniform(0.5, 1.5) for _ in range(count)]
    scale = total_size / sum(weights)
    sizes = [max(1, int(w * scale)) for w in weights]
    sizes[-1] += total_size - sum(sizes)
    if sizes[-1] < 1:  # rounding took too much from the others
        sizes = [int(average)] * count
        sizes[-1] += total_size - sum(sizes)
    data = rng.randbytes(total_size)
    files = {}
    offset = 0
    for index, size in enumerate(sizes):
        files[f"data/pack-{index // 50:02d}/blob-{index:04d}.bin"] = data[offset:offset + size]
        offset += size
    return files


@functools.lru_cache(maxsize=4)
def _cached_large_package(launcher: bytes, total_size: int, count: int, seed: int,
                          compression: int) -> bytes:
    files = {LAUNCHER_NAME: launcher}
    files.update(large_package_files(total_size, count, seed))
    return zip_package(files, compression)


def large_package(build_dir, total_size: int = 64 << 20, count: int = 500, seed: int = 1,
                  compression: int = zipfile.ZIP_STORED) -> bytes:
    """A launcher package with the test launcher and `large_package_files`;
    stored, not deflated, by default (deflating 64 MiB of noise costs 2 s
    and saves nothing). Kept for the session: tests must not change it."""
    return _cached_large_package(launcher_bytes(build_dir), total_size, count, seed,
                                 compression)


# ---- Publishing ----------------------------------------------------------------------

def package_file_name(version: str, architecture: str) -> str:
    return f"tarnwick-launcher-{signing.normalized(version)}-{architecture}.zip"


def publish_packages(service, version: str, packages: Mapping[str, bytes], *,
                     key: str = "test-release", **overrides) -> List[dict]:
    """Publishes one package per architecture (architecture -> bytes) as
    the release `version`, signed with the test key; gives the artifact
    records of the metadata, in the order of `packages`."""
    records = []
    for architecture, data in packages.items():
        name = package_file_name(version, architecture)
        service.add_package(name, data)
        records.append(signing.artifact(data, service.package_url(name), version=version,
                                        architecture=architecture, key=key, **overrides))
    service.set_metadata(signing.metadata(version, *records))
    return records


def publish_package(service, data: bytes, version: str = "1.4.0", architecture: str = "amd64",
                    *, key: str = "test-release", **overrides) -> dict:
    """Publishes `data` as the only package of release `version`."""
    return publish_packages(service, version, {architecture: data}, key=key, **overrides)[0]


def handed_package_environment(package, version: str = "1.4.0", architecture: str = "amd64",
                               *, key: str = "test-release") -> Dict[str, str]:
    """The variables through which the launcher hands the setup a package
    it has downloaded: the host file `package`, signed for `version`."""
    data = pathlib.Path(package).read_bytes()
    digest = hashlib.sha256(data).hexdigest()
    return {
        "TARNWICK_SETUP_PAYLOAD": wine_path(package),
        "TARNWICK_SETUP_VERSION": version,
        "TARNWICK_SETUP_ARCH": architecture,
        "TARNWICK_SETUP_SIG": signing.sign(signing.normalized(version), digest, len(data), key),
    }


# ---- Launcher records ----------------------------------------------------------------

def read_records(path) -> List[dict]:
    """Every complete line of a record file; none when it does not exist."""
    try:
        text = pathlib.Path(path).read_bytes().decode("utf-8")
    except FileNotFoundError:
        return []
    lines = text.split("\n")
    # A line is complete once its line feed is there.
    return [json.loads(line) for line in lines[:-1] if line.strip()]


def starts(records: Iterable[dict]) -> List[dict]:
    return [r for r in records if r.get("event") == "start"]


def wait_for_records(path, count: int = 1, predicate: Optional[Callable[[dict], bool]] = None,
                     timeout: float = 30.0) -> List[dict]:
    """Waits until the record file holds at least `count` lines that meet
    `predicate` (start lines by default) and gives those lines; fails the
    test with the file's content after `timeout` seconds."""
    predicate = predicate or (lambda r: r.get("event") == "start")
    deadline = time.monotonic() + timeout
    while True:
        found = [r for r in read_records(path) if predicate(r)]
        if len(found) >= count:
            return found
        if time.monotonic() >= deadline:
            raise AssertionError(f"{len(found)} of {count} records in {path} after {timeout} s: "
                                 f"{read_records(path)!r}")
        time.sleep(0.05)


def wait_until(condition: Callable[[], bool], timeout: float = 60.0,
               interval: float = 0.2) -> bool:
    """Whether `condition` comes true within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(interval)
    return True


def write_behaviour(directory, text: str) -> pathlib.Path:
    """Writes the behaviour file that the test launcher reads beside itself
    (for example "stay", "exit-after=2000", "stay close-on-request")."""
    path = pathlib.Path(directory) / BEHAVIOUR_NAME
    path.write_text(text + "\n")
    return path


# ---- The prefix from outside ---------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class RegistryValue:
    type: str                  # "REG_SZ", "REG_DWORD", ...
    data: object               # text for REG_SZ and REG_EXPAND_SZ, int, list, or hex text
    size: int                  # bytes stored, the terminating NUL of a string included
    terminated: Optional[bool] = None  # strings: whether the stored data ends in a NUL


@dataclasses.dataclass(frozen=True)
class RegistryKey:
    values: Dict[str, RegistryValue]   # by name; "" is the key's unnamed value
    subkeys: List[str]


@dataclasses.dataclass(frozen=True)
class Shortcut:
    # What IShellLinkW::GetPath answers. Wine keeps that path in the ANSI
    # code page, so letters outside it come back as "?"; `id_list_path`,
    # the target's item list turned back into a path, keeps them.
    target: str
    id_list_path: Optional[str]
    working_directory: str
    arguments: str
    description: str
    icon_location: str
    icon_index: int
    show_command: int
    hot_key: int


@dataclasses.dataclass(frozen=True)
class Process:
    pid: int
    parent_pid: int
    exe: str
    image: Optional[str]       # the full Windows image path; None if it cannot be read


@dataclasses.dataclass(frozen=True)
class UserFolders:
    """The prefix's user folders as host paths."""
    local_app_data: pathlib.Path
    desktop: pathlib.Path
    programs: pathlib.Path

    @property
    def download_folder(self) -> pathlib.Path:
        """The setup's "tarnwick-setup" folder in the user's TEMP."""
        return self.local_app_data.parent.parent / "Temp" / "tarnwick-setup"


def make_user_folders_private(prefix=None) -> List[pathlib.Path]:
    """Turns the prefix's links to the host's home folder into folders of
    the prefix, and gives the paths it changed. A new prefix links Desktop,
    Documents and the other profile folders to $HOME (or to its XDG
    folders), so without this a desktop shortcut of the setup would land in
    the real home folder of whoever runs the tests."""
    prefix = pathlib.Path(prefix or os.environ["WINEPREFIX"]).resolve()
    changed = []
    links = []
    # os.walk does not descend into linked folders: nothing of $HOME is read.
    for folder, directories, files in os.walk(prefix / "drive_c" / "users"):
        links += [pathlib.Path(folder, n) for n in directories + files
                  if os.path.islink(os.path.join(folder, n))]
    for link in sorted(links):
        target = link.resolve()
        if target == prefix or prefix in target.parents:
            continue
        link.unlink()
        link.mkdir()
        changed.append(link)
    return changed


class ToolFailure(AssertionError):
    pass


def tool_path(build_dir, name: str) -> pathlib.Path:
    path = pathlib.Path(build_dir) / "tests" / "tools" / f"{name}.exe"
    assert path.is_file(), f"{path} was not built"
    return path


@dataclasses.dataclass
class Tools:
    """inspect.exe and friends for one prefix: that of WINEPREFIX unless
    `prefix` is given; `display` lets them reach a display prefix's windows."""
    build_dir: pathlib.Path
    prefix: Optional[pathlib.Path] = None
    display: Optional[str] = None
    _folders: Optional[UserFolders] = dataclasses.field(default=None, repr=False)

    def environment(self, extra: Optional[Mapping[str, str]] = None) -> Dict[str, str]:
        return wine_environment(extra, prefix=self.prefix, display=self.display)

    def run(self, program: str, *args, env=None, timeout: float = 60.0,
            check: bool = True) -> subprocess.CompletedProcess:
        completed = subprocess.run(
            ["wine", str(tool_path(self.build_dir, program)), *[str(a) for a in args]],
            stdin=subprocess.DEVNULL, capture_output=True, env=self.environment(env),
            timeout=timeout)
        if check and completed.returncode != 0:
            raise ToolFailure(f"{program} {' '.join(map(str, args))} exited with "
                              f"{completed.returncode}: {completed.stdout!r} {completed.stderr!r}")
        return completed

    def inspect(self, *args, timeout: float = 60.0) -> dict:
        """One inspect.exe command; its JSON answer. A failing command fails
        the test with the tool's error text."""
        completed = self.run("inspect", *args, timeout=timeout, check=False)
        lines = completed.stdout.decode(errors="replace").strip().splitlines()
        answer = json.loads(lines[-1]) if lines else {}
        if completed.returncode != 0:
            raise ToolFailure(f"inspect {' '.join(map(str, args))}: {answer or completed.stderr!r}")
        return answer

    # -- registry

    def registry(self, subkey: str) -> Optional[RegistryKey]:
        """HKCU\\`subkey` with its values and subkey names; None when the key
        does not exist."""
        answer = self.inspect("reg", subkey)
        if not answer["exists"]:
            return None
        values = {v["name"]: RegistryValue(v["type"], v["data"], v["size"], v.get("terminated"))
                  for v in answer["values"]}
        return RegistryKey(values, answer["subkeys"])

    def registry_values(self, subkey: str) -> Optional[Dict[str, RegistryValue]]:
        key = self.registry(subkey)
        return None if key is None else key.values

    def delete_registry_key(self, subkey: str) -> None:
        """Deletes HKCU\\`subkey` with everything under it, if it exists."""
        subprocess.run(["wine", "reg", "delete", f"HKCU\\{subkey}", "/f"],
                       stdin=subprocess.DEVNULL, capture_output=True,
                       env=self.environment(), timeout=60)
        assert self.registry(subkey) is None, f"HKCU\\{subkey} is still there"

    def set_registry_value(self, subkey: str, name: str, data: str, type: str = "REG_SZ") -> None:
        """Writes one value with `wine reg add` ("" is the unnamed value)."""
        name_args = ["/ve"] if name == "" else ["/v", name]
        completed = subprocess.run(
            ["wine", "reg", "add", f"HKCU\\{subkey}", *name_args, "/t", type, "/d", data, "/f"],
            stdin=subprocess.DEVNULL, capture_output=True, env=self.environment(), timeout=60)
        if completed.returncode != 0:
            raise ToolFailure(f"reg add failed: {completed.stdout!r} {completed.stderr!r}")

    def set_registry_text_units(self, subkey: str, name: str, text: str) -> None:
        """Writes a REG_SZ value of any UTF-16 code units, lone surrogates
        included (which no command line carries), through `wine reg import`."""
        units = (text + "\0").encode("utf-16-le", "surrogatepass")
        key = "HKEY_CURRENT_USER\\" + subkey
        lines = ["Windows Registry Editor Version 5.00", "", f"[{key}]",
                 f'"{name}"=hex(1):' + ",".join(f"{b:02x}" for b in units), ""]
        with tempfile.TemporaryDirectory() as folder:
            reg = pathlib.Path(folder) / "value.reg"
            reg.write_bytes(b"\xff\xfe" + "\r\n".join(lines).encode("utf-16-le"))
            completed = subprocess.run(["wine", "reg", "import", _windows(reg)],
                                       stdin=subprocess.DEVNULL, capture_output=True,
                                       env=self.environment(), timeout=60)
        if completed.returncode != 0:
            raise ToolFailure(f"reg import failed: {completed.stdout!r} {completed.stderr!r}")

    # -- shortcuts and folders

    def shortcut(self, link) -> Shortcut:
        """What a .lnk file holds (host or Windows path)."""
        a = self.inspect("shortcut", _windows(link))
        return Shortcut(a["target"], a["idListPath"], a["workingDirectory"], a["arguments"], a["description"],
                        a["iconLocation"], a["iconIndex"], a["showCommand"], a["hotKey"])

    def make_shortcut(self, link, target, working_directory, description: str = "",
                      arguments: str = "") -> None:
        args = [_windows(link), _windows(target), _windows(working_directory)]
        if description or arguments:
            args.append(description)
        if arguments:
            args.append(arguments)
        self.inspect("make-shortcut", *args)

    def known_folder(self, name: str) -> str:
        """The Windows path of "programs", "desktop" or "localappdata"."""
        return self.inspect("known-folder", name)["path"]

    def host_path(self, windows: str) -> pathlib.Path:
        """The host path that a Windows path of the prefix names."""
        completed = subprocess.run(["winepath", "-u", windows], stdin=subprocess.DEVNULL,
                                   capture_output=True, text=True, env=self.environment(),
                                   timeout=60, check=True)
        return pathlib.Path(completed.stdout.strip())

    def user_folders(self) -> UserFolders:
        if self._folders is None:
            self._folders = UserFolders(
                *(self.host_path(self.known_folder(n))
                  for n in ("localappdata", "desktop", "programs")))
        return self._folders

    # -- holding files open

    @contextlib.contextmanager
    def holding(self, path, seconds: float = 180.0):
        """Keeps the file or folder at `path` (host or Windows path) open
        the way a running program does (no delete sharing) while the block
        runs; the holder's process ends after it."""
        process = subprocess.Popen(
            ["wine", str(tool_path(self.build_dir, "inspect")), "hold", _windows(path),
             str(int(seconds * 1000))],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            env=self.environment())
        try:
            line = process.stdout.readline().decode(errors="replace")
            answer = json.loads(line) if line.strip() else {}
            if "held" not in answer:
                raise ToolFailure(f"inspect hold {path}: {answer or 'no answer'}")
            yield
        finally:
            process.kill()
            process.wait()

    # -- processes

    def processes(self) -> List[Process]:
        return [Process(p["pid"], p["parentPid"], p["exe"], p["image"])
                for p in self.inspect("processes")["processes"]]

    def process(self, pid: int) -> Optional[Process]:
        return next((p for p in self.processes() if p.pid == pid), None)

    def kill(self, pid: int) -> None:
        """Ends the Windows process `pid` and waits for it. Only for a
        process that the test itself started."""
        answer = self.inspect("kill", pid)
        assert answer["ended"], f"process {pid} did not end"

    @contextlib.contextmanager
    def armed_kill(self, pid: int):
        """Opens the Windows process `pid` for a kill and yields `fire`, which
        ends it within milliseconds (no Wine start-up in between) and says
        whether the kill landed: False when the process had already ended
        on its own."""
        process = subprocess.Popen(
            ["wine", str(tool_path(self.build_dir, "inspect")), "armed-kill", str(pid)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            env=self.environment())

        def answer() -> dict:
            line = process.stdout.readline().decode(errors="replace")
            return json.loads(line) if line.strip() else {}

        def fire() -> bool:
            process.stdin.write(b"kill\n")
            process.stdin.flush()
            ended = answer()
            if "killed" not in ended:
                raise ToolFailure(f"inspect armed-kill {pid}: {ended or 'no answer'}")
            assert ended["ended"], f"process {pid} did not end"
            return ended["killed"]

        try:
            armed = answer()
            if "armed" not in armed:
                raise ToolFailure(f"inspect armed-kill {pid}: {armed or 'no answer'}")
            yield fire
        finally:
            process.kill()
            process.wait()
            process.stdin.close()
            process.stdout.close()

    def wait(self, pid: int, timeout: float) -> bool:
        """Whether process `pid` ends within `timeout` seconds."""
        return self.inspect("wait", pid, int(timeout * 1000), timeout=timeout + 60)["ended"]


def remove_registration(tools: Tools, user_folders: UserFolders) -> None:
    """Removes what an install registers in the prefix: the uninstall entry,
    the URL protocol and both shortcuts (with their Start-menu folder)."""
    for key in (UNINSTALL_KEY, PROTOCOL_KEY):
        tools.delete_registry_key(key)
    for link in (user_folders.desktop / "Tarnwick Launcher.lnk",
                 user_folders.programs / "Tarnwick Launcher" / "Tarnwick Launcher.lnk"):
        link.unlink(missing_ok=True)
    folder = user_folders.programs / "Tarnwick Launcher"
    if folder.is_dir():
        folder.rmdir()


def _windows(path) -> str:
    """A path for a Windows program: host paths become Z: paths, Windows
    paths stay."""
    text = str(path)
    return wine_path(text) if text.startswith("/") else text


# ---- Started launchers ---------------------------------------------------------------

@dataclasses.dataclass
class StartedLauncher:
    pid: int                   # its Windows process id
    record: dict               # its start line
    record_file: pathlib.Path
    host: Optional[subprocess.Popen] = None  # the host's wine process, when started here


class Launchers:
    """Starts copies of the test launcher in the prefix and ends, at
    `cleanup`, exactly the processes it started or was given with `track`."""

    def __init__(self, tools: Tools):
        self.tools = tools
        self.started: List[StartedLauncher] = []

    def start(self, directory, behaviour: Optional[str] = "stay", *, name: str = LAUNCHER_NAME,
              arguments: Iterable[str] = (), env: Optional[Mapping[str, str]] = None,
              record=None, copy: bool = True, timeout: float = 30.0) -> StartedLauncher:
        """Runs `directory`/`name` (a fresh copy of the test launcher unless
        `copy` is false) with `directory` as working directory and gives it
        once its start line is written. `behaviour` is passed as its
        argument ("stay", "exit", "exit-after=MS"); None leaves the choice
        to the behaviour file. `record` is a host path for
        TARNWICK_TEST_RECORD; by default the launcher writes beside itself."""
        directory = pathlib.Path(directory)
        directory.mkdir(parents=True, exist_ok=True)
        exe = directory / name
        if copy:
            shutil.copyfile(tool_path(self.tools.build_dir, "testLauncher"), exe)
        token = uuid.uuid4().hex
        extra = {"TARNWICK_TEST_TOKEN": token, **(env or {})}
        if record is not None:
            extra[RECORD_VARIABLE] = wine_path(record)
        record_file = pathlib.Path(record) if record is not None else directory / RECORD_NAME
        args = [*([f"--{behaviour}"] if behaviour else []), *arguments]
        host = subprocess.Popen(["wine", str(exe), *args], cwd=directory,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, env=self.tools.environment(extra))
        try:
            (line,) = wait_for_records(
                record_file, predicate=lambda r: r.get("event") == "start"
                and r.get("environment", {}).get("TARNWICK_TEST_TOKEN") == token,
                timeout=timeout)
        except AssertionError:
            host.kill()
            host.wait()
            raise
        launcher = StartedLauncher(line["pid"], line, record_file, host)
        self.started.append(launcher)
        return launcher

    def track(self, record: dict, record_file=None) -> StartedLauncher:
        """Takes over a launcher that something else started (the setup,
        say), by its start line, so that `cleanup` ends it too."""
        launcher = StartedLauncher(record["pid"], record, pathlib.Path(record_file or "."))
        self.started.append(launcher)
        return launcher

    def running(self, launcher: StartedLauncher) -> bool:
        """Whether that very process still runs: its id with its image."""
        process = self.tools.process(launcher.pid)
        return process is not None and process.image == launcher.record["image"]

    def cleanup(self) -> None:
        alive = {p.pid: p for p in self.tools.processes()}
        failures = []
        for launcher in self.started:
            process = alive.get(launcher.pid)
            # An id alone may have been reused; the image tells.
            if process is not None and process.image == launcher.record["image"]:
                try:
                    self.tools.kill(launcher.pid)
                except AssertionError as error:
                    failures.append(str(error))
            if launcher.host is not None:
                try:
                    launcher.host.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    failures.append(f"wine for {launcher.pid} did not end")
        self.started.clear()
        assert not failures, failures


# ---- A prefix with a display, for window messages --------------------------------------

def no_crash_dialog(environment: Mapping[str, str]) -> None:
    """Turns off the crash dialog of Wine's debugger in the prefix of
    `environment`: on a display it waits for a click, so a program that
    crashed would hang the test instead of failing it."""
    subprocess.run(["wine", "reg", "add", r"HKCU\Software\Wine\WineDbg", "/v",
                    "ShowCrashDialog", "/t", "REG_DWORD", "/d", "0", "/f"],
                   env=dict(environment), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True, timeout=120)


class DisplayPrefix:
    """A Wine prefix of its own booted on an X display (or on none, for
    `display` None), with its own wineserver and desktop keeper; `tools`
    works on it. Booting takes about 15 seconds. `stop` ends that
    wineserver and everything in the prefix."""

    def __init__(self, build_dir, path, display: str):
        self.build_dir = pathlib.Path(build_dir)
        self.path = pathlib.Path(path)
        self.display = display
        self.tools = Tools(self.build_dir, self.path, display)
        self._keeper: Optional[subprocess.Popen] = None

    def _environment(self) -> Dict[str, str]:
        return wine_environment({"WINEDLLOVERRIDES": _WINE_OVERRIDES, "WINEARCH": "win64"},
                                prefix=self.path, display=self.display)

    def start(self, attempts: int = 3) -> "DisplayPrefix":
        environment = self._environment()
        for attempt in range(1, attempts + 1):
            failure = self._boot(environment)
            if failure is None:
                break
            # Now and then Wine cannot start the boot's process in a new
            # prefix (exit 53); a prefix left half made would fail every test
            # given to it.
            if attempt == attempts:
                raise AssertionError(f"the prefix {self.path} did not boot in {attempts} "
                                     f"tries; the last one: {failure}")
            time.sleep(1.0)
        make_user_folders_private(self.path)
        self._keeper = subprocess.Popen(
            ["wine", str(tool_path(self.build_dir, "holdDesktop"))], env=environment,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return self

    def _boot(self, environment: Dict[str, str]) -> Optional[str]:
        """A new prefix at `path` with its persistent server, booted and
        without the crash dialog; None, or what went wrong with Wine's last
        words (kept in `boot_log`)."""
        subprocess.run(["wineserver", "-k"], env=environment, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        shutil.rmtree(self.path, ignore_errors=True)
        self.path.mkdir(parents=True)
        # The programs that boot leaves running inherit its output, so a pipe
        # would never reach its end: Wine writes to a file.
        with open(self.boot_log, "wb") as log:
            quiet = {"stdin": subprocess.DEVNULL, "stdout": log, "stderr": log}
            subprocess.run(["wineserver", "-p"], env=environment, check=True, timeout=60,
                           **quiet)
            booted = subprocess.run(["wineboot", "--init"], env=environment, timeout=300,
                                    **quiet)
        if booted.returncode != 0:
            tail = self.boot_log.read_bytes()[-2000:].decode(errors="replace")
            return f"wineboot --init exit {booted.returncode}: {tail.strip()}"
        try:
            no_crash_dialog(environment)
        except subprocess.CalledProcessError as error:
            return f"wine reg add exit {error.returncode}"
        return None

    @property
    def boot_log(self) -> pathlib.Path:
        return self.path.with_name(self.path.name + ".boot.log")

    def stop(self) -> None:
        subprocess.run(["wineserver", "-k"], env=self._environment(), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        if self._keeper is not None:
            self._keeper.wait(timeout=60)
            self._keeper = None

    def __enter__(self) -> "DisplayPrefix":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()


def display_prefix(build_dir, name: str = "wineprefix-e2e-display") -> Optional[DisplayPrefix]:
    """A `DisplayPrefix` in the test process's own folder of the build tree
    (`paths.worker_dir`) on its display (TARNWICK_TEST_DISPLAY), not yet
    started; None without a display."""
    display = os.environ.get("TARNWICK_TEST_DISPLAY")
    if not display:
        return None
    return DisplayPrefix(build_dir, worker_dir(build_dir) / name, display)

