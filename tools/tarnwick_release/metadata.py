"""Artifact records, the release metadata document, and reading that
document back the way the setup reads it.

The metadata the setup asks for (GET BASE/updates/latest?platform=windows&
architecture=A[&version=V]) is one JSON object:

    {"status": true, "version": "1.4.0",
     "artifacts": [{"kind": "payload", "platform": "windows",
                    "architecture": "amd64", "url": "https://...",
                    "sha256": "<64 hex digits>", "size": 123,
                    "signature": "<Base64 of 64 bytes>",
                    "signatures": ["<Base64 of 64 bytes>", ...]}, ...]}

"signatures" (optional, at most 8 strings) holds the same statement signed
with each of the publisher's current keys, while setups move from one key
to the next; "signature" holds the first of them for setups that read only
that member.

The setup picks, for each of its architectures in order of preference
("amd64"; "arm64"; or "arm64" then "amd64" on Windows 11 on Arm), the first
element that passes every check, and then verifies its signature. An
element that fails a check is skipped silently; a chosen element whose
signature or address is bad ends the query.
"""

from __future__ import annotations

import json
from dataclasses import dataclass
from typing import Dict, List, Optional, Sequence, Tuple

from . import index as pkgindex, release

METADATA_LIMIT = 4194304
KIND = "payload"
PLATFORM = "windows"

# The setup's detail texts for the metadata checks.
INVALID_JSON = "invalid release metadata JSON"
NOT_READY = "no ready release"
TOO_LARGE = "metadata too large"
NO_PAYLOAD = "no Windows launcher payload for this architecture"
REQUESTED_UNAVAILABLE = "requested version unavailable"

# The hosts the setup distinguishes, with the architectures each one asks
# for in order of preference.
HOSTS: Tuple[Tuple[str, Tuple[str, ...]], ...] = (
    ("x64 Windows", ("amd64",)),
    ("Windows 10 on Arm", ("arm64",)),
    ("Windows 11 on Arm", ("arm64", "amd64")),
)

ARTIFACT_MEMBERS = ("kind", "platform", "architecture", "url", "sha256", "size", "signature")
OPTIONAL_MEMBERS = ("signatures",)


class MetadataProblem(Exception):
    """The setup would not take this document; `detail` is its text."""

    def __init__(self, detail: str, explanation: str = ""):
        super().__init__(detail if not explanation else f"{detail} ({explanation})")
        self.detail = detail
        self.explanation = explanation


# ---- Reading JSON the way the setup's parser does --------------------------------------

class _Strictness(ValueError):
    pass


def _no_constants(name: str):
    raise _Strictness(f"{name} is not JSON")


def _check_text(value) -> None:
    """The setup's parser refuses strings with unpaired surrogate escapes."""
    if isinstance(value, str):
        if any(0xD800 <= ord(c) <= 0xDFFF for c in value):
            raise _Strictness("unpaired surrogate")
    elif isinstance(value, dict):
        for key, item in value.items():
            _check_text(key)
            _check_text(item)
    elif isinstance(value, list):
        for item in value:
            _check_text(item)


def parse_strict(body: bytes):
    """Strict JSON as the setup parses it: UTF-8 (one leading byte-order
    mark allowed), no comments, no NaN or Infinity, nothing after the value.
    Raises MetadataProblem(INVALID_JSON)."""
    if body.startswith(b"\xef\xbb\xbf"):
        body = body[3:]
    try:
        text = body.decode("utf-8")
        value = json.loads(text, parse_constant=_no_constants)
        _check_text(value)
    except (UnicodeDecodeError, ValueError, RecursionError) as error:
        raise MetadataProblem(INVALID_JSON, str(error)) from None
    return value


# ---- The setup's selection ---------------------------------------------------------------

class _Skip(Exception):
    pass


def member_text(item: dict, key: str) -> str:
    """A member read as text: missing gives "", any other type skips the
    element (the setup's JSON type error)."""
    if key not in item:
        return ""
    value = item[key]
    if not isinstance(value, str):
        raise _Skip(f'"{key}" is not a string')
    return value


