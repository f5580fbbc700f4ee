#!/usr/bin/python3
"""What the release TarnwickSetup.exe is made of: its linker map (a build
with -Wl,-Map, scripts/bench.sh makes one in build/bench-size) read section
by section, each kept input section counted for the library or object it
came from. The map also lists the input sections that --gc-sections
discarded, before its memory map; only the memory map counts. Sections that
take no room in the file (.bss, debug sections a strip removes) are left
out. The setup is linked with link-time optimisation: its own code, the
nlohmann-json and string templates it instantiates, minizip and the runtime
pieces of native/installer/runtime come out of the compiler as one object.

The size goal: the release setup, with the zstd decoder of the updates by
patches linked in, at most 640 KiB without an executable packer. zlib and
the zstd decoder are built from Debian's sources and are part of the
link-time unit as well; the map then shows them only inside it.

usage: size.py BUILD_DIR           prints the breakdown as JSON
       size.py BUILD_DIR --docs    also writes the size section of
                                   docs/benchmarks.md in place
"""

from __future__ import annotations

import argparse
import json
import pathlib
import re
from collections import defaultdict
from typing import Dict, List

ROOT = pathlib.Path(__file__).resolve().parents[1]
KIB = 1024
# The bound for the setup as it ships, the patch decoder in.
GOAL_BYTES = 640 * KIB
MARK_START = "<!-- size: bench/size.py -->"
MARK_END = "<!-- end of the size -->"

# An input section line: " .text  0x00401000  0x4c0 FILE", or the same after
# a line that holds only a long section name.
_INPUT = re.compile(r"^\s(?P<name>\S+)?\s+0x(?P<address>[0-9a-f]+)\s+0x(?P<size>[0-9a-f]+)\s+"
                    r"(?P<file>\S.*)$")
_OUTPUT = re.compile(r"^(?P<name>\.\S+)\s+0x[0-9a-f]+\s+0x[0-9a-f]+")
_NAME_ONLY = re.compile(r"^\s(?P<name>\.\S+)\s*$")
_UNCOUNTED = (".bss", ".debug", ".stab", ".comment", ".note", ".gnu_debug")

# Members of libstdc++ that hold its locale machinery (facets, codecvt,
# the locale objects and their instantiations for char and wchar_t).
_LOCALE_MEMBERS = re.compile(r"locale|facet|codecvt|ctype|monetary|numeric|time_members|"
                             r"messages|collate|c\+\+locale|wlocale|-inst\.o")


OWN_CODE = "the setup's own code with nlohmann-json, minizip, zlib and the zstd decoder (one link-time unit)"


def category(file: str) -> (str, str):
    """(part, member) for an input file of the map."""
    member_match = re.search(r"\(([^()]*)\)$", file)
    member = member_match.group(1) if member_match else pathlib.Path(file).name
    if "libstdc++" in file:
        part = "libstdc++: string and locale instantiations" if _LOCALE_MEMBERS.search(member) \
            else "libstdc++: the rest (exceptions, threads, containers)"
        return part, member
    if "libsodium" in file:
        return "libsodium (Ed25519 verification)", member
    if "minizip" in file:
        return "minizip (unzip)", member
    if "tarnwick_zlib" in file or "tarnwick_zstd" in file:
        return OWN_CODE, member
    if ("tarnwick_core" in file or file.endswith("main.cpp.obj") or ".ltrans" in file
            or "/runtime/" in file):
        return OWN_CODE, member
    if file.endswith(".res") or ".rc" in file:
        return "resources", member
    if re.search(r"lib(gcc|gcc_eh|mingw32|mingwex|msvcrt|moldname|winpthread|pthread)\.a|"
                 r"crt2\.o|crtbegin|crtend|dllcrt|/crt", file):
        return "MinGW runtime (CRT, libgcc, winpthread)", member
    if re.search(r"/lib[a-z0-9_]+\.a\(", file):
        return "Windows import thunks", member
    return "other (linker-made)", member


