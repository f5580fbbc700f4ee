"""tools/tarnwick-release from the outside, as a publisher runs it: keys,
signing (which refuses what the setup refuses), publishing, verifying,
serving; and a release made by the tool and served by it, taken by the
setup's own network code under Wine. The metadata checks of the tool are
compared with the setup's release query on documents that probe its rules."""

import base64
import contextlib
import hashlib
import http.client
import json
import os
import pathlib
import resource
import shutil
import signal
import ssl
import struct
import subprocess
import sys
import time

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import (Ed25519PrivateKey,
                                                               Ed25519PublicKey)

import signing
from paths import ROOT
from tool_run import Run
from release_service import faults

sys.path.insert(0, str(ROOT / "tests"))

from corpus import hostile, zipwriter  # noqa: E402
from tarnwick_release import index as pkgindex, metadata as meta  # noqa: E402

TOOL = ROOT / "tools" / "tarnwick-release"
TEST_KEY = signing.KEYS / "test-release.key"
TEST_PUB = signing.KEYS / "test-release.pub"
QA_KEY = signing.KEYS / "test-qa.key"
QA_PUB = signing.KEYS / "test-qa.pub"
NEXT_KEY = signing.KEYS / "test-next.key"
NEXT_PUB = signing.KEYS / "test-next.pub"

def tool(*args, cwd=None, umask=None, timeout=120):
    completed = subprocess.run(
        [str(TOOL), *[str(a) for a in args]], cwd=cwd, capture_output=True, text=True,
        stdin=subprocess.DEVNULL, timeout=timeout,
        preexec_fn=(lambda: os.umask(umask)) if umask is not None else None)
    return Run(completed)


def good_package(folder, name="launcher.zip", data=b"build"):
    path = pathlib.Path(folder) / name
    path.write_bytes(hostile.package(zipwriter.file("bin/core.dll", data * 1000),
                                     zipwriter.stored("readme.txt", b"read me")))
    return path


def public_of(private_key):
    raw = private_key.public_key().public_bytes(serialization.Encoding.Raw,
                                                serialization.PublicFormat.Raw)
    return base64.b64encode(raw).decode()


def verifies(public_text, version, path, signature_text):
    data = pathlib.Path(path).read_bytes()
    key = Ed25519PublicKey.from_public_bytes(base64.b64decode(public_text))
    message = signing.statement(version, hashlib.sha256(data).hexdigest(), len(data))
    try:
        key.verify(base64.b64decode(signature_text), message)
        return True
    except Exception:
        return False


def fingerprint(public_text):
    """How the setup's log names a key (computed here, not by the tool)."""
    return hashlib.sha256(base64.b64decode(public_text)).digest()[:8].hex()


def sign(folder, package, version="1.4.0", arch="amd64", key=TEST_KEY, url=None, out=None):
    out = pathlib.Path(folder) / (out or f"{pathlib.Path(package).stem}-{arch}.json")
    keys = key if isinstance(key, (list, tuple)) else [key]
    args = ["sign", *[word for k in keys for word in ("--key", k)], "--version", version,
            "--arch", arch, package, "--out", out]
    if url:
        args += ["--url", url]
    run = tool(*args)
    assert run.code == 0, run.stderr
    return out


# ---- keygen ---------------------------------------------------------------------------------

def test_keygen_writes_an_owner_only_key_and_prints_only_the_public_key(tmp_path):
    run = tool("keygen", "--out", tmp_path / "release", umask=0)
    assert run.code == 0, run.stderr
    private = tmp_path / "release"
    assert private.stat().st_mode & 0o777 == 0o600
    key = serialization.load_pem_private_key(private.read_bytes(), password=None)
    assert isinstance(key, Ed25519PrivateKey)
    printed = run.stdout.strip()
    assert len(printed) == 44 and len(base64.b64decode(printed)) == 32
    assert printed == public_of(key)
    assert (tmp_path / "release.pub").read_text() == printed + "\n"
    assert f"fingerprint: {fingerprint(printed)} " in run.stderr
    secret = key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                               serialization.NoEncryption())
    for text in (run.stdout, run.stderr):
        assert base64.b64encode(secret).decode() not in text
        assert "PRIVATE KEY" not in text
    # Nothing else is left in the folder, no temporary file either.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["release", "release.pub"]


@pytest.mark.parametrize("existing", ["release", "release.pub"])
def test_keygen_does_not_overwrite_a_key_without_force(tmp_path, existing):
    assert tool("keygen", "--out", tmp_path / "release").code == 0
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    if existing == "release.pub":
        (tmp_path / "release").unlink()
        del before["release"]
    refused = tool("keygen", "--out", tmp_path / "release")
    assert refused.code == 1 and "exists" in refused.reason
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before

    forced = tool("keygen", "--out", tmp_path / "release", "--force", umask=0)
    assert forced.code == 0
    assert (tmp_path / "release").stat().st_mode & 0o777 == 0o600
    assert (tmp_path / "release.pub").read_bytes() != before.get("release.pub")


def no_file_size():
    """A file-size limit of 0 bytes: every write fails with EFBIG (the
    signal it would raise is ignored, as the tool's interpreter does)."""
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0))


@contextlib.contextmanager
def full_file_system(folder):
    """A small tmpfs at `folder`, filled up to its last byte."""
    folder.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(folder)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"no small file system can be mounted here: {mounted.stderr.strip()}")
    try:
        assert os.path.ismount(folder), folder
        # 256 KiB in 4 KiB writes; a few more than fit, never an endless loop.
        with open(folder / "filler", "wb", buffering=0) as filler:
            for _ in range(80):
                try:
                    filler.write(bytes(4096))
                except OSError:
                    break
            else:
                raise AssertionError(f"{folder} did not fill up")
        yield folder
    finally:
        subprocess.run(["umount", str(folder)], check=True)


@pytest.mark.parametrize("failure", ["file-size limit", "full disk"])
def test_keygen_that_cannot_write_leaves_no_key_and_the_next_run_succeeds(tmp_path, failure):
    with contextlib.ExitStack() as stack:
        folder = tmp_path
        if failure == "full disk":
            folder = stack.enter_context(full_file_system(tmp_path / "small"))
        before = sorted(p.name for p in folder.iterdir())
        out = folder / "release.key"
        if failure == "file-size limit":
            failed = Run(subprocess.run([str(TOOL), "keygen", "--out", str(out)],
                                        capture_output=True, text=True,
                                        stdin=subprocess.DEVNULL, timeout=120,
                                        preexec_fn=no_file_size))
        else:
            failed = tool("keygen", "--out", out)
        assert failed.code == 1, failed.stderr
        assert failed.reason.startswith(f"{out}: "), failed.stderr
        # Neither name is taken, and no temporary file is left.
        assert sorted(p.name for p in folder.iterdir()) == before
        if failure == "full disk":
            (folder / "filler").unlink()
            before.remove("filler")

        again = tool("keygen", "--out", out)
        assert again.code == 0, again.stderr
        key = serialization.load_pem_private_key(out.read_bytes(), password=None)
        assert (folder / "release.key.pub").read_text() == public_of(key) + "\n"
        assert sorted(p.name for p in folder.iterdir()) == sorted(
            before + ["release.key", "release.key.pub"])


@pytest.mark.parametrize("taken", [False, True], ids=["free name", "name taken meanwhile"])
def test_keygen_without_hard_links_names_the_key_but_never_replaces_one(tmp_path, taken):
    """Where a hard link cannot give the key its name (a file system
    without them), an exclusive creation takes the name: it still stops
    keygen from replacing a key made after its own check."""
    out = tmp_path / "release.key"
    if taken:
        out.write_bytes(b"the key made in the meantime\n")
    completed = subprocess.run(
        ["/usr/bin/python3", "-c",
         "import errno, os, sys\n"
         f"sys.path.insert(0, {str(ROOT / 'tools')!r})\n"
         "from tarnwick_release import keys\n"
         "def link(*args, **kwargs):\n"
         "    raise OSError(errno.EPERM, 'Operation not permitted')\n"
         "os.link = link\n"
         "os.path.lexists = lambda path: False  # the check before saw nothing\n"
         "try:\n"
         f"    print(keys.generate({str(out)!r}))\n"
         "except keys.KeyProblem as problem:\n"
         "    print(problem)\n"],
        capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=120)
    printed = completed.stdout.strip()
    if taken:
        assert printed == f"{out} exists; give --force to replace it", completed
        assert out.read_bytes() == b"the key made in the meantime\n"
        assert sorted(p.name for p in tmp_path.iterdir()) == ["release.key"]
    else:
        key = serialization.load_pem_private_key(out.read_bytes(), password=None)
        assert printed == public_of(key), completed
        assert out.stat().st_mode & 0o777 == 0o600
        assert sorted(p.name for p in tmp_path.iterdir()) == ["release.key", "release.key.pub"]


# ---- sign -----------------------------------------------------------------------------------

# Every file the tool writes is created new under a name of its own: links
# at the names a tool with fixed temporary names would take, and at the
# final name, are replaced or refused, never written through.
def keygen_writes(folder):
    os.symlink(folder / "victim", folder / "release.key")
    return (tool("keygen", "--force", "--out", folder / "release.key"),
            [folder / "release.key", folder / "release.key.pub"])


def sign_writes(folder):
    package = good_package(folder)
    out = folder / "artifact.json"
    return tool("sign", "--key", TEST_KEY, "--version", "1.4.0", "--arch", "amd64", package,
                "--url", "https://downloads.example/p/launcher.zip", "--out", out), [out]