def artifact_arch(item: dict) -> str:
    declared = release.normalize_arch(member_text(item, "architecture"))
    if declared and declared not in ("all", "universal"):
        return declared
    url = release.lower_ascii(member_text(item, "url"))
    for needle, arch in (("arm64", "arm64"), ("aarch64", "arm64"), ("amd64", "amd64"),
                         ("x86_64", "amd64"), ("x64", "amd64")):
        if needle in url:
            return arch
    return ""


@dataclass(frozen=True)
class Chosen:
    """The artifact the setup takes: the fields of its `Artifact` record."""

    index: int
    version: str
    arch: str
    url: str
    sha256: str
    signature: str
    size: int
    signatures: object = None     # the "signatures" member as parsed, None when missing


def skip_reason(item, arch: str) -> Optional[str]:
    """Why the setup skips this element for the architecture, or None."""
    try:
        if not isinstance(item, dict):
            return "not an object"
        if release.lower_ascii(release.trim(member_text(item, "kind"))) != KIND:
            return 'kind is not "payload"'
        platform = release.lower_ascii(release.trim(member_text(item, "platform")))
        if platform not in ("", PLATFORM):
            return 'platform is not "windows"'
        if artifact_arch(item) != arch:
            return f"architecture is not {arch}"
        member_text(item, "url")
        sha256 = member_text(item, "sha256")
        member_text(item, "signature")
        size = item.get("size")
        # bool is an int to Python, not to the setup's parser.
        if type(size) is not int or not 1 <= size <= release.MAX_PACKAGE_SIZE:
            return "size is not a whole number from 1 to 2147483648"
        if not member_text(item, "url"):
            return "url is empty"
        if len(release.unhex(sha256)) != 32:
            return "sha256 is not 64 hexadecimal digits"
    except _Skip as skip:
        return str(skip)
    return None


@dataclass(frozen=True)
class Release:
    version: str          # normalised
    artifacts: list       # the "artifacts" array as parsed


def read_release(document) -> Release:
    """The top-level checks; raises MetadataProblem with the setup's text."""
    if not isinstance(document, dict):
        raise MetadataProblem(NOT_READY, "the document is not an object")
    status, version, artifacts = (document.get(k) for k in ("status", "version", "artifacts"))
    if status is not True or not isinstance(version, str) or not isinstance(artifacts, list):
        raise MetadataProblem(NOT_READY, 'needs "status": true, a string "version" and an '
                                         'array "artifacts"')
    normalised = release.normalize_version(version)
    if not release.valid_version(normalised):
        raise MetadataProblem(release.INVALID_VERSION, repr(version))
    return Release(normalised, artifacts)


def _triple(text: str) -> Tuple[int, int, int]:
    """The setup reads versions with "%u.%u.%u": a number that cannot be
    read counts as 0, and reading stops at the first one that fails."""
    numbers = [0, 0, 0]
    rest = text
    for position in range(3):
        digits = ""
        while rest and rest[0].isascii() and rest[0].isdigit():
            digits, rest = digits + rest[0], rest[1:]
        if not digits:
            break
        numbers[position] = int(digits) & 0xFFFFFFFF
        if position < 2:
            if not rest.startswith("."):
                break
            rest = rest[1:]
    return numbers[0], numbers[1], numbers[2]


def satisfies(release_version: str, requested: str) -> bool:
    """A requested version is a lower bound: the same text, or a strictly
    greater version."""
    if not requested or requested == release_version:
        return True
    return _triple(release_version) > _triple(requested)


def select(rel: Release, arches: Sequence[str]) -> Optional[Chosen]:
    for arch in arches:
        for index, item in enumerate(rel.artifacts):
            if skip_reason(item, arch) is None:
                # skip_reason has made sure that these are strings or absent.
                return Chosen(index, rel.version, arch, item["url"], item.get("sha256", ""),
                              item.get("signature", ""), item["size"],
                              item.get("signatures"))
    return None


def chosen_signatures(chosen: Chosen) -> Optional[List[str]]:
    """Every signature text the setup tries for the chosen element,
    "signature" first; None when its list is malformed."""
    texts = release.signature_list(chosen.signatures)
    return None if texts is None else [chosen.signature, *texts]


