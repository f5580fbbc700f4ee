"""Turns the results of bench/run.py into the table of docs/benchmarks.md,
the plot docs/benchmarks.png and a short summary for the terminal.

Floors are sums of the bare steps' own in-process times plus one start of
an empty Windows program, so that a floor holds exactly one Wine process
start, as an install does. The figures shown are medians over the rounds;
each ratio is the median of the ratios within each round, where the two
sides ran one right after the other (the machine's other load moves both)."""

from __future__ import annotations

import statistics
from typing import Dict, List

INSTALL_GOAL = 1.3
DOWNLOAD_GOAL = 0.9


def median(values) -> float:
    values = list(values)
    return statistics.median(values) if values else float("nan")


def paired(numerators, denominators) -> float:
    return median(a / b for a, b in zip(numerators, denominators))


def figures(results: Dict) -> Dict[str, Dict]:
    start = results["startup"]["empty program"]["median"]
    out = {}
    for key, package in results["packages"].items():
        raw = package["samples"]
        s = {name: median(v) for name, v in raw.items()}
        rounds = range(len(package["installs"]))
        floors = [start + raw["bare download"][i] + 2 * raw["bare hash"][i] + raw["bare unzip"][i]
                  for i in rounds]
        reuse_floors = [start + 2 * raw["bare hash"][i] + raw["bare unzip"][i] for i in rounds]
        install = median(r["seconds"] for r in package["installs"])
        reuse = median(r["seconds"] for r in package["reuses"])
        floor = start + s["bare download"] + 2 * s["bare hash"] + s["bare unzip"]
        reuse_floor = start + 2 * s["bare hash"] + s["bare unzip"]
        native = s["curl"] + 2 * s["sha256sum"] + s["unzip"]
        phases = {name: median(r["phases"][name] for r in package["installs"])
                  for name in package["installs"][0]["phases"]}
        reuse_phases = {name: median(r["phases"][name] for r in package["reuses"])
                        for name in package["reuses"][0]["phases"]}
        archive = package["archive_mib"]
        out[key] = {
            "label": package["label"], "content_mib": package["content_mib"],
            "archive_mib": archive, "files": package["files"],
            "install": install, "floor": floor, "native": native,
            "install_ratio": paired([r["seconds"] for r in package["installs"]], floors),
            "reuse": reuse, "reuse_floor": reuse_floor,
            "reuse_ratio": paired([r["seconds"] for r in package["reuses"]], reuse_floors),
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
        }
    return out


def _mibs(mib: float, seconds: float) -> str:
    return f"{mib / seconds:.0f}"


