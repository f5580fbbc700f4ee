"""Release keys.

Key files:
- the private key that `keygen` writes is PKCS#8 PEM, unencrypted
  ("-----BEGIN PRIVATE KEY-----"), the form OpenSSL reads
  (`openssl pkey -in NAME -noout -text`); it is created with mode 0600;
- a private key may also be a file of one line of Base64 text of the 32-byte
  Ed25519 seed (the form of tests/keys/*.key);
- the public key is one line of Base64 text of the 32-byte Ed25519 public
  key, 44 characters: the setup's TARNWICK_RELEASE_PUBKEY build setting (or
  one entry of its comma-separated list, while keys change).
"""

from __future__ import annotations

import base64
import binascii
import os
import pathlib
import stat

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from . import files, release


class KeyProblem(Exception):
    pass


def public_text(key: Ed25519PrivateKey) -> str:
    raw = key.public_key().public_bytes(serialization.Encoding.Raw,
                                        serialization.PublicFormat.Raw)
    return release.encode_public_key(raw)


def _write_new(path: pathlib.Path, data: bytes, mode: int, replace: bool) -> None:
    """Writes the file under a temporary name of its own created with
    `mode` (so it never exists with wider permissions), then gives it its
    name: by a hard link, which fails if the name is taken, or by a
    replacing rename."""
    try:
        files.write_file(path, data, mode, replace=replace)
    except OSError as error:
        if replace or isinstance(error, FileExistsError):
            raise
        # A file system without hard links: exclusive creation still
        # refuses to overwrite, it only loses the all-or-nothing write.
        _write_exclusive(path, data, mode)


def _write_exclusive(path: pathlib.Path, data: bytes, mode: int) -> None:
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, mode)
    with os.fdopen(descriptor, "wb") as file:
        file.write(data)


def generate(out, force: bool = False) -> str:
    """Makes a key pair: OUT (private, 0600) and OUT.pub; returns the public
    key text. Refuses to overwrite either file unless force is set."""
    private_path = pathlib.Path(out)
    public_path = private_path.with_name(private_path.name + ".pub")
    if not force:
        for path in (private_path, public_path):
            if os.path.lexists(path):
                raise KeyProblem(f"{path} exists; give --force to replace it")
    key = Ed25519PrivateKey.generate()
    pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption())
    text = public_text(key)
    try:
        _write_new(private_path, pem, 0o600, replace=force)
    except FileExistsError:
        raise KeyProblem(f"{private_path} exists; give --force to replace it") from None
    _write_new(public_path, (text + "\n").encode("ascii"), 0o644, replace=True)
    return text


def load_private(path) -> Ed25519PrivateKey:
    try:
        data = pathlib.Path(path).read_bytes()
    except OSError as error:
        raise KeyProblem(f"{path}: {error.strerror}") from None
    if data.lstrip().startswith(b"-----BEGIN"):
        try:
            key = serialization.load_pem_private_key(data, password=None)
        except (ValueError, TypeError) as error:
            raise KeyProblem(f"{path}: not an unencrypted PEM private key ({error})") from None
        if not isinstance(key, Ed25519PrivateKey):
            raise KeyProblem(f"{path}: not an Ed25519 key")
        return key
    try:
        seed = base64.b64decode(data.strip(), validate=True)
    except (binascii.Error, ValueError):
        seed = b""
    if len(seed) != 32:
        raise KeyProblem(f"{path}: neither a PEM private key nor Base64 of a 32-byte seed")
    return Ed25519PrivateKey.from_private_bytes(seed)


def loose_permissions(path) -> bool:
    """True when others than the owner may read the private key file."""
    try:
        return bool(os.stat(path).st_mode & (stat.S_IRWXG | stat.S_IRWXO))
    except OSError:
        return False


def load_public(value: str) -> bytes:
    """A public key given as its Base64 text or as a file holding it."""
    text = value
    if os.path.isfile(value):
        try:
            text = pathlib.Path(value).read_text(encoding="ascii")
        except (OSError, UnicodeDecodeError) as error:
            raise KeyProblem(f"{value}: cannot read the public key ({error})") from None
    key = release.decode_public_key(text)
    if len(key) != 32:
        raise KeyProblem(f"{value!r} is not a public key (Base64 of 32 bytes, or a file "
                         "holding that)")
    return key
