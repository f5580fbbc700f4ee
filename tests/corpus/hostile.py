"""Hostile launcher packages and a few good ones, each with the outcome that
the setup gives for it.

Every case has a stable name (its archive is NAME.zip), the setup's code
and English detail text ("ok" for an accepted package), and the stage at
which the setup decides:

| stage | where the setup stops |
|---|---|
| "open" | reading the archive as ZIP at all ("invalid ZIP archive") |
| "validation" | the entry policy, before anything is written |
| "extraction" | unpacking into the staging folder (local headers, inflating, CRC and size checks, creating the files) |
| "done" | never: the package installs |

A case whose `detail` is None fails with a file-system error whose text is
the platform's own; only its code (5) and stage are fixed. A `note` says
what else to know, for example that an accepted package still loses a file
in the swap, or where Windows and Wine may differ.

In code: `cases()` lists the `Case` records in a fixed order (`name`,
`about`, `detail`, `code`, `stage`, `note`, and `build()`, which returns
the archive's bytes, the same on every call); `by_name()` maps names to
cases; `write_corpus(DIR)` writes them all.

    /usr/bin/python3 -m corpus.hostile DIR     (from tests/)
    /usr/bin/python3 tests/corpus/hostile.py DIR

writes every archive into DIR together with "cases.json", the same records
as text. Every archive holds "Tarnwick Launcher.exe" at its root unless the
case is about that file.
"""

from __future__ import annotations

import json
import pathlib
import struct
import sys
import zlib
from dataclasses import dataclass
from typing import Callable, Dict, List, Optional

if __package__ in (None, ""):
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
    import zipwriter as zw  # noqa: E402
else:
    from . import zipwriter as zw

LAUNCHER_NAME = "Tarnwick Launcher.exe"
LAUNCHER_DATA = b"MZ" + b"\x90" * 62 + b"Tarnwick test launcher\r\n" * 40

OK = "ok"
STAGES = ("open", "validation", "extraction", "done")

GIB = 1 << 30
MIB = 1 << 20


@dataclass(frozen=True)
class Case:
    name: str
    about: str
    build: Callable[[], bytes]
    detail: Optional[str]      # "ok", the setup's detail text, or None (platform's own text)
    code: int                  # 0 accepted, 4 integrity, 5 local system
    stage: str
    note: str = ""

    @property
    def accepted(self) -> bool:
        return self.code == 0

    def record(self) -> dict:
        return {"name": self.name, "file": self.name + ".zip", "about": self.about,
                "detail": self.detail, "code": self.code, "stage": self.stage,
                "note": self.note}


def launcher(**fields) -> zw.Entry:
    return zw.file(LAUNCHER_NAME, LAUNCHER_DATA, **fields)


def package(*entries: zw.Entry, **archive) -> bytes:
    """An archive of the launcher followed by the entries."""
    return zw.build([launcher(), *entries], **archive)


def _patch(data: bytes, offset: int, replacement: bytes) -> bytes:
    return data[:offset] + replacement + data[offset + len(replacement):]


def _end_record_at(data: bytes) -> int:
    return data.rindex(struct.pack("<I", zw.END_SIGNATURE))


def _unfinished_deflate(data: bytes) -> bytes:
    """A raw deflate stream of `data` flushed to a byte boundary but never
    ended: it inflates to all of `data` without a final block."""
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    return compressor.compress(data) + compressor.flush(zlib.Z_SYNC_FLUSH)


def _local_zip64(size: int, compressed: int) -> bytes:
    return struct.pack("<HHQQ", 0x0001, 16, size, compressed)


def _stated(data: bytes, deflated: bool) -> dict:
    """Local-header values that state the entry's real CRC and sizes."""
    packed = zw.deflate(data) if deflated else data
    return {"crc": zlib.crc32(data), "compressed_size": len(packed),
            "uncompressed_size": len(data)}


def _central_at(data: bytes, index: int = 0) -> int:
    at = data.index(struct.pack("<I", zw.CENTRAL_SIGNATURE))
    for _ in range(index):
        at = data.index(struct.pack("<I", zw.CENTRAL_SIGNATURE), at + 4)
    return at


_cases: List[Case] = []


def case(name: str, about: str, detail: Optional[str], stage: Optional[str] = None,
         code: Optional[int] = None, note: str = ""):
    """Registers the decorated builder as a case."""
    if code is None:
        code = 0 if detail == OK else 4
    if stage is None:
        stage = "done" if detail == OK else "validation"
    if stage not in STAGES:
        raise ValueError(stage)

    def register(build: Callable[[], bytes]) -> Callable[[], bytes]:
        _cases.append(Case(name, about, build, detail, code, stage, note))
        return build

    return register


def simple(name: str, about: str, detail: Optional[str], *entries: zw.Entry, **options) -> None:
    """A case made of the launcher and the given entries."""
    archive = options.pop("archive", {})
    case(name, about, detail, **options)(lambda: package(*entries, **archive))


# ---- Good packages ---------------------------------------------------------------------

