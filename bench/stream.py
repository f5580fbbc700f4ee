#!/usr/bin/python3
"""The install while downloading, side by side in one run (scripts/bench.sh
runs this after update.py, with the same build and prefix). For each of
the 64 MiB / 1-file, 256 MiB / 2,000-file and 1 GiB / 20-file packages,
in every round, one right after the other:

- the floors: one start of an empty program (the median of three), one
  start of the bare WinHTTP download program (bench/bareDownload.exe)
  timed as a whole process from outside, with its own in-process stretches,
  and the bare SHA-256 pass and bare unzip that the sequential floor adds;
- a fresh install of the release published with its index (the setup
  unpacks each entry behind the growing part) and one of the same package
  published without it (the setup downloads, then unpacks), each into a
  fresh folder with an empty download folder; the order of the two
  alternates from round to round.

Each install is watched from outside as bench/run.py does: the service's
request log gives the package request's arrival, an inotify watch on the
download folder and the install directory gives the last byte (the part
closed), the swap and the end of the clean-up, and the setup's own log
(setup.log, millisecond timestamps) the end of the unpacking. Writes its
section of docs/benchmarks.md (between the stream markers) and
BUILD/bench/stream.json.

usage: stream.py BUILD_DIR [--rounds N] [--packages a,b] [--docs DIR] [--report-only]
Needs WINEPREFIX of a prefix whose wineserver runs (-p); the release API
port is the test build's built-in one (47443).
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import shutil
import sys
import time
from typing import Dict, List, Optional

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))

import run as bench  # noqa: E402
import update  # noqa: E402
from release_service import ReleaseService  # noqa: E402

MARK_START = "<!-- install while downloading: bench/stream.py -->"
MARK_END = "<!-- end of the install while downloading -->"
PACKAGE_KEYS = ["64m-1", "256m-2000", "1g-20"]
STREAM_GOAL = 1.10     # streamed install / (empty program start + bare download)
RECEIVE_GOAL = 0.95    # speed of the receive phase / the bare loop's
PEAK_GOAL = 1.15       # largest peak / smallest, as for the other installs
UNPACKED = "install while downloading: "
RESOLUTION = 0.001     # the setup log's timestamps are whole milliseconds

# The install's stretches, in order; each ends at its mark of streamed_marks, and
# the floor's part of it (the bare download's stretches) is beside it.
STRETCHES = [
    ("start", "process start to the package request's arrival (start, query, index, "
              "central directory)"),
    ("receive", "receive: the request's arrival to the last byte"),
    ("unpack", "after the last byte: the unpacking's end"),
    ("swap", "the part renamed, the swap and the staging folder's removal"),
    ("register", "setup copy, uninstaller, registration (to the lock's removal)"),
    ("exit", "launch + exit"),
]

# The first stretch's steps: each ends at the first mark after the one
# before (a log line's start, or a request's arrival at the service); a
# step whose mark is missing in a run (no proxy detection, say) is 0 there
# and its time goes to the next. The floor's part: the empty start for the
# first, the bare loop's session, connection and TLS for the connection.
START_STEPS = [
    ("process start to the log's first line (Wine start, COM, common controls)", "log",
     "start: ", "empty"),
    ("options, lock, launcher check, the user's proxy settings", "log", "proxy settings", None),
    ("proxy auto-detection (no answer on this machine)", "log", "proxy detection", None),
    ("connection, TLS and request to the query's arrival", "request", "/updates/latest",
     "before_request"),
    ("the query's answer, release chosen, signature checked", "log", "release ", None),
    ("index and central directory fetched and proven", "log", "package index: ", None),
    ("free space, staging folder, the package request's arrival", "package", "", None),
]


def start_steps(watched: dict, request: float) -> Dict[str, float]:
    previous, cursor, steps = watched["started"], 0, {}
    lines = watched["lines"]
    for name, source, mark, _ in START_STEPS:
        moment = None
        if source == "log":
            hit = next((i for i in range(cursor, len(lines)) if lines[i][1].startswith(mark)),
                       None)
            if hit is not None:
                moment, cursor = lines[hit][0], hit + 1
        elif source == "request":
            moment = next((r.time for r in watched["requests"] if r.path.startswith(mark)), None)
        else:
            moment = request
        if moment is None or moment > request:
            steps[name] = 0.0
            continue
        steps[name] = max(0.0, moment - previous)
        previous = max(previous, moment)
    return steps


def settled() -> None:
    """Writes out what the steps before left dirty in the page cache: each
    step writes up to a gigabyte, and its write-back would otherwise throttle
    the writes of whichever step comes next."""
    os.sync()


def seconds_of(command, env=None, timeout=1800) -> (float, str):
    settled()
    return bench.run(command, env=env or bench.wine_environment(), timeout=timeout)


def empty_start(build: pathlib.Path) -> float:
    """The median of three starts of the empty program, each timed whole."""
    empty = build / "bench" / "emptyProgram.exe"
    return bench.median([seconds_of(["wine", empty])[0] for _ in range(3)])


def bare_download(build: pathlib.Path, url: str, out: pathlib.Path) -> dict:
    seconds, text = seconds_of(["wine", build / "bench" / "bareDownload.exe", url,
                                bench.wine_path(out)])
    out.unlink()
    total, whole, opening, connecting, answering = text.split()
    return {"process": seconds, "bytes": int(total), "whole": float(whole),
            "before_request": float(opening) + float(connecting),
            # From the request's arrival (as the setup's receive phase
            # counts it) to the last byte written.
            "transfer": float(whole) - float(opening) - float(connecting)}


def last_line(lines, start: str) -> Optional[tuple]:
    return next((line for line in reversed(lines) if line[1].startswith(start)), None)


def last_event(events, kind: str, path: pathlib.Path) -> Optional[float]:
    return next((e.time for e in reversed(events) if e.kind == kind and e.path == path), None)


def streamed_marks(watched: dict, download: pathlib.Path, target: pathlib.Path,
                   zip_name: str) -> dict:
    """The moments that end each of STRETCHES, on the monotonic clock."""
    events, lines = watched["events"], watched["lines"]
    at = bench.event_time
    request = next((r.time for r in watched["requests"]
                    if r.path.endswith(".zip") and not r.range), None)
    last_byte = last_event(events, "CLOSE_WRITE", download / (zip_name + ".part"))
    unpacked = last_line(lines, UNPACKED)
    unpack_end = unpacked[0] if unpacked and "files unpacked as the package arrived" in \
        unpacked[1] else last_byte
    # The staging folder is made afresh for each attempt: its last removal
    # is the clean-up after the swap.
    staging_gone = last_event(events, "DELETE", target / ".setup-staging")
    lock_gone = at(events, "DELETE", target / ".setup.lock")
    # The log's millisecond stamps may fall a hair before the outside mark.
    if unpack_end is not None and last_byte is not None:
        unpack_end = max(unpack_end, last_byte)
    return {"start": request, "receive": last_byte, "unpack": unpack_end,
            "swap": staging_gone, "register": lock_gone, "exit": watched["ended"],
            "renamed": at(events, "MOVED_TO", download / zip_name),
            "unpack_line": unpacked[1] if unpacked else None}


def install(build, service, download, target, version, spec, streamed: bool) -> dict:
    setup = build / "native" / "installer" / "TarnwickSetup.exe"
    zip_name = f"TarnwickLauncher-{version}-windows-amd64.zip"
    update.clean_downloads(download)
    shutil.rmtree(target, ignore_errors=True)
    settled()
    watched = bench.watched_install(setup, target, download, service, version, spec.timeout)
    marks = streamed_marks(watched, download, target, zip_name)
    missing = [name for name, _ in STRETCHES if marks[name] is None]
    if missing:
        sys.exit(f"the install of {version} left no mark for {missing}")
    stretches, previous = {}, watched["started"]
    for name, _ in STRETCHES:
        stretches[name] = max(0.0, marks[name] - previous)
        previous = max(previous, marks[name])
    unpacking = [text for _, text in watched["lines"] if text.startswith(UNPACKED)]
    if streamed != any("files unpacked as the package arrived" in t for t in unpacking):
        sys.exit(f"the install of {version} {'did not unpack' if streamed else 'unpacked'} "
                 f"as the package arrived: {unpacking}")
    time.sleep(0.5)   # the launcher it started writes its record, then ends
    shutil.rmtree(target, ignore_errors=True)
    return {"seconds": watched["ended"] - watched["started"], "peak_mib": watched["peak_mib"],
            "stretches": stretches, "unpack_line": marks["unpack_line"],
            # For reading a run again: the log and the watched folders' changes.
            "log": [(round(t - watched["started"], 3), text) for t, text in watched["lines"]],
            "events": [(round(e.time - watched["started"], 3), e.kind, e.path.name)
                       for e in watched["events"]],
            "requests": [(round(r.time - watched["started"], 3), r.path, r.range)
                         for r in watched["requests"]],
            "start_steps": start_steps(watched, marks["start"]),
            "unpack_after_last_byte": marks["unpack"] - marks["receive"],
            "end_after_last_byte": marks["exit"] - marks["receive"],
            "renamed_after_last_byte": (marks["renamed"] - marks["receive"]
                                        if marks["renamed"] else None)}


def floors(build, service, release, out, spec, samples) -> None:
    """The bare download of the served package, then the bare SHA-256 pass
    and the bare unzip that the sequential floor adds."""
    served = release["served"]
    bare = bare_download(build, service.package_url(served.name), out / "bare.zip")
    if bare["bytes"] != release["size"]:
        sys.exit(f"the bare download of {served.name} got {bare['bytes']} of {release['size']} bytes")
    samples["bare"].append(bare)
    _, text = seconds_of(["wine", build / "bench" / "bareHash.exe", bench.wine_path(served)])
    if text.split()[0] != release["sha256"]:
        sys.exit(f"the bare hash of {served} is {text.split()[0]}")
    samples["hash"].append(float(text.split()[2]))
    _, text = seconds_of(["wine", build / "bench" / "bareUnzip.exe", bench.wine_path(served),
                          bench.wine_path(out / "bare")], timeout=spec.timeout)
    samples["unzip"].append(float(text.split()[2]))
    shutil.rmtree(out / "bare")


def measure_package(build, service, download, work, spec, path, number, rounds) -> dict:
    out = work / "out"
    out.mkdir(parents=True, exist_ok=True)
    target = work / "targets" / "Tarnwick Launcher"
    samples: Dict[str, List] = {"empty": [], "bare": [], "hash": [], "unzip": [],
                                "streamed": [], "sequential": []}
    for round_number in range(rounds):
        # A version of its own for each install, each above the one before
        # (the setup refuses a release older than the registered one).
        versions = [f"3.{number}.{2 * round_number + position}" for position in range(2)]
        order = [True, False] if round_number % 2 == 0 else [False, True]
        samples["empty"].append(empty_start(build))
        release = update.publish(service, path, versions[0], with_index=order[0])
        floors(build, service, release, out, spec, samples)
        for position, streamed in enumerate(order):
            if position:
                update.publish(service, path, versions[position], with_index=streamed)
            print(f"  round {round_number + 1}: {'streamed' if streamed else 'sequential'} "
                  f"install ...", flush=True)
            samples["streamed" if streamed else "sequential"].append(
                install(build, service, download, target, versions[position], spec, streamed))
        for name in service.package_dir.iterdir():
            name.unlink()
    return {"label": spec.label, "archive_mib": path.stat().st_size / bench.MIB,
            "samples": samples}


# ---- The report ----------------------------------------------------------------------------

def figures(package: dict) -> dict:
    s = package["samples"]
    rounds = range(len(s["empty"]))
    streamed, sequential, bare = s["streamed"], s["sequential"], s["bare"]
    m = bench.median
    floor = [s["empty"][i] + bare[i]["whole"] for i in rounds]
    sequential_floor = [floor[i] + s["hash"][i] + s["unzip"][i] for i in rounds]
    # The floor's part of each stretch: the empty start and the bare loop's
    # stretches before its request, then its transfer; nothing after.
    floor_parts = [{"start": s["empty"][i] + bare[i]["before_request"],
                    "receive": bare[i]["transfer"]} for i in rounds]
    # Each stretch's median beside the median of its floor part, so that
    # the rows add up: their excesses sum to the whole excess shown.
    stretches = {name: m([r["stretches"][name] for r in streamed]) for name, _ in STRETCHES}
    parts = {name: m([p.get(name, 0.0) for p in floor_parts]) for name, _ in STRETCHES}
    excess = {name: stretches[name] - parts[name] for name, _ in STRETCHES}
    step_floors = [{name: (s["empty"][i] if part == "empty" else
                           bare[i]["before_request"] if part else 0.0)
                    for name, _, _, part in START_STEPS} for i in rounds]
    steps = {name: m([streamed[i]["start_steps"][name] for i in rounds])
             for name, *_ in START_STEPS}
    step_medians = {name: m([f[name] for f in step_floors]) for name, *_ in START_STEPS}
    step_excess = {name: steps[name] - step_medians[name] for name, *_ in START_STEPS}
    return {
        "label": package["label"], "archive_mib": package["archive_mib"],
        "empty": m(s["empty"]), "bare_process": m([b["process"] for b in bare]),
        "bare_whole": m([b["whole"] for b in bare]), "floor": m(floor),
        "sequential_floor": m(sequential_floor),
        "streamed": m([r["seconds"] for r in streamed]),
        "sequential": m([r["seconds"] for r in sequential]),
        "stream_ratio": m([streamed[i]["seconds"] / floor[i] for i in rounds]),
        "stream_process_ratio": m([streamed[i]["seconds"] / bare[i]["process"] for i in rounds]),
        "sequential_ratio": m([sequential[i]["seconds"] / sequential_floor[i] for i in rounds]),
        "stream_over_sequential": m([streamed[i]["seconds"] / sequential[i]["seconds"]
                                     for i in rounds]),
        "bare_transfer": m([b["transfer"] for b in bare]),
        "receive_streamed": m([r["stretches"]["receive"] for r in streamed]),
        "receive_sequential": m([r["stretches"]["receive"] for r in sequential]),
        "receive_ratio": m([bare[i]["transfer"] / streamed[i]["stretches"]["receive"]
                            for i in rounds]),
        "receive_ratio_sequential": m([bare[i]["transfer"] / sequential[i]["stretches"]["receive"]
                                       for i in rounds]),
        "receive_streamed_over_sequential": m([streamed[i]["stretches"]["receive"] /
                                               sequential[i]["stretches"]["receive"]
                                               for i in rounds]),
        "receives": [(round(streamed[i]["stretches"]["receive"], 2),
                      round(sequential[i]["stretches"]["receive"], 2)) for i in rounds],
        "peak_streamed": max(r["peak_mib"] for r in streamed),
        "peak_sequential": max(r["peak_mib"] for r in sequential),
        "unpack_after": m([r["unpack_after_last_byte"] for r in streamed]),
        "end_after": m([r["end_after_last_byte"] for r in streamed]),
        "sequential_end_after": m([r["end_after_last_byte"] for r in sequential]),
        "stretches": stretches, "floor_parts": parts,
        "excess": excess, "steps": steps, "step_excess": step_excess,
        "step_floors": step_medians,
        "excess_total": sum(excess.values()),
    }


def verdict(value: float, goal: float, at_most: bool) -> str:
    met = value <= goal if at_most else value >= goal
    return "met" if met else "**missed**"


def markdown(results: dict) -> str:
    f = {key: figures(package) for key, package in results["packages"].items()}
    keys = list(f)
    head = "| | " + " | ".join(f"{f[k]['label']} ({f[k]['archive_mib']:.0f} MiB)" for k in keys) + " |"
    rule = "|---|" + "---|" * len(keys)

    def row(label, cell):
        return f"| {label} | " + " | ".join(cell(f[k]) for k in keys) + " |"

    peaks = [x["peak_streamed"] for x in f.values()]
    flat = max(peaks) / min(peaks)
    goals = [
        head, rule,
        row(f"streamed install ≤ {STREAM_GOAL:.2f} × (empty program start + bare download)",
            lambda x: f"**{x['stream_ratio']:.2f}** ({verdict(x['stream_ratio'], STREAM_GOAL, True)})"),
        row(f"receive phase ≥ {RECEIVE_GOAL:.2f} × the bare loop's speed (bare transfer / "
            "streamed receive)",
            lambda x: f"**{x['receive_ratio']:.2f}** "
                      f"({verdict(x['receive_ratio'], RECEIVE_GOAL, False)})"),
        row("peak memory of the streamed install", lambda x: f"{x['peak_streamed']:.1f} MiB"),
    ]
    floors = [
        head, rule,
        row("empty program start", lambda x: f"{x['empty']:.2f} s"),
        row("**new floor**: the bare download program, start + transfer (whole process)",
            lambda x: f"**{x['bare_process']:.2f} s**"),
        row("empty program start + bare download (in-process)", lambda x: f"{x['floor']:.2f} s"),
        row("sequential floor (empty start + bare download + bare SHA-256 + bare unzip)",
            lambda x: f"{x['sequential_floor']:.2f} s"),
        row("streamed install (with index)", lambda x: f"{x['streamed']:.2f} s"),
        row("sequential install (without index)", lambda x: f"{x['sequential']:.2f} s"),
        row("streamed / new floor (whole process)", lambda x: f"{x['stream_process_ratio']:.2f}"),
        row("sequential / sequential floor", lambda x: f"{x['sequential_ratio']:.2f}"),
        row("streamed / sequential", lambda x: f"{x['stream_over_sequential']:.2f}"),
    ]
    receive = [
        head, rule,
        row("bare loop's transfer (request sent to last byte)", lambda x: f"{x['bare_transfer']:.2f} s"),
        row("receive with index (streamed)", lambda x: f"{x['receive_streamed']:.2f} s"),
        row("receive without index (sequential)", lambda x: f"{x['receive_sequential']:.2f} s"),
        row("bare / with index", lambda x: f"{x['receive_ratio']:.2f}"),
        row("bare / without index", lambda x: f"{x['receive_ratio_sequential']:.2f}"),
        row("with index / without (1.00: the follower costs the receive nothing)",
            lambda x: f"{x['receive_streamed_over_sequential']:.2f}"),
        row("each round, with / without index", lambda x: ", ".join(
            f"{a:.2f} / {b:.2f} s" for a, b in x["receives"])),
    ]
    overlap = [
        head, rule,
        row("unpacking ends after the last byte", lambda x: f"{x['unpack_after'] * 1000:.0f} ms"),
        row("install ends after the last byte (streamed)", lambda x: f"{x['end_after']:.2f} s"),
        row("install ends after the last byte (sequential)",
            lambda x: f"{x['sequential_end_after']:.2f} s"),
    ]
    tenths = [head, rule,
              row("streamed install − (empty start + bare download): the rows' sum",
                  lambda x: f"{x['excess_total']:.2f} s")]
    for name, label in STRETCHES:
        tenths.append(row(label, lambda x, n=name: (
            f"{x['stretches'][n]:.2f} s − {x['floor_parts'][n]:.2f} s = "
            f"**{x['excess'][n]:+.2f} s** ({share(x, x['excess'][n])})")))
        if name == "start":
            for step, *_ in START_STEPS:
                tenths.append(row(f"– {step}", lambda x, n=step: (
                    f"{x['steps'][n]:.2f} s − {x['step_floors'][n]:.2f} s = "
                    f"{x['step_excess'][n]:+.2f} s ({share(x, x['step_excess'][n])})")))
    load = results["load_before"][0], results["load_after"][0]
    return "\n".join([
        MARK_START, "## Install while downloading", "",
        "bench/stream.py, in one run, "
        f"{results['rounds']} rounds, medians; every ratio is the median of the ratios within "
        "each round, whose steps ran one right after the other. Each round: one start of an "
        "empty program (the median of three), the bare WinHTTP download program "
        "(bench/bareDownload.cpp) timed as a whole process and by its own stretches, the bare "
        "SHA-256 pass and bare unzip of the sequential floor, then a fresh install of the "
        "release published with its index (the setup unpacks behind the growing part) and "
        "one of the same package published without it, each into a fresh folder with an "
        "empty download folder, their order alternating from round to round. The receive "
        "phase runs from the package request's arrival at the service to the part's close "
        "after its last byte; the bare loop's transfer from its request sent to its last "
        "byte written. The unpacking's end is the setup log's line for it. Before each "
        "step the page cache's dirty pages are written out (sync), so that no step pays "
        "for the write-back of the one before. "
        f"Load average of the machine before and after: {load[0]:.1f}, {load[1]:.1f}.", "",
        "### Goals", "", *goals, "",
        f"Peak memory of the streamed install, largest over smallest: **{flat:.2f}** "
        f"(goal ≤ {PEAK_GOAL:.2f}: {verdict(flat, PEAK_GOAL, True)}); the sequential "
        "install's peaks: " + ", ".join(f"{x['peak_sequential']:.1f} MiB" for x in f.values()) +
        ".", "",
        "### The floors", "", *floors, "",
        "### The receive phase with and without the index", "", *receive, "",
        "### The overlap", "", *overlap, "",
        "### Where each remaining tenth goes", "",
        "The streamed install's stretches (the median of each) against the median of the "
        "floor's part of each (the empty start and the bare loop's session, connection and "
        "TLS, then its transfer; nothing after the last byte), each difference as its share "
        "of the whole excess over the floor, the sum of the differences. The first stretch "
        "is split by the setup log's lines.",
        "", *tenths, "", MARK_END, ""])


def share(x: dict, seconds: float) -> str:
    total = x["excess_total"]
    if abs(total) < RESOLUTION:
        return "–"
    return f"{seconds / total * 100:.0f} %"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--packages", default=",".join(PACKAGE_KEYS))
    parser.add_argument("--docs", type=pathlib.Path, default=ROOT / "docs")
    parser.add_argument("--report-only", action="store_true",
                        help="write the section again from BUILD/bench/stream.json")
    args = parser.parse_args()
    build = args.build.resolve()
    saved = build / "bench" / "stream.json"
    if args.report_only:
        update.write_docs(args.docs, markdown(json.loads(saved.read_text())), MARK_START,
                          MARK_END)
        return 0
    launcher = (build / "tests" / "tools" / "testLauncher.exe").read_bytes()
    specs = [s for s in bench.PACKAGES if s.key in args.packages.split(",")]
    packages = bench.cached_packages(build / "bench-cache", launcher, specs)
    pki, download = bench.prepare_prefix(build)
    work = build / "bench-stream-work"
    shutil.rmtree(work, ignore_errors=True)
    (work / "service").mkdir(parents=True)
    results = {"packages": {}, "rounds": args.rounds, "load_before": os.getloadavg()}
    with ReleaseService(work / "service", port=update.API_PORT, tls=pki.server_tls) as service:
        for number, spec in enumerate(specs):
            print(f"{spec.label}, {args.rounds} rounds ...", flush=True)
            results["packages"][spec.key] = measure_package(
                build, service, download, work, spec, packages[spec.key], number, args.rounds)
    results["load_after"] = os.getloadavg()
    saved.parent.mkdir(exist_ok=True)
    saved.write_text(json.dumps(results, indent=1, default=str))
    section = markdown(results)
    args.docs.mkdir(parents=True, exist_ok=True)
    update.write_docs(args.docs, section, MARK_START, MARK_END)
    print(section)
    return 0


if __name__ == "__main__":
    sys.exit(main())
