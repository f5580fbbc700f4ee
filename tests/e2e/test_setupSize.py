"""The size of the setup every new player downloads: the test build's
TarnwickSetup.exe has the release flags (its built-in key and API addresses
differ by a few bytes) and the patch decoder, and must stay within the bound
of bench/size.py as a plain PE file, not one an executable packer made."""

import struct
import sys

from paths import ROOT

sys.path.insert(0, str(ROOT / "bench"))
import size  # noqa: E402

# What GNU ld writes for the setup; a packer renames or merges sections
# (UPX0/UPX1, .MPRESS1 ...).
LINKER_SECTIONS = {".text", ".data", ".rdata", ".eh_fram", ".bss", ".idata", ".didat", ".CRT",
                   ".tls", ".rsrc", ".reloc"}


def section_names(data):
    header = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[header:header + 4] == b"PE\0\0"
    count = struct.unpack_from("<H", data, header + 6)[0]
    optional = struct.unpack_from("<H", data, header + 20)[0]
    table = header + 24 + optional
    return [data[table + 40 * i:table + 40 * i + 8].rstrip(b"\0").decode()
            for i in range(count)]


def test_the_setup_with_its_patch_decoder_stays_within_its_bound(build_dir):
    exe = build_dir / "native" / "installer" / "TarnwickSetup.exe"
    data = exe.read_bytes()
    assert len(data) <= size.GOAL_BYTES, (
        f"TarnwickSetup.exe has {len(data):,} bytes, over {size.GOAL_BYTES // 1024} KiB. "
        "bench/size.py shows where the bytes go.")
    assert set(section_names(data)) <= LINKER_SECTIONS, section_names(data)