@pytest.mark.parametrize("writes", [keygen_writes, sign_writes], ids=["keygen", "sign --out"])
def test_files_the_tool_writes_never_go_through_planted_links(tmp_path, writes):
    victim = tmp_path / "victim"
    victim.write_bytes(b"private\n")
    victim.chmod(0o600)
    first = os.getpid()
    for name in ("release.key", "release.key.pub", "artifact.json"):
        for pid in range(first, first + 300):
            os.symlink(victim, tmp_path / f".{name}.{pid}.new")
    os.symlink(victim, tmp_path / "release.key.pub")
    os.symlink(victim, tmp_path / "artifact.json")
    run, written = writes(tmp_path)
    assert run.code == 0, run.stderr
    assert victim.read_bytes() == b"private\n" and victim.stat().st_mode & 0o777 == 0o600
    for path in written:
        assert path.is_file() and not path.is_symlink(), path


def test_keygen_refuses_a_link_at_the_private_keys_name(tmp_path):
    victim = tmp_path / "victim"
    victim.write_bytes(b"private\n")
    os.symlink(victim, tmp_path / "release.key")
    run = tool("keygen", "--out", tmp_path / "release.key")
    assert run.code != 0
    assert victim.read_bytes() == b"private\n"
    assert (tmp_path / "release.key").is_symlink()


def test_sign_writes_the_record_whose_signature_the_setup_checks(tmp_path):
    package = good_package(tmp_path)
    out = tmp_path / "artifact.json"
    run = tool("sign", "--key", TEST_KEY, "--version", " V1.4.0\t", "--arch", "X64", package,
               "--url", "https://downloads.example/p/launcher.zip", "--out", out)
    assert run.code == 0, run.stderr
    record = json.loads(out.read_text())
    data = package.read_bytes()
    assert record == {
        "kind": "payload", "platform": "windows", "architecture": "amd64", "version": "1.4.0",
        "url": "https://downloads.example/p/launcher.zip",
        "sha256": hashlib.sha256(data).hexdigest(), "size": len(data),
        "signature": record["signature"], "signatures": [record["signature"]],
        "index": record["index"], "index2": record["index2"]}
    for key in ("index", "index2"):
        index = (tmp_path / f"launcher.zip.{key}").read_bytes()
        assert record[key] == {
            "url": f"https://downloads.example/p/launcher.zip.{key}",
            "sha256": hashlib.sha256(index).hexdigest(), "size": len(index),
            "signature": record[key]["signature"],
            "signatures": [record[key]["signature"]]}
    # Checked against the statement as the tests' own signer builds it.
    assert verifies(signing.public_key_text(), "1.4.0", package, record["signature"])
    assert not verifies(signing.public_key_text("test-qa"), "1.4.0", package,
                        record["signature"])


def test_sign_takes_pem_and_seed_key_files_alike(tmp_path):
    package = good_package(tmp_path)
    pem = tmp_path / "test-release.pem"
    pem.write_bytes(signing.private_key().private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption()))
    from_seed = json.loads(sign(tmp_path, package, key=TEST_KEY, out="seed.json").read_text())
    from_pem = json.loads(sign(tmp_path, package, key=pem, out="pem.json").read_text())
    # Ed25519 signatures are deterministic: the same key signs the same bytes.
    assert from_seed["signature"] == from_pem["signature"]

    (tmp_path / "garbage.key").write_text("not a key\n")
    refused = tool("sign", "--key", tmp_path / "garbage.key", "--version", "1.4.0", "--arch",
                   "amd64", package)
    assert refused.code == 1 and "garbage.key" in refused.reason


REFUSED_PACKAGES = ["open-not-a-zip", "count-empty-archive", "slip-parent",
                    "path-alternate-stream", "utf8-overlong-slash", "reserved-in-folder",
                    "method-lzma", "link-unix-symlink", "size-two-entries-over",
                    "dup-letter-case", "launcher-in-subfolder", "crc-deflated-lie",
                    "truncated-deflate-stream", "control-character-in-file-name",
                    "dup-non-ascii-letter-case"]


@pytest.mark.parametrize("name", REFUSED_PACKAGES)
def test_sign_refuses_a_package_with_the_setups_reason(tmp_path, name):
    case = hostile.by_name()[name]
    package = tmp_path / (name + ".zip")
    package.write_bytes(case.build())
    out = tmp_path / "artifact.json"
    run = tool("sign", "--key", TEST_KEY, "--version", "1.4.0", "--arch", "amd64", package,
               "--out", out)
    assert run.code == 1
    assert run.reason == case.detail
    assert f"setup code {case.code}" in run.stderr
    assert not out.exists()


@pytest.mark.parametrize("version, arch, url, reason", [
    ("1.4", "amd64", None, "invalid release version"),
    ("1.4.0-beta", "amd64", None, "invalid release version"),
    ("1.4.0.1", "amd64", None, "invalid release version"),
    ("1.4.0", "x86", None, "unsupported architecture"),
    ("1.4.0", "universal", None, "unsupported architecture"),
    ("1.4.0", "amd64", "http://downloads.example/launcher.zip", "HTTP URL forbidden"),
    ("1.4.0", "amd64", "ftp://downloads.example/launcher.zip", "invalid URL"),
    ("1.4.0", "amd64", "https:///launcher.zip", "URL host missing"),
])
def test_sign_refuses_what_the_setup_could_not_use(tmp_path, version, arch, url, reason):
    package = good_package(tmp_path)
    args = ["sign", "--key", TEST_KEY, "--version", version, "--arch", arch, package]
    run = tool(*args, *(["--url", url] if url else []))
    assert (run.code, run.reason) == (1, reason)
    assert run.stdout == ""


WARNINGS = [
    ("good-deflate-trailing-bytes",
     "'x.dll': 220 bytes of its data follow the end of its deflate stream"),
    ("good-overlapping-entries", "15 entries share their data with earlier ones"),
    ("good-end-record-hides-an-entry", "the setup ignores the rest"),
]


@pytest.mark.parametrize("name, warning", WARNINGS, ids=[w[0] for w in WARNINGS])
def test_sign_warns_about_what_the_setup_installs_but_should_not_get(tmp_path, name, warning):
    package = tmp_path / "p.zip"
    package.write_bytes(hostile.by_name()[name].build())
    run = tool("sign", "--key", TEST_KEY, "--version", "1.4.0", "--arch", "amd64", package)
    assert run.code == 0
    warnings = [line for line in run.stderr.splitlines() if line.startswith("warning: ")]
    assert any(warning in line for line in warnings), run.stderr


@pytest.mark.parametrize("name, reason", [
    ("entry-in-staging-folder", "unsafe ZIP path"),
    ("entry-named-like-the-lock", "unsafe ZIP path"),
    ("entry-named-like-a-backup", "duplicate ZIP target"),
    ("superscript-device-name", "Windows reserved name in ZIP"),
    ("device-name-before-space", "Windows reserved name in ZIP"),
    ("entry-in-set-aside-staging-folder", "unsafe ZIP path"),
    ("path-beyond-the-windows-limit", "ZIP path exceeds the 260-character Windows path limit"),
    ("folder-beyond-the-windows-limit", "ZIP path exceeds the 260-character Windows path limit"),
    ("names-beyond-8-mib", "ZIP names exceed 8 MiB in all"),
])
def test_sign_refuses_names_that_the_setup_keeps_for_itself_or_windows_for_devices(
        tmp_path, name, reason):
    package = tmp_path / "p.zip"
    package.write_bytes(hostile.by_name()[name].build())
    run = tool("sign", "--key", TEST_KEY, "--version", "1.4.0", "--arch", "amd64", package)
    assert (run.code, run.reason) == (1, reason)


# Packages that readers could read in more than one way: a local header
# that says other things than the central directory, data that goes on
# beyond the declared size or stops short of its stream's end.
AMBIGUOUS_PACKAGES = ["local-descriptor-size-smaller", "local-zip64-differs",
                      "size-header-smaller-with-its-crc", "stored-compressed-size-larger",
                      "deflate-stream-not-ended"]


@pytest.mark.parametrize("name", AMBIGUOUS_PACKAGES)
def test_sign_and_verify_refuse_a_package_that_readers_could_read_two_ways(tmp_path, name):
    case = hostile.by_name()[name]
    package = tmp_path / (name + ".zip")
    package.write_bytes(case.build())
    out = tmp_path / "artifact.json"
    signed = tool("sign", "--key", TEST_KEY, "--version", "1.4.0", "--arch", "amd64", package,
                  "--out", out)
    assert (signed.code, signed.reason) == (1, case.detail), signed.stderr
    assert "refused while the setup unpacks it" in signed.stderr
    assert not out.exists() and not package.with_name(package.name + ".index").exists()
    # Signed by someone else's tool: verify still refuses it.
    data = package.read_bytes()
    signature = signing.sign("1.4.0", hashlib.sha256(data).hexdigest(), len(data))
    verified = tool("verify", "--pubkey", TEST_PUB, "--package", package, "--version", "1.4.0",
                    "--arch", "amd64", "--signature", signature)
    assert (verified.code, verified.reason) == (1, case.detail), verified.stderr


def test_sign_is_silent_about_a_plain_package(tmp_path):
    run = tool("sign", "--key", TEST_KEY, "--version", "1.4.0", "--arch", "amd64",
               good_package(tmp_path))
    assert run.code == 0 and "warning: 'bin" not in run.stderr
    assert [line for line in run.stderr.splitlines() if line.startswith("warning:")
            and "readable by others" not in line] == []


def test_sign_with_several_keys_puts_the_first_signature_in_both_members(tmp_path):
    package = good_package(tmp_path)
    record = json.loads(sign(tmp_path, package, key=[NEXT_KEY, TEST_KEY]).read_text())
    first, second = record["signatures"]
    assert record["signature"] == first
    assert verifies(signing.public_key_text("test-next"), "1.4.0", package, first)
    assert verifies(signing.public_key_text(), "1.4.0", package, second)
    assert not verifies(signing.public_key_text(), "1.4.0", package, first)
    # The index is signed by the same keys, in the same order.
    raw = package.with_name(package.name + ".index").read_bytes()
    first, second = record["index"]["signatures"]
    assert record["index"]["signature"] == first
    assert index_verifies("1.4.0", raw, first, key="test-next")
    assert index_verifies("1.4.0", raw, second)
    assert not index_verifies("1.4.0", raw, first)


