#!/usr/bin/python3
"""The setup on players' lines, side by side with itself held to one
connection: a silent QA install of a package of some 256 MB in 48 files
through each simulated wide-area line of tests/support/wan_support.py
(PLAYER_LINES: from 100 Mbit/s at 60 ms to 400 Mbit/s at 240 ms, some with
loss) and from a host that caps each connection (2 MiB/s on a 100 Mbit/s
line), once as the setup downloads (one connection, then more while the
rate they bring still grows) and once held to one connection
(TARNWICK_QA_CONNECTIONS=1), the two right after each other on the same
line, their order alternating from round to round.

For each line: the release service (HTTPS, the test CA's certificate for
the host's name) in the host's namespace behind the line, the release
published with its index as a real one is, and the setup of the test build
asking it through the QA override (`/qa`, TARNWICK_QA=1,
TARNWICK_SETUP_API=https://release.wan.test:PORT), so that the query, the
index, the central directory and the package all cross the line. Each
round: ten TCP connects (the round trip as they measure it), then the two
installs, each into a new folder with an empty download folder. Per
install:

- the rate: the package's bytes over the download's time as the setup's
  log gives it ("download: status 200, N bytes in T ms on K connections",
  from the package request to the last byte), and K; the share of the line
  is that rate over the line's bandwidth (frames included, as a line is
  sold); beside it the bytes the host's device sent over the package's
  (what a split connection had on its way when it was cut is sent in
  vain);
- the time to the first package byte: from the query's arrival at the
  service to the package request's (the service answers at once, so the
  first byte leaves then), from the service's request log, beside the
  query's handshake (its request to its status line in the setup's log,
  less one round trip) and every request in between;
- the peak memory: VmHWM of the process that `wine` becomes, as
  tests/support/reliability_support.py run_setup_measured reads it; on the
  memory line a package of some 64 MB is installed the same two ways
  beside the large one, so that the two sizes compare on the same line.

Writes its section of docs/benchmarks.md (between the wide-area markers,
where it stood; a table in brief first, then the full one) and
BUILD/bench/wan.json (after every line, so that --report-only can write
what a run that stopped measured).

usage: wan.py BUILD_DIR [--rounds N] [--lines NAME,NAME] [--capped LINE|none]
              [--memory-line LINE|none] [--docs DIR]
              [--host-send-buffer BYTES|default] [--report-only]
BUILD_DIR is a test build (scripts/test.sh makes build/test; scripts/bench.sh
runs it on build/bench). The run needs a network namespace and hosts file
of its own: started elsewhere it starts itself again through
scripts/netns.sh. Without WINEPREFIX it boots a prefix of its own in
BUILD_DIR/bench-wan/, with a wineserver inside that namespace (the sockets
of a Windows program are the wineserver's: one started outside would not
reach the line).
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import re
import shutil
import statistics
import sys
from typing import List, Optional

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))

import run as bench  # noqa: E402  (puts tools/ and tests/support/ on the path)
import update  # noqa: E402
import reliability_support  # noqa: E402
import signing  # noqa: E402
import wan_support  # noqa: E402
from tarnwick_release import index as package_index  # noqa: E402

MARK_START = "<!-- wide-area lines: bench/wan.py -->"
MARK_END = "<!-- end of the wide-area lines -->"
MB = 1e6
MIB = bench.MIB
# Some 256 MB of archive, so that a window's ramp is not the whole story, and
# some 64 MB beside it for the memory (deflate takes the generated files to
# about two thirds).
PACKAGE = bench.PackageSpec("376m-47", "376 MiB in 47 files and the launcher", 376 * MIB,
                            47, timeout=1800)
SMALL_PACKAGE = bench.PackageSpec("94m-47", "94 MiB in 47 files and the launcher",
                                  94 * MIB, 47, timeout=900)
SPECS = [PACKAGE, SMALL_PACKAGE]
VERSION = "5.{}.{}"
# A host that caps what each connection gets, as many file hosts do (the
# release service's connection_rate).
CAP = 2 * MIB
CAPPED_LINE = "100mbit-60ms"
FIRST_BYTE_RTT_MS = 120
GOAL_SHARE = 0.85
# Peak memory of the large package over the small one's: flat, as the
# loopback benchmarks count it.
GOAL_MEMORY = 1.15
# The two ways, as the table names them: the setup held to one connection,
# and the setup as it downloads.
MODES = {"one": {"TARNWICK_QA_CONNECTIONS": "1"}, "setup": {}}

_GET = re.compile(r"\] GET (?P<url>\S+?)(?P<range> from \d+, \d+ bytes)?"
                  r"(?: direct| via proxy \S+)?: status (?P<status>\d+) after (?P<ms>\d+) ms")
_DOWNLOAD = re.compile(r"\] download: status (?P<status>\d+), (?P<bytes>\d+) bytes in "
                       r"(?P<ms>\d+) ms on (?P<connections>\d+) connections")


def download_figures(log: str, package_url: str, query_path: str) -> Optional[dict]:
    """The package's download as the setup's log tells it: its bytes, the
    milliseconds from its request to the last byte, the connections it
    took, the package request's and the query's times from their requests
    to their status lines; None without a download."""
    first_byte = query = None
    for line in log.splitlines():
        get = _GET.search(line)
        if get and get["url"] == package_url and not get["range"] and first_byte is None:
            first_byte = int(get["ms"])
        if get and urlpath(get["url"]).split("?")[0] == query_path and query is None:
            query = int(get["ms"])
        done = _DOWNLOAD.search(line)
        if done:
            return {"bytes": int(done["bytes"]), "ms": int(done["ms"]),
                    "connections": int(done["connections"]), "first_byte_ms": first_byte,
                    "query_ms": query}
    return None


def urlpath(url: str) -> str:
    return "/" + url.split("/", 3)[3]


def publish(service, host: str, package: pathlib.Path, version: str) -> dict:
    """The package and its index as release `version`, their addresses
    naming the host."""
    name = f"tarnwick-launcher-{version}-amd64.zip"
    served = service.package_dir / name
    service.package_dir.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(package, served)
    index_data = package_index.encode(package_index.build(served))
    (service.package_dir / (name + ".index")).write_bytes(index_data)
    digest, size = bench.sha256_file(served), served.stat().st_size
    url = service.package_url(name, host)
    payload = {"kind": "payload", "platform": "windows", "architecture": "amd64", "url": url,
               "sha256": digest, "size": size, "signature": signing.sign(version, digest, size)}
    index = signing.index_artifact(index_data, service.package_url(name + ".index", host),
                                   version=version)
    service.set_metadata(signing.metadata(version, payload, index))
    return {"url": url, "size": size, "served": served}


def install(build: pathlib.Path, wan, service, release: dict, download: pathlib.Path,
            target: pathlib.Path, version: str, mode: str, timeout: float) -> dict:
    """One silent QA install of the published release through the line, the
    way `mode` names; its figures, the host's TCP counters over it and the
    service's request log, times from the query's arrival."""
    setup = build / "native" / "installer" / "TarnwickSetup.exe"
    update.clean_downloads(download)
    shutil.rmtree(target, ignore_errors=True)
    target.mkdir(parents=True)
    (download / "setup.log").unlink(missing_ok=True)
    service.clear_log()
    environment = {"TARNWICK_QA": "1", "TARNWICK_SETUP_NO_LAUNCH": "1",
                   "TARNWICK_SETUP_API": wan.base_url(service), **MODES[mode]}
    os.sync()
    before, sent_before = wan.tcp_counters(), host_sent_bytes(wan)
    run, peak = reliability_support.run_setup_measured(
        setup, "/S", "/qa", *bench.directory_words(target), env=environment, timeout=timeout)
    after, sent_after = wan.tcp_counters(), host_sent_bytes(wan)
    log = (download / "setup.log").read_text(encoding="utf-8", errors="replace")
    if run.code != 0:
        sys.exit(f"the install of {version} through {wan.line} ({mode}) failed with "
                 f"{run.code}:\n{log[-3000:]}")
    query_path = "/updates/latest"
    figures = download_figures(log, release["url"], query_path)
    if figures is None or figures["bytes"] != release["size"]:
        sys.exit(f"the install of {version} through {wan.line} ({mode}) logged no whole "
                 f"download:\n{log[-3000:]}")
    requests = service.requests
    query = next((r.time for r in requests if r.path == query_path), None)
    path = urlpath(release["url"])
    package = next((r.time for r in requests if r.path == path and not r.range), None)
    sent = after["OutSegs"] - before["OutSegs"]
    shutil.rmtree(target, ignore_errors=True)
    return {**figures, "mode": mode, "seconds": run.seconds, "peak_mib": peak,
            "retransmitted": (after["RetransSegs"] - before["RetransSegs"]) / max(1, sent),
            "connections_accepted": after["PassiveOpens"] - before["PassiveOpens"],
            "host_sent_bytes": sent_after - sent_before,
            "query_to_package_ms": None if None in (query, package) else
            (package - query) * 1000,
            "requests": [(round((r.time - query) * 1000) if query else None,
                          r.path.rsplit("/", 1)[-1], r.range) for r in requests],
            "log": log.splitlines()}


def host_sent_bytes(wan) -> int:
    """The bytes the host's tap device has sent, frames and all."""
    text = wan.run(["cat", "/proc/net/dev"], check=True).stdout
    for row in text.splitlines():
        name, _, figures = row.partition(":")
        if name.strip() == wan.host_tap:
            return int(figures.split()[8])
    raise RuntimeError(f"no device {wan.host_tap} on the host")