simple("good-launcher-only", "the launcher alone", OK)
simple("good-typical", "folders, stored and deflated files, an empty file", OK,
       zw.directory("bin/"), zw.file("bin/core.dll", bytes(range(256)) * 64),
       zw.stored("bin/readme.txt", b"read me\n"), zw.directory("data/"),
       zw.file("data/config.json", b'{"channel": "stable"}'), zw.stored("data/empty.dat", b""),
       zw.file("data/deep/er/still/file.bin", b"\0" * 5000))
case("good-launcher-upper-case", "the launcher's name in upper case", OK)(
    lambda: zw.build([zw.file(LAUNCHER_NAME.upper(), LAUNCHER_DATA)]))
case("good-launcher-last", "the launcher after other files", OK)(
    lambda: zw.build([zw.file("a.dll", b"a"), zw.file("b/c.dll", b"c"), launcher()]))
case("good-dot-segments", "./ and // segments that fold away", OK)(
    lambda: zw.build([zw.file("./" + LAUNCHER_NAME, LAUNCHER_DATA),
                      zw.file("./bin/./x.dll", b"x"), zw.file("a//b.txt", b"b")]))
simple("good-lookalike-names", "names that resemble reserved or dot names", OK,
       zw.file(".hidden"), zw.file("a..b"), zw.file("com0"), zw.file("lpt0.txt"),
       zw.file("conx"), zw.file("console.log"), zw.file("lpt"), zw.file("com10"),
       zw.file("nul0"), zw.file("auxiliary.dat"), zw.file("..a"), zw.file(" lead"))
simple("good-backslash-separators", "backslashes as separators", OK,
       zw.file("bin\\x.dll"), zw.file("bin\\sub\\y.dll"))
simple("good-unicode-names", "Cyrillic, Japanese and a character outside the BMP", OK,
       zw.file("Data/Русский.txt", "привет".encode()), zw.file("日本語/ファイル.txt"),
       zw.file("emoji-\U0001F600.txt"))
simple("good-empty-files", "zero-length stored and deflated files", OK,
       zw.stored("empty-stored.bin", b""), zw.file("empty-deflated.bin", b""))
simple("good-data-descriptor", "sizes and CRC only in data descriptors", OK,
       zw.file("described.bin", b"described " * 100, descriptor=True),
       zw.stored("described-stored.bin", b"plain", descriptor=True))
simple("good-zip64-extra", "sizes in ZIP64 extra fields", OK,
       zw.file("sixty-four.bin", b"64" * 1000, zip64=True))
simple("good-archive-comment", "an archive comment", OK,
       zw.file("x.dll", b"x"), archive={"comment": b"built by the release pipeline"})
simple("good-prefixed-stub", "4 KiB of stub before the archive, offsets unadjusted", OK,
       zw.file("x.dll", b"x"), archive={"prefix": b"MZ" + b"\0" * 4094})
simple("good-ratio-64-mib", "64 MiB of zeros in about 64 KiB: no ratio limit applies", OK,
       zw.file("zeros.bin", bytes(64 * MIB)))
simple("good-link-attributes-on-directories",
       "symbolic-link and reparse attributes on directory entries, which are never created", OK,
       zw.directory("link/", external=0xA1ED0000 | zw.DOS_DIRECTORY, made_by=0x031E),
       zw.directory("unix-link/", external=0xA1ED0000, made_by=0x031E),
       zw.directory("reparse/", external=zw.DOS_REPARSE_POINT | zw.DOS_DIRECTORY))
simple("good-directory-entry-named-like-a-file", "a directory entry x/ next to a file x", OK,
       zw.file("x", b"file"), zw.directory("x/"))
simple("good-control-character-in-directory-entry",
       "a control character in a directory entry, which is never created", OK,
       zw.directory("odd\x01dir/"))
simple("good-encrypted-flag-only-in-local-header",
       "the encryption flag only in the local header: the central directory decides", OK,
       zw.file("x.dll", b"plain data", local={"flags": 0x01}))
simple("good-local-name-differs", "a local header name of the same length that differs", OK,
       zw.file("real.dll", b"x", local={"name": b"fake.dll"}))
simple("good-local-name-differs-in-case", "a local header name in other letter case", OK,
       zw.file("bin/Core.dll", b"core", local={"name": b"BIN/CORE.DLL"}))
simple("good-data-descriptor-with-values", "data-descriptor headers that state the real CRC "
       "and sizes", OK,
       zw.file("described.bin", b"described " * 100, descriptor=True,
               local=_stated(b"described " * 100, deflated=True)),
       zw.stored("described-stored.bin", b"plain", descriptor=True,
                 local=_stated(b"plain", deflated=False)))
simple("good-local-sizes-saturated-without-zip64", "local sizes of 0xFFFFFFFF without a local "
       "ZIP64 field", OK,
       zw.file("x.dll", b"x" * 300, local={"compressed_size": 0xFFFFFFFF,
                                          "uncompressed_size": 0xFFFFFFFF}),
       note="a saturated size that no ZIP64 field gives counts as not stated")