@pytest.mark.parametrize("keys, reason", [
    ([TEST_KEY, TEST_KEY], "the same key given twice"),
    ([TEST_KEY, "pem-of-the-same"], "the same key given twice"),
    (["seed-%d" % n for n in range(9)], "at most 8 keys"),
])
def test_sign_refuses_keys_the_setup_would_not_read(tmp_path, keys, reason):
    package = good_package(tmp_path)
    files = []
    for key in keys:
        if key == "pem-of-the-same":
            key = tmp_path / "same.pem"
            key.write_bytes(signing.private_key().private_bytes(
                serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                serialization.NoEncryption()))
        elif str(key).startswith("seed-"):
            key = tmp_path / f"{key}.key"
            key.write_text(base64.b64encode(os.urandom(32)).decode() + "\n")
        files.append(key)
    out = tmp_path / "artifact.json"
    run = tool("sign", *[w for k in files for w in ("--key", k)], "--version", "1.4.0",
               "--arch", "amd64", "--out", out, package)
    assert (run.code, run.reason) == (1, reason)
    assert not out.exists()


# ---- publish --------------------------------------------------------------------------------

@pytest.fixture
def signed(tmp_path):
    """A package signed for both architectures with the test key, without
    download addresses."""
    package = good_package(tmp_path)
    return package, sign(tmp_path, package, arch="amd64"), sign(tmp_path, package, arch="arm64")


def publish_both(tmp_path, amd64, arm64):
    out = tmp_path / "latest.json"
    run = tool("publish", "--out", out, "--pubkey", TEST_PUB, "--base-url",
               "https://downloads.example/packages/", amd64, arm64)
    assert run.code == 0, run.stderr
    return run, out, json.loads(out.read_bytes())


def test_publish_writes_the_metadata_the_setup_reads(tmp_path, signed):
    package, amd64, arm64 = signed
    run, _, document = publish_both(tmp_path, amd64, arm64)
    assert list(document) == ["status", "version", "artifacts"]
    assert (document["status"], document["version"]) == (True, "1.4.0")
    data = package.read_bytes()
    for item, arch in zip(document["artifacts"], ["amd64", "arm64"]):
        assert list(item) == ["kind", "platform", "architecture", "url", "sha256", "size",
                              "signature", "signatures"]
        assert item["signatures"] == [item["signature"]]
        assert item["architecture"] == arch
        assert item["url"] == "https://downloads.example/packages/launcher.zip"
        assert (item["sha256"], item["size"]) == (hashlib.sha256(data).hexdigest(), len(data))
        assert verifies(signing.public_key_text(), "1.4.0", package, item["signature"])
    assert "Windows 11 on Arm: artifact 2, arm64" in run.stdout
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".")) == []


def _without_list(path):
    """The record as a tool from before signature lists wrote it."""
    record = json.loads(pathlib.Path(path).read_text())
    del record["signatures"]
    del record["index"]["signatures"]
    del record["index2"]
    older = pathlib.Path(path).with_name("older-" + pathlib.Path(path).name)
    older.write_text(json.dumps(record))
    return older


def test_publish_takes_an_older_record_with_its_one_signature(tmp_path, signed):
    _, amd64, _ = signed
    out = tmp_path / "latest.json"
    run = tool("publish", "--out", out, "--pubkey", TEST_PUB, "--base-url",
               "https://downloads.example/packages", _without_list(amd64))
    assert run.code == 0, run.stderr
    item, index = json.loads(out.read_bytes())["artifacts"]
    assert "signatures" not in item and "signatures" not in index
    assert item["signature"] == json.loads(amd64.read_text())["signature"]
    assert index["signature"] == json.loads(amd64.read_text())["index"]["signature"]


def test_publish_with_keys_signs_again_only_records_that_verify(tmp_path, signed):
    package, amd64, _ = signed
    out = tmp_path / "latest.json"
    both = ["--pubkey", TEST_PUB, "--pubkey", NEXT_PUB]
    base = ["--base-url", "https://downloads.example/packages"]
    run = tool("publish", "--out", out, *both, "--key", NEXT_KEY, "--key", TEST_KEY, *base,
               _without_list(amd64))
    assert run.code == 0, run.stderr
    item, index = json.loads(out.read_bytes())["artifacts"]
    assert item["signature"] == item["signatures"][0]
    assert verifies(signing.public_key_text("test-next"), "1.4.0", package, item["signature"])
    assert verifies(signing.public_key_text(), "1.4.0", package, item["signatures"][1])
    # Its index is signed again with the same keys.
    raw = package.with_name(package.name + ".index").read_bytes()
    assert index["signature"] == index["signatures"][0]
    assert index_verifies("1.4.0", raw, index["signatures"][0], key="test-next")
    assert index_verifies("1.4.0", raw, index["signatures"][1])
    # So is a v2 index.
    run = tool("publish", "--out", out, *both, "--key", NEXT_KEY, "--key", TEST_KEY, *base,
               amd64)
    assert run.code == 0, run.stderr
    index2 = json.loads(out.read_bytes())["artifacts"][2]
    raw2 = package.with_name(package.name + ".index2").read_bytes()
    assert index2["kind"] == "index2"
    assert signed_over("1.4.0", raw2, index2["signatures"][0], "index2", key="test-next")
    assert signed_over("1.4.0", raw2, index2["signatures"][1], "index2")

    # A record changed after signing gets no fresh signature.
    edited = _edited(amd64, size=json.loads(amd64.read_text())["size"] + 1)
    run = tool("publish", "--out", tmp_path / "edited.json", *both, "--key", NEXT_KEY, *base,
               edited)
    assert (run.code, run.reason) == (1, "Ed25519 package signature mismatch")
    assert not (tmp_path / "edited.json").exists()
    # Nor does one signed by a key that the given public keys do not name.
    run = tool("publish", "--out", tmp_path / "qa.json", "--pubkey", NEXT_PUB, "--key",
               NEXT_KEY, *base, sign(tmp_path, package, key=QA_KEY, out="qa-record.json"))
    assert (run.code, run.reason) == (1, "Ed25519 package signature mismatch")


def test_publish_reports_the_fallback_of_arm_hosts(tmp_path, signed):
    _, amd64, _ = signed
    run = tool("publish", "--out", tmp_path / "latest.json", "--pubkey", TEST_PUB,
               "--base-url", "https://downloads.example/packages", amd64)
    assert run.code == 0
    assert "Windows 10 on Arm: nothing (no Windows launcher payload" in run.stdout
    assert "Windows 11 on Arm: artifact 1, amd64" in run.stdout


def _edited(path, **changes):
    record = json.loads(pathlib.Path(path).read_text())
    record.update(changes)
    edited = pathlib.Path(path).with_name("edited-" + pathlib.Path(path).name)
    edited.write_text(json.dumps(record))
    return edited


@pytest.mark.parametrize("what, reason", [
    ("two versions", "artifacts of more than one version"),
    ("no base URL", "invalid URL"),
    ("plain http base", "HTTP URL forbidden"),
    ("another key", "Ed25519 package signature mismatch"),
    ("size edited", "Ed25519 package signature mismatch"),
    ("two for one architecture", "two artifacts for one architecture"),
    ("not a record", None),
])
def test_publish_refuses_a_release_the_setup_would_not_take(tmp_path, signed, what, reason):
    package, amd64, arm64 = signed
    base = ["--base-url", "https://downloads.example/packages"]
    key = ["--pubkey", TEST_PUB]
    artifacts = [amd64, arm64]
    if what == "two versions":
        artifacts = [amd64, sign(tmp_path, package, version="1.5.0", arch="arm64", out="v.json")]
    elif what == "no base URL":
        base = []
    elif what == "plain http base":
        base = ["--base-url", "http://downloads.example/packages"]
    elif what == "another key":
        key = ["--pubkey", QA_PUB]
    elif what == "size edited":
        artifacts = [_edited(amd64, size=json.loads(amd64.read_text())["size"] + 1)]
    elif what == "two for one architecture":
        artifacts = [amd64, _edited(arm64, architecture="x64")]
    elif what == "not a record":
        (tmp_path / "broken.json").write_text("{")
        artifacts = [tmp_path / "broken.json"]
    out = tmp_path / "latest.json"
    run = tool("publish", "--out", out, *key, *base, *artifacts)
    assert run.code == 1
    if reason:
        assert run.reason == reason
    assert not out.exists()


# ---- verify ---------------------------------------------------------------------------------

@pytest.fixture
def published(tmp_path, signed):
    """A release in a package folder with its metadata."""
    package, amd64, arm64 = signed
    folder = tmp_path / "packages"
    folder.mkdir()
    shutil.copy(package, folder / package.name)
    for suffix in (".index", ".index2"):
        shutil.copy(package.with_name(package.name + suffix), folder / (package.name + suffix))
    out = tmp_path / "latest.json"
    assert tool("publish", "--out", out, "--pubkey", TEST_PUB, "--base-url",
                "https://downloads.example/packages", amd64, arm64).code == 0
    return out, folder


def test_verify_accepts_what_the_tool_signed_and_published(published, signed):
    package, amd64, _ = signed
    metadata, folder = published
    run = tool("verify", "--pubkey", TEST_PUB, "--metadata", metadata, "--packages", folder)
    assert run.code == 0, run.stderr
    assert "is release 1.4.0" in run.stdout
    signature = json.loads(amd64.read_text())["signature"]
    run = tool("verify", "--pubkey", TEST_PUB, "--package", package, "--version", "v1.4.0",
               "--arch", "x64", "--signature", signature)
    assert run.code == 0, run.stderr