def measure_line(build, line, pki, packages, download, work, rounds, number,
                 host_send_buffer, cap=None) -> dict:
    """Every round on one line: its round trip, then each package the two
    ways, their order alternating from round to round."""
    samples = {"round_trip": [], "runs": []}
    with wan_support.WideArea(line, pki=pki, host_send_buffer=host_send_buffer) as wan:
        service = wan.release_service(work / "service", connection_rate=cap)
        for round_number in range(rounds):
            samples["round_trip"].append(statistics.median(wan.round_trips(10)))
            modes = list(MODES) if round_number % 2 == 0 else list(reversed(MODES))
            for spec, package in packages:
                for mode in modes:
                    version = VERSION.format(number, len(samples["runs"]))
                    release = publish(service, wan.name, package, version)
                    print(f"  {line}{' capped' if cap else ''}, round {round_number + 1}: "
                          f"{spec.key}, {mode} ...", flush=True)
                    outcome = install(build, wan, service, release, download,
                                      work / "Tarnwick Launcher", version, mode, spec.timeout)
                    outcome.update(package=spec.key, round=round_number)
                    samples["runs"].append(outcome)
                    for path in service.package_dir.iterdir():
                        path.unlink()
    return {"line": line.name, "mbit": line.mbit, "rtt_ms": line.rtt_ms, "loss": line.loss,
            "cap": cap, "archive_bytes": {spec.key: package.stat().st_size
                                          for spec, package in packages},
            "samples": samples}


