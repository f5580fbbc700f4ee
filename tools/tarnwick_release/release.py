"""The text rules that the setup applies to a release: versions,
architectures, the six-line signed statement, the signature and key
encodings, and the URL policy. Each function does what the setup's function
of the same purpose does, so that what passes here passes there."""

from __future__ import annotations

import base64
import binascii
import re
from typing import List, Optional

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

BLANKS = " \t\r\n"
STATEMENT_HEADER = "tarnwick-launcher-package/v1"
MAX_PACKAGE_SIZE = 2147483648
HOST_ARCHES = ("amd64", "arm64")

# The setup's detail texts for the checks below.
MALFORMED_SIGNATURE = "missing or malformed Ed25519 signature"
SIGNATURE_MISMATCH = "Ed25519 package signature mismatch"
INVALID_VERSION = "invalid release version"
INVALID_URL = "invalid URL"
HTTP_FORBIDDEN = "HTTP URL forbidden"
HOST_MISSING = "URL host missing"

_VERSION = re.compile(r"v?[0-9]+\.[0-9]+\.[0-9]+")


def trim(text: str) -> str:
    """Only space, tab, CR and LF count as blanks; vertical tab and form
    feed stay."""
    return text.strip(BLANKS)


def lower_ascii(text: str) -> str:
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in text)


def normalize_version(text: str) -> str:
    text = lower_ascii(trim(text))
    return text[1:] if text.startswith("v") else text


def valid_version(text: str) -> bool:
    return _VERSION.fullmatch(text) is not None


def normalize_arch(text: str) -> str:
    text = lower_ascii(trim(text))
    return {"x64": "amd64", "x86_64": "amd64", "aarch64": "arm64"}.get(text, text)


def statement(version: str, sha256: str, size: int, kind: str = "payload") -> bytes:
    """The six lines the release key signs, exactly as the setup rebuilds
    them: LF between lines, none after the last. A package and its index
    differ in the kind only."""
    lines = [STATEMENT_HEADER, "version=" + normalize_version(version), "platform=windows",
             "kind=" + kind, "sha256=" + lower_ascii(trim(sha256)), f"size={size}"]
    return "\n".join(lines).encode("utf-8")


def unhex(text: str) -> bytes:
    if not text or len(text) % 2:
        return b""
    if any(c not in "0123456789abcdefABCDEF" for c in text):
        return b""
    return bytes.fromhex(text)


def unbase64(text: str, expected_length: int) -> bytes:
    """Standard or URL-safe alphabet, padding optional; anything that does
    not decode to exactly expected_length bytes gives b""."""
    text = text.replace("-", "+").replace("_", "/")
    text += "=" * (-len(text) % 4)
    try:
        data = base64.b64decode(text.encode("ascii"), validate=True)
    except (binascii.Error, UnicodeEncodeError, ValueError):
        return b""
    return data if len(data) == expected_length else b""


def decode_signature(text: str) -> bytes:
    text = trim(text)
    data = unhex(text) if len(text) == 128 else unbase64(text, 64)
    return data if len(data) == 64 else b""


def encode_signature(signature: bytes) -> str:
    return base64.b64encode(signature).decode("ascii")


def decode_public_key(text: str) -> bytes:
    return unbase64(trim(text), 32)


def encode_public_key(key: bytes) -> str:
    return base64.b64encode(key).decode("ascii")


def signature_problem(version: str, sha256: str, size: int, signature: str,
                      public_keys: List[bytes], kind: str = "payload") -> Optional[str]:
    """None when one of the keys verifies the signature over the statement,
    otherwise the setup's detail text."""
    raw = decode_signature(signature)
    if not raw:
        return MALFORMED_SIGNATURE
    message = statement(version, sha256, size, kind)
    for key in public_keys:
        if len(key) != 32:
            continue
        try:
            Ed25519PublicKey.from_public_bytes(key).verify(raw, message)
            return None
        except InvalidSignature:
            continue
    return SIGNATURE_MISMATCH


_SCHEME = re.compile(r"([A-Za-z][A-Za-z0-9+.-]*)://")


def url_problem(url: str, allow_http: bool = False) -> Optional[str]:
    """The setup's URL policy for download and API addresses: an absolute
    https URL with a host (plain http only where the setup's test mode
    allows it). None when the URL passes, otherwise the setup's text.
    Addresses that are not well-formed (blanks, a port that is not a
    number) are refused here although the platform's URL parser may let
    some of them through."""
    match = _SCHEME.match(url)
    if not match or match.group(1).lower() not in ("http", "https"):
        return INVALID_URL
    if match.group(1).lower() == "http" and not allow_http:
        return HTTP_FORBIDDEN
    rest = url[match.end():]
    authority = re.split(r"[/?#]", rest, maxsplit=1)[0]
    host_port = authority.rpartition("@")[2]
    if host_port.startswith("["):
        host, bracket, after = host_port[1:].partition("]")
        if not bracket or (after and not after.startswith(":")):
            return INVALID_URL
        port = after[1:] if after else None
    else:
        host, colon, port = host_port.partition(":")
        port = port if colon else None
    # An empty port means the default one; a port that is not a number from
    # 1 to 65535 is refused even where a lenient URL parser would read it as 0.
    if port and (not port.isdigit() or not port.isascii() or not 0 < int(port) < 65536):
        return INVALID_URL
    if not host:
        return HOST_MISSING
    if any(c in url for c in " \t\r\n\0"):
        return INVALID_URL
    return None