def test_verify_reports_which_keys_verify(tmp_path):
    package = good_package(tmp_path)
    record = sign(tmp_path, package, key=[TEST_KEY, NEXT_KEY])
    out = tmp_path / "latest.json"
    assert tool("publish", "--out", out, "--pubkey", TEST_PUB, "--base-url",
                "https://downloads.example/packages", record).code == 0
    keys = ["--pubkey", NEXT_PUB, "--pubkey", QA_PUB, "--pubkey", TEST_PUB]
    run = tool("verify", *keys, "--metadata", out)
    assert run.code == 0, run.stderr
    names = {NEXT_PUB: "test-next", QA_PUB: "test-qa", TEST_PUB: "test-release"}
    expected = {path: f"key {fingerprint(signing.public_key_text(name))} ({path}): "
                for path, name in names.items()}
    lines = run.stdout.splitlines()
    assert f"  artifact 1 (amd64): {expected[NEXT_PUB]}verifies" in lines
    assert f"  artifact 1 (amd64): {expected[TEST_PUB]}verifies" in lines
    assert f"  artifact 1 (amd64): {expected[QA_PUB]}verifies none of the signatures" in lines

    signatures = json.loads(record.read_text())["signatures"]
    run = tool("verify", *keys, "--package", package, "--version", "1.4.0", "--arch", "amd64",
               "--signature", "not a signature", "--signature", signatures[1])
    assert run.code == 0, run.stderr
    lines = run.stdout.splitlines()
    assert f"  {expected[NEXT_PUB]}verifies" in lines
    assert f"  {expected[TEST_PUB]}verifies none of the signatures" in lines
    # Only keys that verify nothing: refused, as the setup refuses it.
    run = tool("verify", "--pubkey", QA_PUB, "--package", package, "--version", "1.4.0",
               "--arch", "amd64", "--signature", signatures[0], "--signature", signatures[1])
    assert (run.code, run.reason) == (1, "Ed25519 package signature mismatch")


def test_verify_refuses_a_tampered_package_a_wrong_key_and_a_wrong_size(published, signed,
                                                                        tmp_path):
    package, amd64, _ = signed
    metadata, folder = published
    signature = json.loads(amd64.read_text())["signature"]

    def verify_package(path, key=TEST_PUB, sig=signature):
        return tool("verify", "--pubkey", key, "--package", path, "--version", "1.4.0",
                    "--arch", "amd64", "--signature", sig)

    tampered = tmp_path / "tampered.zip"
    data = bytearray(package.read_bytes())
    data[200] ^= 0x01
    tampered.write_bytes(bytes(data))
    assert verify_package(tampered).reason == "Ed25519 package signature mismatch"
    assert verify_package(package, key=QA_PUB).reason == "Ed25519 package signature mismatch"
    assert verify_package(package, sig=signature[:-4]).reason == \
        "missing or malformed Ed25519 signature"

    # A package in the folder that is not the one the metadata announces.
    (folder / package.name).write_bytes(package.read_bytes() + b"\0")
    run = tool("verify", "--pubkey", TEST_PUB, "--metadata", metadata, "--packages", folder)
    assert (run.code, run.reason) == (1, "package size or SHA256 mismatch")

    # Metadata whose announced size was changed after signing.
    document = json.loads(metadata.read_text())
    document["artifacts"][0]["size"] += 1
    edited = tmp_path / "edited.json"
    edited.write_text(json.dumps(document))
    run = tool("verify", "--pubkey", TEST_PUB, "--metadata", edited)
    assert (run.code, run.reason) == (1, "Ed25519 package signature mismatch")


def test_verify_names_the_policy_reason_of_a_signed_hostile_package(tmp_path):
    package = tmp_path / "slip.zip"
    package.write_bytes(hostile.by_name()["slip-deep"].build())
    data = package.read_bytes()
    signature = signing.sign("1.4.0", hashlib.sha256(data).hexdigest(), len(data))
    run = tool("verify", "--pubkey", TEST_PUB, "--package", package, "--version", "1.4.0",
               "--arch", "amd64", "--signature", signature)
    assert (run.code, run.reason) == (1, "unsafe ZIP component")


@pytest.mark.parametrize("body, reason", [
    (b'{"status": false, "version": "1.4.0", "artifacts": []}', "no ready release"),
    (b'{"status": true, "version": "1.4", "artifacts": []}', "invalid release version"),
    (b'{"status": true, "version": "1.4.0", "artifacts": [], "x": NaN}',
     "invalid release metadata JSON"),
    (b'{"status": true, "version": "1.4.0", "artifacts": []}',
     "no Windows launcher payload for this architecture"),
])
def test_verify_refuses_metadata_with_the_setups_reason(tmp_path, body, reason):
    path = tmp_path / "latest.json"
    path.write_bytes(body)
    run = tool("verify", "--pubkey", TEST_PUB, "--metadata", path)
    assert (run.code, run.reason) == (1, reason)


BASE64_DIGITS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"


def other_spelling(key):
    """The same 32 bytes with one of the two unused bits of the last digit set."""
    return key[:42] + BASE64_DIGITS[BASE64_DIGITS.index(key[42]) | 1] + "="


@pytest.mark.parametrize("command", ["verify --metadata", "verify --package", "publish --out",
                                     "publish --tree", "serve"])
def test_every_command_that_takes_public_keys_refuses_one_that_verifies_nothing(
        tmp_path, published, signed, command):
    package, amd64, _ = signed
    metadata, folder = published
    respelled = tmp_path / "respelled.pub"
    respelled.write_text(other_spelling(signing.public_key_text()) + "\n")
    zero = base64.b64encode(bytes(32)).decode()
    signature = json.loads(amd64.read_text())["signature"]
    out, tree = tmp_path / "new-latest.json", tmp_path / "tree"

    def arguments(*keys):
        keys = [word for key in keys for word in ("--pubkey", key)]
        return {
            "verify --metadata": ["verify", *keys, "--metadata", metadata, "--packages", folder],
            "verify --package": ["verify", *keys, "--package", package, "--version", "1.4.0",
                                 "--arch", "amd64", "--signature", signature],
            "publish --out": ["publish", "--out", out, *keys, "--base-url",
                              "https://downloads.example/packages", amd64],
            "publish --tree": ["publish", "--tree", tree, *keys, "--base-url",
                               "https://downloads.example/packages", "--packages",
                               package.parent, amd64],
            # A folder without the packages: were the key taken, serve would
            # refuse to start for that.
            "serve": ["serve", "--metadata", metadata, "--packages", tmp_path / "none",
                      "--plain-http", "--port", "0", *keys],
        }[command]

    for key, reason in [
            (zero, f"the key {zero} is a point of small order, which verifies no signature"),
            (respelled, f"the key {other_spelling(signing.public_key_text())} is not canonical "
                        "Base64: its last digit before '=' must be one of AEIMQUYcgkosw048 "
                        f"(the same key is {signing.public_key_text()}) (in {respelled})")]:
        run = tool(*arguments(TEST_PUB, key))
        assert (run.code, run.reason) == (1, reason), run.stderr
        assert not out.exists() and not tree.exists()
    # Only the key was in the way.
    if command != "serve":
        run = tool(*arguments(TEST_PUB))
        assert run.code == 0, run.stderr


def test_verify_wants_one_of_its_two_forms(tmp_path):
    run = tool("verify", "--pubkey", TEST_PUB, "--package", tmp_path / "p.zip")
    assert run.code == 2 and "missing: --version --arch --signature" in run.stderr


# ---- the package index ------------------------------------------------------------------------

def index_statement(version, data):
    return (f"tarnwick-launcher-package/v1\nversion={version}\nplatform=windows\n"
            f"kind=index\nsha256={hashlib.sha256(data).hexdigest()}\nsize={len(data)}").encode()


def index_verifies(version, data, signature_text, key="test-release"):
    try:
        signing.private_key(key).public_key().verify(base64.b64decode(signature_text),
                                                     index_statement(version, data))
        return True
    except Exception:
        return False


def mixed_package(folder):
    """Deflated and stored files, a folder record, names with a blank, a
    per cent sign and letters outside ASCII."""
    path = pathlib.Path(folder) / "mixed.zip"
    path.write_bytes(hostile.package(
        zipwriter.directory("data/"),
        zipwriter.file("data/big file.bin", os.urandom(3000) + b"z" * 50000),
        zipwriter.stored("data/100%.txt", b"stored"),
        zipwriter.file("Карта.txt", "юникод".encode())))
    return path


