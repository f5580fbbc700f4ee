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


def generate(out, force: bool = False) -> str:
    """Makes a key pair: OUT (private, 0600) and OUT.pub; returns the public
    key text. Refuses to overwrite either file unless force is set.

    Both files are written in full under temporary names of their own
    (the private one created with mode 0600, so it never exists with wider
    permissions) before either gets its name: a write that fails (a full
    disk, a file-size limit, an I/O error) leaves neither name taken, and
    the next run starts afresh. Without force the private key gets its name
    by a hard link, which fails if the name is taken."""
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
    public = (text + "\n").encode("ascii")
    with files.folder_of(private_path) as folder, \
            files.written(folder, private_path.name, lambda f: f.write(pem), 0o600) as private, \
            files.written(folder, public_path.name, lambda f: f.write(public), 0o644) as pub:
        placed = os.stat(private, dir_fd=folder)
        try:
            files.give_name(folder, private, private_path.name, replace=force)
        except FileExistsError:
            raise KeyProblem(f"{private_path} exists; give --force to replace it") from None
        try:
            files.give_name(folder, pub, public_path.name)
            os.fsync(folder)
        except BaseException:
            # A private key without its public half would be a pair that
            # nobody can build a setup for.
            _remove_if(folder, private_path.name, placed)
            raise
    return text


def _remove_if(folder: int, name: str, placed: os.stat_result) -> None:
    """Removes `name` if it is still the file that was placed there."""
    try:
        now = os.stat(name, dir_fd=folder, follow_symlinks=False)
        if (now.st_dev, now.st_ino) == (placed.st_dev, placed.st_ino):
            os.unlink(name, dir_fd=folder)
    except OSError:
        pass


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
    """A public key given as its Base64 text or as a file holding it; the
    setup's build refuses the same texts (not canonical, or a key that
    verifies nothing)."""
    text = value
    from_file = os.path.isfile(value)
    if from_file:
        try:
            text = pathlib.Path(value).read_text(encoding="ascii")
        except (OSError, UnicodeDecodeError) as error:
            raise KeyProblem(f"{value}: cannot read the public key ({error})") from None
    key = release.decode_public_key(text)
    if len(key) != 32:
        raise KeyProblem(f"{value!r} is not a public key (Base64 of 32 bytes, or a file "
                         "holding that)")
    problem = release.public_key_problem(text)
    if problem:
        raise KeyProblem(f"{problem} (in {value})" if from_file else problem)
    return key
