#!/usr/bin/python3
"""The setup's benchmarks, side by side in one run (scripts/bench.sh runs
this with a prefix of its own):

- four generated packages (64 MiB in 1 file; 256 MiB in 2,000 files;
  1 GiB in 20 files, deflated, about half of each file compresses away;
  and the most entries the package policy allows, 100,000, all empty but
  the launcher);
- the platform floor: bare loops of ours under the same Wine (bench/:
  bareDownload, a WinHTTP GET read loop into a file, with its session and
  TLS time apart; bareHash, one BCrypt SHA-256 pass; bareUnzip, minizip
  inflating every entry into files), and the native floor: curl,
  sha256sum, openssl dgst -sha256, unzip;
- a silent install of each package from the loopback HTTPS release service
  at the test build's built-in API (https://localhost:47443), profiled from
  outside: the service's request log and an inotify watch on the download
  folder and the install directory give the phases, the setup's own log
  (setup.log in the download folder) the steps before the first package
  byte; the peak resident set of the setup process this run started (found
  in the process tree under its own wine child, never by name across the
  machine) is read from /proc while it runs;
- a second install with the package already in the download folder;
- the download alone (the setup's downloadOnce) against the bare loop;
- start-up (`version`) against an empty program (hyperfine);
- the size of the release setup and of its parts (bench/size.py).

Every figure is a median over the rounds; ratios are against floors
measured in the same run. Writes docs/benchmarks.md, docs/benchmarks.png
and BUILD/bench/results.json.

usage: run.py BUILD_DIR [--rounds N] [--packages a,b,c] [--docs DIR] [--size-build DIR]
       run.py BUILD_DIR --report-only
Needs WINEPREFIX of a prefix whose wineserver runs (-p), trusting nothing
yet: the test CA is added here.
"""

from __future__ import annotations

import argparse
import dataclasses
import hashlib
import json
import os
import pathlib
import re
import shutil
import statistics
import subprocess
import sys
import threading
import time
import zipfile
from typing import Dict, List, Optional

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))
sys.path.insert(0, str(ROOT / "tests" / "support"))
sys.path.insert(0, str(ROOT / "bench"))

import signing  # noqa: E402
from tarnwick_release import policy  # noqa: E402
from fswatch import TreeWatch  # noqa: E402
from release_service import ReleaseService  # noqa: E402
from release_service.pki import make_test_pki  # noqa: E402

MIB = 1 << 20
API_PORT = 47443
LAUNCHER_NAME = "Tarnwick Launcher.exe"


@dataclasses.dataclass(frozen=True)
class PackageSpec:
    key: str
    label: str
    total: int
    files: int            # data files beside the launcher
    goal: float = 1.15    # install and reuse against their floors
    timeout: float = 1800  # seconds for one install


PACKAGES = [
    PackageSpec("64m-1", "64 MiB in 1 file", 64 * MIB, 1),
    PackageSpec("256m-2000", "256 MiB in 2,000 files", 256 * MIB, 2000),
    PackageSpec("1g-20", "1 GiB in 20 files", 1024 * MIB, 20),
    # Every entry a file creation and nothing to inflate: the per-file
    # costs alone. An install of it has taken some 270 s under Wine.
    # The policy's cap on entries counts the launcher too.
    PackageSpec("100k-empty", "100,000 empty entries", 0, policy.MAX_ENTRIES - 1, goal=1.5,
                timeout=3600),
]


def wine_path(path) -> str:
    return "Z:" + str(pathlib.Path(path).resolve()).replace("/", "\\")


def host_path(windows: str) -> pathlib.Path:
    out = subprocess.run(["winepath", "-u", windows], capture_output=True, text=True, check=True)
    return pathlib.Path(out.stdout.strip())


def run(command, env=None, timeout=1800) -> (float, str):
    started = time.monotonic()
    out = subprocess.run([str(c) for c in command], capture_output=True, text=True, env=env,
                         stdin=subprocess.DEVNULL, timeout=timeout)
    seconds = time.monotonic() - started
    if out.returncode != 0:
        sys.exit(f"{command[:3]} failed ({out.returncode}): {out.stdout[-500:]} {out.stderr[-500:]}")
    return seconds, out.stdout