def test_sign_writes_an_index_that_locates_and_hashes_every_entry(tmp_path):
    import zipfile
    package = mixed_package(tmp_path)
    record = json.loads(sign(tmp_path, package).read_text())
    raw = (tmp_path / "mixed.zip.index").read_bytes()
    assert raw.startswith(b"tarnwick-package-index/v1\n") and raw.endswith(b"\nend\n")
    index = pkgindex.decode(raw)
    data = package.read_bytes()
    assert (index.package_size, index.package_sha256) == (len(data),
                                                          hashlib.sha256(data).hexdigest())
    # The directory and everything after it, to the end of the file.
    assert data[index.directory_offset:index.directory_offset + 4] == b"PK\x01\x02"
    assert index.directory_offset + index.directory_length == len(data)
    assert index.directory_sha256 == hashlib.sha256(data[index.directory_offset:]).hexdigest()

    with zipfile.ZipFile(package) as archive:
        infos = archive.infolist()
        assert len(index.entries) == len(infos)
        for entry, info in zip(index.entries, infos):
            name = info.filename.encode("utf-8" if info.flag_bits & 0x800 else "cp437")
            content = b"" if info.is_dir() else archive.read(info)
            assert (entry.name, entry.method, entry.crc, entry.size) == (
                name, info.compress_type, info.CRC, info.file_size)
            assert entry.sha256 == hashlib.sha256(content).hexdigest()
            # The range is the local header through the end of the data.
            assert entry.offset == info.header_offset
            assert data[entry.offset:entry.offset + 4] == b"PK\x03\x04"
            name_length, extra_length = struct.unpack("<HH", data[entry.offset + 26:
                                                                  entry.offset + 30])
            assert entry.length == 30 + name_length + extra_length + info.compress_size
    # Names are written with escapes, one entry a line.
    assert b" data/100%25.txt\n" in raw and b"%D0%9A" in raw and b" data/big%20file.bin\n" in raw
    assert pkgindex.encode(index) == raw
    assert index_verifies("1.4.0", raw, record["index"]["signature"])
    assert not verifies(signing.public_key_text(), "1.4.0", package, record["index"]["signature"])


def test_publish_lists_each_index_after_every_payload(tmp_path, signed):
    package, amd64, arm64 = signed
    _, out, document = publish_both(tmp_path, amd64, arm64)
    raw = package.with_name(package.name + ".index").read_bytes()
    raw2 = package.with_name(package.name + ".index2").read_bytes()
    assert [(a["kind"], a["architecture"]) for a in document["artifacts"]] == [
        ("payload", "amd64"), ("payload", "arm64"), ("index", "amd64"), ("index", "arm64"),
        ("index2", "amd64"), ("index2", "arm64")]
    for item in document["artifacts"][2:]:
        assert list(item) == ["kind", "platform", "architecture", "url", "sha256", "size",
                              "signature", "signatures"]
        assert item["signatures"] == [item["signature"]]
        data, suffix = (raw, ".index") if item["kind"] == "index" else (raw2, ".index2")
        assert item["url"] == "https://downloads.example/packages/launcher.zip" + suffix
        assert (item["sha256"], item["size"]) == (hashlib.sha256(data).hexdigest(), len(data))
        assert signed_over("1.4.0", data, item["signature"], item["kind"])
    # The setup's reading takes the payloads where it always did.
    back = meta.read_back(out.read_bytes(), [base64.b64decode(signing.public_key_text())])
    assert back.problems == []
    assert [back.chosen[host].index for host, _ in meta.HOSTS] == [0, 1, 1]


def test_publish_refuses_an_index_whose_signature_does_not_verify(tmp_path, signed):
    _, amd64, _ = signed
    record = json.loads(amd64.read_text())
    record["index"]["size"] += 1
    edited = tmp_path / "edited.json"
    edited.write_text(json.dumps(record))
    out = tmp_path / "latest.json"
    run = tool("publish", "--out", out, "--pubkey", TEST_PUB, "--base-url",
               "https://downloads.example/packages", edited)
    assert (run.code, run.reason) == (1, "Ed25519 package signature mismatch")
    assert "index signature" in run.stderr and not out.exists()


def _index_cases(tmp_path, package):
    raw = package.with_name(package.name + ".index").read_bytes()
    other = good_package(tmp_path, "other.zip", data=b"other build")
    sign(tmp_path, other, out="other.json")
    lines = raw.decode().split("\n")
    lines[4] = lines[4][:-1] + ("x" if lines[4][-1] != "x" else "y")
    return {"another package's index": (other.with_name("other.zip.index").read_bytes(),
                                        "index does not match its package"),
            "an entry line edited": ("\n".join(lines).encode(),
                                     "index does not match its package"),
            "not an index": (b"{}\n", "index unreadable: not a package index")}


def test_verify_checks_an_index_against_its_package_and_its_signature(tmp_path, signed):
    package, amd64, _ = signed
    record = json.loads(amd64.read_text())
    common = ["verify", "--pubkey", TEST_PUB, "--package", package, "--version", "1.4.0",
              "--arch", "amd64", "--signature", record["signature"]]
    index_path = package.with_name(package.name + ".index")
    run = tool(*common, "--index", index_path, "--index-signature", record["index"]["signature"])
    assert run.code == 0, run.stderr
    assert f"{index_path} is the index of {package}, signed" in run.stdout
    # The package's own signature is not the index's.
    run = tool(*common, "--index", index_path, "--index-signature", record["signature"])
    assert (run.code, run.reason) == (1, "Ed25519 package signature mismatch")
    # Any one of several index signatures that verifies is enough.
    run = tool(*common, "--index", index_path, "--index-signature", record["signature"],
               "--index-signature", record["index"]["signature"])
    assert run.code == 0, run.stderr
    for case, (data, reason) in _index_cases(tmp_path, package).items():
        wrong = tmp_path / "wrong.index"
        wrong.write_bytes(data)
        run = tool(*common, "--index", wrong)
        assert (run.code, run.reason) == (1, reason), case


def test_verify_checks_the_published_index_of_each_package(published, signed, tmp_path):
    metadata, folder = published
    package = signed[0]
    index_path = folder / (package.name + ".index")
    for case, (data, _) in _index_cases(tmp_path, package).items():
        index_path.write_bytes(data)
        run = tool("verify", "--pubkey", TEST_PUB, "--metadata", metadata, "--packages", folder)
        assert (run.code, run.reason) == (1, "package index size or SHA256 mismatch"), case
    index_path.unlink()
    run = tool("verify", "--pubkey", TEST_PUB, "--metadata", metadata, "--packages", folder)
    assert (run.code, run.reason) == (1, "package index missing")


def test_serve_sends_the_index_and_each_entry_in_one_range(published, serve, pki, signed):
    package = signed[0]
    metadata, folder = published
    served = serve(metadata, folder, "--pubkey", TEST_PUB)
    raw = (folder / (package.name + ".index")).read_bytes()
    assert fetch(served, pki, "/packages/" + package.name + ".index")[::2] == (200, raw)
    data = package.read_bytes()
    index = pkgindex.decode(raw)
    for entry in index.entries:
        last = entry.offset + entry.length - 1
        status, headers, body = fetch(served, pki, "/packages/" + package.name,
                                      {"Range": f"bytes={entry.offset}-{last}"})
        assert (status, body) == (206, data[entry.offset:last + 1])
        assert headers["Content-Range"] == f"bytes {entry.offset}-{last}/{len(data)}"
    status, _, body = fetch(served, pki, "/packages/" + package.name,
                            {"Range": f"bytes={index.directory_offset}-"})
    assert (status, hashlib.sha256(body).hexdigest()) == (206, index.directory_sha256)


# ---- the v2 index -------------------------------------------------------------------------

def unzstd(data):
    """The content of a zstd file by Debian's zstd command, not the tool."""
    return subprocess.run(["zstd", "-q", "-d", "-c"], input=data, capture_output=True,
                          check=True).stdout


def rezstd(text):
    return subprocess.run(["zstd", "-q", "-19", "-c", f"--stream-size={len(text)}"], input=text,
                          capture_output=True, check=True).stdout


def frame_facts(path):
    """What `zstd -lv` says of a file's one frame: (content size, window)."""
    listed = subprocess.run(["zstd", "-lv", str(path)], capture_output=True, text=True,
                            check=True)
    facts = dict(line.split(":", 1) for line in listed.stdout.splitlines() if ":" in line)
    assert facts["# Zstandard Frames"].strip() == "1", listed.stdout
    return tuple(int(facts[key].rsplit("(", 1)[1].split()[0]) if key in facts else None
                 for key in ("Decompressed Size", "Window Size"))


def quoted(name):
    return "".join(chr(b) if 0x21 <= b <= 0x7E and b != 0x25 else f"%{b:02X}" for b in name)


def expected_index2(data):
    """The v2 index text of a package, from Python's zipfile and the local
    headers' bytes: what the format says it must be."""
    import io
    import zipfile
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        lines = ["tarnwick-package-index/v2",
                 f"package {len(data)} {hashlib.sha256(data).hexdigest()}",
                 f"directory {archive.start_dir} {len(data) - archive.start_dir} "
                 f"{hashlib.sha256(data[archive.start_dir:]).hexdigest()}",
                 f"entries {len(archive.infolist())}"]
        end = None
        for info in archive.infolist():
            name = info.filename.encode("utf-8" if info.flag_bits & 0x800 else "cp437")
            extra = struct.unpack("<H", data[info.header_offset + 28:info.header_offset + 30])[0]
            content = b"" if info.is_dir() else archive.read(info)
            offset = "+" if info.header_offset == end else str(info.header_offset)
            end = info.header_offset + 30 + len(name) + extra + info.compress_size
            lines.append(f"{offset} {extra} {info.compress_size} {info.compress_type} "
                         f"{info.flag_bits} {info.external_attr:08x} {info.CRC:08x} "
                         f"{info.file_size} {hashlib.sha256(content).hexdigest()[:32]} "
                         f"{quoted(name)}")
    return "\n".join(lines + ["sources 0", "patches 0", "end", ""]).encode()


def statement_of(version, data, kind):
    return (f"tarnwick-launcher-package/v1\nversion={version}\nplatform=windows\n"
            f"kind={kind}\nsha256={hashlib.sha256(data).hexdigest()}\nsize={len(data)}").encode()


def signed_over(version, data, signature_text, kind, key="test-release"):
    try:
        signing.private_key(key).public_key().verify(base64.b64decode(signature_text),
                                                     statement_of(version, data, kind))
        return True
    except Exception:
        return False