def parse(map_text: str) -> Dict:
    start = map_text.find("Linker script and memory map")
    if start < 0:
        raise ValueError("no memory map in the linker map")
    parts: Dict[str, int] = defaultdict(int)
    members: Dict[str, Dict[str, int]] = defaultdict(lambda: defaultdict(int))
    sections: Dict[str, int] = defaultdict(int)
    output = None
    for line in map_text[start:].splitlines():
        found = _OUTPUT.match(line)
        if found:
            output = found.group("name")
            continue
        if output is None or output.startswith(_UNCOUNTED):
            continue
        if _NAME_ONLY.match(line):
            continue  # the address, size and file follow on the next line
        found = _INPUT.match(line)
        if not found or found.group("file").startswith(("*", "LONG", "BYTE", "SHORT")):
            continue
        size = int(found.group("size"), 16)
        if size == 0:
            continue
        part, member = category(found.group("file").strip())
        if ".ltrans" in member:
            # One object for the whole link-time unit: its sections say more.
            member = f"link-time unit {output}"
        if output == ".rsrc":
            part = "resources"
        parts[part] += size
        members[part][member] += size
        sections[output] += size
    return {"parts": dict(parts), "sections": dict(sections),
            "members": {p: dict(sorted(m.items(), key=lambda kv: -kv[1])[:8])
                        for p, m in members.items()}}


def breakdown(build: pathlib.Path) -> Dict:
    build = pathlib.Path(build)
    exe = build / "native" / "installer" / "TarnwickSetup.exe"
    map_file = build / "native" / "installer" / "link.map"
    result = parse(map_file.read_text(errors="replace"))
    result["file_bytes"] = exe.stat().st_size
    uninstaller = build / "native" / "uninstaller" / "Uninstall.exe"
    carried = build / "native" / "installer" / "Uninstall.exe.deflated"
    icon = build / "native" / "installer" / "setup.ico"
    result["resource_files"] = {
        f"Uninstall.exe (RCDATA 101, deflated from {uninstaller.stat().st_size / KIB:.1f} KiB)":
            carried.stat().st_size,
        "icon (seven PNG images)": icon.stat().st_size}
    return result


def goal_table(size: Dict) -> List[str]:
    """The size goal as a table of one row (also in the goals of
    docs/benchmarks.md)."""
    total = size["file_bytes"]
    met = "met" if total <= GOAL_BYTES else "**missed**"
    return ["| Size goal | Bound | Measured | |", "|---|---|---|---|",
            f"| the release setup with the patch decoder, no executable packer | "
            f"{GOAL_BYTES / KIB:.0f} KiB ({GOAL_BYTES:,} bytes) | **{total:,}** bytes | {met} |"]


def markdown(size: Dict) -> List[str]:
    """The size section of docs/benchmarks.md, between its markers."""
    total = size["file_bytes"]
    counted = sum(size["parts"].values())
    lines = [MARK_START, "## Size", "",
             f"The release `TarnwickSetup.exe` (the release flags, with a linker map: "
             f"bench/size.py): **{total / KIB:.0f} KiB** ({total:,} bytes).", "",
             *goal_table(size), "",
             f"Kept input sections by origin (the map's discarded sections are not counted); "
             f"they add up to {counted / KIB:.0f} KiB, the rest is PE headers and section "
             f"alignment.", "",
             "| Part | KiB | Share |", "|---|---|---|"]
    for part, value in sorted(size["parts"].items(), key=lambda kv: -kv[1]):
        lines.append(f"| {part} | {value / KIB:.1f} | {100 * value / total:.0f} % |")
    lines += ["", "Inside the resources: " + ", ".join(
        f"{name} {value / KIB:.1f} KiB" for name, value in size["resource_files"].items()) + ".",
        "", "Largest members of the biggest parts:", ""]
    for part, value in sorted(size["parts"].items(), key=lambda kv: -kv[1])[:4]:
        members = ", ".join(f"{m} {v / KIB:.1f}" for m, v in list(size["members"][part].items())[:6])
        lines.append(f"- {part}: {members} (KiB)")
    return lines + ["", MARK_END]


def write_docs(docs: pathlib.Path, section: List[str]) -> None:
    """Puts the section in place of the one written before, where it
    stands; at the end when there is none."""
    path = docs / "benchmarks.md"
    text = path.read_text() if path.exists() else "# Benchmarks\n"
    block = "\n".join(section)
    if MARK_START in text:
        before = text[:text.index(MARK_START)]
        after = text[text.index(MARK_END) + len(MARK_END):]
        text = before + block + after
    else:
        text = text.rstrip("\n") + "\n\n" + block + "\n"
    path.write_text(text)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--docs", action="store_true",
                        help="write the size section of docs/benchmarks.md in place")
    args = parser.parse_args()
    result = breakdown(args.build)
    print(json.dumps(result, indent=1))
    if args.docs:
        write_docs(ROOT / "docs", markdown(result))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