def wine_environment(extra=None) -> Dict[str, str]:
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.setdefault("WINEDEBUG", "-all")
    env.update(extra or {})
    return env


# ---- Packages ------------------------------------------------------------------------------

def half_compressible(size: int, seed: int) -> bytes:
    """Random bytes with a zero after each: deflate's Huffman stage takes
    them to a little over half, as with typical program files."""
    import random
    rng = random.Random(seed)
    data = bytearray(size)
    data[0::2] = rng.randbytes((size + 1) // 2)
    return bytes(data)


def build_empty_package(spec: PackageSpec, launcher: bytes, path: pathlib.Path) -> None:
    """The launcher and spec.files empty files, 1,000 to a folder (a folder
    of 100,000 would measure Wine's directory scans more than the setup);
    no folder entries, which would count against the entry cap."""
    tmp = path.with_suffix(".tmp")
    with zipfile.ZipFile(tmp, "w", compression=zipfile.ZIP_STORED) as archive:
        info = zipfile.ZipInfo(LAUNCHER_NAME, date_time=(2024, 1, 1, 0, 0, 0))
        info.compress_type = zipfile.ZIP_DEFLATED
        archive.writestr(info, launcher)
        for index in range(spec.files):
            info = zipfile.ZipInfo(f"data/set-{index // 1000:03}/entry-{index:05}.dat",
                                   date_time=(2024, 1, 1, 0, 0, 0))
            archive.writestr(info, b"")
    outcome = policy.check_package(tmp, inflate=False)
    if not outcome.ok:
        sys.exit(f"the generated {spec.label} breaks the package policy: {outcome.detail}")
    tmp.rename(path)


def build_package(spec: PackageSpec, launcher: bytes, path: pathlib.Path,
                  other: frozenset = frozenset()) -> None:
    """The package this PackageSpec describes; the data files numbered in `other` get other
    bytes of the same size (bench/update.py's next release)."""
    if spec.total == 0:
        build_empty_package(spec, launcher, path)
        return
    sizes = [spec.total // spec.files] * spec.files
    sizes[-1] += spec.total - sum(sizes)
    block = half_compressible(min(max(sizes), 64 * MIB), seed=len(sizes))
    tmp = path.with_suffix(".tmp")
    with zipfile.ZipFile(tmp, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=1) as archive:
        info = zipfile.ZipInfo(LAUNCHER_NAME, date_time=(2024, 1, 1, 0, 0, 0))
        info.compress_type = zipfile.ZIP_DEFLATED
        archive.writestr(info, launcher)
        for index, size in enumerate(sizes):
            name = (f"data/part-{index:02}.bin" if spec.files < 100
                    else f"data/pack-{index // 50:02}/blob-{index:04}.bin")
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.file_size = size
            with archive.open(info, "w", force_zip64=size > 0x7FFFFFFF) as out:
                # Each file its own bytes: a rotation of the block.
                start = (index * 7919 + (104729 if index in other else 0)) % len(block)
                remaining = size
                while remaining:
                    piece = block[start:start + remaining] or block[:remaining]
                    out.write(piece)
                    remaining -= len(piece)
                    start = 0
    tmp.rename(path)


def cached_packages(cache: pathlib.Path, launcher: bytes, wanted: List[PackageSpec]
                    ) -> Dict[str, pathlib.Path]:
    cache.mkdir(parents=True, exist_ok=True)
    key = hashlib.sha256(launcher).hexdigest()[:12]
    paths = {}
    for spec in wanted:
        path = cache / f"{spec.key}-{key}.zip"
        if not path.exists():
            print(f"generating {spec.label} ...", flush=True)
            build_package(spec, launcher, path)
        paths[spec.key] = path
    return paths


def sha256_file(path) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as stream:
        for chunk in iter(lambda: stream.read(4 * MIB), b""):
            digest.update(chunk)
    return digest.hexdigest()


# ---- Peak memory -----------------------------------------------------------------------------

def children_of() -> Dict[int, List[int]]:
    """The host's parent-to-children map, read from /proc/*/stat."""
    tree: Dict[int, List[int]] = {}
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            stat = open(f"/proc/{entry.name}/stat").read()
        except OSError:
            continue
        # The name in parentheses may hold blanks and parentheses itself.
        parent = int(stat[stat.rindex(")") + 2:].split()[1])
        tree.setdefault(parent, []).append(int(entry.name))
    return tree


def image_of(pid: int) -> str:
    """The image name Wine shows for a Windows process: the base name of
    its argv[0], which Wine sets to the Windows path of the executable."""
    try:
        argv0 = open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0")[0]
    except OSError:
        return ""
    return argv0.decode(errors="replace").replace("\\", "/").rsplit("/", 1)[-1].lower()


def find_in_tree(root: int, image: str) -> Optional[int]:
    """The first process named `image` among `root` and its descendants:
    only the process tree this run started counts, so that a setup of
    another run on the machine is never measured."""
    tree = children_of()
    queue = [root]
    while queue:
        pid = queue.pop(0)
        if image_of(pid) == image.lower():
            return pid
        queue.extend(sorted(tree.get(pid, [])))
    return None


class PeakMemory(threading.Thread):
    """Polls the resident-set high-water mark (VmHWM) of the process named
    `image` in the tree under `root` (the wine process this run spawned)
    until it ends."""

    def __init__(self, root: int, image: str):
        super().__init__(daemon=True)
        self.root = root
        self.image = image
        self.peak_kib = 0
        self.pid: Optional[int] = None
        self._done = threading.Event()

    def run(self) -> None:
        while not self._done.is_set():
            if self.pid is None:
                self.pid = find_in_tree(self.root, self.image)
            if self.pid is not None:
                try:
                    status = open(f"/proc/{self.pid}/status").read()
                except OSError:
                    return  # it ended
                match = re.search(r"VmHWM:\s+(\d+) kB", status)
                if match:
                    self.peak_kib = max(self.peak_kib, int(match.group(1)))
            time.sleep(0.01)

    def stop(self) -> float:
        self._done.set()
        self.join()
        return self.peak_kib / 1024


# ---- One silent install, profiled --------------------------------------------------------------

PHASES = ["process start to the lock", "launcher check, session, TLS to the query",
          "query answer to the package request", "download", "hash after download", "hash again + ZIP check",
          "inflate + write (staging)", "swap + clean-up", "setup copy, uninstaller, registration",
          "launch + exit"]


def watched_install(setup: pathlib.Path, target: pathlib.Path, download: pathlib.Path,
                    service: ReleaseService, version: str, timeout: float) -> dict:
    """One silent install into `target`, watched from outside: its start and
    end on the monotonic clock, the inotify events of the download folder
    and the install directory, the service's requests, the setup log's lines
    (put on the same clock) and the peak resident set."""
    service.clear_log()
    log = download / "setup.log"
    log.unlink(missing_ok=True)
    target.mkdir(parents=True, exist_ok=True)
    with TreeWatch([target, download], recursive=False) as watch:
        started = time.monotonic()
        wall = time.time() - started   # the log's UTC clock on the monotonic axis
        process = subprocess.Popen(["wine", str(setup), "/S", *directory_words(target)],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, env=wine_environment())
        memory = PeakMemory(process.pid, setup.name)
        memory.start()
        try:
            code = process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            memory.stop()
            sys.exit(f"the install of {version} took longer than {timeout:.0f} s")
        ended = time.monotonic()
    peak = memory.stop()
    if code != 0:
        sys.exit(f"the install of {version} failed with {code}")
    if memory.pid is None:
        sys.exit(f"the setup process of the install of {version} was not found under wine")
    text = log.read_text(encoding="utf-8", errors="replace") if log.exists() else ""
    return {"started": started, "ended": ended, "events": watch.events,
            "requests": service.requests, "lines": log_events(text, wall), "peak_mib": peak}


def event_time(events, kind: str, path: pathlib.Path) -> Optional[float]:
    return next((e.time for e in events if e.kind == kind and e.path == path), None)


def profiled_install(setup: pathlib.Path, target: pathlib.Path, download: pathlib.Path,
                     service: ReleaseService, version: str, timeout: float) -> dict:
    zip_name = f"TarnwickLauncher-{version}-windows-amd64.zip"
    watched = watched_install(setup, target, download, service, version, timeout)
    started, ended, requests = watched["started"], watched["ended"], watched["requests"]

    def at(kind, path) -> Optional[float]:
        return event_time(watched["events"], kind, path)

    query = next(r.time for r in requests if r.path == "/updates/latest")
    get = next((r.time for r in requests if r.path.startswith("/packages/")), None)
    part = download / (zip_name + ".part")
    part_closed = at("CLOSE_WRITE", part)
    renamed = at("MOVED_TO", download / zip_name)
    staging = at("CREATE", target / ".setup-staging")
    swap = at("MOVED_TO", target / LAUNCHER_NAME)
    staging_gone = at("DELETE", target / ".setup-staging")
    lock_gone = at("DELETE", target / ".setup.lock")
    lock = at("CREATE", target / ".setup.lock")
    marks = [started, lock, query, get, part_closed, renamed, staging, swap, staging_gone,
             lock_gone, ended]
    phases = {}
    previous = started
    for name, mark in zip(PHASES, marks[1:]):
        if mark is None:   # a reuse run has no download
            phases[name] = 0.0
            continue
        phases[name] = max(0.0, mark - previous)
        previous = mark
    return {"seconds": ended - started, "phases": phases, "peak_mib": watched["peak_mib"],
            "downloaded": get is not None,
            "fixed": fixed_costs(started, watched["lines"], requests, ended)}


# ---- The steps before the first package byte -------------------------------------------------

LOG_LINE = re.compile(r"^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{3})Z \[(\d+)\] (.*)$")


def log_events(text: str, wall: float) -> List[tuple]:
    """The setup log's lines of the first process in it as (monotonic
    time, text); `wall` is time.time() - time.monotonic() at the start."""
    import calendar
    out, pid = [], None
    for line in text.splitlines():
        match = LOG_LINE.match(line)
        if not match:
            continue
        *fields, millis, process, message = match.groups()
        if pid is None:
            pid = process
        if process != pid:
            continue
        seconds = calendar.timegm(tuple(int(x) for x in fields) + (0, 0, 0)) + int(millis) / 1000
        out.append((seconds - wall, message))
    return out


# Each step ends at the first mark that matches; a step whose mark is
# missing (a run that took another path) has no figure.
FIXED_STEPS = [
    ("process start to the log's first line (Wine start, COM, common controls)", "log", "start: "),
    ("options and directory checks to the lock", "log", "lock taken in "),
    ("the launcher check", "log", "no launcher runs"),
    ("session and the user's proxy settings", "log", "proxy"),
    ("connection, TLS and request to the query's arrival", "request", "/updates/latest"),
    ("the query's answer (arrival to its status line)", "log", "GET https"),
    ("answer read, release chosen, signature checked", "log", "release "),
    ("free space, connection, TLS and request to the package's arrival", "request", "/packages/"),
    ("the package's status line (first byte)", "log", "GET https"),
]


def fixed_costs(started: float, lines: List[tuple], requests, ended: float) -> dict:
    """Seconds of each step of FIXED_STEPS, taken in order along the log
    and the service's request log, plus the setup's own request times."""
    steps, previous, cursor = {}, started, 0
    for name, source, mark in FIXED_STEPS:
        if source == "log":
            hit = next((i for i in range(cursor, len(lines)) if lines[i][1].startswith(mark)), None)
            moment = lines[hit][0] if hit is not None else None
            if hit is not None:
                cursor = hit + 1
        else:
            moment = next((r.time for r in requests if r.path.startswith(mark)), None)
        if moment is None:
            steps[name] = None
            continue
        steps[name] = max(0.0, moment - previous)
        previous = moment
    steps["whole: process start to the package's first byte"] = (
        previous - started if steps[FIXED_STEPS[-1][0]] is not None else None)
    answers = [int(m.group(1)) / 1000 for _, text in lines
               for m in [re.match(r"GET \S+ .*: status \d+ after (\d+) ms", text)] if m]
    return {"steps": steps, "request_seconds": answers[:2]}


def directory_words(path) -> List[str]:
    words = wine_path(path).split(" ")
    return [f"/D={words[0]}", *words[1:]]


# ---- The run ----------------------------------------------------------------------------------------

def median(values):
    return statistics.median(values) if values else float("nan")


def prepare_prefix(build: pathlib.Path):
    """The test PKI, its CA trusted in the prefix, and the setup's download
    folder there (where its setup.log goes)."""
    pki = make_test_pki(build / "pki")
    run(["wine", build / "tests" / "tools" / "trustCa.exe", wine_path(pki.ca_der)],
        env=wine_environment())
    driver = build / "tests" / "tools" / "transportDriver.exe"
    temp = json.loads(run(["wine", driver, "tempdir"], env=wine_environment())[1])["path"]
    download = host_path(temp) / "tarnwick-setup"
    download.mkdir(parents=True, exist_ok=True)
    return pki, download


def measure(build: pathlib.Path, specs: List[PackageSpec], rounds: int, work: pathlib.Path):
    setup = build / "native" / "installer" / "TarnwickSetup.exe"
    bench = build / "bench"
    driver = build / "tests" / "tools" / "transportDriver.exe"
    launcher = (build / "tests" / "tools" / "testLauncher.exe").read_bytes()
    pki, download = prepare_prefix(build)
    packages = cached_packages(build / "bench-cache", launcher, specs)
    results = {}
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)

    with ReleaseService(work / "service", port=API_PORT, tls=pki.server_tls) as service:
        for number, spec in enumerate(specs):
            path = packages[spec.key]
            data_size = path.stat().st_size
            digest = sha256_file(path)
            version = f"1.9.{number}"
            name = f"tarnwick-launcher-{version}-amd64.zip"
            served = service.package_dir / name
            service.package_dir.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(path, served)
            url = service.package_url(name)
            record = {"kind": "payload", "platform": "windows", "architecture": "amd64",
                      "url": url, "sha256": digest, "size": data_size,
                      "signature": signing.sign(version, digest, data_size)}
            service.set_metadata(signing.metadata(version, record))
            zip_name = f"TarnwickLauncher-{version}-windows-amd64.zip"
            samples: Dict[str, List[float]] = {}
            installs, reuses = [], []

            def sample(key, value):
                samples.setdefault(key, []).append(value)

            print(f"{spec.label}: archive {data_size / MIB:.0f} MiB, {rounds} rounds", flush=True)
            for _ in range(rounds):
                out = work / "out"
                shutil.rmtree(out, ignore_errors=True)
                out.mkdir()
                # -- platform floor (our bare loops under Wine), in-process seconds
                _, text = run(["wine", bench / "bareDownload.exe", url, wine_path(out / "bare.zip")],
                              env=wine_environment())
                _, whole, opening, connecting, answering = text.split()
                sample("bare download", float(whole))
                sample("bare session", float(opening))
                sample("bare connection, TLS, request", float(connecting))
                sample("bare answer", float(answering))
                (out / "bare.zip").unlink()
                _, text = run(["wine", bench / "bareHash.exe", wine_path(served)],
                              env=wine_environment())
                assert text.split()[0] == digest
                sample("bare hash", float(text.split()[2]))
                _, text = run(["wine", bench / "bareUnzip.exe", wine_path(served),
                               wine_path(out / "bare")], env=wine_environment(),
                              timeout=spec.timeout)
                sample("bare unzip", float(text.split()[2]))
                shutil.rmtree(out / "bare")
                # -- the setup's own pieces
                _, text = run(["wine", driver, "once", "0", url, str(data_size),
                               wine_path(out / "once.part")], env=wine_environment())
                answer = json.loads(text.strip().splitlines()[-1])
                assert answer["code"] == 0, answer
                sample("setup downloadOnce", answer["seconds"])
                (out / "once.part").unlink()
                seconds, text = run(["wine", bench / "hashFile.exe", wine_path(served)],
                                    env=wine_environment())
                assert text.split()[0] == digest
                sample("setup sha256 (process)", seconds)
                # -- native floor
                seconds, _ = run(["curl", "-s", "--cacert", pki.ca_cert, "-o", out / "c.zip", url])
                sample("curl", seconds)
                (out / "c.zip").unlink()
                sample("sha256sum", run(["sha256sum", served])[0])
                sample("openssl dgst -sha256", run(["openssl", "dgst", "-sha256", served])[0])
                sample("unzip", run(["unzip", "-q", "-o", served, "-d", out / "native"],
                                    timeout=spec.timeout)[0])
                shutil.rmtree(out / "native")
                # -- whole installs: fresh, then with the package already downloaded
                (download / zip_name).unlink(missing_ok=True)
                (download / (zip_name + ".part")).unlink(missing_ok=True)
                target = work / "Tarnwick Launcher"
                shutil.rmtree(target, ignore_errors=True)
                installs.append(profiled_install(setup, target, download, service, version,
                                                 spec.timeout))
                time.sleep(0.5)   # the launcher it started writes its record, then ends
                shutil.rmtree(target, ignore_errors=True)
                reuses.append(profiled_install(setup, target, download, service, version,
                                               spec.timeout))
                time.sleep(0.5)
                shutil.rmtree(target, ignore_errors=True)
            (download / zip_name).unlink(missing_ok=True)
            served.unlink()
            results[spec.key] = {
                "label": spec.label, "content_mib": spec.total / MIB,
                "archive_mib": data_size / MIB, "files": spec.files, "goal": spec.goal,
                "samples": samples, "installs": installs, "reuses": reuses}
            print(json.dumps({k: round(median(v), 3) for k, v in samples.items()}), flush=True)
    return results


def startup(build: pathlib.Path, work: pathlib.Path) -> dict:
    setup = build / "native" / "installer" / "TarnwickSetup.exe"
    empty = build / "bench" / "emptyProgram.exe"
    imports = build / "bench" / "emptyImports.exe"
    report = work / "hyperfine.json"
    run(["hyperfine", "-N", "--warmup", "3", "--runs", "20", "--export-json", report,
         "-n", "empty program", f"wine {empty}",
         "-n", "empty program with the setup's imports and COM", f"wine {imports}",
         "-n", "TarnwickSetup.exe version", f"wine {setup} version"], env=wine_environment())
    answer = json.loads(report.read_text())
    return {r["command"]: {"median": r["median"], "mean": r["mean"], "stddev": r["stddev"]}
            for r in answer["results"]}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--packages", default=",".join(p.key for p in PACKAGES))
    parser.add_argument("--docs", type=pathlib.Path, default=ROOT / "docs")
    parser.add_argument("--size-build", type=pathlib.Path)
    parser.add_argument("--report-only", action="store_true",
                        help="write the table and the plot again from BUILD/bench/results.json")
    args = parser.parse_args()
    build = args.build.resolve()
    import report
    if args.report_only:
        results = json.loads((build / "bench" / "results.json").read_text())
        (args.docs / "benchmarks.md").write_text(report.markdown(results))
        report.plot(results, args.docs / "benchmarks.png")
        print(report.summary(results))
        return 0
    wanted = [p for p in PACKAGES if p.key in args.packages.split(",")]
    work = build / "bench-work"

    import size
    results = {"load_before": os.getloadavg(), "rounds": args.rounds}
    results["packages"] = measure(build, wanted, args.rounds, work)
    results["startup"] = startup(build, work)
    if args.size_build:
        results["size"] = size.breakdown(args.size_build)
    results["load_after"] = os.getloadavg()
    (build / "bench").mkdir(exist_ok=True)
    (build / "bench" / "results.json").write_text(json.dumps(results, indent=1))
    text = report.markdown(results)
    args.docs.mkdir(parents=True, exist_ok=True)
    (args.docs / "benchmarks.md").write_text(text)
    report.plot(results, args.docs / "benchmarks.png")
    print(report.summary(results))
    return 0


if __name__ == "__main__":
    sys.exit(main())