INDEX2_PACKAGES = {
    "deflated, stored, folders and escaped names": ([
        zipwriter.directory("data/"),
        zipwriter.file("data/big file.bin", bytes(range(256)) * 12 + b"z" * 50000),
        zipwriter.stored("data/100%.txt", b"stored"),
        zipwriter.file("Карта.txt", "юникод".encode())], {}),
    "empty files, stored and deflated": ([
        zipwriter.stored("empty.txt", b""), zipwriter.file("empty.log", b""),
        zipwriter.file("after.txt", b"after")], {}),
    "folders by name and by attribute": ([
        zipwriter.directory("a/"), zipwriter.directory("b"),
        zipwriter.Entry("c/", b"", method=0), zipwriter.file("a/x.txt", b"x")], {}),
    "ZIP64 sizes and end record": ([
        zipwriter.file("big.bin", b"y" * 70000, zip64=True),
        zipwriter.stored("small.bin", b"s" * 10, zip64=True)], {"zip64_end": True}),
    "data descriptors and extra fields": ([
        zipwriter.file("described.txt", b"d" * 1000, descriptor=True),
        zipwriter.file("extra.txt", b"e", extra=b"\x99\x99\x02\x00ab"),
        zipwriter.file("after.txt", b"f" * 100)], {}),
}


@pytest.mark.parametrize("case", INDEX2_PACKAGES)
def test_sign_writes_an_index2_with_every_record_as_the_directory_and_local_headers_say(
        tmp_path, case):
    entries, archive = INDEX2_PACKAGES[case]
    package = tmp_path / "case.zip"
    package.write_bytes(hostile.package(*entries, **archive))
    record = json.loads(sign(tmp_path, package).read_text())
    raw = (tmp_path / "case.zip.index2").read_bytes()
    # One zstd frame that states its content size, with at most 8 MiB of
    # window, and exactly the format's text.
    text = unzstd(raw)
    content_size, window = frame_facts(tmp_path / "case.zip.index2")
    assert content_size == len(text) and window <= 8 << 20
    assert text == expected_index2(package.read_bytes())
    member = record["index2"]
    assert list(member) == ["url", "sha256", "size", "signature", "signatures"]
    assert member["url"] == "case.zip.index2"
    assert (member["sha256"], member["size"]) == (hashlib.sha256(raw).hexdigest(), len(raw))
    assert member["signatures"] == [member["signature"]]
    assert signed_over("1.4.0", raw, member["signature"], "index2")
    assert not signed_over("1.4.0", raw, member["signature"], "index")


def test_the_index2_of_a_package_is_small_and_says_plus_for_adjacent_entries(tmp_path):
    files = [zipwriter.file(f"res/strings-{n:04d}.txt", f"string table {n}\n".encode() * 40)
             for n in range(400)]
    package = tmp_path / "many.zip"
    package.write_bytes(hostile.package(*files))
    sign(tmp_path, package)
    raw = (tmp_path / "many.zip.index2").read_bytes()
    rows = unzstd(raw).decode().splitlines()[4:4 + 401]
    assert rows[0].startswith("0 ") and all(row.startswith("+ ") for row in rows[1:])
    # What an update fetches of it: well under 48 bytes an entry.
    assert len(raw) / 401 < 48, len(raw)


def test_a_package_with_bytes_before_its_archive_gets_no_index2(tmp_path):
    package = tmp_path / "stub.zip"
    package.write_bytes(hostile.package(zipwriter.file("a.txt", b"a" * 100),
                                        prefix=b"MZ self-extractor stub " * 40))
    run = tool("sign", "--key", TEST_KEY, "--version", "1.4.0", "--arch", "amd64", package,
               "--out", tmp_path / "stub.json")
    assert run.code == 0, run.stderr
    record = json.loads((tmp_path / "stub.json").read_text())
    assert "index2" not in record and "index" in record
    assert not (tmp_path / "stub.zip.index2").exists()
    assert f"no v2 index for {package}: 920 bytes before the archive" in run.stderr


def _index2_sample():
    from tarnwick_release import index2
    d = lambda c: c * 32  # noqa: E731
    entries = [
        index2.Entry(0, 0, 100, 8, 0, 0x81a40000, 0x0a1b2c3d, 300, d("1"),
                     b"Tarnwick Launcher.exe"),
        index2.Entry(151, 4, 7, 0, 0x800, 0, 0xffffffff, 7, d("2"), "Карта.txt".encode()),
        index2.Entry(400, 0, 0, 0, 0, 0x10, 0, 0, d("3"), b"data/"),
        index2.Entry(436, 20, 50000, 8, 8, 0, 1, 2 ** 32 + 5, d("4"), b"data/100% big.bin"),
    ]
    sources = [index2.Source("1.3.0", "p.zip.from-1.3.0.patches", 90),
               index2.Source("1.2.10", "p.zip.from-1.2.10.patches", 40)]
    patches = [index2.Patch(1, 1, 290, d("a"), 0, 30, d("b")),
               index2.Patch(4, 1, 2 ** 32, d("c"), 30, 60, d("d")),
               index2.Patch(4, 2, 2 ** 32 - 1, d("e"), 0, 40, d("f"))]
    return index2.Index2(60000, d("5") * 2, 51000, 9000, d("6") * 2, entries, sources, patches)


FORMAT_LINES = [
    ("header", r"tarnwick-package-index/v2"),
    ("package", r"package [1-9][0-9]* [0-9a-f]{64}"),
    ("directory", r"directory (0|[1-9][0-9]*) [1-9][0-9]* [0-9a-f]{64}"),
    ("entries", r"entries [1-9][0-9]*"),
    ("entry", r"(0|[1-9][0-9]*|\+)( (0|[1-9][0-9]*)){4} [0-9a-f]{8} [0-9a-f]{8} "
              r"(0|[1-9][0-9]*) [0-9a-f]{32} [!-~]+"),
    ("sources", r"sources (0|[1-9][0-9]*)"),
    ("source", r"[0-9]+\.[0-9]+\.[0-9]+ [A-Za-z0-9._~+-]+ [1-9][0-9]*"),
    ("patches", r"patches (0|[1-9][0-9]*)"),
    ("patch", r"[1-9][0-9]* [1-9][0-9]* (0|[1-9][0-9]*) [0-9a-f]{32} (0|[1-9][0-9]*) "
              r"[1-9][0-9]* [0-9a-f]{32}"),
    ("end", r"end"),
]


def test_the_index2_text_is_the_format_and_reads_back_through_the_tools_reader():
    import re
    from tarnwick_release import index2
    index = _index2_sample()
    text = index2.encode(index)
    assert text.endswith(b"\nend\n")
    rows = text.decode("ascii").split("\n")[:-1]
    # Each line is of the kind its place calls for, counts as stated.
    kinds = (["header", "package", "directory", "entries"] + ["entry"] * 4 + ["sources"]
             + ["source"] * 2 + ["patches"] + ["patch"] * 3 + ["end"])
    patterns = dict(FORMAT_LINES)
    assert len(rows) == len(kinds)
    for row, kind in zip(rows, kinds):
        assert re.fullmatch(patterns[kind], row), (kind, row)
    assert rows[4].startswith("0 ") and rows[5].startswith("+ 4 7 0 2048 00000000 ffffffff 7 ")
    # A gap (a data descriptor, say) gives a number.
    assert rows[6].startswith("400 ") and rows[7].startswith("436 ")
    assert rows[7].startswith("436 20 50000 8 8 00000000 00000001 4294967301 ")
    assert rows[5].endswith(" %D0%9A%D0%B0%D1%80%D1%82%D0%B0.txt")
    assert rows[7].endswith(" data/100%25%20big.bin")
    assert rows[9:11] == ["1.3.0 p.zip.from-1.3.0.patches 90",
                          "1.2.10 p.zip.from-1.2.10.patches 40"]
    assert rows[12] == f"1 1 290 {'a' * 32} 0 30 {'b' * 32}"
    # The reader gives back what was written, and writing that again gives
    # the same bytes; so does the compressed file.
    assert index2.decode(text) == index
    assert index2.encode(index2.decode(text)) == text
    compressed = index2.compress(index)
    assert unzstd(compressed) == text
    assert index2.read(compressed) == index


def _swap(text, old, new):
    assert old in text, old
    return text.replace(old, new, 1)


def _swap_lines(text, first, second):
    rows = text.split("\n")
    a, b = (next(n for n, row in enumerate(rows) if row.startswith(s)) for s in (first, second))
    rows[a], rows[b] = rows[b], rows[a]
    return "\n".join(rows)


READER_REFUSES = {
    "version 1 header": lambda t: _swap(t, "index/v2", "index/v1"),
    "first offset +": lambda t: _swap(t, "\n0 0 100 ", "\n+ 0 100 "),
    "upper-case hex": lambda t: _swap(t, "0a1b2c3d", "0A1B2C3D"),
    "short digest": lambda t: _swap(t, " " + "1" * 32 + " ", " " + "1" * 31 + " "),
    "leading zero": lambda t: _swap(t, "\n400 ", "\n0400 "),
    "a count past the lines": lambda t: _swap(t, "entries 4", "entries 5"),
    "a count short of the lines": lambda t: _swap(t, "sources 2", "sources 1"),
    "no end": lambda t: t[:-len("end\n")],
    "a line after end": lambda t: t + "end\n",
    "last line not ended": lambda t: t[:-1],
    "directory not at the end": lambda t: _swap(t, "directory 51000 9000", "directory 51000 8999"),
    "patch not smaller than its entry": lambda t: _swap(t, "\n0 0 100 ", "\n0 0 30 "),
    "patches out of order": lambda t: _swap_lines(t, "1 1 290 ", "4 1 "),
    "two patches of an entry from one source": lambda t: _swap(t, "\n4 2 ", "\n4 1 "),
    "patch for no entry": lambda t: _swap(t, "\n1 1 290", "\n5 1 290"),
    "patch from no source": lambda t: _swap(t, "\n4 2 ", "\n4 3 "),
    "patch past its file": lambda t: _swap(t, "patches 90", "patches 89"),
    "patch file in a folder": lambda t: _swap(t, " p.zip.from-1.3.0", " x/p.zip.from-1.3.0"),
    "source version with v": lambda t: _swap(t, "\n1.3.0 ", "\nv1.3.0 "),
    "a blank too many": lambda t: _swap(t, "entries 4", "entries  4"),
}


