#!/usr/bin/python3
"""The setup on players' lines: a silent QA install of a package of about
50 MB in 48 files through each simulated wide-area line of
tests/support/wan_support.py (PLAYER_LINES: from 100 Mbit/s at 60 ms to
400 Mbit/s at 240 ms, some with loss), with curl on the same line beside
it, round by round.

For each line: the release service (HTTPS, the test CA's certificate for
the host's name) in the host's namespace behind the line, the release
published with its index as a real one is, and the setup of the test build
asking it through the QA override (`/qa`, TARNWICK_QA=1,
TARNWICK_SETUP_API=https://release.wan.test:PORT), so that the query, the
index, the central directory and the package all cross the line. Each
round, one right after the other: ten TCP connects (the round trip as they
measure it), curl fetching the package (its body's bytes over the time from
its first byte to its last), and a fresh install into a new folder with an
empty download folder. The setup's rate is the package's bytes over the
time its log gives the download ("download: status 200, N bytes in T ms",
from the package request to the last byte); the share of the line is that
rate over the line's bandwidth (frames included, as a line is sold). The
time to the first package byte runs from the process start to the package
request's arrival at the service.

Writes its section of docs/benchmarks.md (between the wide-area markers)
and BUILD/bench/wan.json.

usage: wan.py BUILD_DIR [--rounds N] [--lines NAME,NAME] [--docs DIR]
              [--host-send-buffer BYTES|default] [--report-only]
BUILD_DIR is a test build (scripts/test.sh makes build/test). The run
needs a network namespace and hosts file of its own: started elsewhere it
starts itself again through scripts/netns.sh. Without WINEPREFIX it boots a
prefix of its own in BUILD_DIR/bench-wan/.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import re
import shutil
import statistics
import subprocess
import sys
import time
from typing import List, Optional

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))

import run as bench  # noqa: E402  (puts tools/ and tests/support/ on the path)
import update  # noqa: E402
import signing  # noqa: E402
import wan_support  # noqa: E402
from tarnwick_release import index as package_index  # noqa: E402

MARK_START = "<!-- wide-area lines: bench/wan.py -->"
MARK_END = "<!-- end of the wide-area lines -->"
MB = 1e6
# Some 50 MB of archive: deflate takes the generated files to about two thirds.
PACKAGE = bench.PackageSpec("72m-47", "72 MiB in 47 files and the launcher", 72 * bench.MIB, 47,
                            timeout=900)
VERSION = "5.0.{}"

_GET = re.compile(r"\] GET (?P<url>\S+?)(?P<range> from \d+, \d+ bytes)?"
                  r"(?: direct| via proxy \S+)?: status (?P<status>\d+) after (?P<ms>\d+) ms")
_DOWNLOAD = re.compile(r"\] download: status (?P<status>\d+), (?P<bytes>\d+) bytes in "
                       r"(?P<ms>\d+) ms")


def download_figures(log: str, package_url: str) -> Optional[dict]:
    """The package's download as the setup's log tells it: its bytes, the
    milliseconds from the request to the last byte, and from the request
    to the status line (the first byte), or None without a download."""
    first_byte = None
    for line in log.splitlines():
        get = _GET.search(line)
        if get and get["url"] == package_url and not get["range"]:
            first_byte = int(get["ms"])
        done = _DOWNLOAD.search(line)
        if done:
            return {"bytes": int(done["bytes"]), "ms": int(done["ms"]),
                    "first_byte_ms": first_byte}
    return None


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


def retransmitted(wan, action):
    """What `action` gives, with the share of the host's TCP segments
    that it sent again meanwhile: on a line without loss, frames that the
    emulator itself dropped (its hub and filter falling behind a burst)."""
    before = wan.tcp_counters()
    outcome = action()
    after = wan.tcp_counters()
    sent = after["OutSegs"] - before["OutSegs"]
    outcome["retransmitted"] = (after["RetransSegs"] - before["RetransSegs"]) / max(1, sent)
    return outcome


def curl(url: str, pki) -> dict:
    out = subprocess.run(["curl", "-s", "-S", "--cacert", str(pki.ca_cert), "-o", "/dev/null",
                          "-w", "%{http_code} %{size_download} %{time_starttransfer} "
                          "%{time_total}", url], capture_output=True, text=True, timeout=900)
    status, size, first, total = out.stdout.split() if out.returncode == 0 else ("", 0, 0, 0)
    if status != "200":
        sys.exit(f"curl {url}: {out.returncode} {out.stderr}")
    return {"bytes": int(size), "body_seconds": float(total) - float(first),
            "seconds": float(total)}


def install(build: pathlib.Path, wan, service, release: dict, download: pathlib.Path,
            target: pathlib.Path, version: str) -> dict:
    setup = build / "native" / "installer" / "TarnwickSetup.exe"
    update.clean_downloads(download)
    shutil.rmtree(target, ignore_errors=True)
    target.mkdir(parents=True)
    (download / "setup.log").unlink(missing_ok=True)
    service.clear_log()
    environment = bench.wine_environment({
        "TARNWICK_QA": "1", "TARNWICK_SETUP_NO_LAUNCH": "1",
        "TARNWICK_SETUP_API": wan.base_url(service)})
    os.sync()
    started = time.monotonic()
    process = subprocess.run(["wine", str(setup), "/S", "/qa", *bench.directory_words(target)],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, env=environment,
                             timeout=PACKAGE.timeout)
    seconds = time.monotonic() - started
    log = (download / "setup.log").read_text(encoding="utf-8", errors="replace")
    if process.returncode != 0:
        sys.exit(f"the install of {version} through {wan.line} failed with "
                 f"{process.returncode}:\n{log[-3000:]}")
    figures = download_figures(log, release["url"])
    if figures is None or figures["bytes"] != release["size"]:
        sys.exit(f"the install of {version} through {wan.line} logged no whole download:\n"
                 f"{log[-3000:]}")
    path = urlpath(release["url"])
    request = next((r.time for r in service.requests if r.path == path and not r.range), None)
    shutil.rmtree(target, ignore_errors=True)
    return {**figures, "seconds": seconds,
            "to_package_request": None if request is None else request - started,
            "requests": [(round(r.time - started, 3), r.path, r.range) for r in service.requests],
            "log": log.splitlines()}


def urlpath(url: str) -> str:
    return "/" + url.split("/", 3)[3]


def measure_line(build, line, pki, package, download, work, rounds, number,
                 host_send_buffer) -> dict:
    samples = {"round_trip": [], "curl": [], "setup": []}
    with wan_support.WideArea(line, pki=pki, host_send_buffer=host_send_buffer) as wan:
        service = wan.release_service(work / "service")
        for round_number in range(rounds):
            version = VERSION.format(number * 100 + round_number)
            release = publish(service, wan.name, package, version)
            samples["round_trip"].append(statistics.median(wan.round_trips(10)))
            samples["curl"].append(retransmitted(wan, lambda: curl(release["url"], pki)))
            print(f"  {line}, round {round_number + 1}: install ...", flush=True)
            samples["setup"].append(retransmitted(wan, lambda: install(
                build, wan, service, release, download, work / "Tarnwick Launcher", version)))
            for path in service.package_dir.iterdir():
                path.unlink()
    return {"line": line.name, "mbit": line.mbit, "rtt_ms": line.rtt_ms, "loss": line.loss,
            "archive_bytes": package.stat().st_size, "samples": samples}


# ---- The report ------------------------------------------------------------------------------

def figures(result: dict) -> dict:
    s = result["samples"]
    m = statistics.median
    line_rate = result["mbit"] * MB / 8
    setup = [r["bytes"] / (r["ms"] / 1000) for r in s["setup"]]
    body = [r["bytes"] / ((r["ms"] - (r["first_byte_ms"] or 0)) / 1000) for r in s["setup"]]
    native = [c["bytes"] / c["body_seconds"] for c in s["curl"]]
    return {
        "line": result["line"], "round_trip_ms": m(s["round_trip"]) * 1000,
        "setup": m(setup), "setup_share": m(setup) / line_rate, "setup_rounds": setup,
        "setup_body": m(body), "curl": m(native), "curl_share": m(native) / line_rate,
        "setup_over_curl": m([a / b for a, b in zip(setup, native)]),
        "first_byte_ms": m([r["first_byte_ms"] or 0 for r in s["setup"]]),
        "to_package": m([r["to_package_request"] for r in s["setup"]
                         if r["to_package_request"] is not None] or [float("nan")]),
        "seconds": m([r["seconds"] for r in s["setup"]]),
        "retransmitted": m([r["retransmitted"] for r in s["setup"]]),
        "curl_retransmitted": m([c["retransmitted"] for c in s["curl"]]),
    }


def markdown(results: dict) -> str:
    rows = [figures(r) for r in results["lines"]]
    archive = results["lines"][0]["archive_bytes"] if results["lines"] else 0
    buffer = results["host_send_buffer"]
    table = [
        "| Line | Round trip (TCP connect) | Setup, one connection | Share of the line | "
        "Each round | curl, same line | curl's share | Setup / curl | The package request "
        "to its first byte | Start to the package request | Whole install | Segments sent "
        "again (setup / curl) |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for f in rows:
        table.append(
            f"| {f['line']} | {f['round_trip_ms']:.0f} ms | **{f['setup'] / MB:.2f} MB/s** | "
            f"**{f['setup_share']:.2f}** | "
            + ", ".join(f"{x / MB:.2f}" for x in f["setup_rounds"]) +
            f" | {f['curl'] / MB:.2f} MB/s | {f['curl_share']:.2f} | {f['setup_over_curl']:.2f} | "
            f"{f['first_byte_ms']:.0f} ms | {f['to_package']:.2f} s | {f['seconds']:.1f} s | "
            f"{f['retransmitted']:.1%} / {f['curl_retransmitted']:.1%} |")
    load = results["load_before"][0], results["load_after"][0]
    return "\n".join([
        MARK_START, "## On players' lines", "",
        f"bench/wan.py, in one run, {results['rounds']} rounds, medians: a silent QA install "
        f"of a package of {archive / MB:.1f} MB ({archive:,} bytes; 47 files and the launcher, "
        "published with its index) through each simulated line of "
        "tests/support/wan_support.py: the release host in a network namespace of its own "
        "behind a VDE hub and a `wirefilter` with the line's bandwidth (Ethernet frames, each "
        "way), delay (half the round trip each way) and loss (each way), reached by name; "
        "the query, index, central directory and package all cross the line. The setup's "
        "rate is the package's bytes over the download's time in its log (from the package "
        "request to the last byte); the share is that rate over the line's bandwidth; curl "
        "fetched the same package on the same line in the same round (its body's bytes over "
        "the time from its first byte to its last). A full TCP segment carries 1448 of 1514 "
        "bytes, so no single flow passes 0.96 of a line. The host's TCP may keep "
        + ("the kernel's default (4 MiB) unacknowledged per connection"
           if buffer is None else f"{buffer / bench.MIB:.0f} MiB unacknowledged per "
           "connection (tcp_wmem in its namespace)")
        + ". The host's TCP counters give the share of its segments it sent again (on a "
        "line without loss: frames the emulator's hub and filter dropped when they fell "
        "behind a burst, as they can near 400 Mbit/s on a loaded machine)."
        f" Load average of the machine before and after: {load[0]:.1f}, {load[1]:.1f}.",
        "", *table, "", MARK_END, ""])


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


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--lines", default=",".join(l.name for l in wan_support.PLAYER_LINES),
                        help="the lines' figures, comma-separated (e.g. 100mbit-120ms-0.5loss)")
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
        update.write_docs(args.docs, markdown(json.loads(saved.read_text())), MARK_START,
                          MARK_END)
        return 0
    lines = [wan_support.Line.parse(name) for name in args.lines.split(",")]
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
        package = bench.cached_packages(build / "bench-cache", launcher, [PACKAGE])[PACKAGE.key]
        work = build / "bench-wan-work"
        results = {"rounds": args.rounds, "host_send_buffer": buffer,
                   "load_before": os.getloadavg(), "lines": []}
        for number, line in enumerate(lines):
            shutil.rmtree(work, ignore_errors=True)
            work.mkdir(parents=True)
            print(f"{line} ...", flush=True)
            results["lines"].append(measure_line(build, line, pki, package, download, work,
                                                 args.rounds, number, buffer))
        results["load_after"] = os.getloadavg()
        shutil.rmtree(work, ignore_errors=True)
    finally:
        if prefix is not None:
            prefix.stop()
    saved.parent.mkdir(exist_ok=True)
    saved.write_text(json.dumps(results, indent=1, default=str))
    section = markdown(results)
    update.write_docs(args.docs, section, MARK_START, MARK_END)
    print(section)
    return 0


if __name__ == "__main__":
    sys.exit(main())
