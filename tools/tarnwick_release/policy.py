"""The setup's package policy: the entry rules it checks before anything is
written, and the unpacking into its staging folder, with the setup's codes
and English detail texts.

`check_package` reaches the same verdict as the setup for a package file:
- "open": the file cannot be opened, or is not readable as ZIP;
- "validation": an entry breaks the entry policy (names, methods,
  encryption, links, sizes, duplicates, the launcher, the limits);
- "extraction": an entry's local header differs from its central record
  (the rules in `zipreader`), an entry cannot be unpacked as declared
  (data outside the file, corrupt data, a deflate stream that does not end
  within the compressed size or gives more than the size, a stored entry
  whose compressed size is not its size, CRC or size lies), or its file
  cannot be created the way Windows creates files (names Windows refuses, a
  file and a folder in each other's way, two names that only a
  case-insensitive file system sees as one);
- "done": the setup installs the package.

It also collects warnings about packages that the setup installs but that a
publisher should not ship (names Windows treats as devices although the
policy lets them through, paths that may be too long, data hidden from the
setup: bytes after a deflate stream's end, directory records it never
reads, entries that share their data).
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple

from .zipreader import Archive, CentralEntry, ReadFailure, is_directory

CODE_INTEGRITY = 4
CODE_LOCAL = 5

MAX_ENTRIES = 100000
MAX_NAME_BYTES = 32767
# What the setup keeps of the names while it validates is bounded by this
# total.
MAX_TOTAL_NAME_BYTES = 8 << 20
MAX_TOTAL_SIZE = 2147483648
LAUNCHER = "Tarnwick Launcher.exe"

# The setup's detail texts.
CANNOT_OPEN = "cannot open ZIP"
INVALID_ARCHIVE = "invalid ZIP archive"
ENTRY_COUNT = "invalid ZIP entry count"
INVALID_ENTRY = "invalid ZIP entry"
NAME_LENGTH = "invalid ZIP name length"
EMPTY_NAME = "empty ZIP name"
UNSAFE_PATH = "unsafe ZIP path"
UNSAFE_COMPONENT = "unsafe ZIP component"
INVALID_UTF8 = "invalid UTF-8"
SPECIAL_CHARACTER = "Windows special character in ZIP path"
RESERVED_NAME = "Windows reserved name in ZIP"
EMPTY_PATH = "empty ZIP path"
METHOD = "unsupported ZIP encryption or method"
LINK = "ZIP contains symlink/reparse point"
TOO_LARGE = "ZIP expands beyond 2 GiB"
DUPLICATE = "duplicate ZIP target"
LAUNCHER_MISSING = "launcher executable missing from ZIP"
EXTRACTION_FAILED = "ZIP entry extraction failed"
LOCAL_HEADER = "ZIP local header differs from central directory"
CANNOT_CREATE = "cannot create staged ZIP file"
NAMES_TOO_LARGE = "ZIP names exceed 8 MiB in all"
PATH_TOO_LONG = "ZIP path exceeds the 260-character Windows path limit"
SETUP_TEXTS = (CANNOT_OPEN, INVALID_ARCHIVE, ENTRY_COUNT, INVALID_ENTRY, NAME_LENGTH,
               EMPTY_NAME, UNSAFE_PATH, UNSAFE_COMPONENT, INVALID_UTF8, SPECIAL_CHARACTER,
               RESERVED_NAME, EMPTY_PATH, METHOD, LINK, TOO_LARGE, DUPLICATE,
               LAUNCHER_MISSING, EXTRACTION_FAILED, LOCAL_HEADER, CANNOT_CREATE,
               NAMES_TOO_LARGE, PATH_TOO_LONG)
# Not a text of the setup: there a failing folder creation reports the
# platform's own error description, which differs between systems.
FOLDER_FAILED = "file-system error: a folder of the package cannot be created"

# Superscript digits make device names on Windows too.
SUPERSCRIPTS = "\u00b9\u00b2\u00b3"
RESERVED = frozenset(["con", "prn", "aux", "nul"] + [f"com{d}" for d in range(1, 10)] +
                     [f"lpt{d}" for d in range(1, 10)] +
                     [f"{device}{d}" for device in ("com", "lpt") for d in SUPERSCRIPTS])
SPECIAL = frozenset('<>"|?*')
WINDOWS_COMPONENT_LIMIT = 255
# Without long-path support Windows takes paths of up to 259 characters and
# creates folders of up to 247. The setup refuses an entry whose staged file
# or folder would pass them in the actual install directory; the tool
# measures under the longest default one, the local application-data
# folder of a 20-character user name (C:\Users\<name>\AppData\Local\Tarnwick),
# whose staging folder takes the first 68 characters.
MAX_PATH_LENGTH = 259
MAX_FOLDER_LENGTH = 247
DEFAULT_INSTALL_DIRECTORY = "C:\\Users\\" + "u" * 20 + "\\AppData\\Local\\Tarnwick"
STAGING_PREFIX_LENGTH = len(DEFAULT_INSTALL_DIRECTORY) + len("\\.setup-staging\\")
# Paths longer than this fit under the default directory but may not under
# a longer one.
LONG_PATH_WARNING = 160


class Refusal(Exception):
    def __init__(self, detail: str, code: int = CODE_INTEGRITY):
        super().__init__(detail)
        self.detail = detail
        self.code = code


# The setup's own names in the install directory, which no package file may
# take: the staging folder, the lock and result files of a run, and the
# backups of replaced files.
STAGING_FOLDER = ".setup-staging"
RUN_FILES = frozenset([".setup.lock", ".setup-result.ini"])
BACKUP_SUFFIX = ".old"


def lower_ascii(text: str) -> str:
    """The setup lower-cases with the C runtime's default locale, which
    changes only A to Z."""
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in text)


def safe_rel_path(name: bytes) -> str:
    """The entry name (raw bytes, read as UTF-8 whatever the entry's flags
    say) as a safe relative Windows path joined by backslashes, or Refusal."""
    if not name:
        raise Refusal(EMPTY_NAME)
    copy = name.replace(b"\\", b"/")
    if copy.startswith(b"/") or b":" in copy or b"\0" in copy:
        raise Refusal(UNSAFE_PATH)
    parts: List[str] = []
    for component in copy.split(b"/"):
        if component in (b"", b"."):
            continue
        if component == b".." or component.endswith(b".") or component.endswith(b" "):
            raise Refusal(UNSAFE_COMPONENT)
        try:
            wide = component.decode("utf-8")
        except UnicodeDecodeError:
            raise Refusal(INVALID_UTF8) from None
        if any(c in SPECIAL for c in wide):
            raise Refusal(SPECIAL_CHARACTER)
        # Blanks before the extension do not hide a device: "con .txt" is CON.
        if lower_ascii(wide.partition(".")[0]).rstrip(" ") in RESERVED:
            raise Refusal(RESERVED_NAME)
        parts.append(wide)
    if not parts:
        raise Refusal(EMPTY_PATH)
    return "\\".join(parts)


@dataclass
class PackageEntry:
    index: int
    path: str
    size: int
    central: CentralEntry


@dataclass
class Outcome:
    code: int = 0
    detail: str = "ok"
    stage: str = "done"
    entry: Optional[str] = None          # the failing entry's name, printable
    paths: Optional[List[str]] = None    # the validated paths, once validation passed
    warnings: List[str] = field(default_factory=list)

    @property
    def ok(self) -> bool:
        return self.code == 0


def _printable(name: bytes) -> str:
    return repr(name.decode("utf-8", errors="backslashreplace"))


def validate(archive: Archive, outcome: Outcome) -> List[PackageEntry]:
    """The validation pass: raises Refusal at the first entry that breaks a
    rule; reads only the central directory."""
    if archive.empty or not 1 <= archive.entry_count <= MAX_ENTRIES:
        raise Refusal(ENTRY_COUNT)
    entries: List[PackageEntry] = []
    targets = set()
    total = 0
    name_bytes = 0
    launcher_found = False
    launcher_key = lower_ascii(LAUNCHER)
    records = archive.entries()
    for index in range(archive.entry_count):
        try:
            info = next(records)
        except ReadFailure:
            raise Refusal(INVALID_ENTRY) from None
        if not 1 <= info.name_length <= MAX_NAME_BYTES:
            raise Refusal(NAME_LENGTH)
        name_bytes += info.name_length
        if name_bytes > MAX_TOTAL_NAME_BYTES:
            raise Refusal(NAMES_TOO_LARGE)
        try:
            name = archive.name_of(info)
        except ReadFailure:
            raise Refusal(INVALID_ENTRY) from None
        outcome.entry = _printable(name)
        path = safe_rel_path(name)
        if is_directory(name, info):
            continue
        if info.flags & 0x41 or info.method not in (0, 8):
            raise Refusal(METHOD)
        if info.external_attributes & 0x400 or info.external_attributes >> 28 == 0xA:
            raise Refusal(LINK)
        if MAX_TOTAL_SIZE - total < info.uncompressed_size:
            raise Refusal(TOO_LARGE)
        key = lower_ascii(path)
        if key in targets:
            raise Refusal(DUPLICATE)
        targets.add(key)
        if key == launcher_key:
            launcher_found = True
        # The setup's own names in the install directory; staging folders
        # that a run had to set aside are ".setup-staging-N".
        top = key.split("\\")[0]
        if top == STAGING_FOLDER or top.startswith(STAGING_FOLDER + "-") or key in RUN_FILES:
            raise Refusal(UNSAFE_PATH)
        entries.append(PackageEntry(index, path, info.uncompressed_size, info))
        total += info.uncompressed_size
    outcome.entry = None
    if not launcher_found:
        raise Refusal(LAUNCHER_MISSING)
    # The swap's backups are target + ".old", deleted at the end.
    for key in sorted(targets):
        if key.endswith(BACKUP_SUFFIX) and key[:-len(BACKUP_SUFFIX)] in targets:
            raise Refusal(DUPLICATE)
    check_path_lengths(entries, outcome)
    return entries


def _utf16_length(text: str) -> int:
    return len(text.encode("utf-16-le")) // 2


def check_path_lengths(entries: List[PackageEntry], outcome: Outcome) -> None:
    """The staged file, the longest path of an entry, and its folder, the
    longest folder, under the default install directory."""
    for entry in entries:
        folder = entry.path.rpartition("\\")[0]
        if (STAGING_PREFIX_LENGTH + _utf16_length(entry.path) > MAX_PATH_LENGTH or
                (folder and STAGING_PREFIX_LENGTH + _utf16_length(folder) > MAX_FOLDER_LENGTH)):
            outcome.entry = repr(entry.path)
            raise Refusal(PATH_TOO_LONG)


# ---- Unpacking as the staging pass does it ---------------------------------------------

def _fold(component: str) -> str:
    """A case-insensitive file system's view of a name: every letter of the
    Basic Multilingual Plane folded to upper case, one for one."""
    out = []
    for c in component:
        upper = c.upper()
        out.append(upper if ord(c) < 0x10000 and len(upper) == 1 else c)
    return "".join(out)


def _device_stem(component: str) -> str:
    return lower_ascii(component.partition(".")[0].rstrip(" "))


def _creatable(component: str) -> bool:
    """Whether Windows can create a file or folder of this name: no control
    characters, at most 255 UTF-16 units, and no device name (which Windows
    also recognises with blanks before the extension)."""
    if any(ord(c) < 32 for c in component):
        return False
    if len(component.encode("utf-16-le")) // 2 > WINDOWS_COMPONENT_LIMIT:
        return False
    return _device_stem(component) not in RESERVED


class _Staging:
    """What the staging folder holds so far, as a case-insensitive file
    system sees it."""

    def __init__(self):
        self.nodes: Dict[Tuple[str, ...], str] = {}

    def create_file(self, path: str) -> None:
        components = path.split("\\")
        for depth in range(1, len(components)):
            key = tuple(_fold(c) for c in components[:depth])
            kind = self.nodes.get(key)
            if kind == "file" or (kind is None and not _creatable(components[depth - 1])):
                raise Refusal(FOLDER_FAILED, CODE_LOCAL)
            self.nodes[key] = "folder"
        key = tuple(_fold(c) for c in components)
        if key in self.nodes or not _creatable(components[-1]):
            raise Refusal(CANNOT_CREATE, CODE_LOCAL)
        self.nodes[key] = "file"


class _Counter:
    def __init__(self):
        self.count = 0

    def __call__(self, data: bytes) -> None:
        self.count += len(data)


def extract(archive: Archive, entries: List[PackageEntry], outcome: Outcome) -> None:
    """The extraction pass without writing anything: every file is created
    in the model of the staging folder and inflated into a counter."""
    staging = _Staging()
    for entry in entries:
        outcome.entry = repr(entry.path)
        staging.create_file(entry.path)
        counter = _Counter()
        unpacked = archive.extract(entry.central, counter)
        if unpacked.local_header_differs:
            raise Refusal(LOCAL_HEADER)
        if not unpacked.ok or counter.count != entry.size:
            raise Refusal(EXTRACTION_FAILED)
        if unpacked.trailing:
            outcome.warnings.append(
                f"{entry.path!r}: {unpacked.trailing} bytes of its data follow the end of its "
                "deflate stream; the setup never reads them")
    outcome.entry = None


# ---- Warnings ----------------------------------------------------------------------------

# Files that the setup itself writes into the install directory after the
# swap, over a package file of the same name.
SETUP_FILES = frozenset(["tarnwicksetup.exe", "uninstall.exe"])


def _warn_about_setup_names(entries: List[PackageEntry], outcome: Outcome) -> None:
    """Names that pass every check but that the setup writes over itself."""
    for entry in entries:
        components = entry.path.split("\\")
        if len(components) == 1 and lower_ascii(components[0]) in SETUP_FILES:
            outcome.warnings.append(
                f"{entry.path!r} is a file that the setup itself writes into the install "
                "directory after the swap, over the package's copy")


def _warn_about(archive: Archive, entries: List[PackageEntry], outcome: Outcome) -> None:
    _warn_about_setup_names(entries, outcome)
    for entry in entries:
        if len(entry.path) > LONG_PATH_WARNING:
            outcome.warnings.append(
                f"{entry.path!r}: {len(entry.path)} characters fit the default install "
                "directory but may exceed the 260-character path limit under a longer one")
    if archive.uncounted_directory_bytes():
        outcome.warnings.append(
            "the central directory holds more than the entries its end record counts; "
            "the setup ignores the rest")
    offsets: Dict[int, str] = {}
    sharing = []
    for entry in entries:
        earlier = offsets.setdefault(entry.central.local_offset, entry.path)
        if earlier != entry.path:
            sharing.append((entry.path, earlier))
    if sharing:
        path, earlier = sharing[0]
        outcome.warnings.append(
            f"{len(sharing)} entries share their data with earlier ones (overlapping "
            f"entries), the first {path!r} with {earlier!r}")


def check_archive(archive: Archive, inflate: bool = True) -> Outcome:
    outcome = Outcome()
    try:
        outcome.stage = "validation"
        entries = validate(archive, outcome)
        outcome.paths = [entry.path for entry in entries]
        if inflate:
            outcome.stage = "extraction"
            extract(archive, entries, outcome)
        outcome.stage = "done"
        _warn_about(archive, entries, outcome)
    except Refusal as refusal:
        outcome.code = refusal.code
        outcome.detail = refusal.detail
    return outcome


def check_package(path, inflate: bool = True) -> Outcome:
    """The setup's verdict on a package file; see the module text."""
    try:
        file = open(path, "rb")
    except OSError:
        return Outcome(CODE_INTEGRITY, CANNOT_OPEN, "open")
    with file:
        try:
            archive = Archive(file)
        except ReadFailure:
            return Outcome(CODE_INTEGRITY, INVALID_ARCHIVE, "open")
        return check_archive(archive, inflate)