def markdown(results: Dict) -> str:
    f = figures(results)
    keys = list(f)
    lines = [
        "# Benchmarks", "",
        "Written by `scripts/bench.sh` (bench/run.py) in one run: every time is the median "
        f"of {results['rounds']} rounds; every ratio is the median of the ratios within each "
        "round, whose steps ran one after the other, side by side. The platform floor is the same steps as bare loops of "
        "ours under the same Wine (bench/bareDownload.cpp: a WinHTTP GET read loop into a "
        "file; bench/bareHash.cpp: one BCrypt SHA-256 pass, counted once per pass the setup "
        "makes, that is twice for an install; bench/bareUnzip.cpp: minizip inflating every "
        "entry into files), each step's own in-process time, plus one start of an empty "
        "Windows program. The native floor is curl, sha256sum (twice) and unzip on the host. "
        "Packages are generated: deflated, about half of every file compresses away. The "
        "install is a silent install (`/S`) by the test build from the loopback HTTPS release "
        "service at its built-in API, registration, shortcuts and the launcher's start "
        "included.", "",
        f"Load average of the machine before and after: {results['load_before'][0]:.1f}, "
        f"{results['load_after'][0]:.1f} (other work on the machine shows in the figures).", "",
        "## Install, reuse, download, memory", "",
        "| Package (archive) | Install | Platform floor | Ratio (goal ≤ 1.3) | Native floor | "
        "Reuse | Reuse floor | Ratio | Reuse hashing / one BCrypt pass | Peak memory (install / "
        "reuse) |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    for k in keys:
        x = f[k]
        lines.append(
            f"| {x['label']} ({x['archive_mib']:.0f} MiB) | {x['install']:.2f} s | "
            f"{x['floor']:.2f} s | **{x['install_ratio']:.2f}** | {x['native']:.2f} s | "
            f"{x['reuse']:.2f} s | {x['reuse_floor']:.2f} s | **{x['reuse_ratio']:.2f}** | "
            f"{x['reuse_hashing']:.2f} s = **{x['reuse_hashing_per_pass']:.2f}** passes | "
            f"{x['peak_install']:.1f} / {x['peak_reuse']:.1f} MiB |")
    lines += [
        "", "Reuse hashing is the time from the release query's arrival to the staging "
        "folder's appearance in the second run: the query's answer, the reuse check (one "
        "SHA-256 pass over the package in the download folder), the second pass over the "
        "opened package and the ZIP entry check; by design it costs two passes.", "",
        "| Package (archive) | Download: setup (downloadOnce) | Bare WinHTTP loop | Ratio to bare "
        "(goal ≥ 0.9) | curl (native) |",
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
              "| Package (archive) | bare download | bare SHA-256 pass | bare unzip | setup's "
              "sha256 (whole process) | curl | sha256sum | openssl dgst -sha256 | unzip |",
              "|---|---|---|---|---|---|---|---|---|"]
    for k in keys:
        s = f[k]["samples"]
        lines.append(
            f"| {f[k]['label']} ({f[k]['archive_mib']:.0f} MiB) | {s['bare download']:.2f} s | "
            f"{s['bare hash']:.2f} s | {s['bare unzip']:.2f} s | "
            f"{s['setup sha256 (process)']:.2f} s | {s['curl']:.2f} s | {s['sha256sum']:.2f} s | "
            f"{s['openssl dgst -sha256']:.2f} s | {s['unzip']:.2f} s |")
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


def size_markdown(size: Dict) -> List[str]:
    total = size["file_bytes"]
    counted = sum(size["parts"].values())
    lines = ["", "## Size", "",
             f"The release `TarnwickSetup.exe` (bench build tree with a linker map, same flags as "
             f"the release): **{total / 1024:.0f} KiB** ({total} bytes). Kept input sections by "
             f"origin (the map's discarded sections are not counted); they add up to "
             f"{counted / 1024:.0f} KiB, the rest is PE headers and section alignment.", "",
             "| Part | KiB | Share |", "|---|---|---|"]
    for part, value in sorted(size["parts"].items(), key=lambda kv: -kv[1]):
        lines.append(f"| {part} | {value / 1024:.1f} | {100 * value / total:.0f} % |")
    lines += ["", "Inside the resources: " + ", ".join(
        f"{name} {value / 1024:.1f} KiB" for name, value in size["resource_files"].items()) + ".",
        "", "Largest members of the biggest parts:", ""]
    for part, value in sorted(size["parts"].items(), key=lambda kv: -kv[1])[:4]:
        members = ", ".join(f"{m} {v / 1024:.1f}" for m, v in list(size["members"][part].items())[:6])
        lines.append(f"- {part}: {members} (KiB)")
    return lines


def plot(results: Dict, path) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    f = figures(results)
    keys = list(f)
    labels = [f[k]["label"] for k in keys]
    figure, (left, right) = plt.subplots(1, 2, figsize=(13, 5))
    series = [("install", "install", "#1f77b4"), ("platform floor", "floor", "#aec7e8"),
              ("native floor", "native", "#c7c7c7"), ("reuse", "reuse", "#2ca02c"),
              ("reuse floor", "reuse_floor", "#98df8a")]
    width = 0.16
    for i, (name, field, colour) in enumerate(series):
        values = [f[k]["content_mib"] / f[k][field] for k in keys]
        left.bar([x + (i - 2) * width for x in range(len(keys))], values, width, label=name,
                 color=colour)
    left.set_xticks(range(len(keys)), labels)
    left.set_ylabel("package content per second (MiB/s)")
    left.set_title("Whole install against its floors")
    left.legend()
    dl = [("setup downloadOnce", "download_setup", "#1f77b4"),
          ("bare WinHTTP loop", "download_bare", "#aec7e8"), ("curl", "download_curl", "#c7c7c7")]
    for i, (name, field, colour) in enumerate(dl):
        values = [f[k]["archive_mib"] / f[k][field] for k in keys]
        right.bar([x + (i - 1) * 0.25 for x in range(len(keys))], values, 0.25, label=name,
                  color=colour)
    right.set_xticks(range(len(keys)), labels)
    right.set_yscale("log")
    right.set_ylabel("archive bytes per second (MiB/s, log)")
    right.set_title("Download over loopback HTTPS")
    right.legend()
    figure.tight_layout()
    figure.savefig(path, dpi=110)


def summary(results: Dict) -> str:
    f = figures(results)
    lines = []
    for k, x in f.items():
        lines.append(
            f"{x['label']}: install {x['install']:.2f} s = {x['install_ratio']:.2f} x platform "
            f"floor ({x['floor']:.2f} s); reuse {x['reuse_ratio']:.2f} x its floor, hashing "
            f"{x['reuse_hashing_per_pass']:.2f} passes; download {x['download_ratio']:.2f} x bare "
            f"loop; peak {x['peak_install']:.1f} MiB")
    st = results["startup"]
    lines.append(f"start-up: version {st['TarnwickSetup.exe version']['median'] * 1000:.0f} ms, "
                 f"empty program {st['empty program']['median'] * 1000:.0f} ms")
    if "size" in results:
        lines.append(f"size: {results['size']['file_bytes'] / 1024:.0f} KiB")
    return "\n".join(lines)
