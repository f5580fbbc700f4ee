"""Turns the results of bench/run.py into the tables of docs/benchmarks.md,
the plot docs/benchmarks.png and a short summary for the terminal.

Floors are sums of the bare steps' own in-process times plus one start of
an empty Windows program, so that a floor holds exactly one Wine process
start, as an install does. The platform floor holds one SHA-256 pass: the
package has to be read once whatever the setup does; the old floor, with
one pass per pass the setup makes (two for an install, two for a reuse),
is shown beside it so that runs before and after can be compared. The
figures shown are medians over the rounds; each ratio is the median of the
ratios within each round, where the two sides ran one right after the
other (the machine's other load moves both)."""

from __future__ import annotations

import statistics
from typing import Dict, List, Optional

INSTALL_GOAL = 1.15
REUSE_GOAL = 1.15
DOWNLOAD_GOAL = 0.95


def median(values) -> float:
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else float("nan")


def paired(numerators, denominators) -> float:
    return median(a / b for a, b in zip(numerators, denominators))


def floors_per_round(raw: Dict, start: float, passes: int, download: bool) -> List[float]:
    rounds = range(len(raw["bare hash"]))
    return [start + (raw["bare download"][i] if download else 0) + passes * raw["bare hash"][i] +
            raw["bare unzip"][i] for i in rounds]


def fixed_medians(installs: List[Dict]) -> Dict[str, Optional[float]]:
    names = [name for name in installs[0].get("fixed", {}).get("steps", {})]
    out = {}
    for name in names:
        values = [r["fixed"]["steps"][name] for r in installs if r["fixed"]["steps"][name] is not None]
        out[name] = median(values) if values else None
    return out


def figures(results: Dict) -> Dict[str, Dict]:
    start = results["startup"]["empty program"]["median"]
    out = {}
    for key, package in results["packages"].items():
        raw = package["samples"]
        s = {name: median(v) for name, v in raw.items()}
        goal = package.get("goal", INSTALL_GOAL)
        install_times = [r["seconds"] for r in package["installs"]]
        reuse_times = [r["seconds"] for r in package["reuses"]]
        phases = {name: median(r["phases"][name] for r in package["installs"])
                  for name in package["installs"][0]["phases"]}
        reuse_phases = {name: median(r["phases"][name] for r in package["reuses"])
                        for name in package["reuses"][0]["phases"]}
        archive = package["archive_mib"]
        requests = [r["fixed"]["request_seconds"] for r in package["installs"] if "fixed" in r]
        out[key] = {
            "label": package["label"], "content_mib": package["content_mib"],
            "archive_mib": archive, "files": package["files"], "goal": goal,
            "reuse_goal": max(goal, REUSE_GOAL),
            "install": median(install_times),
            "floor": start + s["bare download"] + s["bare hash"] + s["bare unzip"],
            "floor_old": start + s["bare download"] + 2 * s["bare hash"] + s["bare unzip"],
            "native": s["curl"] + s["sha256sum"] + s["unzip"],
            "install_ratio": paired(install_times, floors_per_round(raw, start, 1, True)),
            "install_ratio_old": paired(install_times, floors_per_round(raw, start, 2, True)),
            "reuse": median(reuse_times),
            "reuse_floor": start + s["bare hash"] + s["bare unzip"],
            "reuse_floor_old": start + 2 * s["bare hash"] + s["bare unzip"],
            "reuse_ratio": paired(reuse_times, floors_per_round(raw, start, 1, False)),
            "reuse_ratio_old": paired(reuse_times, floors_per_round(raw, start, 2, False)),
            # In a reuse run the setup hashes the package twice before it
            # unpacks (the reuse check, then the check of the opened file).
            "reuse_hashing": reuse_phases["hash again + ZIP check"],
            "reuse_hashing_per_pass": paired(
                [r["phases"]["hash again + ZIP check"] for r in package["reuses"]],
                raw["bare hash"]),
            "download_setup": s["setup downloadOnce"], "download_bare": s["bare download"],
            "download_curl": s["curl"],
            "download_ratio": paired(raw["bare download"], raw["setup downloadOnce"]),
            "peak_install": max(r["peak_mib"] for r in package["installs"]),
            "peak_reuse": max(r["peak_mib"] for r in package["reuses"]),
            "samples": s, "phases": phases, "reuse_phases": reuse_phases,
            "fixed": fixed_medians(package["installs"]) if "fixed" in package["installs"][0] else {},
            "query_request": median(r[0] for r in requests if len(r) > 0),
            "package_request": median(r[1] for r in requests if len(r) > 1),
        }
    return out