simple("good-fullwidth-dots", "fullwidth dots and solidus, which are no separators", OK,
       zw.file("\uff0e\uff0e\uff0fx.dll"))
simple("good-percent-encoded-dots", "percent-encoded dots stay literal", OK,
       zw.file("%2e%2e/x.dll"), zw.file("%2e%2e%2fy.dll"))
simple("superscript-device-name", "COM with a superscript digit",
       "Windows reserved name in ZIP", zw.file("COM\u00b9.txt"),
       note="Windows treats COM\u00b9 to COM\u00b3 and LPT\u00b9 to LPT\u00b3 as device names")
simple("good-format-and-noncharacters", "a noncharacter, a byte-order mark and a "
       "right-to-left override in names", OK,
       zw.file("\uffff.txt"), zw.file("\ufeffbom.txt"), zw.file("\u202etxt.exe"))
case("good-trailing-bytes", "1000 bytes after the end record", OK)(
    lambda: package(zw.file("x.dll", b"x")) + bytes(1000))
case("good-zip64-end-record", "a ZIP64 end record and locator", OK)(
    lambda: package(zw.file("x.dll", b"x"), zip64_end=True))
case("good-launcher-with-trailing-backslash", "the launcher's name with a trailing "
     "backslash: only a slash makes a directory entry", OK)(
    lambda: zw.build([zw.file(LAUNCHER_NAME + "\\", LAUNCHER_DATA)]))
case("good-end-record-hides-an-entry", "an end record that counts one entry of two", OK,
     note="only the counted entry is examined and installed")(
    lambda: package(zw.file("hidden.dll", b"hidden"), count=1))
case("good-overlapping-entries", "16 entries that share one local header and its 1 MiB", OK,
     note="no overlap check exists; the 2 GiB total still bounds what is written")(
    lambda: zw.build([launcher(), zw.file("shared-00.bin", bytes(MIB))] +
                     [zw.Entry(f"shared-{i:02}.bin", shares=1) for i in range(1, 16)]))
simple("entry-in-staging-folder", "a file inside .setup-staging/", "unsafe ZIP path",
       zw.file(".setup-staging/inside.dll", b"inside"),
       note="the staging folder is deleted after the swap: the file would be lost")
simple("entry-in-set-aside-staging-folder", "a file inside .setup-staging-2/",
       "unsafe ZIP path", zw.file(".setup-staging-2/inside.dll", b"inside"),
       note="staging folders that a run could not remove are set aside under these names")
simple("entry-named-like-the-lock", "a file named .setup.lock at the root", "unsafe ZIP path",
       zw.file(".SETUP.LOCK", b"x"), note="the lock of the running setup")
simple("entry-named-like-the-result", "a file named .setup-result.ini at the root",
       "unsafe ZIP path", zw.file(".setup-result.ini", b"x"),
       note="the result file of the run, removed after a successful install")
simple("entry-named-like-a-backup", "x.dll.old next to x.dll", "duplicate ZIP target",
       zw.file("x.dll.old", b"the package's own file"), zw.file("x.dll", b"new"),
       note="the swap keeps x.dll's previous copy as x.dll.old and deletes it at the end")
simple("good-setup-names-elsewhere", "the setup's own names below the root, and .old "
       "without its original", OK,
       zw.file("data/.setup-staging/x"), zw.file("sub/.setup.lock"), zw.file("notes.old"))
case("good-100000-entries", "99999 directory entries and the launcher: the most allowed", OK)(
    lambda: zw.build([launcher()] + [zw.directory(f"d/{i:05}/") for i in range(99999)],
                     zip64_end=True))
case("good-name-32767-bytes", "a directory entry whose name has 32767 bytes", OK)(
    lambda: package(zw.directory("a/" * 16383 + "b")))

# ---- Not a readable archive ------------------------------------------------------------

case("open-empty-file", "a file of no bytes", "invalid ZIP archive", "open")(lambda: b"")
case("open-not-a-zip", "a text file", "invalid ZIP archive", "open")(
    lambda: b"this is not a package\n" * 20)
case("open-truncated-end-record", "an archive cut inside its end record",
     "invalid ZIP archive", "open")(lambda: package(zw.file("x.dll", b"x"))[:-10])