@pytest.mark.parametrize("case", READER_REFUSES)
def test_the_tools_index2_reader_refuses_what_the_format_does_not_allow(case):
    from tarnwick_release import index2
    from tarnwick_release.index import IndexProblem
    text = index2.encode(_index2_sample()).decode()
    changed = READER_REFUSES[case](text)
    assert changed != text
    with pytest.raises(IndexProblem):
        index2.decode(changed.encode())


def _index2_cases(tmp_path, package):
    raw = package.with_name(package.name + ".index2").read_bytes()
    other = good_package(tmp_path, "other.zip", data=b"other build")
    sign(tmp_path, other, out="other.json")
    rows = unzstd(raw).decode().split("\n")
    edited = list(rows)
    fields = edited[5].split(" ")
    fields[5] = "00000020" if fields[5] == "00000000" else "00000000"   # external attributes
    edited[5] = " ".join(fields)
    spelled = list(rows)
    second = rows[5].split(" ")
    assert second[0] == "+"
    first = rows[4].split(" ")
    second[0] = str(int(first[0]) + 30 + len(pkgindex.unquote_name(first[9]))
                    + int(first[1]) + int(first[2]))
    spelled[5] = " ".join(second)
    return {"another package's index2": (other.with_name("other.zip.index2").read_bytes(),
                                         "index2 does not match its package"),
            "an entry line that differs from the directory": (
                rezstd("\n".join(edited).encode()), "index2 does not match its package"),
            "an offset spelled out where + belongs": (
                rezstd("\n".join(spelled).encode()), "index2 does not match its package"),
            "the v1 index": (package.with_name(package.name + ".index").read_bytes(),
                             "index2 unreadable: not a zstd frame"),
            "bytes after the frame": (raw + b"\0", "index2 unreadable: bytes after the "
                                                   "index's zstd frame")}


def test_verify_checks_an_index2_against_its_package_and_its_signature(tmp_path, signed):
    package, amd64, _ = signed
    record = json.loads(amd64.read_text())
    common = ["verify", "--pubkey", TEST_PUB, "--package", package, "--version", "1.4.0",
              "--arch", "amd64", "--signature", record["signature"]]
    path = package.with_name(package.name + ".index2")
    run = tool(*common, "--index2", path, "--index2-signature", record["index2"]["signature"])
    assert run.code == 0, run.stderr
    assert f"{path} is the v2 index of {package}, signed" in run.stdout
    # Neither the package's signature nor the v1 index's is the v2 index's.
    for other in (record["signature"], record["index"]["signature"]):
        run = tool(*common, "--index2", path, "--index2-signature", other)
        assert (run.code, run.reason) == (1, "Ed25519 package signature mismatch")
    for case, (data, reason) in _index2_cases(tmp_path, package).items():
        wrong = tmp_path / "wrong.index2"
        wrong.write_bytes(data)
        run = tool(*common, "--index2", wrong)
        assert (run.code, run.reason) == (1, reason), (case, run.stderr)
    run = tool("verify", "--pubkey", TEST_PUB, "--metadata", tmp_path / "m.json", "--index2",
               path)
    assert run.code == 2


def test_verify_checks_the_published_index2_of_each_package(published, signed, tmp_path):
    metadata, folder = published
    package = signed[0]
    path = folder / (package.name + ".index2")
    path.write_bytes(_index2_cases(tmp_path, package)["an entry line that differs from the "
                                                      "directory"][0])
    run = tool("verify", "--pubkey", TEST_PUB, "--metadata", metadata, "--packages", folder)
    assert (run.code, run.reason) == (1, "package index2 size or SHA256 mismatch")
    path.unlink()
    run = tool("verify", "--pubkey", TEST_PUB, "--metadata", metadata, "--packages", folder)
    assert (run.code, run.reason) == (1, "package index2 missing")


def release_files(version):
    """A launcher package whose script changes a little from one version to
    the next (the rest stays)."""
    script = b"".join(b"function step%d() { return %d; }\n" % (n, n * 7) for n in range(4000))
    return hostile.package(zipwriter.file("app/main.js", script.replace(
        b"step1999()", b"step1999() /* " + version.encode() + b" */")),
        zipwriter.file("app/readme.txt", b"stays the same\n" * 50))


def test_serve_sends_the_index2_and_each_patch_in_one_range(tmp_path, serve, pki):
    signed_folder = tmp_path / "signed"
    signed_folder.mkdir()
    tree = tmp_path / "tree"
    for version in ("1.3.0", "1.4.0"):
        package = signed_folder / f"launcher-{version}.zip"
        package.write_bytes(release_files(version))
        record = sign(signed_folder, package, version=version)
        run = tool("publish", "--tree", tree, "--base-url", "https://downloads.example/packages",
                   "--packages", signed_folder, "--pubkey", TEST_PUB, "--key", TEST_KEY, record)
        assert run.code == 0, run.stderr
    from tarnwick_release import index2
    packages = tree / "packages"
    name = "TarnwickLauncher-1.4.0-windows-amd64.zip"
    raw = (packages / (name + ".index2")).read_bytes()
    index = index2.read(raw)
    [source] = index.sources
    assert source.file == name + ".from-1.3.0.patches" and len(index.patches) == 1
    patch_file = (packages / source.file).read_bytes()

    served = serve(tree / "updates" / "latest", packages, "--pubkey", TEST_PUB)
    assert fetch(served, pki, f"/packages/{name}.index2")[::2] == (200, raw)
    status, headers, body = fetch(served, pki, f"/packages/{name}.index2",
                                  {"Range": "bytes=0-99"})
    assert (status, body, headers["Content-Range"]) == (206, raw[:100],
                                                        f"bytes 0-99/{len(raw)}")
    for patch in index.patches:
        last = patch.offset + patch.length - 1
        status, headers, body = fetch(served, pki, f"/packages/{source.file}",
                                      {"Range": f"bytes={patch.offset}-{last}"})
        assert (status, body) == (206, patch_file[patch.offset:last + 1])
        assert headers["Content-Range"] == f"bytes {patch.offset}-{last}/{len(patch_file)}"
        assert hashlib.sha256(body).hexdigest()[:32] == patch.digest


# ---- serve ----------------------------------------------------------------------------------

class Served:
    def __init__(self, process, url):
        self.process = process
        self.url = url
        self.port = int(url.rsplit(":", 1)[1])


