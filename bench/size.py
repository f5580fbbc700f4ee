#!/usr/bin/python3
"""What the release TarnwickSetup.exe is made of: its linker map (a build
with -Wl,-Map, scripts/bench.sh makes one in build/bench-size) read section
by section, each kept input section counted for the library or object it
came from. The map also lists the input sections that --gc-sections
discarded, before its memory map; only the memory map counts. Sections that
take no room in the file (.bss, debug sections a strip removes) are left
out.

usage: size.py BUILD_DIR    (prints the breakdown as JSON)
"""

from __future__ import annotations

import json
import pathlib
import re
import sys
from collections import defaultdict
from typing import Dict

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
                             r"messages|collate|c\+\+locale|wlocale|-inst\.o|cow-")


def category(file: str) -> (str, str):
    """(part, member) for an input file of the map."""
    member_match = re.search(r"\(([^()]*)\)$", file)
    member = member_match.group(1) if member_match else pathlib.Path(file).name
    if "libstdc++" in file:
        part = "libstdc++: locale and I/O machinery" if _LOCALE_MEMBERS.search(member) \
            else "libstdc++: the rest (filesystem, strings, exceptions)"
        return part, member
    if "libsodium" in file:
        return "libsodium (Ed25519 verification)", member
    if "minizip" in file:
        return "minizip (unzip)", member
    if "libz.a" in file:
        return "zlib (inflate)", member
    if "tarnwick_core" in file or file.endswith("main.cpp.obj"):
        return "the setup's own code (with nlohmann-json inlined)", member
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
    icon = build / "native" / "installer" / "setup.ico"
    result["resource_files"] = {"Uninstall.exe (RCDATA 101)": uninstaller.stat().st_size,
                                "icon (seven images)": icon.stat().st_size}
    return result


if __name__ == "__main__":
    print(json.dumps(breakdown(pathlib.Path(sys.argv[1])), indent=1))