# ---- The report ------------------------------------------------------------------------------

def _m(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else float("nan")


def runs_of(result: dict, mode: str, package: str = PACKAGE.key) -> List[dict]:
    return [r for r in result["samples"]["runs"] if r["mode"] == mode and r["package"] == package]


def rate(run: dict) -> float:
    return run["bytes"] / (run["ms"] / 1000)


def figures(result: dict) -> dict:
    line_rate = result["mbit"] * MB / 8
    one, setup = runs_of(result, "one"), runs_of(result, "setup")
    # The ratio within each round, whose two installs ran one right after
    # the other.
    ratios = [rate(s) / rate(o) for o in one for s in setup if s["round"] == o["round"]]
    share = _m([rate(s) for s in setup]) / line_rate
    one_share = _m([rate(o) for o in one]) / line_rate
    return {
        "line": result["line"] + (f", {result['cap'] / MIB:.0f} MiB/s a connection"
                                  if result.get("cap") else ""),
        "round_trip_ms": _m(result["samples"]["round_trip"]) * 1000,
        "one": _m([rate(o) for o in one]), "one_share": one_share,
        "one_rounds": [rate(o) for o in one], "setup": _m([rate(s) for s in setup]),
        "setup_share": share, "setup_rounds": [rate(s) for s in setup],
        "connections": [s["connections"] for s in setup],
        "accepted": [s["connections_accepted"] for s in setup],
        "setup_over_one": _m(ratios),
        "met": share >= GOAL_SHARE and _m(ratios) >= 1.0,
        "retransmitted": (_m([o["retransmitted"] for o in one]),
                          _m([s["retransmitted"] for s in setup])),
        "peak": (_m([o["peak_mib"] for o in one]), _m([s["peak_mib"] for s in setup])),
        "sent": (_m([o.get("host_sent_bytes", float("nan")) / o["bytes"] for o in one]),
                 _m([s.get("host_sent_bytes", float("nan")) / s["bytes"] for s in setup])),
        "seconds": (_m([o["seconds"] for o in one]), _m([s["seconds"] for s in setup])),
    }


def _rates(values) -> str:
    return ", ".join(f"{v / MB:.2f}" for v in values)


def line_table(results: List[dict]) -> List[str]:
    table = [
        "| Line | Round trip (TCP connect) | One connection | Its share | The setup | "
        "**Share of the line** (goal ≥ 0.85) | Setup / one (goal ≥ 1) | Connections (each "
        "round) | Each round, one / setup (MB/s) | Whole install, one / setup | Segments sent "
        "again, one / setup | Bytes the host sent over the package's, one / setup | "
        "Peak memory, one / setup |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for f in map(figures, results):
        table.append(
            f"| {f['line']} | {f['round_trip_ms']:.0f} ms | {f['one'] / MB:.2f} MB/s | "
            f"{f['one_share']:.2f} | {f['setup'] / MB:.2f} MB/s | "
            f"**{f['setup_share']:.2f}** "
            f"({'met' if f['setup_share'] >= GOAL_SHARE else 'missed'}) | "
            f"**{f['setup_over_one']:.2f}** "
            f"({'met' if f['setup_over_one'] >= 1.0 else 'missed'}) | "
            f"{', '.join(map(str, f['connections']))} | "
            f"{_rates(f['one_rounds'])} / {_rates(f['setup_rounds'])} | "
            f"{f['seconds'][0]:.1f} / {f['seconds'][1]:.1f} s | "
            f"{f['retransmitted'][0]:.1%} / {f['retransmitted'][1]:.1%} | "
            f"{f['sent'][0]:.2f} / {f['sent'][1]:.2f} | "
            f"{f['peak'][0]:.1f} / {f['peak'][1]:.1f} MiB |")
    return table


def short_table(results: List[dict]) -> List[str]:
    """The lines in brief: each way's rate and share, and the connections
    the setup took."""
    table = ["| Line | One connection | Share | The setup | Share (goal ≥ 0.85) | "
             "Connections |", "|---|---|---|---|---|---|"]
    for f in map(figures, results):
        table.append(
            f"| {f['line']} | {f['one'] / MB:.2f} MB/s | {f['one_share']:.2f} | "
            f"{f['setup'] / MB:.2f} MB/s | {f['setup_share']:.2f} "
            f"({'met' if f['met'] else 'missed'}) | "
            f"{', '.join(map(str, sorted(set(f['connections']))))} |")
    return table


def first_byte(results: List[dict]) -> Optional[dict]:
    """The time from the query's arrival to the package request's on the
    line with the round trip of FIRST_BYTE_RTT_MS (without loss, the
    first such), in milliseconds and round trips, beside the handshake;
    the installs whose package came on the query's kept connection apart
    from those whose package waited for a connection of its own."""
    chosen = [r for r in results if r["rtt_ms"] == FIRST_BYTE_RTT_MS and not r.get("cap")]
    chosen.sort(key=lambda r: (r["loss"] != 0, r["mbit"]))
    if not chosen:
        return None
    result = chosen[0]
    rtt = _m(result["samples"]["round_trip"]) * 1000
    runs = [r for r in result["samples"]["runs"]
            if r["query_to_package_ms"] is not None and r["first_byte_ms"] is not None]
    if not runs:
        return None
    handshake = _m([r["query_ms"] - rtt for r in runs if r["query_ms"] is not None])
    goal = handshake + 2 * rtt
    # On the kept connection the package request's status line comes one
    # round trip after its request; on a new one after a connect and TLS.
    kinds = {}
    for kept in (True, False):
        these = [r for r in runs if (r["first_byte_ms"] < 2 * rtt) == kept]
        if these:
            middle = _m([r["query_to_package_ms"] for r in these])
            kinds[kept] = {
                "count": len(these), "to_package": middle,
                "each": [r["query_to_package_ms"] for r in these],
                "package_ms": _m([r["first_byte_ms"] for r in these]),
                "typical": min(these, key=lambda r: abs(r["query_to_package_ms"] - middle))}
    return {"line": result["line"], "rtt": rtt, "handshake": handshake, "goal": goal,
            "runs": len(runs), "kinds": kinds,
            # From the query's first packet: the handshake, the query's way
            # there, on to the package request's arrival, the first byte's
            # way back; a tenth of a round trip for both ends' own work.
            "met": sum(handshake + rtt + r["query_to_package_ms"] <= goal + rtt / 10
                       for r in runs)}


def _timeline(typical: dict, rtt: float) -> List[str]:
    gets = {}
    for text in typical["log"]:
        get = _GET.search(text)
        if get:
            key = (urlpath(get["url"]).split("?")[0].rsplit("/", 1)[-1], bool(get["range"]))
            gets.setdefault(key, int(get["ms"]))
    rows = ["| Request (the service's log) | Arrival after the query's | In round trips | "
            "Its request to its status line (the setup's log) |", "|---|---|---|---|"]
    for at, name, wanted in typical["requests"]:
        if at is None or at > typical["query_to_package_ms"] + 1:
            continue
        said = gets.get((name, bool(wanted)))
        rows.append(f"| {name}{' ' + wanted if wanted else ''} | {at} ms | {at / rtt:.1f} | "
                    f"{'' if said is None else f'{said} ms ({said / rtt:.1f} round trips)'} |")
    return rows


def first_byte_section(f: dict) -> List[str]:
    rtt = f["rtt"]
    handshake_trips = f["handshake"] / rtt
    text = [
        f"### Time to the first package byte at {FIRST_BYTE_RTT_MS} ms ({f['line']})", "",
        f"From the query's arrival at the service to the package request's (the service "
        f"answers at once: the package's first byte leaves then), every install on that "
        f"line. Goal: from the query's first packet to the package's first byte, at most "
        f"the handshake and two round trips, {f['handshake']:.0f} + 2 × {rtt:.0f} = "
        f"**{f['goal']:.0f} ms**, that is, the package request arrives at most one round "
        f"trip after the query (within a tenth of one); met in **{f['met']} of "
        f"{f['runs']}** installs. "
        f"The handshake is the query's own: its request to its status line "
        f"({f['handshake'] + rtt:.0f} ms) less the one round trip of the request and its "
        f"answer, {handshake_trips:.1f} round trips of {rtt:.0f} ms (the TCP connect and "
        "TLS). A first install asks for its package first, on a thread of its own, and "
        "for the index once the package's answer is in (or after 2 s): the package takes "
        "the connection the query came on, the index waits for one of its own.", "",
        "| The package came on | Installs | Query's arrival to the package request's | "
        "In round trips | Round trips before the package's first byte, from the query's "
        "first packet | The package request to its status line (the setup's log) |",
        "|---|---|---|---|---|---|"]
    for kept, kind in sorted(f["kinds"].items(), reverse=True):
        # The handshake, the query's way there, the way to the package
        # request's arrival, and the first byte's way back.
        trips = handshake_trips + 0.5 + kind["to_package"] / rtt + 0.5
        text.append(
            f"| {'the query connection, kept' if kept else 'a connection of its own'} | "
            f"{kind['count']} | **{kind['to_package']:.0f} ms** ("
            + ", ".join(f"{x:.0f}" for x in kind["each"]) +
            f") | **{kind['to_package'] / rtt:.1f}** | {trips:.1f} | "
            f"{kind['package_ms']:.0f} ms |")
    for kept, kind in sorted(f["kinds"].items(), reverse=True):
        text += ["", f"The requests of an install whose package came on "
                 f"{'the kept connection' if kept else 'a connection of its own'}, up to the "
                 "package's:", "", *_timeline(kind["typical"], rtt)]
    return text + [""]


def memory_rows(results: List[dict]) -> List[str]:
    rows = []
    for result in results:
        if not runs_of(result, "setup", SMALL_PACKAGE.key):
            continue
        sizes = result["archive_bytes"]
        cells = []
        for mode, label in (("setup", "the setup"), ("one", "one connection")):
            small = _m([r["peak_mib"] for r in runs_of(result, mode, SMALL_PACKAGE.key)])
            large = _m([r["peak_mib"] for r in runs_of(result, mode, PACKAGE.key)])
            cells.append((label, small, large, large / small))
        rows += [
            f"### Peak memory ({result['line']})", "",
            f"| | {sizes[SMALL_PACKAGE.key] / MB:.0f} MB package | "
            f"{sizes[PACKAGE.key] / MB:.0f} MB package | Large / small (goal ≤ "
            f"{GOAL_MEMORY:.2f}) |", "|---|---|---|---|",
            *[f"| {label} | {small:.1f} MiB | {large:.1f} MiB | **{ratio:.2f}** "
              f"({'met' if ratio <= GOAL_MEMORY else 'missed'}) |"
              for label, small, large, ratio in cells], ""]
    return rows


def markdown(results: dict) -> str:
    lines = [r for r in results["lines"] if not r.get("cap")]
    capped = [r for r in results["lines"] if r.get("cap")]
    archive = results["lines"][0]["archive_bytes"][PACKAGE.key] if results["lines"] else 0
    buffer = results["host_send_buffer"]
    met = [figures(r)["met"] for r in results["lines"]]
    first = first_byte(lines)
    load = results["load_before"][0], results["load_after"][0]
    return "\n".join([
        MARK_START, "## On players' lines", "",
        f"bench/wan.py, in one run, {results['rounds']} "
        f"round{'s' if results['rounds'] != 1 else ''}, medians: a silent QA install "
        f"of a package of {archive / MB:.1f} MB ({archive:,} bytes; 47 files and the launcher, "
        "published with its index) through each simulated line of "
        "tests/support/wan_support.py (the release host in a network namespace of its own "
        "behind a VDE hub and a `wirefilter` with the line's bandwidth in Ethernet frames, "
        "half the round trip and the loss each way; reached by name; the query, index, "
        "central directory and package all cross the line), the setup as it downloads beside "
        "the setup held to one connection (TARNWICK_QA_CONNECTIONS=1), one right after the "
        "other on the same line, their order alternating. The rate is the package's bytes "
        "over the download's time in the setup's log (\"download: status 200, N bytes in T ms "
        "on K connections\": from the package request to the last byte); the share is that "
        "rate over the line's bandwidth. A full TCP segment carries 1448 of 1514 bytes, so "
        "no download passes 0.96 of a line. The host's TCP may keep "
        + ("the kernel's default (4 MiB) unacknowledged per connection"
           if buffer is None else f"{buffer / MIB:.0f} MiB unacknowledged per "
           "connection (tcp_wmem in its namespace)")
        + "; its TCP counters give the share of its segments it sent again, and its device "
        "the bytes it sent, frames and all (1514 for every 1448 of a full segment: 1.05 "
        "times the package when nothing is sent in vain). The capped host "
        f"is the release service holding each connection to {CAP / MIB:.0f} MiB/s "
        "(connection_rate). Peak memory is VmHWM of the process `wine` became."
        f" Load average of the machine before and after: {load[0]:.1f}, {load[1]:.1f}."
        f" Goals met: {sum(met)} of {len(met)} lines.",
        "", "In brief (a line's goal is met when the setup's share is at least "
        f"{GOAL_SHARE} and the setup is not below one connection):", "",
        *short_table(results["lines"]), "", "In full:", "",
        *line_table(lines), "",
        *(["### A host that caps each connection", "", *line_table(capped), ""]
          if capped else []),
        *(first_byte_section(first) if first else []),
        *memory_rows(results["lines"]),
        MARK_END, ""])


def save(path: pathlib.Path, results: dict) -> None:
    path.parent.mkdir(exist_ok=True)
    path.write_text(json.dumps(results, indent=1, default=str))


def write_docs(docs: pathlib.Path, section: str) -> None:
    """The section in place of the one written before, where it stood (at
    the end the first time)."""
    path = docs / "benchmarks.md"
    text = path.read_text() if path.exists() else "# Benchmarks\n"
    if MARK_START in text and MARK_END in text:
        before, rest = text.split(MARK_START, 1)
        after = rest.split(MARK_END, 1)[1].lstrip("\n")
        path.write_text(before + section + ("\n" + after if after else ""))
    else:
        path.write_text(text.rstrip("\n") + "\n\n" + section)


def _reexec_isolated() -> None:
    """Starts this run again in a network namespace and hosts file of its
    own, unless it is already in one."""
    try:
        wan_support._check_here()
    except wan_support.Unavailable as reason:
        if os.environ.get("TARNWICK_BENCH_WAN_ISOLATED"):
            sys.exit(f"no line can be made here: {reason}")
        os.environ["TARNWICK_BENCH_WAN_ISOLATED"] = "1"
        os.execv(str(ROOT / "scripts" / "netns.sh"),
                 [str(ROOT / "scripts" / "netns.sh"), sys.executable, *sys.argv])


def _line_or_none(text: str) -> Optional[wan_support.Line]:
    return None if text == "none" else wan_support.Line.parse(text)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--lines", default=",".join(l.name for l in wan_support.PLAYER_LINES),
                        help="the lines' figures, comma-separated (e.g. 100mbit-120ms-0.5loss)")
    parser.add_argument("--capped", default=CAPPED_LINE,
                        help=f"the line of the host that caps each connection at "
                             f"{CAP // MIB} MiB/s; 'none' for none")
    parser.add_argument("--memory-line", default=None,
                        help="the line where the small package is installed too (by default "
                             "the first of --lines); 'none' for none")
    parser.add_argument("--docs", type=pathlib.Path, default=ROOT / "docs")
    parser.add_argument("--host-send-buffer", default="",
                        help="bytes the host may keep unacknowledged per connection; "
                             "'default' for the kernel's own (by default: as much as this "
                             "side takes in)")
    parser.add_argument("--report-only", action="store_true",
                        help="write the section again from BUILD/bench/wan.json")
    args = parser.parse_args()
    build = args.build.resolve()
    saved = build / "bench" / "wan.json"
    if args.report_only:
        write_docs(args.docs, markdown(json.loads(saved.read_text())))
        return 0
    lines = [wan_support.Line.parse(name) for name in args.lines.split(",") if name]
    capped = _line_or_none(args.capped)
    memory = (_line_or_none(args.memory_line) if args.memory_line is not None
              else (lines[0] if lines else None))
    buffer = (None if args.host_send_buffer == "default" else
              int(args.host_send_buffer) if args.host_send_buffer else
              wan_support._receive_buffer_top())
    _reexec_isolated()

    prefix = None
    if not os.environ.get("WINEPREFIX"):
        import install_support
        import workers
        os.environ.update(workers.WINE_VARIABLES)
        path = build / "bench-wan" / "wineprefix"
        prefix = install_support.DisplayPrefix(build, path, None).start()
        os.environ["WINEPREFIX"] = str(path)
    try:
        pki, download = bench.prepare_prefix(build)
        launcher = (build / "tests" / "tools" / "testLauncher.exe").read_bytes()
        packages = bench.cached_packages(build / "bench-cache", launcher, SPECS)
        large = [(PACKAGE, packages[PACKAGE.key])]
        both = [*large, (SMALL_PACKAGE, packages[SMALL_PACKAGE.key])]
        work = build / "bench-wan-work"
        results = {"rounds": args.rounds, "host_send_buffer": buffer,
                   "load_before": os.getloadavg(), "lines": []}
        cases = [(line, None) for line in lines] + ([(capped, CAP)] if capped else [])
        if memory is not None and memory not in lines:
            cases.append((memory, None))
        for number, (line, cap) in enumerate(cases):
            shutil.rmtree(work, ignore_errors=True)
            work.mkdir(parents=True)
            print(f"{line}{f', {cap / MIB:.0f} MiB/s a connection' if cap else ''} ...",
                  flush=True)
            chosen = both if line == memory and cap is None else large
            results["lines"].append(measure_line(build, line, pki, chosen, download, work,
                                                 args.rounds, number, buffer, cap))
            # What is measured so far, for --report-only should a later line fail.
            save(saved, {**results, "load_after": os.getloadavg()})
        results["load_after"] = os.getloadavg()
        shutil.rmtree(work, ignore_errors=True)
    finally:
        if prefix is not None:
            prefix.stop()
    save(saved, results)
    section = markdown(results)
    write_docs(args.docs, section)
    print(section)
    return 0


if __name__ == "__main__":
    sys.exit(main())