case("open-truncated-half", "an archive cut in half", "invalid ZIP archive", "open")(
    lambda: (lambda data: data[:len(data) // 2])(package(zw.file("x.dll", bytes(4096)))))
case("open-central-directory-past-end", "an end record that places the central directory "
     "beyond itself", "invalid ZIP archive", "open")(
    lambda: package(zw.file("x.dll", b"x"), central_offset_delta=1000))
case("open-end-record-beyond-comment-reach", "70000 bytes after the end record, beyond the "
     "reach of any comment", "invalid ZIP archive", "open")(
    lambda: package(zw.file("x.dll", b"x")) + b"\0" * 70000)
case("open-spanned-archive", "an end record of disk 1 of a spanned set",
     "invalid ZIP archive", "open")(
    lambda: (lambda d: _patch(d, _end_record_at(d) + 4, b"\x01\x00\x01\x00"))(package()))
case("open-end-record-counts-disagree", "an end record whose two entry counts differ",
     "invalid ZIP archive", "open")(
    lambda: (lambda d: _patch(d, _end_record_at(d) + 8, b"\x01\x00\x02\x00"))(
        package(zw.file("x.dll"))))

# ---- Entry count and entry headers -----------------------------------------------------

case("count-empty-archive", "an archive without entries", "invalid ZIP entry count")(
    lambda: zw.build([]))
case("count-empty-archive-after-stub", "an archive without entries after a stub",
     "invalid ZIP entry count")(lambda: zw.build([], prefix=b"MZ" + bytes(100)))
case("count-100001-claimed", "a ZIP64 end record that claims 100001 entries",
     "invalid ZIP entry count")(lambda: package(zip64_end=True, zip64_count=100001))
case("entry-count-claims-more", "an end record that counts three entries of two",
     "invalid ZIP entry")(lambda: package(zw.file("x.dll"), count=3))
case("entry-central-signature-broken", "a central header whose signature is damaged",
     "invalid ZIP entry")(
    lambda: (lambda d: _patch(d, _central_at(d, 1), b"PK\x01\x09"))(
        package(zw.file("x.dll"))))
case("entry-name-runs-past-end", "a name length that runs past the end of the file",
     "invalid ZIP entry")(
    lambda: (lambda d: _patch(d, _central_at(d, 1) + 28, struct.pack("<H", 30000)))(
        package(zw.file("x.dll"))))
case("open-zip64-locator-misleading", "a ZIP64 locator that points nowhere, so the plain "
     "end record with its saturated fields counts", "invalid ZIP archive", "open")(
    lambda: (lambda d: _patch(d, d.rindex(b"PK\x06\x07") + 8, struct.pack("<Q", 3)))(
        package(zw.file("x.dll"), zip64_end=True)))
simple("name-length-zero", "an entry with an empty name", "invalid ZIP name length",
       zw.file(b""))
simple("name-length-32768", "a name of 32768 bytes", "invalid ZIP name length",
       zw.directory("a/" * 16383 + "bc"))

# ---- Paths: roots, drives, streams, NUL ------------------------------------------------

for _name, _path in [
    ("path-absolute-slash", "/etc/x.dll"),
    ("path-absolute-backslash", "\\Windows\\x.dll"),
    ("path-unc-slashes", "//server/share/x.dll"),
    ("path-unc-backslashes", "\\\\server\\share\\x.dll"),
    ("path-device-namespace", "\\\\?\\C:\\x.dll"),
    ("path-drive-absolute", "C:/x.dll"),
    ("path-drive-relative", "C:x.dll"),
    ("path-drive-backslash", "c:\\windows\\system32\\x.dll"),
    ("path-colon-inside", "bin/x:y.dll"),
    ("path-alternate-stream", LAUNCHER_NAME + ":Zone.Identifier"),
    ("path-data-stream", "x.dll::$DATA"),
    ("path-nul-byte", "x.dll\0.txt"),
    ("path-root-only", "/"),
]:
    simple(_name, f"the name {_path!r}", "unsafe ZIP path", zw.file(_path))

# ---- Paths: zip-slip and bad components ------------------------------------------------

for _name, _path in [
    ("slip-parent", "../x.dll"),
    ("slip-deep", "a/../../x.dll"),
    ("slip-backslash", "..\\x.dll"),
    ("slip-mixed-separators", "a\\..\\../x.dll"),
    ("slip-trailing-parent", "a/.."),
    ("slip-parent-only", ".."),
    ("slip-three-dots", ".../x.dll"),
    ("slip-dots-and-space", ".. /x.dll"),
    ("component-trailing-dot", "name."),
    ("component-folder-trailing-dot", "dir./x.dll"),
    ("component-trailing-space", "name "),
    ("component-folder-trailing-space", "dir /x.dll"),
    ("component-reserved-with-dot", "aux."),
]:
    simple(_name, f"the name {_path!r}", "unsafe ZIP component", zw.file(_path))

simple("slip-in-directory-entry", "a directory entry ../up/: directories are checked too",
       "unsafe ZIP component", zw.directory("../up/"))
simple("path-bad-directory-entry", "a directory entry bad:dir/", "unsafe ZIP path",
       zw.directory("bad:dir/"))

# ---- Names that are not UTF-8 ----------------------------------------------------------

for _name, _raw in [
    ("utf8-byte-ff", b"bad\xffname.dll"),
    ("utf8-latin1", b"caf\xe9.txt"),
    ("utf8-code-page-866", b"\x8f\xe0\xa8\xa2\xa5\xe2.txt"),
    ("utf8-overlong-slash", b"..\xc0\xafx.dll"),
    ("utf8-overlong-dot", b"\xc0\xae\xc0\xae/x.dll"),
    ("utf8-encoded-surrogate", b"\xed\xa0\x80.txt"),
    ("utf8-beyond-u10ffff", b"\xf4\x90\x80\x80.txt"),
    ("utf8-truncated-sequence", b"x\xe2\x82"),
    ("utf8-lone-continuation", b"\x80x.txt"),
    ("utf8-five-byte-sequence", b"\xf8\x88\x80\x80\x80.txt"),
    ("utf8-overlong-nul", b"a\xc0\x80b.txt"),
]:
    simple(_name, f"the name bytes {_raw!r}", "invalid UTF-8", zw.file(_raw))

# ---- Windows special characters --------------------------------------------------------

for _char, _word in [("<", "less-than"), (">", "greater-than"), ('"', "quote"),
                     ("|", "pipe"), ("?", "question-mark"), ("*", "asterisk")]:
    simple(f"special-{_word}", f"a {_word} in a name",
           "Windows special character in ZIP path", zw.file(f"bin/a{_char}b.dll"))

# ---- Reserved device names -------------------------------------------------------------

for _name, _path in [
    ("reserved-con", "con"),
    ("reserved-con-upper-with-extension", "CON.txt"),
    ("reserved-com1-two-extensions", "Com1.tar.gz"),
    ("reserved-lpt9", "lpt9"),
    ("reserved-mixed-case", "nUl"),
    ("reserved-in-folder", "data/nul.json"),
    ("reserved-as-folder", "PRN/readme.txt"),
    ("reserved-folder-in-middle", "a/AuX/b.txt"),
    ("reserved-backslash-folder", "bin\\com9\\x.dll"),
]:
    simple(_name, f"the name {_path!r}", "Windows reserved name in ZIP", zw.file(_path))
simple("reserved-directory-entry", "a directory entry con/", "Windows reserved name in ZIP",
       zw.directory("con/"))

# ---- Names with nothing left -----------------------------------------------------------

for _name, _path in [("empty-dot-slash", "./"), ("empty-dot-segments", "./././"),
                     ("empty-single-dot", "."), ("empty-dot-backslash-dot", ".\\.")]:
    simple(_name, f"the name {_path!r}", "empty ZIP path", zw.file(_path))

# ---- Lengths beyond what Windows or the validation takes --------------------------------

# Refused under any install directory: the shortest ("C:\x") already puts
# 19 characters of staging folder before the entry's path.
simple("path-beyond-the-windows-limit", "a file whose path has 250 characters",
       "ZIP path exceeds the 260-character Windows path limit",
       zw.file("deep/" * 49 + "x.txt"),
       note="its staged file would pass the 259 characters Windows takes without long-path "
            "support, and its staging folder could not be removed again")
simple("folder-beyond-the-windows-limit", "a short file in a folder of 235 characters",
       "ZIP path exceeds the 260-character Windows path limit",
       zw.file("abcd/" * 47 + "x"),
       note="Windows creates folders of at most 247 characters")
case("names-beyond-8-mib", "300 directory entries with 30000-byte names: 9 MB of names",
     "ZIP names exceed 8 MiB in all")(
    lambda: package(*[zw.directory(f"{i:05}" + "n" * 29994 + "/") for i in range(300)]))

# ---- Encryption and methods ------------------------------------------------------------

simple("encrypt-zipcrypto", "the traditional encryption flag",
       "unsupported ZIP encryption or method", zw.file("secret.dll", b"x", flags=0x01))
simple("encrypt-strong", "the strong-encryption flag",
       "unsupported ZIP encryption or method", zw.file("secret.dll", b"x", flags=0x40))
for _method, _word in [(1, "shrink"), (9, "deflate64"), (12, "bzip2"), (14, "lzma"),
                       (93, "zstd"), (99, "aes")]:
    simple(f"method-{_word}", f"compression method {_method}",
           "unsupported ZIP encryption or method",
           zw.Entry("packed.dll", b"raw bytes", method=_method))
simple("method-bad-after-good", "a good entry, then one with method 14",
       "unsupported ZIP encryption or method", zw.file("good.dll"),
       zw.Entry("bad.dll", b"x", method=14))

# ---- Links and reparse points ----------------------------------------------------------

simple("link-unix-symlink", "a Unix symbolic link", "ZIP contains symlink/reparse point",
       zw.stored("link.dll", b"../../evil", external=0xA1FF0000, made_by=0x031E))
simple("link-symlink-mode-from-dos-host", "symbolic-link mode bits on an entry made on DOS",
       "ZIP contains symlink/reparse point",
       zw.stored("link.dll", b"target", external=0xA1FF0000))
simple("link-reparse-attribute", "the Windows reparse-point attribute",
       "ZIP contains symlink/reparse point",
       zw.stored("junction", b"", external=zw.DOS_REPARSE_POINT | 0x20))
case("link-launcher-is-a-link", "the launcher itself as a symbolic link",
     "ZIP contains symlink/reparse point")(
    lambda: zw.build([zw.stored(LAUNCHER_NAME, b"C:/Windows/System32/cmd.exe",
                                external=0xA1FF0000, made_by=0x031E)]))

# ---- Sizes beyond 2 GiB (headers only; the data stays small) ----------------------------

simple("size-two-entries-over", "1.5 GiB and 1 GiB declared", "ZIP expands beyond 2 GiB",
       zw.stored("a.bin", b"a", uncompressed_size=3 * GIB // 2),
       zw.stored("b.bin", b"b", uncompressed_size=GIB))
simple("size-one-byte-over", "2 GiB and one byte in a ZIP64 field",
       "ZIP expands beyond 2 GiB", zw.stored("a.bin", b"a", uncompressed_size=2 * GIB + 1,
                                             zip64=True))
simple("size-total-one-byte-over", "2 GiB less the launcher, then one byte more",
       "ZIP expands beyond 2 GiB",
       zw.stored("a.bin", b"a", uncompressed_size=2 * GIB - len(LAUNCHER_DATA) - 1,
                 zip64=True),
       zw.stored("b.bin", b"bb"))
simple("size-zip64-5-gib", "5 GiB in a ZIP64 field", "ZIP expands beyond 2 GiB",
       zw.file("big.bin", b"x", uncompressed_size=5 * GIB, zip64=True))
simple("size-zip64-maximum", "2^64-1 bytes in a ZIP64 field", "ZIP expands beyond 2 GiB",
       zw.file("big.bin", b"x", uncompressed_size=(1 << 64) - 1, zip64=True))
simple("size-32-bit-maximum-without-zip64", "0xFFFFFFFF without a ZIP64 field",
       "ZIP expands beyond 2 GiB", zw.stored("big.bin", b"x", uncompressed_size=0xFFFFFFFF))
simple("size-many-entries-over", "three entries of 768 MiB", "ZIP expands beyond 2 GiB",
       *[zw.stored(f"part{i}.bin", b"p", uncompressed_size=768 * MIB) for i in range(3)])
case("size-overlapping-entries-over", "24 entries that share one local header, each "
     "declaring 100 MiB", "ZIP expands beyond 2 GiB")(
    lambda: zw.build([launcher(), zw.stored("s-00.bin", b"s", uncompressed_size=100 * MIB)] +
                     [zw.Entry(f"s-{i:02}.bin", method=0, shares=1) for i in range(1, 24)]))
simple("size-exactly-2-gib-declared", "file sizes that add up to exactly 2 GiB, declared "
       "over a few bytes of data", "ZIP entry extraction failed",
       zw.stored("a.bin", b"a", uncompressed_size=GIB - len(LAUNCHER_DATA)),
       zw.stored("b.bin", b"b", uncompressed_size=GIB), stage="extraction",
       note="2 GiB exactly passes the policy; the data then falls short of the header")

# ---- Duplicate targets -----------------------------------------------------------------

for _name, _first, _second in [
    ("dup-letter-case", "a/b.txt", "A/B.TXT"),
    ("dup-separator", "a\\b.txt", "a/b.txt"),
    ("dup-dot-segment", "a/b.txt", "a/./b.txt"),
    ("dup-double-slash", "a/b.txt", "a//b.txt"),
    ("dup-dot-prefix", "x.dll", "./x.dll"),
    ("dup-trailing-separator", "x.dll", "x.dll\\"),
]:
    simple(_name, f"{_first!r} and {_second!r}", "duplicate ZIP target",
           zw.file(_first, b"1"), zw.file(_second, b"2"))
simple("dup-launcher-twice", "the launcher twice", "duplicate ZIP target",
       zw.file(LAUNCHER_NAME, b"MZ second"))
simple("dup-launcher-other-case", "the launcher again in other letter case",
       "duplicate ZIP target", zw.file("tarnwick launcher.EXE", b"MZ second"))

# ---- The launcher ----------------------------------------------------------------------

MISSING = "launcher executable missing from ZIP"
case("launcher-missing", "files but no launcher", MISSING)(
    lambda: zw.build([zw.file("bin/core.dll"), zw.file("readme.txt")]))
case("launcher-in-subfolder", "the launcher only inside a folder", MISSING)(
    lambda: zw.build([zw.file("bin/" + LAUNCHER_NAME, LAUNCHER_DATA)]))
case("launcher-directories-only", "directory entries only", MISSING)(
    lambda: zw.build([zw.directory("bin/"), zw.directory("data/")]))
case("launcher-as-directory-entry", "the launcher's name as a directory entry", MISSING)(
    lambda: zw.build([zw.directory(LAUNCHER_NAME + "/")]))
case("launcher-with-directory-attribute", "the launcher with the DOS directory attribute",
     MISSING)(lambda: zw.build([zw.file(LAUNCHER_NAME, LAUNCHER_DATA,
                                        external=zw.DOS_DIRECTORY)]))
case("launcher-lookalike", "Tarnwick_Launcher.exe instead of the launcher", MISSING)(
    lambda: zw.build([zw.file("Tarnwick_Launcher.exe", LAUNCHER_DATA)]))
case("launcher-hidden-by-end-record", "the launcher as the uncounted second entry", MISSING)(
    lambda: zw.build([zw.file("x.dll"), launcher()], count=1))

# ---- Lies found while unpacking --------------------------------------------------------

EXTRACTION = "ZIP entry extraction failed"
simple("crc-stored-lie", "a stored entry with a wrong CRC-32", EXTRACTION,
       zw.stored("x.dll", b"stored data", crc=0x12345678), stage="extraction")
simple("crc-deflated-lie", "a deflated entry with a wrong CRC-32", EXTRACTION,
       zw.file("x.dll", b"deflated data" * 50, crc=0xDEADBEEF), stage="extraction")
simple("size-header-larger-stored", "a stored entry declaring more bytes than it has",
       EXTRACTION, zw.stored("x.dll", b"short", uncompressed_size=5000), stage="extraction")
simple("size-header-larger-deflated", "a deflated entry declaring more bytes than it inflates "
       "to", EXTRACTION, zw.file("x.dll", b"short" * 10, uncompressed_size=5000),
       stage="extraction")
simple("size-header-smaller-deflated", "a deflated entry declaring fewer bytes than it "
       "inflates to, with the CRC of all of them", EXTRACTION,
       zw.file("x.dll", b"longer data " * 100, uncompressed_size=100), stage="extraction")
simple("bomb-lying-size", "1000 bytes declared, 256 MiB of zeros inside", EXTRACTION,
       zw.file("bomb.bin", bytes(256 * MIB), uncompressed_size=1000), stage="extraction")
simple("size-header-smaller-with-its-crc", "a deflated entry declaring fewer bytes than it "
       "inflates to, with the CRC of the declared bytes only", EXTRACTION,
       zw.file("x.dll", b"0123456789" * 100, uncompressed_size=100,
               crc=zlib.crc32(b"0123456789" * 10)), stage="extraction",
       note="the stream would give more than the declared size: no prefix of it is taken")
simple("stored-compressed-size-larger", "a stored entry whose compressed size exceeds its "
       "size, with the CRC of the declared bytes", EXTRACTION,
       zw.stored("x.dll", b"0123456789" * 10, uncompressed_size=50,
                 crc=zlib.crc32((b"0123456789" * 10)[:50])), stage="extraction",
       note="a stored entry's compressed size is its size")
simple("deflate-stream-not-ended", "a deflate stream that gives all declared bytes, with their "
       "CRC, but has no final block within the compressed size", EXTRACTION,
       zw.Entry("x.dll", b"0123456789" * 100, payload=_unfinished_deflate(b"0123456789" * 100)),
       stage="extraction", note="a stream is whole only when it ends within its data")
simple("deflate-empty-without-data", "a deflated empty file with no data at all (compressed "
       "size 0)", EXTRACTION, zw.Entry("empty.bin", b"", payload=b""), stage="extraction",
       note="no stream, so none that ends; a packer writes the two bytes of an empty stream, "
            "or stores the file")
simple("good-deflate-trailing-bytes", "bytes after the deflate stream's end, within the "
       "compressed size", OK,
       zw.Entry("x.dll", b"0123456789" * 100,
                payload=zw.deflate(b"0123456789" * 100) + b"not part of the stream" * 10),
       note="what follows the end of the stream is never read")
simple("corrupt-deflate-stream", "random bytes where deflate data belongs", EXTRACTION,
       zw.Entry("x.dll", b"the real content" * 20,
                payload=bytes((i * 37 + 11) % 256 for i in range(200))), stage="extraction")
simple("corrupt-flipped-bytes", "a deflate stream with damaged bytes in the middle", EXTRACTION,
       zw.Entry("x.dll", bytes(range(256)) * 64,
                payload=(lambda p: p[:40] + b"\xff" * 8 + p[48:])(
                    zw.deflate(bytes(range(256)) * 64))), stage="extraction")
simple("truncated-deflate-stream", "a deflate stream cut short", EXTRACTION,
       zw.Entry("x.dll", bytes(range(256)) * 64,
                payload=zw.deflate(bytes(range(256)) * 64)[:100]), stage="extraction")
simple("compressed-size-past-end", "a compressed size that runs past the end of the file",
       EXTRACTION, zw.file("x.dll", b"\x01" * 50000, compressed_size=10 * MIB),
       stage="extraction")
LOCAL = "ZIP local header differs from central directory"
simple("local-signature-broken", "a local header with a damaged signature", LOCAL,
       zw.file("x.dll", local={"signature": 0x04034B51}), stage="extraction")
simple("local-method-differs", "a local header with another method", LOCAL,
       zw.file("x.dll", local={"method": 0}), stage="extraction")
simple("local-crc-differs", "a local header with another CRC-32", LOCAL,
       zw.file("x.dll", local={"crc": 1}), stage="extraction")
simple("local-size-differs", "a local header with another size", LOCAL,
       zw.file("x.dll", local={"uncompressed_size": 1}), stage="extraction")
simple("local-name-length-differs", "a local header with a longer name", LOCAL,
       zw.file("x.dll", local={"name": b"xx.dll"}), stage="extraction")
simple("local-descriptor-size-smaller", "a data-descriptor header that states a smaller size, "
       "with the CRC of that many bytes", LOCAL,
       zw.stored("x.dll", b"0123456789" * 10, descriptor=True,
                 local={"uncompressed_size": 50, "crc": zlib.crc32((b"0123456789" * 10)[:50])}),
       stage="extraction", note="with a data descriptor only the zeros go unstated")
simple("local-zip64-differs", "a local ZIP64 field with another size", LOCAL,
       zw.file("x.dll", b"64" * 1000, zip64=True,
               local={"extra": _local_zip64(2001, len(zw.deflate(b"64" * 1000)))}),
       stage="extraction")
simple("local-zip64-too-short", "a local ZIP64 field with the size but not the compressed "
       "size that the header leaves to it", LOCAL,
       zw.file("x.dll", b"64" * 1000, zip64=True,
               local={"extra": struct.pack("<HHQ", 1, 8, 2000)}), stage="extraction")
simple("local-extra-runs-past", "a local extra field whose record runs past its length, "
       "where the header's sizes are to be found", LOCAL,
       zw.file("x.dll", b"64" * 1000, zip64=True,
               local={"extra": struct.pack("<HH", 0x5455, 40) + bytes(8)}),
       stage="extraction")
case("local-header-offset-past-end", "a local header offset beyond the file", LOCAL,
     "extraction")(
    lambda: (lambda d: _patch(d, _central_at(d, 1) + 42, struct.pack("<I", 0x7FFFFFF0)))(
        package(zw.file("x.dll"))))
case("launcher-crc-lie", "the launcher itself with a wrong CRC-32", EXTRACTION, "extraction")(
    lambda: zw.build([launcher(crc=0)]))

# ---- Names the file system refuses -----------------------------------------------------

CREATE = "cannot create staged ZIP file"
simple("control-character-in-file-name", "a control character in a file name", CREATE,
       zw.file("bin/a\x01b.dll"), stage="extraction", code=5,
       note="control characters pass the policy; Windows refuses them in file names")
simple("control-tab-in-file-name", "a tab in a file name", CREATE,
       zw.file("tab\tname.txt"), stage="extraction", code=5,
       note="control characters pass the policy; Windows refuses them in file names")
simple("control-character-in-folder", "a control character in a folder of a file", None,
       zw.file("odd\x07dir/x.dll"), stage="extraction", code=5,
       note="creating the folder fails with the platform's own error text")
simple("component-256-characters", "a file name of 256 characters",
       "ZIP path exceeds the 260-character Windows path limit", zw.file("x" * 252 + ".dll"),
       note="Windows allows 255 characters in a name; no path with such a name fits the "
            "260-character limit under any install directory")
simple("device-name-before-space", "CON followed by a space and an extension",
       "Windows reserved name in ZIP", zw.file("con .txt"),
       note="device names are matched without trailing blanks")
simple("dup-non-ascii-letter-case", "names that differ only in the case of a non-ASCII "
       "letter", CREATE, zw.file("\u00c4.txt", b"upper"), zw.file("\u00e4.txt", b"lower"),
       stage="extraction", code=5,
       note="the target key lower-cases only A to Z, so these are two targets; the file "
            "system folds the case of every letter and finds the first file in the way")
simple("tree-folder-then-file", "a/b.txt and then a file a", CREATE,
       zw.file("a/b.txt"), zw.file("a"), stage="extraction", code=5,
       note="the file cannot be created where the folder already is")
simple("tree-file-then-folder", "a file a and then a/b.txt", None,
       zw.file("a"), zw.file("a/b.txt"), stage="extraction", code=5,
       note="the folder cannot be created where the file already is; the platform's "
            "own error text")


# ---- The corpus ------------------------------------------------------------------------

def cases() -> List[Case]:
    return list(_cases)


def by_name() -> Dict[str, Case]:
    return {c.name: c for c in _cases}


def write_corpus(folder) -> List[pathlib.Path]:
    """Writes every archive and "cases.json" into folder; returns the archives."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    paths = []
    for item in _cases:
        path = folder / (item.name + ".zip")
        path.write_bytes(item.build())
        paths.append(path)
    (folder / "cases.json").write_text(
        json.dumps([c.record() for c in _cases], indent=2, ensure_ascii=False) + "\n",
        encoding="utf-8")
    return paths


def _check_names() -> None:
    seen = set()
    for item in _cases:
        if item.name in seen:
            raise ValueError(f"case {item.name} twice")
        seen.add(item.name)


_check_names()


def main(argv=None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 1:
        print("usage: hostile.py DIR", file=sys.stderr)
        return 2
    paths = write_corpus(argv[0])
    print(f"{len(paths)} archives in {argv[0]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