def check_chosen(chosen: Chosen, public_keys: List[bytes]) -> Optional[str]:
    """What the setup does with the chosen element: the signatures, then the
    download address. None when both pass, else the setup's text."""
    texts = chosen_signatures(chosen)
    if texts is None:
        return release.MALFORMED_SIGNATURE_LIST
    problem = release.signature_problem(chosen.version, chosen.sha256, chosen.size, texts,
                                        public_keys)
    return problem or release.url_problem(chosen.url)


# ---- Records that the tool writes --------------------------------------------------------

def artifact_record(version: str, arch: str, url: str, sha256: str, size: int,
                    signatures: Sequence[str]) -> dict:
    """The first signature is the one that setups reading only "signature"
    check; all of them go into "signatures"."""
    return {"kind": KIND, "platform": PLATFORM, "architecture": arch, "version": version,
            "url": url, "sha256": sha256, "size": size, "signature": signatures[0],
            "signatures": list(signatures)}


def record_signatures(record: dict) -> List[str]:
    """Every signature of a record that load_artifact accepted."""
    return [record["signature"], *record.get("signatures", [])]


class ArtifactProblem(Exception):
    pass


def load_artifact(path) -> dict:
    """An artifact record written by `sign`, checked member by member."""
    try:
        with open(path, "rb") as file:
            record = parse_strict(file.read())
    except OSError as error:
        raise ArtifactProblem(f"{path}: {error.strerror}") from None
    except MetadataProblem as problem:
        raise ArtifactProblem(f"{path}: not JSON ({problem.explanation})") from None
    if not isinstance(record, dict):
        raise ArtifactProblem(f"{path}: not an artifact record")
    for key in ("kind", "platform", "architecture", "version", "url", "sha256", "signature"):
        if not isinstance(record.get(key), str):
            raise ArtifactProblem(f'{path}: "{key}" missing or not a string')
    if type(record.get("size")) is not int:
        raise ArtifactProblem(f'{path}: "size" missing or not a whole number')
    if "signatures" in record and not release.signature_list(record["signatures"]):
        raise ArtifactProblem(f'{path}: "signatures" is not a list of 1 to '
                              f'{release.MAX_SIGNATURES} strings')
    for key in ("index", "index2"):
        problem = pkgindex.member_problem(record, key)
        if problem:
            raise ArtifactProblem(f"{path}: {problem}")
    return record


def metadata_document(version: str, artifacts: Sequence[dict]) -> dict:
    return {"status": True, "version": version,
            "artifacts": [{**{key: item[key] for key in ARTIFACT_MEMBERS},
                           **{key: item[key] for key in OPTIONAL_MEMBERS if key in item}}
                          for item in artifacts]}


def encode(document: dict) -> bytes:
    return (json.dumps(document, indent=2, ensure_ascii=False) + "\n").encode("utf-8")


@dataclass
class ReadBack:
    release: Release
    chosen: Dict[str, Optional[Chosen]]       # host name -> artifact or None
    problems: List[str]                       # failures the setup would report


def read_back(body: bytes, public_keys: List[bytes], requested: str = "") -> ReadBack:
    """Reads a metadata body as the setup does, for every kind of host.
    Raises MetadataProblem when no host could use it at all."""
    if len(body) > METADATA_LIMIT:
        raise MetadataProblem(TOO_LARGE, f"{len(body)} bytes, at most {METADATA_LIMIT}")
    rel = read_release(parse_strict(body))
    if not satisfies(rel.version, requested):
        raise MetadataProblem(REQUESTED_UNAVAILABLE, f"{rel.version} for {requested}")
    chosen: Dict[str, Optional[Chosen]] = {}
    problems: List[str] = []
    for host, arches in HOSTS:
        pick = select(rel, arches)
        chosen[host] = pick
        if pick is None:
            continue
        problem = check_chosen(pick, public_keys)
        if problem:
            problems.append(f"{host}: artifact {pick.index + 1} ({pick.arch}): {problem}")
    return ReadBack(rel, chosen, problems)