def memory_spread(f: Dict[str, Dict]) -> float:
    """The largest peak of any package over the smallest: 1.00 is flat."""
    peaks = [max(x["peak_install"], x["peak_reuse"]) for x in f.values()]
    return max(peaks) / min(peaks)


def _mibs(mib: float, seconds: float) -> str:
    return f"{mib / seconds:.0f}"


def _mark(ok: bool) -> str:
    return "met" if ok else "**missed**"


def _ms(seconds: Optional[float]) -> str:
    return "–" if seconds is None or seconds != seconds else f"{seconds * 1000:.0f} ms"


def goals_markdown(f: Dict[str, Dict]) -> List[str]:
    lines = ["## Goals", "",
             "| Goal | " + " | ".join(x["label"] for x in f.values()) + " |",
             "|---|" + "---|" * len(f)]
    lines.append("| install ≤ goal × platform floor | " + " | ".join(
        f"**{x['install_ratio']:.2f}** (≤ {x['goal']:.2f}: {_mark(x['install_ratio'] <= x['goal'])})"
        for x in f.values()) + " |")
    lines.append("| reuse ≤ goal × reuse floor | " + " | ".join(
        f"**{x['reuse_ratio']:.2f}** (≤ {x['reuse_goal']:.2f}: "
        f"{_mark(x['reuse_ratio'] <= x['reuse_goal'])})" for x in f.values()) + " |")
    lines.append(f"| download ≥ {DOWNLOAD_GOAL} × the bare loop | " + " | ".join(
        f"**{x['download_ratio']:.2f}** ({_mark(x['download_ratio'] >= DOWNLOAD_GOAL)})"
        for x in f.values()) + " |")
    lines.append("| peak memory flat in package size | " + " | ".join(
        f"{x['peak_install']:.1f} / {x['peak_reuse']:.1f} MiB" for x in f.values()) + " |")
    lines += ["", f"Peak memory (install / reuse) of the largest over the smallest: "
              f"**{memory_spread(f):.2f}** (flat is 1.00). The goal is {INSTALL_GOAL} for the "
              f"install and {REUSE_GOAL} for the reuse, and for the package of 100,000 empty "
              f"entries, whose floor is almost all file creation, 1.5 for both.", ""]
    return lines


