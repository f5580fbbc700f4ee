"""The text rules that the setup applies to a release: versions,
architectures, the six-line signed statement, the signature and key
encodings, and the URL policy. Each function does what the setup's function
of the same purpose does, so that what passes here passes there."""

from __future__ import annotations

import base64
import binascii
import hashlib
import re
from typing import List, Optional, Sequence, Union

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

BLANKS = " \t\r\n"
STATEMENT_HEADER = "tarnwick-launcher-package/v1"
MAX_PACKAGE_SIZE = 2147483648
# The most entries of an artifact's "signatures" list that the setup reads.
MAX_SIGNATURES = 8
HOST_ARCHES = ("amd64", "arm64")

# The setup's detail texts for the checks below.
MALFORMED_SIGNATURE = "missing or malformed Ed25519 signature"
SIGNATURE_MISMATCH = "Ed25519 package signature mismatch"
MALFORMED_SIGNATURE_LIST = "malformed Ed25519 signature list"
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


# The last Base64 digit of a 32-byte key carries 4 key bits and 2 unused
# ones; the canonical text is the one whose unused bits are zero, so that
# a key has exactly one spelling (the setup's build refuses the others).
CANONICAL_LAST_DIGITS = "AEIMQUYcgkosw048"
FIELD_PRIME = 2 ** 255 - 19
# The y coordinates that libsodium's signature check refuses as a key of
# small order, whatever the sign bit: the neutral point, the points of
# order 2, 4 and 8, and p and p + 1 (0 and 1 not reduced).
SMALL_ORDER_Y = frozenset([
    0, 1, FIELD_PRIME - 1, FIELD_PRIME, FIELD_PRIME + 1,
    2707385501144840649318225287225658788936804267575313519463743609750303402022,
    55188659117513257062467267217118295137698188065244968500265048394206261417927])


def public_key_problem(text: str) -> Optional[str]:
    """None for a public key text that a setup can be built with and that
    can verify a signature; otherwise what is wrong, in the words of the
    setup's build check. The text is Base64 of 32 bytes as `unbase64`
    takes it (standard or URL-safe, padding optional)."""
    text = trim(text)
    key = decode_public_key(text)
    if len(key) != 32:
        return "not a public key (Base64 of 32 bytes)"
    if text[42] not in CANONICAL_LAST_DIGITS:
        return (f"the key {text} is not canonical Base64: its last digit before '=' must be "
                f"one of {CANONICAL_LAST_DIGITS} (the same key is {encode_public_key(key)})")
    y = int.from_bytes(key, "little") & ((1 << 255) - 1)
    if y in SMALL_ORDER_Y:
        return f"the key {text} is a point of small order, which verifies no signature"
    if y >= FIELD_PRIME:
        return (f"the key {text} is not a canonical point encoding (y is not below "
                "2^255 - 19), which verifies no signature")
    return None


def fingerprint(key: bytes) -> str:
    """How the setup's log names a public key: the first 8 bytes of the
    SHA-256 of its 32 bytes, in lower-case hexadecimal."""
    return hashlib.sha256(key).digest()[:8].hex()


def _verifies(key: bytes, signatures: List[bytes], message: bytes) -> bool:
    if len(key) != 32:
        return False
    for raw in signatures:
        try:
            Ed25519PublicKey.from_public_bytes(key).verify(raw, message)
            return True
        except InvalidSignature:
            continue
    return False


def verifying_keys(version: str, sha256: str, size: int, signatures: Sequence[str],
                   public_keys: List[bytes], kind: str = "payload") -> List[bytes]:
    """The keys, of those given, that verify at least one of the
    signatures; a signature text that does not decode verifies nothing."""
    decoded = [raw for raw in map(decode_signature, signatures) if raw]
    message = statement(version, sha256, size, kind)
    return [key for key in public_keys if _verifies(key, decoded, message)]


def signature_list(value) -> Optional[List[str]]:
    """The texts of a "signatures" member (None: missing), or None when
    the setup refuses it as a malformed list."""
    if value is None:
        return []
    if (not isinstance(value, list) or len(value) > MAX_SIGNATURES
            or not all(isinstance(text, str) for text in value)):
        return None
    return value


def signature_problem(version: str, sha256: str, size: int,
                      signatures: Union[str, Sequence[str]],
                      public_keys: List[bytes], kind: str = "payload") -> Optional[str]:
    """None when one of the keys verifies one of the signatures (one text,
    or several of the same statement) over the statement, otherwise the
    setup's detail text."""
    if isinstance(signatures, str):
        signatures = [signatures]
    if not any(decode_signature(text) for text in signatures):
        return MALFORMED_SIGNATURE
    if verifying_keys(version, sha256, size, signatures, public_keys, kind):
        return None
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
