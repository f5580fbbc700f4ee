"""Release records signed with the tests' own keys (tests/keys), the way a
publisher signs a launcher package."""

import base64
import hashlib
import pathlib

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

KEYS = pathlib.Path(__file__).resolve().parents[1] / "keys"


def private_key(name="test-release"):
    seed = base64.b64decode((KEYS / f"{name}.key").read_text().strip())
    return Ed25519PrivateKey.from_private_bytes(seed)


def public_key_text(name="test-release"):
    return (KEYS / f"{name}.pub").read_text().strip()


def normalized(version):
    """The version as the setup puts it into the statement."""
    text = version.strip(" \t\r\n").lower()
    return text[1:] if text.startswith("v") else text


def statement(version, sha256, size, kind="payload"):
    return (f"tarnwick-launcher-package/v1\nversion={version}\nplatform=windows\n"
            f"kind={kind}\nsha256={sha256}\nsize={size}").encode()


def sign(version, sha256, size, key="test-release", kind="payload"):
    return base64.b64encode(private_key(key).sign(statement(version, sha256, size,
                                                            kind))).decode()


def artifact(data, url, version="1.4.0", architecture="amd64", key="test-release", **overrides):
    """One element of the metadata's "artifacts" array for the package bytes."""
    digest = hashlib.sha256(data).hexdigest()
    record = {
        "kind": "payload",
        "platform": "windows",
        "architecture": architecture,
        "url": url,
        "sha256": digest,
        "size": len(data),
        "signature": sign(normalized(version), digest, len(data), key),
    }
    record.update(overrides)
    return record


def index_artifact(data, url, version="1.4.0", architecture="amd64", key="test-release",
                   **overrides):
    """The metadata's element for a package index: the package's statement
    with the kind "index"."""
    digest = hashlib.sha256(data).hexdigest()
    record = {"kind": "index", "platform": "windows", "architecture": architecture, "url": url,
              "sha256": digest, "size": len(data),
              "signature": sign(normalized(version), digest, len(data), key, "index")}
    record.update(overrides)
    return record


def metadata(version, *artifacts, status=True):
    return {"status": status, "version": version, "artifacts": list(artifacts)}