def markdown(results: Dict) -> str:
    f = figures(results)
    keys = list(f)
    lines = [
        "# Benchmarks", "",
        "Written by `scripts/bench.sh` (bench/run.py) in one run: every time is the median "
        f"of {results['rounds']} rounds; every ratio is the median of the ratios within each "
        "round, whose steps ran one after the other, side by side. The platform floor is the "
        "same steps as bare loops of ours under the same Wine (bench/bareDownload.cpp: a "
        "WinHTTP GET read loop into a file; bench/bareHash.cpp: one BCrypt SHA-256 pass; "
        "bench/bareUnzip.cpp: minizip inflating every entry into files), each step's own "
        "in-process time, plus one start of an empty Windows program; the reuse floor is the "
        "same without the download. The old floor, as published before, counts one SHA-256 "
        "pass per pass the setup makes (two for an install and for a reuse); its figures from "
        "this same run stand beside the new ones. The native floor is curl, sha256sum and "
        "unzip on the host. Packages are generated: deflated, about half of every file "
        "compresses away; the package of 100,000 empty entries (the most the package policy "
        "allows, the launcher among them, 1,000 files to a folder) measures the per-file "
        "costs alone. The install is a silent install (`/S`) by the test build from the "
        "loopback HTTPS release service at its built-in API, registration, shortcuts and the "
        "launcher's start included. Peak memory is the resident-set high-water mark of the "
        "setup process that the benchmark itself started (found under its own wine process).",
        "",
        f"Load average of the machine before and after: {results['load_before'][0]:.1f}, "
        f"{results['load_after'][0]:.1f} (other work on the machine shows in the figures).", "",
    ]
    lines += goals_markdown(f)
    if "size" in results:
        import size as size_module
        lines += size_module.goal_table(results["size"]) + [""]
    lines += [
        "## Install and reuse against the floors", "",
        "| Package (archive) | Install | Platform floor | Ratio | Old floor (2 passes) | Ratio "
        "to old | Native floor | Reuse | Reuse floor | Ratio | Old reuse floor (2 passes) | "
        "Ratio to old | Reuse hashing / one BCrypt pass |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for k in keys:
        x = f[k]
        lines.append(
            f"| {x['label']} ({x['archive_mib']:.0f} MiB) | {x['install']:.2f} s | "
            f"{x['floor']:.2f} s | **{x['install_ratio']:.2f}** | {x['floor_old']:.2f} s | "
            f"{x['install_ratio_old']:.2f} | {x['native']:.2f} s | "
            f"{x['reuse']:.2f} s | {x['reuse_floor']:.2f} s | **{x['reuse_ratio']:.2f}** | "
            f"{x['reuse_floor_old']:.2f} s | {x['reuse_ratio_old']:.2f} | "
            f"{x['reuse_hashing']:.2f} s = **{x['reuse_hashing_per_pass']:.2f}** passes |")
    lines += [
        "", "Reuse hashing is the time from the release query's arrival to the staging "
        "folder's appearance in the second run: the query's answer, the reuse check (one "
        "SHA-256 pass over the package in the download folder, through the handle the "
        "install then reads) and the ZIP entry check.", "",
        "| Package (archive) | Download: setup (downloadOnce) | Bare WinHTTP loop | Ratio to bare "
        f"(goal ≥ {DOWNLOAD_GOAL}) | curl (native) |",
        "|---|---|---|---|---|",
    ]
    for k in keys:
        x = f[k]
        a = x["archive_mib"]
        lines.append(
            f"| {x['label']} ({a:.0f} MiB) | {_mibs(a, x['download_setup'])} MiB/s | "
            f"{_mibs(a, x['download_bare'])} MiB/s | **{x['download_ratio']:.2f}** | "
            f"{_mibs(a, x['download_curl'])} MiB/s |")
    lines += ["", "## The floors, step by step", "",
              "| Package (archive) | bare download | its session / connection, TLS, request / "
              "answer | bare SHA-256 pass | bare unzip | setup's sha256 (whole process) | curl | "
              "sha256sum | openssl dgst -sha256 | unzip |",
              "|---|---|---|---|---|---|---|---|---|---|"]
    for k in keys:
        s = f[k]["samples"]
        lines.append(
            f"| {f[k]['label']} ({f[k]['archive_mib']:.0f} MiB) | {s['bare download']:.2f} s | "
            f"{_ms(s.get('bare session'))} / {_ms(s.get('bare connection, TLS, request'))} / "
            f"{_ms(s.get('bare answer'))} | "
            f"{s['bare hash']:.2f} s | {s['bare unzip']:.2f} s | "
            f"{s['setup sha256 (process)']:.2f} s | {s['curl']:.2f} s | {s['sha256sum']:.2f} s | "
            f"{s['openssl dgst -sha256']:.2f} s | {s['unzip']:.2f} s |")
    lines += fixed_markdown(results, f)
    lines += ["", "## Where the install's time goes", "",
              "Phases of the fresh install, seen from outside: the service's request log (query "
              "and package requests) and an inotify watch on the download folder and the "
              "install directory (the `.part` file closed and renamed, `.setup-staging` made "
              "and removed, the first file moved into place, the lock removed). Beside each "
              "phase its floor step.", "",
              "| Phase | " + " | ".join(f[k]["label"] for k in keys) + " |",
              "|---|" + "---|" * len(keys)]
    floor_of = {"download": "bare download", "hash after download": "bare hash",
                "hash again + ZIP check": "bare hash", "inflate + write (staging)": "bare unzip"}
    for phase in f[keys[0]]["phases"]:
        cells = []
        for k in keys:
            value = f[k]["phases"][phase]
            if phase in floor_of:
                cells.append(f"{value:.2f} s (floor {f[k]['samples'][floor_of[phase]]:.2f} s)")
            else:
                cells.append(f"{value:.2f} s")
        lines.append(f"| {phase} | " + " | ".join(cells) + " |")
    lines.append("| **whole install** | " + " | ".join(
        f"{f[k]['install']:.2f} s (floor {f[k]['floor']:.2f} s)" for k in keys) + " |")

    st = results["startup"]
    empty, version = st["empty program"], st["TarnwickSetup.exe version"]
    imports = st["empty program with the setup's imports and COM"]
    lines += ["", "## Start-up", "",
              "hyperfine (3 warm-up runs, 20 runs), each a new process under the same Wine with "
              "its wineserver running:", "",
              "| Command | Median | Mean ± σ |", "|---|---|---|",
              f"| empty Windows program | {empty['median'] * 1000:.0f} ms | "
              f"{empty['mean'] * 1000:.0f} ± {empty['stddev'] * 1000:.0f} ms |",
              f"| empty program importing the setup's DLLs, starting COM and the common "
              f"controls | {imports['median'] * 1000:.0f} ms | "
              f"{imports['mean'] * 1000:.0f} ± {imports['stddev'] * 1000:.0f} ms |",
              f"| `TarnwickSetup.exe version` | {version['median'] * 1000:.0f} ms | "
              f"{version['mean'] * 1000:.0f} ± {version['stddev'] * 1000:.0f} ms |",
              f"| ratio `version` / empty program | **{version['median'] / empty['median']:.2f}** | |",
              f"| ratio `version` / empty program with the imports | "
              f"**{version['median'] / imports['median']:.2f}** | |"]
    if "size" in results:
        lines += size_markdown(results["size"])
    lines += ["", "![throughput](benchmarks.png)", ""]
    return "\n".join(lines)


def fixed_floors(results: Dict) -> Dict[str, Optional[float]]:
    """The bare counterpart of each fixed step, where one exists: the
    empty program's start and the bare download's own stretches, taken
    over every package's rounds."""
    def pooled(name):
        return median(v for p in results["packages"].values() for v in p["samples"].get(name, []))
    st = results["startup"]
    connection = pooled("bare connection, TLS, request")
    answer = pooled("bare answer")
    return {
        "process start to the log's first line (Wine start, COM, common controls)":
            st["empty program"]["median"],
        "session and the user's proxy settings": pooled("bare session"),
        "connection, TLS and request to the query's arrival": connection,
        "the query's answer (arrival to its status line)": answer,
        "the package's status line (first byte)": answer,
        "whole: process start to the package's first byte":
            st["empty program"]["median"] + pooled("bare session") + connection + answer,
        "request": connection + answer,
    }


FIXED_NOTES = {
    "process start to the log's first line (Wine start, COM, common controls)":
        "an empty program's start; with the setup's imports, COM and the common controls {imports}",
    "session and the user's proxy settings": "the bare loop's WinHttpOpen, connect and request handles",
    "connection, TLS and request to the query's arrival":
        "the bare loop's WinHttpSendRequest (connection, TLS handshake, request)",
    "the query's answer (arrival to its status line)":
        "the bare loop's WinHttpReceiveResponse (the service's answer to its headers)",
    "free space, connection, TLS and request to the package's arrival":
        "a second connection in a process whose TLS is warm: the bare loop, with one "
        "connection, counts its cold TLS start once, above",
    "the package's status line (first byte)": "as for the query",
    "whole: process start to the package's first byte":
        "one start, one session, one connection with TLS, one answer",
}


def fixed_markdown(results: Dict, f: Dict[str, Dict]) -> List[str]:
    keys = [k for k in f if f[k]["fixed"]]
    if not keys:
        return []
    floors = fixed_floors(results)
    imports = _ms(results["startup"]["empty program with the setup's imports and COM"]["median"])
    lines = ["", "## Fixed costs: before the first package byte", "",
             "The fresh install's steps up to the package's first byte, from its own log "
             "(setup.log in the download folder, millisecond UTC timestamps, put on the same "
             "clock as the outside marks) and from outside (the start of the wine process, the "
             "service's arrival time of each request). A step ends at its mark: a line of the "
             "log, or a request's arrival at the service. Beside each step the bare step it "
             "compares with (bare download's own stretches, the empty program's start).", "",
             "| Step | " + " | ".join(f[k]["label"] for k in keys) + " | Bare step | Compared with |",
             "|---|" + "---|" * len(keys) + "---|---|"]
    for name in f[keys[0]]["fixed"]:
        bold = name.startswith("whole")
        cells = [_ms(f[k]["fixed"].get(name)) for k in keys]
        label = f"**{name}**" if bold else name
        lines.append(f"| {label} | " + " | ".join(cells) + f" | {_ms(floors.get(name))} | "
                     f"{FIXED_NOTES.get(name, '').format(imports=imports)} |")
    lines.append("| the setup's own request time, as it logs it (query / package) | " + " | ".join(
        f"{_ms(f[k]['query_request'])} / {_ms(f[k]['package_request'])}" for k in keys) +
        f" | {_ms(floors['request'])} | the bare loop's connection, TLS, request and answer |")
    return lines


def size_markdown(size: Dict) -> List[str]:
    import size as size_module
    return [""] + size_module.markdown(size)


def plot(results: Dict, path) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    f = figures(results)
    keys = list(f)
    labels = [f[k]["label"].replace(" in ", "\nin ").replace(" empty", "\nempty") for k in keys]
    figure, (left, middle, right) = plt.subplots(1, 3, figsize=(17, 5))
    series = [("install / floor", "install_ratio", "#1f77b4"),
              ("install / old floor", "install_ratio_old", "#aec7e8"),
              ("reuse / reuse floor", "reuse_ratio", "#2ca02c"),
              ("reuse / old reuse floor", "reuse_ratio_old", "#98df8a")]
    width = 0.2
    for i, (name, field, colour) in enumerate(series):
        left.bar([x + (i - 1.5) * width for x in range(len(keys))], [f[k][field] for k in keys],
                 width, label=name, color=colour)
    for x, k in enumerate(keys):
        left.hlines(f[k]["goal"], x - 2 * width, x + 2 * width, colors="#d62728",
                    label="goal" if x == 0 else None)
    left.axhline(1.0, color="#7f7f7f", linewidth=0.8)
    left.set_xticks(range(len(keys)), labels)
    left.set_ylabel("time over its floor")
    left.set_title("Install and reuse against their floors")
    left.legend(fontsize="small")
    dl = [("setup downloadOnce", "download_setup", "#1f77b4"),
          ("bare WinHTTP loop", "download_bare", "#aec7e8"), ("curl", "download_curl", "#c7c7c7")]
    for i, (name, field, colour) in enumerate(dl):
        values = [f[k]["archive_mib"] / f[k][field] for k in keys]
        middle.bar([x + (i - 1) * 0.25 for x in range(len(keys))], values, 0.25, label=name,
                   color=colour)
    middle.set_xticks(range(len(keys)), labels)
    middle.set_yscale("log")
    middle.set_ylabel("archive bytes per second (MiB/s, log)")
    middle.set_title("Download over loopback HTTPS")
    middle.legend(fontsize="small")
    for i, (name, field, colour) in enumerate([("install", "peak_install", "#1f77b4"),
                                               ("reuse", "peak_reuse", "#2ca02c")]):
        right.bar([x + (i - 0.5) * 0.35 for x in range(len(keys))], [f[k][field] for k in keys],
                  0.35, label=name, color=colour)
    right.set_xticks(range(len(keys)), labels)
    right.set_ylabel("peak resident set (MiB)")
    right.set_title("Peak memory of the setup (goal: flat)")
    right.legend(fontsize="small")
    figure.tight_layout()
    figure.savefig(path, dpi=110)


def summary(results: Dict) -> str:
    f = figures(results)
    lines = []
    for x in f.values():
        lines.append(
            f"{x['label']}: install {x['install']:.2f} s = {x['install_ratio']:.2f} x floor "
            f"{x['floor']:.2f} s (goal <= {x['goal']:.2f}: "
            f"{'met' if x['install_ratio'] <= x['goal'] else 'MISSED'}; old floor "
            f"{x['install_ratio_old']:.2f}); reuse {x['reuse']:.2f} s = {x['reuse_ratio']:.2f} x "
            f"reuse floor {x['reuse_floor']:.2f} s (goal <= {x['reuse_goal']:.2f}: "
            f"{'met' if x['reuse_ratio'] <= x['reuse_goal'] else 'MISSED'}; old "
            f"{x['reuse_ratio_old']:.2f}); download {x['download_ratio']:.2f} x bare loop (goal "
            f">= {DOWNLOAD_GOAL}: {'met' if x['download_ratio'] >= DOWNLOAD_GOAL else 'MISSED'}); "
            f"peak {x['peak_install']:.1f} / {x['peak_reuse']:.1f} MiB")
        whole = x["fixed"].get("whole: process start to the package's first byte")
        if whole is not None:
            lines.append(f"  before the first package byte: {whole * 1000:.0f} ms")
    lines.append(f"peak memory, largest over smallest package: {memory_spread(f):.2f} "
                 "(goal: flat, 1.00)")
    st = results["startup"]
    lines.append(f"start-up: version {st['TarnwickSetup.exe version']['median'] * 1000:.0f} ms, "
                 f"empty program {st['empty program']['median'] * 1000:.0f} ms")
    if "size" in results:
        lines.append(f"size: {results['size']['file_bytes'] / 1024:.0f} KiB")
    return "\n".join(lines)