def start_serve(metadata, folder, pki, *extra):
    process = subprocess.Popen(
        [str(TOOL), "serve", "--metadata", str(metadata), "--packages", str(folder),
         "--port", "0", "--cert", str(pki.server_cert), "--key", str(pki.server_key),
         "--quiet", *[str(e) for e in extra]],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    line = process.stdout.readline()
    if not line.startswith("serving "):
        process.kill()
        _, errors = process.communicate(timeout=10)
        raise AssertionError(f"serve did not start: {line!r} {errors}")
    return Served(process, line.split()[1])


@pytest.fixture
def serve(pki):
    started = []

    def run(metadata, folder, *extra):
        served = start_serve(metadata, folder, pki, *extra)
        started.append(served)
        return served

    yield run
    for served in started:
        served.process.terminate()
        served.process.communicate(timeout=10)


def fetch(served, pki, path, headers=None):
    context = ssl.create_default_context(cafile=str(pki.ca_cert))
    connection = http.client.HTTPSConnection("localhost", served.port, context=context,
                                             timeout=10)
    try:
        connection.request("GET", path, headers=headers or {})
        response = connection.getresponse()
        return response.status, response.headers, response.read()
    finally:
        connection.close()


QUERY = "/updates/latest?platform=windows&architecture=arm64&version=1.2.0"


def test_serve_answers_the_query_with_the_published_metadata(published, serve, pki):
    metadata, folder = published
    served = serve(metadata, folder, "--pubkey", TEST_PUB)
    status, headers, body = fetch(served, pki, QUERY)
    assert (status, headers["Content-Type"], body) == (200, "application/json",
                                                       metadata.read_bytes())
    status, _, body = fetch(served, pki, "/updates/latest?platform=linux&architecture=amd64")
    assert status == 404 and json.loads(body)["status"] is False
    status, _, _ = fetch(served, pki, "/updates/latest?platform=windows")
    assert status == 400


def test_serve_sends_packages_in_ranges(published, serve, pki, signed):
    package = signed[0]
    metadata, folder = published
    served = serve(metadata, folder)
    data = package.read_bytes()
    path = "/packages/" + package.name
    assert fetch(served, pki, path)[::2] == (200, data)
    status, headers, body = fetch(served, pki, path, {"Range": "bytes=100-"})
    assert (status, body, headers["Content-Range"]) == (206, data[100:],
                                                        f"bytes 100-{len(data) - 1}/{len(data)}")
    status, headers, _ = fetch(served, pki, path, {"Range": f"bytes={len(data)}-"})
    assert (status, headers["Content-Range"]) == (416, f"bytes */{len(data)}")


def test_serve_takes_a_new_release_and_keeps_the_last_good_one(published, serve, pki, tmp_path,
                                                             signed):
    package = signed[0]
    metadata, folder = published
    served = serve(metadata, folder, "--pubkey", TEST_PUB)
    newer = sign(tmp_path, folder / package.name, version="1.5.0", out="newer.json")
    assert tool("publish", "--out", metadata, "--pubkey", TEST_PUB, "--base-url",
                "https://downloads.example/packages", newer).code == 0
    assert json.loads(fetch(served, pki, QUERY)[2])["version"] == "1.5.0"
    good = metadata.read_bytes()
    # A broken file (an editor saving in place, say) is not taken.
    time.sleep(0.01)
    metadata.write_bytes(b'{"status": true, "version": "1.6.0", "artifacts": [')
    assert fetch(served, pki, QUERY)[2] == good


def test_the_service_keeps_its_fault_injection_for_tests(published, pki):
    from tarnwick_release.serve import build_service

    metadata, folder = published
    with build_service(metadata, folder, tls=pki.server_tls) as service:
        service.add_fault("/updates/", faults.status(503), times=1)
        served = Served(None, service.base_url())
        assert fetch(served, pki, QUERY)[0] == 503
        assert fetch(served, pki, QUERY)[::2] == (200, metadata.read_bytes())
        assert [r.query for r in service.requests][-1] == {
            "platform": "windows", "architecture": "arm64", "version": "1.2.0"}


def test_serve_does_not_start_on_metadata_whose_package_is_missing(published, pki):
    metadata, folder = published
    for file in folder.iterdir():
        file.unlink()
    run = tool("serve", "--metadata", metadata, "--packages", folder, "--port", "0",
               "--cert", pki.server_cert, "--key", pki.server_key)
    assert run.code == 1 and "no package 'launcher.zip'" in run.reason


# ---- With the setup's network code ------------------------------------------------------------

@pytest.fixture
def transport(build_dir, trusted_ca):
    exe = build_dir / "tests" / "tools" / "transportDriver.exe"
    assert exe.is_file(), f"{exe} was not built"

    def run(*args, env=None):
        environment = dict(os.environ)
        environment.pop("DISPLAY", None)
        for name in ("QUARRIX_URL", "TARNWICK_SETUP_API", "TARNWICK_QA_ALLOW_HTTP",
                     "TARNWICK_QA_RELEASE_PUBKEY"):
            environment.pop(name, None)
        environment.update(env or {})
        completed = subprocess.run(["wine", str(exe), *[str(a) for a in args]],
                                   stdin=subprocess.DEVNULL, capture_output=True,
                                   env=environment, timeout=180)
        lines = completed.stdout.decode().strip().splitlines()
        assert lines, completed.stderr.decode(errors="replace")
        return json.loads(lines[-1])

    return run


def test_a_release_made_and_served_by_the_tool_is_taken_by_the_setup(tmp_path, transport, pki,
                                                                       serve):
    folder = tmp_path / "packages"
    folder.mkdir()
    package = good_package(folder, "launcher-7.7.7-x64.zip", data=b"seven")
    record = sign(tmp_path, package, version="7.7.7", arch="x64")
    metadata = tmp_path / "latest.json"
    # The download address is only known once the service listens: the
    # artifact's address is not signed, so it can be filled in at publishing.
    served = serve(_placeholder_metadata(metadata, folder, record), folder)
    assert tool("publish", "--out", metadata, "--pubkey", TEST_PUB, "--base-url",
                served.url + "/packages/", record).code == 0

    env = {"QUARRIX_URL": served.url}
    artifact = transport("artifact", 1, "7.0.0", "arm64", "amd64", env=env)
    data = package.read_bytes()
    assert artifact["code"] == 0, artifact
    assert (artifact["version"], artifact["arch"], artifact["size"], artifact["sha256"]) == (
        "7.7.7", "amd64", len(data), hashlib.sha256(data).hexdigest())
    assert artifact["url"] == served.url + "/packages/launcher-7.7.7-x64.zip"

    temp = transport("tempdir")["path"]
    download_folder = pathlib.Path(subprocess.run(
        ["winepath", "-u", temp], capture_output=True, text=True, check=True).stdout.strip())
    target = download_folder / "tarnwick-setup" / "TarnwickLauncher-7.7.7-windows-amd64.zip"
    target.unlink(missing_ok=True)
    try:
        downloaded = transport("download", 1, artifact["url"], "7.7.7", "amd64",
                               artifact["sha256"], artifact["size"], env=env)
        assert downloaded["code"] == 0, downloaded
        assert target.read_bytes() == data
    finally:
        target.unlink(missing_ok=True)


def _placeholder_metadata(metadata, folder, record):
    """Metadata good enough for serve to start before the real one exists."""
    assert tool("publish", "--out", metadata, "--pubkey", TEST_PUB, "--base-url",
                "https://localhost/packages/", record).code == 0
    return metadata


# Documents that probe the setup's reading of the metadata. Each names what
# the tool's reading must conclude: the index of the chosen artifact, or the
# setup's failure text.
DATA = hostile.package()
SHA = hashlib.sha256(DATA).hexdigest()
GOOD_SIGNATURE = signing.sign("1.4.0", SHA, len(DATA))


def _item(**changes):
    item = {"kind": "payload", "platform": "windows", "architecture": "arm64",
            "url": "URL", "sha256": SHA, "size": len(DATA), "signature": GOOD_SIGNATURE}
    item.update(changes)
    return {k: v for k, v in item.items() if v is not None}


def _document(*items, **top):
    document = {"status": True, "version": "1.4.0", "artifacts": list(items)}
    document.update(top)
    return json.dumps(document).encode()


METADATA_PROBES = [
    ("size as a float", _document(_item(size=float(len(DATA))), _item()), 1),
    ("size as true", _document(_item(size=True)), meta.NO_PAYLOAD),
    ("size over 2 GiB", _document(_item(size=2147483649), _item()), 1),
    ("sha256 of 63 digits", _document(_item(sha256=SHA[:63]), _item()), 1),
    ("url not a string", _document(_item(url=5), _item()), 1),
    ("loose kind, no platform", _document(_item(kind="  Payload ", platform=None)), 0),
    ("universal by its address", _document(
        _item(architecture="amd64"), _item(architecture="universal", url="URL?ARM64")), 1),
    ("amd64 as the fallback", _document(_item(architecture="x86_64")), 0),
    ("wrong signature", _document(_item(signature=signing.sign("1.4.0", SHA, len(DATA),
                                                               "test-qa"))),
     "Ed25519 package signature mismatch"),
    ("good signature only in the list", _document(
        _item(signature="not a signature", signatures=["", GOOD_SIGNATURE])), 0),
    ("signature list only", _document(_item(signature=None, signatures=[GOOD_SIGNATURE])), 0),
    ("nine signatures", _document(_item(signatures=[GOOD_SIGNATURE] * 9)),
     "malformed Ed25519 signature list"),
    ("a number in the list", _document(_item(signatures=[GOOD_SIGNATURE, 5])),
     "malformed Ed25519 signature list"),
    ("list as text", _document(_item(signatures=GOOD_SIGNATURE)),
     "malformed Ed25519 signature list"),
    ("list of another key", _document(_item(signature=None, signatures=[
        signing.sign("1.4.0", SHA, len(DATA), "test-qa")])), "Ed25519 package signature mismatch"),
    ("list of texts only", _document(_item(signature=None, signatures=["", "x"])),
     "missing or malformed Ed25519 signature"),
    ("status as text", _document(_item(), status="true"), meta.NOT_READY),
    ("NaN", _document(_item(), extra=float("nan")), meta.INVALID_JSON),
    ("byte-order mark", b"\xef\xbb\xbf" + _document(_item()), 0),
    ("unpaired surrogate", _document(_item(), note="\ud800"), meta.INVALID_JSON),
]


@pytest.mark.parametrize("what, body, expected", METADATA_PROBES,
                         ids=[p[0] for p in METADATA_PROBES])
def test_the_tools_reading_of_metadata_is_the_setups(transport, release_service, what, body,
                                                     expected):
    release_service.add_package("p.zip", DATA)
    body = body.replace(b"URL", release_service.package_url("p.zip").encode())
    release_service.add_fault("/updates/latest", faults.body(body))

    outcome = transport("artifact", 1, "", "arm64", "amd64",
                        env={"QUARRIX_URL": release_service.base_url()})
    try:
        back = meta.read_back(body, [base64.b64decode(signing.public_key_text())])
        chosen = back.chosen["Windows 11 on Arm"]
        tool_says = back.problems[0].rsplit(": ", 1)[-1] if back.problems else (
            chosen.index if chosen else meta.NO_PAYLOAD)
    except meta.MetadataProblem as problem:
        tool_says = problem.detail
    assert tool_says == expected
    if isinstance(expected, int):
        items = json.loads(body.decode("utf-8-sig"))["artifacts"]
        assert (outcome["code"], outcome["url"]) == (0, items[expected]["url"])
    else:
        assert outcome["message"] == expected


URLS = [
    ("https://downloads.example/p.zip", None),
    ("HTTPS://Downloads.Example:8443/p.zip", None),
    ("https://downloads.example:/p.zip", None),
    ("https://user:secret@downloads.example/p.zip", None),
    ("https://downloads.example", None),
    ("https://m\u00fcnchen.example/p.zip", None),
    ("http://downloads.example/p.zip", "HTTP URL forbidden"),
    ("ftp://downloads.example/p.zip", "invalid URL"),
    ("downloads.example/p.zip", "invalid URL"),
    ("https:/downloads.example/p.zip", "invalid URL"),
    ("https://downloads.example:99999/p.zip", "invalid URL"),
    ("https:///p.zip", "URL host missing"),
]


@pytest.mark.parametrize("url, problem", URLS, ids=[u for u, _ in URLS])
def test_the_tools_url_policy_is_the_setups(transport, url, problem):
    from tarnwick_release import release

    assert release.url_problem(url) == problem
    outcome = transport("parse", url, 0)
    assert outcome.get("message") == problem and (outcome["code"] == 0) == (problem is None)
