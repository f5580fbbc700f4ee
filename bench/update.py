#!/usr/bin/python3
"""The update benchmarks, side by side in one run (scripts/bench.sh runs
this after run.py, with the same build and prefix):

- an update by ranges of the 256 MiB / 2,000-file package with 1 % and
  10 % of its files changed, and of the 1 GiB / 20-file package with one
  file changed, each beside a full install of the same release into a
  fresh folder;
- a run over an installation in which nothing changed (the check alone)
  beside one bare SHA-256 pass (bench/bareHash.exe) over the installed
  bytes;
- the peak resident memory of a full install and of the check over the
  100,000-entry package.

Bytes fetched are read from the release service's request log (the index
whole, then the Range of each package request). Writes its section of
docs/benchmarks.md (between the update markers) and BUILD/bench/updates.json.

usage: update.py BUILD_DIR [--cases a,b] [--docs DIR]
Needs WINEPREFIX of a prefix whose wineserver runs (-p); the release API
port is TARNWICK_BENCH_API_PORT (47443 unless told).
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))

import run as bench  # noqa: E402
import signing  # noqa: E402  (tests/support, on the path through run)
from release_service import ReleaseService  # noqa: E402
from tarnwick_release import index as pkgindex  # noqa: E402

MIB = bench.MIB
API_PORT = int(os.environ.get("TARNWICK_BENCH_API_PORT", "47443"))
MARK_START = "<!-- update benchmarks: bench/update.py -->"
MARK_END = "<!-- end of the update benchmarks -->"
SPECS = {spec.key: spec for spec in bench.PACKAGES}

# (key, package, how many of its data files change, label)
CASES = [
    ("256m-1pct", "256m-2000", 20, "256 MiB in 2,000 files, 1 % changed"),
    ("256m-10pct", "256m-2000", 200, "256 MiB in 2,000 files, 10 % changed"),
    ("1g-one", "1g-20", 1, "1 GiB in 20 files, one changed"),
    ("100k-check", "100k-empty", 0, "100,000 empty entries, nothing changed"),
]


def changed_package(spec, launcher: bytes, path: pathlib.Path, changed: int) -> None:
    """The package this PackageSpec describes, with `changed` of its data files, spread through
    the archive, given other bytes of the same size."""
    step = max(1, spec.files // max(1, changed))
    bench.build_package(spec, launcher, path, frozenset(index * step for index in range(changed)))


def publish(service: ReleaseService, package: pathlib.Path, version: str,
            with_index: bool = True) -> dict:
    """Serves the package and its index as release `version`; gives the
    index read back. Without the index in the metadata the setup takes the
    whole package and unpacks it once it has arrived."""
    name = f"tarnwick-launcher-{version}-amd64.zip"
    served = service.package_dir / name
    service.package_dir.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(package, served)
    index_data = pkgindex.encode(pkgindex.build(served))
    (service.package_dir / (name + ".index")).write_bytes(index_data)
    digest, size = bench.sha256_file(served), served.stat().st_size
    payload = {"kind": "payload", "platform": "windows", "architecture": "amd64",
               "url": service.package_url(name), "sha256": digest, "size": size,
               "signature": signing.sign(version, digest, size)}
    index = signing.index_artifact(index_data, service.package_url(name + ".index"),
                                   version=version)
    service.set_metadata(signing.metadata(version, payload, *([index] if with_index else [])))
    return {"index": pkgindex.decode(index_data), "index_size": len(index_data), "size": size,
            "served": served, "sha256": digest}


def clean_downloads(download: pathlib.Path) -> None:
    for path in download.glob("TarnwickLauncher-*"):
        path.unlink()


def timed_run(setup, target, download, service, update: bool = False) -> dict:
    service.clear_log()
    log = download / "setup.log"
    log.unlink(missing_ok=True)
    started = time.monotonic()
    process = subprocess.Popen(["wine", str(setup), "/S", *(["/update"] if update else []),
                                *bench.directory_words(target)],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, env=bench.wine_environment())
    memory = bench.PeakMemory(process.pid, setup.name)
    memory.start()
    code = process.wait(timeout=3600)
    seconds = time.monotonic() - started
    peak = memory.stop()
    if code != 0:
        sys.exit(f"a run into {target} failed with {code}")
    text = log.read_text(encoding="utf-8", errors="replace") if log.exists() else ""
    # Kept for a look at where a run's time went.
    logs = download.parent / "tarnwick-bench-logs"
    logs.mkdir(exist_ok=True)
    (logs / f"{len(list(logs.iterdir())):02}-{target.name}.log").write_text(text)
    return {"seconds": seconds, "peak_mib": peak, "log": text,
            "requests": [(r.path, r.range) for r in service.requests]}


def ranged(requests, size: int, index_size: int) -> dict:
    fetched, count = 0, 0
    for path, wanted in requests:
        if path.endswith(".index"):
            fetched += index_size
            count += 1
        elif path.startswith("/packages/"):
            count += 1
            if not wanted:
                fetched += size
                continue
            first, last = wanted[len("bytes="):].split("-")
            fetched += (int(last) if last else size - 1) - int(first) + 1
    return {"fetched": fetched, "requests": count}


def log_seconds(text: str, first: str, last: str) -> float:
    """Seconds between the first log line containing `first` and the
    first one after it containing `last`."""
    stamps = []
    for line in text.splitlines():
        match = re.match(r"^\S+T(\d\d):(\d\d):(\d\d)\.(\d{3})Z \[\d+\] (.*)$", line)
        if match:
            h, m, s, ms, message = match.groups()
            stamps.append((int(h) * 3600 + int(m) * 60 + int(s) + int(ms) / 1000, message))
    begin = next(i for i, (_, message) in enumerate(stamps) if first in message)
    end = next(i for i in range(begin, len(stamps)) if last in stamps[i][1])
    return stamps[end][0] - stamps[begin][0]


def bare_hash(build, target: pathlib.Path, work: pathlib.Path, names) -> float:
    """One BCrypt SHA-256 pass over the installed files' bytes, joined into
    one file (bareHash reads one)."""
    joined = work / "installed-bytes"
    with open(joined, "wb") as out:
        for name in names:
            with open(target / name, "rb") as source:
                shutil.copyfileobj(source, out, 4 * MIB)
    _, text = bench.run(["wine", build / "bench" / "bareHash.exe", bench.wine_path(joined)],
                        env=bench.wine_environment())
    joined.unlink()
    return float(text.split()[-1])


def measure_case(build, service, download, work, key, package_key, changed, launcher,
                 number: int) -> dict:
    setup = build / "native" / "installer" / "TarnwickSetup.exe"
    spec = SPECS[package_key]
    cache = build / "bench-cache"
    old = bench.cached_packages(cache, launcher, [spec])[spec.key]
    new = cache / f"{key}-{old.stem}.zip"
    if changed and not new.exists():
        print(f"generating {key} ...", flush=True)
        changed_package(spec, launcher, new, changed)
    result = {"label": dict((k, l) for k, _, _, l in CASES)[key]}
    shutil.rmtree(work / "targets", ignore_errors=True)
    updated, fresh = work / "targets" / "updated", work / "targets" / "fresh"

    # Versions of their own for each case: a run never meets an older one.
    base, next_version = f"2.{number}.0", f"2.{number}.1"
    clean_downloads(download)
    first_release = publish(service, old, base)
    first = timed_run(setup, updated, download, service)
    if not changed:
        # The check alone: the same release over its own intact installation.
        release = first_release
        result["full"] = {"seconds": first["seconds"], "peak_mib": first["peak_mib"]}
        check = timed_run(setup, updated, download, service)
        result["check"] = {"seconds": check["seconds"], "peak_mib": check["peak_mib"],
                           "compare_seconds": log_seconds(check["log"], "index https",
                                                          "update by ranges: "),
                           **ranged(check["requests"], release["size"], release["index_size"])}
        names = [e.name.decode() for e in release["index"].entries if not e.name.endswith(b"/")]
        if spec.total:
            result["check"]["bare_hash"] = bare_hash(build, updated, work, names)
        return result

    clean_downloads(download)
    release = publish(service, new, next_version)
    update = timed_run(setup, updated, download, service, update=True)
    line = next(l for l in update["log"].splitlines() if "update by ranges: " in l)
    clean_downloads(download)
    full = timed_run(setup, fresh, download, service)
    before = {e.name: e.sha256 for e in first_release["index"].entries}
    changed_entries = [e for e in release["index"].entries if before.get(e.name) != e.sha256]
    result.update({
        "update": {"seconds": update["seconds"], "peak_mib": update["peak_mib"], "line": line,
                   **ranged(update["requests"], release["size"], release["index_size"])},
        "full": {"seconds": full["seconds"], "peak_mib": full["peak_mib"]},
        "size": release["size"], "index_size": release["index_size"],
        "directory": release["index"].directory_length,
        "changed_entries": len(changed_entries),
        "changed_bytes": sum(e.length for e in changed_entries)})
    # The check that finds nothing: the same release again over the update.
    check = timed_run(setup, updated, download, service)
    result["check"] = {"seconds": check["seconds"],
                       "compare_seconds": log_seconds(check["log"], "index https",
                                                      "update by ranges: "),
                       "bare_hash": bare_hash(build, updated, work, [
                           e.name.decode() for e in release["index"].entries])}
    return result


def markdown(results: dict) -> str:
    rows = ["| Update | Package | Changed entries (their compressed bytes) | Fetched "
            "(index + directory + ranges) | Fetched / package | Fetched / goal bound | "
            "Requests | Update | Full install | Update / full (goal ≤ 0.25 at 1 %) |",
            "|---|---|---|---|---|---|---|---|---|---|"]
    checks = ["| Package | Check (nothing changed) | Comparing phase (index checked to the "
              "log line) | Bare SHA-256 pass | Comparing / bare (goal ≤ 1.3) |",
              "|---|---|---|---|---|"]
    memory = []
    for key, case in results["cases"].items():
        if "update" in case:
            u, f = case["update"], case["full"]
            bound = 1.02 * (case["changed_bytes"] + case["index_size"] + case["directory"]) + \
                65536 * u["requests"]
            rows.append(
                f"| {case['label']} | {case['size'] / MIB:.0f} MiB | {case['changed_entries']} "
                f"({case['changed_bytes'] / MIB:.2f} MiB) | {u['fetched'] / MIB:.2f} MiB | "
                f"{u['fetched'] / case['size']:.3f} | **{u['fetched'] / bound:.2f}** "
                f"({'met' if u['fetched'] <= bound else '**missed**'}) | {u['requests']} | "
                f"{u['seconds']:.2f} s | {f['seconds']:.2f} s | **{u['seconds'] / f['seconds']:.2f}** |")
        c = case["check"]
        if "bare_hash" in c:
            checks.append(f"| {case['label']} | {c['seconds']:.2f} s | {c['compare_seconds']:.2f} s | "
                          f"{c['bare_hash']:.2f} s | **{c['compare_seconds'] / c['bare_hash']:.2f}** |")
        if key == "100k-check":
            memory.append(f"- 100,000 entries: full install {case['full']['peak_mib']:.1f} MiB "
                          f"peak, the check over its installation {c['peak_mib']:.1f} MiB "
                          f"(goal: at most 10 MiB more), {c['requests']} requests, "
                          f"{c['fetched'] / MIB:.1f} MiB fetched, {c['seconds']:.1f} s")
    return "\n".join([
        MARK_START, "## Updates by ranges", "",
        "An update over an installation fetches the index, the central directory and the "
        "changed entries by range (bench/update.py, one round, beside a full install of the "
        "same release into a fresh folder in the same run). Goal bound: 1.02 × (changed "
        "entries' compressed bytes + index + central directory) + 64 KiB per request. "
        f"Load average of the machine before and after: {results['load_before'][0]:.1f}, "
        f"{results['load_after'][0]:.1f}.", "",
        *rows, "", *checks, "", *memory, "", MARK_END, ""])


def write_docs(docs: pathlib.Path, section: str, start: str = MARK_START,
               end: str = MARK_END) -> None:
    """Puts the section, between its markers, in place of the one written
    before (or at the end)."""
    path = docs / "benchmarks.md"
    text = path.read_text() if path.exists() else "# Benchmarks\n"
    if start in text:
        text = text[:text.index(start)] + text[text.index(end) + len(end) + 1:]
    path.write_text(text.rstrip("\n") + "\n\n" + section)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--cases", default=",".join(c[0] for c in CASES))
    parser.add_argument("--docs", type=pathlib.Path, default=ROOT / "docs")
    parser.add_argument("--report-only", action="store_true",
                        help="write the section again from BUILD/bench/updates.json")
    args = parser.parse_args()
    build = args.build.resolve()
    if args.report_only:
        write_docs(args.docs, markdown(json.loads((build / "bench" / "updates.json").read_text())))
        return 0
    launcher = (build / "tests" / "tools" / "testLauncher.exe").read_bytes()
    pki, download = bench.prepare_prefix(build)
    work = build / "bench-update-work"
    shutil.rmtree(work, ignore_errors=True)
    (work / "service").mkdir(parents=True)
    results = {"cases": {}, "load_before": os.getloadavg()}
    with ReleaseService(work / "service", port=API_PORT, tls=pki.server_tls) as service:
        for number, (key, package_key, changed, label) in enumerate(CASES):
            if key in args.cases.split(","):
                print(f"{label} ...", flush=True)
                results["cases"][key] = measure_case(build, service, download, work, key,
                                                     package_key, changed, launcher, number)
    results["load_after"] = os.getloadavg()
    (build / "bench").mkdir(exist_ok=True)
    (build / "bench" / "updates.json").write_text(json.dumps(results, indent=1, default=str))
    section = markdown(results)
    write_docs(args.docs, section)
    print(section)
    return 0


if __name__ == "__main__":
    sys.exit(main())
