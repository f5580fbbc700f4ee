"""The static release tree: `tarnwick-release publish --tree DIR` as a
publisher runs it, Debian's nginx serving that tree with the publisher's
guide's own configuration (docs/nginx/tarnwick-release.conf), and the real
setup under Wine installing from it.

nginx runs as an ordinary process of the test (nginx_support): its own
main configuration, pid file, logs and temporary folders in the test's
folder, TLS with the test CA's localhost certificate. For the setup it
listens on the test build's built-in release API address
(127.0.0.1:TARNWICK_TEST_API_PORT), so the installs below are plain
silent installs, as a player runs them. The access log has the guide's
format: request line, status, bytes and Range header; the installs' logs
are kept in build/test/nginx-logs/."""

import hashlib
import http.client
import json
import os
import pathlib
import ssl
import subprocess
import time

import pytest

import install_support as support
import signing
from tarnwick_release import index as pkgindex
from fswatch import TreeWatch
from nginx_support import HOST_DIRECTIVES, SITE_CONFIG, Nginx, free_port, site_config
from paths import ROOT, wine_path
from tool_run import Run

TOOL = ROOT / "tools" / "tarnwick-release"
GUIDE = ROOT / "docs" / "publishing.md"
API_PORT = int(os.environ.get("TARNWICK_TEST_API_PORT", "47443"))
TEST_KEY = signing.KEYS / "test-release.key"
TEST_PUB = signing.KEYS / "test-release.pub"
METADATA = "updates/latest"
ORDER_NOTE = "upload-order.txt"
# Versions of these tests only, so that no other test's download is reused.
VERSIONS = ("17.1.0", "17.2.0", "17.3.0", "17.4.0", "17.6.0")


def tree_name(version, arch="amd64"):
    return f"TarnwickLauncher-{version}-windows-{arch}.zip"

def tool(*args, umask=None):
    completed = subprocess.run(
        [str(TOOL), *[str(a) for a in args]], capture_output=True, text=True,
        stdin=subprocess.DEVNULL, timeout=300,
        preexec_fn=(lambda: os.umask(umask)) if umask is not None else None)
    return Run(completed)


def snapshot(folder):
    """Every file under `folder` with its bytes and its inode (so that a
    file written again with the same bytes shows)."""
    folder = pathlib.Path(folder)
    return {p.relative_to(folder).as_posix(): (p.read_bytes(), p.stat().st_ino)
            for p in sorted(folder.rglob("*")) if p.is_file()}


class Publisher:
    """Signs packages with the tests' release key and publishes them into
    one tree, the way the guide says: sign without --url, publish --tree
    with the address of the tree's packages/ folder."""

    def __init__(self, folder, base_url):
        self.folder = pathlib.Path(folder)
        self.sources = self.folder / "signed"
        self.sources.mkdir(parents=True, exist_ok=True)
        self.tree = self.folder / "tree"
        self.base_url = base_url

    def sign(self, data, version, arch="amd64", name=None, url=None):
        package = self.sources / (name or f"launcher-{version}-{arch}.zip")
        package.write_bytes(data)
        record = self.sources / f"{package.stem}-{arch}.json"
        run = tool("sign", "--key", TEST_KEY, "--version", version, "--arch", arch,
                   "--out", record, package, *(["--url", url] if url else []))
        assert run.code == 0, run.stderr
        return record

    def publish(self, *records, umask=None, key=False, extra=()):
        """publish --tree; with `key`, the release key signs again (and the
        v2 index with its patches)."""
        return tool("publish", "--tree", self.tree, "--base-url", self.base_url + "/packages",
                    "--packages", self.sources, "--pubkey", TEST_PUB,
                    *(["--key", TEST_KEY] if key else []), *extra, *records, umask=umask)

    def release(self, data, version, arch="amd64", key=False):
        run = self.publish(self.sign(data, version, arch), key=key)
        assert run.code == 0, run.stderr
        return run


@pytest.fixture
def publisher(tmp_path):
    return Publisher(tmp_path / "publisher", f"https://localhost:{API_PORT}")


def package_bytes(text, size=0):
    """A small launcher package (the tool's checks need no real launcher)."""
    files = {support.LAUNCHER_NAME: b"MZ launcher " + text.encode(),
             "version.txt": text.encode()}
    if size:
        files["data/payload.bin"] = os.urandom(size)
    return support.zip_package(files, compression=0)


def order_in(note):
    return [line for line in note.splitlines() if line and not line.startswith("#")]


# ---- publish --tree ---------------------------------------------------------------------------

def test_publish_tree_writes_the_packages_the_metadata_and_the_upload_order(publisher):
    amd64, arm64 = package_bytes("x64 build"), package_bytes("arm build")
    records = [publisher.sign(amd64, "17.1.0", "amd64"), publisher.sign(arm64, "17.1.0", "arm64")]
    # A publisher whose umask keeps everything private still gets a tree
    # that a web server running as another user can read.
    run = publisher.publish(*records, umask=0o077)
    assert run.code == 0, run.stderr

    tree = publisher.tree
    assert sorted(snapshot(tree)) == sorted([
        f"packages/{tree_name('17.1.0', 'amd64')}", f"packages/{tree_name('17.1.0', 'arm64')}",
        f"packages/{tree_name('17.1.0', 'amd64')}.index",
        f"packages/{tree_name('17.1.0', 'arm64')}.index",
        f"packages/{tree_name('17.1.0', 'amd64')}.index2",
        f"packages/{tree_name('17.1.0', 'arm64')}.index2", METADATA, ORDER_NOTE])
    assert (tree / "packages" / tree_name("17.1.0", "amd64")).read_bytes() == amd64
    assert (tree / "packages" / tree_name("17.1.0", "arm64")).read_bytes() == arm64
    for path in [tree, tree / "packages", tree / "updates"]:
        assert path.stat().st_mode & 0o777 == 0o755, path
    for path in tree.rglob("*"):
        if path.is_file():
            assert path.stat().st_mode & 0o777 == 0o644, path

    document = json.loads((tree / METADATA).read_bytes())
    assert document["version"] == "17.1.0"
    assert [(a["kind"], a["architecture"], a["url"]) for a in document["artifacts"]] == [
        ("payload", "amd64", f"{publisher.base_url}/packages/{tree_name('17.1.0', 'amd64')}"),
        ("payload", "arm64", f"{publisher.base_url}/packages/{tree_name('17.1.0', 'arm64')}"),
        ("index", "amd64", f"{publisher.base_url}/packages/{tree_name('17.1.0', 'amd64')}.index"),
        ("index", "arm64", f"{publisher.base_url}/packages/{tree_name('17.1.0', 'arm64')}.index"),
        ("index2", "amd64",
         f"{publisher.base_url}/packages/{tree_name('17.1.0', 'amd64')}.index2"),
        ("index2", "arm64",
         f"{publisher.base_url}/packages/{tree_name('17.1.0', 'arm64')}.index2")]
    # Each index is the one sign wrote beside its package (a first release
    # has nothing to make patches from).
    for arch in ("amd64", "arm64"):
        for suffix in (".index", ".index2"):
            assert (tree / "packages" / f"{tree_name('17.1.0', arch)}{suffix}").read_bytes() == (
                publisher.sources / f"launcher-17.1.0-{arch}.zip{suffix}").read_bytes()
    # The tool's own reading of the tree: metadata, signatures, package files.
    verified = tool("verify", "--pubkey", TEST_PUB, "--metadata", tree / METADATA,
                    "--packages", tree / "packages")
    assert verified.code == 0, verified.stderr

    order = [f"packages/{tree_name('17.1.0', 'amd64')}",
             f"packages/{tree_name('17.1.0', 'arm64')}",
             f"packages/{tree_name('17.1.0', 'amd64')}.index",
             f"packages/{tree_name('17.1.0', 'arm64')}.index",
             f"packages/{tree_name('17.1.0', 'amd64')}.index2",
             f"packages/{tree_name('17.1.0', 'arm64')}.index2", METADATA]
    assert order_in((tree / ORDER_NOTE).read_text()) == order
    assert run.stdout.splitlines()[-7:] == ["  " + line for line in order]


def test_publish_tree_gives_its_mode_only_to_the_folders_it_makes(publisher, tmp_path):
    record = publisher.sign(package_bytes("modes"), "17.1.0")
    # The publisher's own folders: a group that publishes, a private one.
    tree = publisher.tree
    (tree / "packages").mkdir(parents=True)
    (tree / "updates").mkdir()
    modes = {tree: 0o750, tree / "packages": 0o2770, tree / "updates": 0o700}
    for path, mode in modes.items():
        path.chmod(mode)
    run = publisher.publish(record, umask=0o077)
    assert run.code == 0, run.stderr
    assert {path: path.stat().st_mode & 0o7777 for path in modes} == modes
    assert (tree / METADATA).stat().st_mode & 0o777 == 0o644

    # A tree where nothing exists yet, below folders that do not either,
    # in one that does.
    (tmp_path / "above").mkdir(mode=0o710)
    (tmp_path / "above").chmod(0o710)
    publisher.tree = tmp_path / "above" / "new" / "deeper" / "tree"
    run = publisher.publish(record, umask=0o077)
    assert run.code == 0, run.stderr
    made = [tmp_path / "above" / "new", tmp_path / "above" / "new" / "deeper", publisher.tree,
            publisher.tree / "packages", publisher.tree / "updates"]
    assert {path: path.stat().st_mode & 0o7777 for path in made} == {path: 0o755 for path in made}
    assert (tmp_path / "above").stat().st_mode & 0o7777 == 0o710


def test_a_tree_is_written_packages_first_and_metadata_last(publisher):
    publisher.release(app_package("17.1.0"), "17.1.0")
    record = publisher.sign(app_package("17.2.0"), "17.2.0")
    with TreeWatch([publisher.tree]) as watch:
        assert publisher.publish(record, key=True).code == 0
    # What appears under its final name, in order: every file goes in by a
    # rename of a complete temporary file; the patches before the v2 index
    # that names them, which comes before the metadata that names it.
    placed = [e.path.relative_to(publisher.tree).as_posix() for e in watch.events
              if e.kind == "MOVED_TO" and not e.path.name.startswith(".")]
    name = f"packages/{tree_name('17.2.0')}"
    order = [name, f"{name}.index", f"{name}.from-17.1.0.patches", f"{name}.index2", METADATA]
    assert placed == order + [ORDER_NOTE]
    assert order_in((publisher.tree / ORDER_NOTE).read_text()) == order
    assert not [e for e in watch.events if e.kind == "CLOSE_WRITE"
                and not e.path.name.startswith(".")], "a file was written in place"


def test_a_tree_that_runs_out_of_space_keeps_the_metadata_it_had(publisher, tmp_path):
    small = tmp_path / "small-disk"
    small.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(small)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"no small file system can be mounted here: {mounted.stderr.strip()}")
    try:
        publisher.tree = small / "tree"
        publisher.release(package_bytes("fits"), "17.1.0")
        before = snapshot(publisher.tree)
        run = publisher.publish(publisher.sign(package_bytes("too big", 2 << 20), "17.2.0"))
        assert run.code == 1
        # The new package did not fit, so the metadata never named it, and
        # no half-written file is left to upload.
        assert snapshot(publisher.tree) == before
        assert not [p for p in publisher.tree.rglob(".*")]
    finally:
        subprocess.run(["umount", str(small)], check=True)


def test_publishing_a_release_again_rewrites_no_package(publisher):
    record = publisher.sign(package_bytes("same"), "17.1.0")
    assert publisher.publish(record).code == 0
    before = snapshot(publisher.tree)
    assert publisher.publish(record).code == 0
    after = snapshot(publisher.tree)
    name = f"packages/{tree_name('17.1.0')}"
    assert after[name] == before[name]           # same bytes, same file
    assert after[METADATA][0] == before[METADATA][0]


def test_a_version_published_with_another_package_is_refused(publisher):
    publisher.release(package_bytes("the published build"), "17.1.0")
    before = snapshot(publisher.tree)
    changed = publisher.sign(package_bytes("a rebuilt build"), "17.1.0", name="rebuilt.zip")
    run = publisher.publish(changed)
    assert (run.code, run.reason) == (1, "package differs from the one published under its name")
    assert tree_name("17.1.0") in run.stderr
    assert snapshot(publisher.tree) == before


def test_a_new_release_goes_next_to_the_old_one(publisher):
    old, new = package_bytes("old"), package_bytes("new")
    publisher.release(old, "17.1.0")
    run = publisher.release(new, "17.2.0")
    packages = publisher.tree / "packages"
    assert sorted(p.name for p in packages.iterdir()) == [
        tree_name("17.1.0"), tree_name("17.1.0") + ".index", tree_name("17.1.0") + ".index2",
        tree_name("17.2.0"), tree_name("17.2.0") + ".index", tree_name("17.2.0") + ".index2"]
    assert (packages / tree_name("17.1.0")).read_bytes() == old
    assert json.loads((publisher.tree / METADATA).read_bytes())["version"] == "17.2.0"
    assert order_in((publisher.tree / ORDER_NOTE).read_text()) == [
        f"packages/{tree_name('17.2.0')}", f"packages/{tree_name('17.2.0')}.index",
        f"packages/{tree_name('17.2.0')}.index2", METADATA]
    assert "warning" not in run.stderr

    # Going back is allowed (a withdrawn release is better replaced by a
    # higher version), but said.
    back = publisher.publish(publisher.sign(old, "17.1.0"))
    assert back.code == 0
    assert "warning: the tree held release 17.2.0" in back.stderr


@pytest.mark.parametrize("case, reason", [
    ("package not in --packages", "package cannot be opened for SHA256"),
    ("package changed after signing", "package size or SHA256 mismatch"),
    ("signed with an address elsewhere", "artifact address is not the one in the tree"),
    ("signature of another key", "Ed25519 package signature mismatch"),
])
def test_publish_tree_refuses_and_writes_nothing(publisher, case, reason):
    data = package_bytes("build")
    if case == "signed with an address elsewhere":
        record = publisher.sign(data, "17.1.0", url="https://elsewhere.example/p.zip")
    else:
        record = publisher.sign(data, "17.1.0")
    package = publisher.sources / "launcher-17.1.0-amd64.zip"
    if case == "package not in --packages":
        package.unlink()
    elif case == "package changed after signing":
        package.write_bytes(data + b"\0")
    if case == "signature of another key":
        run = tool("publish", "--tree", publisher.tree, "--base-url",
                   publisher.base_url + "/packages", "--packages", publisher.sources,
                   "--pubkey", signing.KEYS / "test-qa.pub", record)
    else:
        run = publisher.publish(record)
    assert (run.code, run.reason) == (1, reason)
    assert not publisher.tree.exists() or snapshot(publisher.tree) == {}


# ---- Patches from older releases --------------------------------------------------------------

def script(version):
    """A script of a release: the same 200 KB but for a version stamp in
    three places, as a rebuilt bundle is."""
    lines = [b"export function step%d(value) { return value * %d + %d; }\n" % (n, n % 7, n)
             for n in range(5000)]
    for at in (10, 2500, 4990):
        lines[at] = b"const built = '%s';\n" % version.encode()
    return b"".join(lines)


def app_package(version, **more):
    """A release: its script changes, its readme and its assets do not,
    its blob is new random bytes each time (stored, so a patch cannot beat
    it), and `more` files are added. The assets give the v2 index room (its
    budget grows by 48 bytes an entry) for the patch lines of three older
    releases."""
    import io
    import random
    import zipfile
    files = [(support.LAUNCHER_NAME, b"MZ the same launcher", zipfile.ZIP_DEFLATED),
             ("app/main.js", script(version), zipfile.ZIP_DEFLATED),
             ("app/readme.txt", b"stays as it is\n" * 200, zipfile.ZIP_DEFLATED),
             ("app/blob.bin", random.Random(version).randbytes(6000), zipfile.ZIP_STORED)]
    files += [(f"app/assets/part-{n:02}.txt", b"an asset that stays %d\n" % n * 40,
               zipfile.ZIP_DEFLATED) for n in range(24)]
    files += [(name, data, zipfile.ZIP_DEFLATED) for name, data in more.items()]
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name, data, method in files:
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = method
            archive.writestr(info, data)
    return buffer.getvalue()


def read_index2(path):
    """A v2 index read with Debian's zstd and the format's line layout."""
    text = subprocess.run(["zstd", "-q", "-d", "-c", str(path)], capture_output=True,
                          check=True).stdout.decode("ascii")
    rows = text.split("\n")
    count = int(rows[3].split()[1])
    entries = [row.split(" ") for row in rows[4:4 + count]]
    sources_at = 4 + count
    sources = [row.split(" ") for row in
               rows[sources_at + 1:sources_at + 1 + int(rows[sources_at].split()[1])]]
    patches_at = sources_at + 1 + len(sources)
    patches = [[int(f) if f.isdigit() else f for f in row.split(" ")] for row in
               rows[patches_at + 1:patches_at + 1 + int(rows[patches_at].split()[1])]]
    assert rows[patches_at + 1 + len(patches):] == ["end", ""]
    return entries, sources, patches


def names_in(entries):
    return [pkgindex.unquote_name(e[9]).decode() for e in entries]


@pytest.mark.parametrize("count, expected", [
    (None, ["17.10.0", "17.9.0", "17.3.0"]),
    ("1", ["17.10.0"]),
    ("0", []),
], ids=["default", "one", "none"])
def test_patches_come_from_the_last_releases_of_the_architecture_by_version(
        publisher, count, expected):
    # Published in another order than their versions', and an Arm release
    # above them all.
    for version in ("17.10.0", "17.1.0", "17.9.0", "17.3.0", "17.2.0"):
        publisher.release(app_package(version), version, key=True)
    publisher.release(app_package("17.12.0"), "17.12.0", "arm64", key=True)
    record = publisher.sign(app_package("17.11.0"), "17.11.0")
    run = publisher.publish(record, key=True, extra=["--patches", count] if count else [])
    assert run.code == 0, run.stderr

    packages = publisher.tree / "packages"
    name = tree_name("17.11.0")
    entries, sources, patches = read_index2(packages / (name + ".index2"))
    assert [s[0] for s in sources] == expected
    assert [s[1] for s in sources] == [f"{name}.from-{v}.patches" for v in expected]
    assert sorted(p.name for p in packages.glob(name + ".from-*")) == sorted(
        f"{name}.from-{v}.patches" for v in expected)
    for version, file, size in sources:
        assert (packages / file).stat().st_size == int(size)
        assert f"patches for amd64 from {version}: 1 of 2 changed files, " in run.stdout
    # One patch a source, for the script: the readme and the launcher did not
    # change, the blob's patch would not be smaller than its stored bytes.
    assert [(names_in(entries)[p[0] - 1], p[1]) for p in patches] == [
        ("app/main.js", n) for n in range(1, len(expected) + 1)]
    if not expected:
        assert (packages / (name + ".index2")).read_bytes() == (
            publisher.sources / "launcher-17.11.0-amd64.zip.index2").read_bytes()
    document = json.loads((publisher.tree / METADATA).read_bytes())
    [item] = [a for a in document["artifacts"] if a["kind"] == "index2"]
    assert item["url"] == f"{publisher.base_url}/packages/{name}.index2"
    verified = tool("verify", "--pubkey", TEST_PUB, "--metadata", publisher.tree / METADATA,
                    "--packages", packages)
    assert verified.code == 0, verified.stderr


def resource_package(version, every, random_names=False, count=300):
    """A release of `count` small text resources, of which every `every`th
    carries the version; with `random_names`, names and sizes that
    compress less, so that each entry line of the v2 index costs more."""
    import random
    files = {}
    for n in range(count):
        lines = [b"resource %d, line %d: some words of it\n" % (n, i) for i in range(60)]
        if n % every == 0:
            lines[30] = b"built %s\n" % version.encode()
        name = (f"res/{random.Random(n).randbytes(8).hex()}.txt" if random_names
                else f"res/item-{n:04}.txt")
        files[name] = b"".join(lines) * (1 + n % 3 if random_names else 1)
    return support.zip_package({support.LAUNCHER_NAME: b"MZ the same launcher", **files})


# (every how many files changes in each release, names that compress less,
# the older releases listed)
BUDGET_CASES = {
    "a few files change: all three": (50, False, ["17.3.0", "17.2.0", "17.1.0"]),
    "every second file changes: two": (2, False, ["17.3.0", "17.2.0"]),
    "every file changes: the newest alone": (1, False, ["17.3.0"]),
    "the newest alone is over the budget: still listed": (1, True, ["17.3.0"]),
}


@pytest.mark.parametrize("case", BUDGET_CASES)
def test_older_releases_are_listed_only_while_the_index2_stays_within_its_budget(
        publisher, case):
    every, random_names, expected = BUDGET_CASES[case]
    for version in ("17.1.0", "17.2.0", "17.3.0"):
        publisher.release(resource_package(version, every, random_names), version, key=True)
    run = publisher.publish(publisher.sign(resource_package("17.4.0", every, random_names),
                                           "17.4.0"), key=True)
    assert run.code == 0, run.stderr

    packages = publisher.tree / "packages"
    name = tree_name("17.4.0")
    index = packages / (name + ".index2")
    entries, sources, patches = read_index2(index)
    assert [s[0] for s in sources] == expected
    assert sorted(p.name for p in packages.glob(name + ".from-*")) == sorted(
        f"{name}.from-{v}.patches" for v in expected)
    assert {p[1] for p in patches} == set(range(1, len(expected) + 1))
    # 48 bytes an entry and 256: what an update fetches of the index stays
    # there, unless the newest release's lines alone take more.
    budget = 48 * len(entries) + 256
    if len(expected) > 1:
        assert index.stat().st_size <= budget
    if random_names:
        assert index.stat().st_size > budget
    left = [v for v in ("17.3.0", "17.2.0", "17.1.0") if v not in expected]
    if left:
        assert (f"amd64: patches from {', '.join(left)} left out: with them the v2 index "
                f"would take ") in run.stderr
        assert f"more than its budget of {budget} (48 bytes an entry and 256)" in run.stderr
    else:
        assert "left out" not in run.stderr
    verified = tool("verify", "--pubkey", TEST_PUB, "--metadata", publisher.tree / METADATA,
                    "--packages", packages)
    assert verified.code == 0, verified.stderr


def test_a_changed_file_gets_a_patch_that_gives_it_from_the_old_file(publisher, tmp_path):
    import zipfile
    old = app_package("17.1.0")
    new = app_package("17.2.0", **{"app/new.txt": b"a file of this release\n" * 30})
    publisher.release(old, "17.1.0", key=True)
    run = publisher.release(new, "17.2.0", key=True)
    packages = publisher.tree / "packages"
    name = tree_name("17.2.0")
    entries, sources, patches = read_index2(packages / (name + ".index2"))
    [[entry, source, source_size, source_digest, offset, length, digest]] = patches
    assert sources == [["17.1.0", f"{name}.from-17.1.0.patches", str(length)]]
    assert names_in(entries)[entry - 1] == "app/main.js" and source == 1

    with zipfile.ZipFile(packages / tree_name("17.1.0")) as archive:
        before = {i.filename: archive.read(i) for i in archive.infolist()}
    with zipfile.ZipFile(packages / name) as archive:
        after = {i.filename: archive.read(i) for i in archive.infolist()}
        stored = {i.filename: i.compress_size for i in archive.infolist()}
    assert (source_size, source_digest) == (len(before["app/main.js"]),
                                            hashlib.sha256(before["app/main.js"]).hexdigest()[:32])
    # The patch file holds the patch and nothing else; applied by Debian's
    # zstd to the old script, it gives the new one.
    data = (packages / f"{name}.from-17.1.0.patches").read_bytes()
    assert (offset, len(data)) == (0, length)
    assert hashlib.sha256(data).hexdigest()[:32] == digest
    assert length < stored["app/main.js"] // 20
    (tmp_path / "old.js").write_bytes(before["app/main.js"])
    (tmp_path / "patch.zst").write_bytes(data)
    applied = subprocess.run(["zstd", "-q", "-d", "-c", "--patch-from", tmp_path / "old.js",
                              tmp_path / "patch.zst"], capture_output=True, check=True).stdout
    assert applied == after["app/main.js"] != before["app/main.js"]
    # The blob changed too, but its patch is not smaller than its stored
    # bytes, so it is not kept.
    (tmp_path / "old.bin").write_bytes(before["app/blob.bin"])
    (tmp_path / "new.bin").write_bytes(after["app/blob.bin"])
    made = subprocess.run(["zstd", "-q", "-19", "--long=14", "-c", "--patch-from",
                           tmp_path / "old.bin", tmp_path / "new.bin"],
                          capture_output=True, check=True).stdout
    assert after["app/blob.bin"] != before["app/blob.bin"] and len(made) >= stored["app/blob.bin"]
    assert "patches for amd64 from 17.1.0: 1 of 2 changed files, " in run.stdout


def test_publish_tree_without_a_key_makes_no_patches_and_says_so(publisher):
    publisher.release(app_package("17.1.0"), "17.1.0")
    run = publisher.release(app_package("17.2.0"), "17.2.0")
    assert ("no patches for amd64: publish --tree signs the v2 index again with its patches, "
            "which needs --key (1 older release in the tree)") in run.stderr
    packages = publisher.tree / "packages"
    assert not list(packages.glob("*.patches"))
    assert (packages / (tree_name("17.2.0") + ".index2")).read_bytes() == (
        publisher.sources / "launcher-17.2.0-amd64.zip.index2").read_bytes()
    # The first release of a tree has nothing to be patched from.
    assert "no patches" not in publisher.publish(publisher.sign(
        app_package("17.1.0"), "17.1.0", arch="arm64")).stderr


def test_publishing_again_over_other_older_releases_rewrites_only_the_index2(publisher):
    for version in ("17.1.0", "17.2.0"):
        publisher.release(app_package(version), version, key=True)
    record = publisher.sign(app_package("17.3.0"), "17.3.0")
    assert publisher.publish(record, key=True).code == 0
    packages = lambda: {name: held for name, held in snapshot(publisher.tree).items()  # noqa
                        if name.startswith("packages/")}
    before = packages()
    metadata = (publisher.tree / METADATA).read_bytes()
    # The same tree again: the same bytes, no file of packages/ written anew.
    assert publisher.publish(record, key=True).code == 0
    assert packages() == before
    assert (publisher.tree / METADATA).read_bytes() == metadata
    # With patches from one release only, the v2 index changes (and the
    # metadata with it); the patch files stay as they were.
    run = publisher.publish(record, key=True, extra=["--patches", "1"])
    assert run.code == 0, run.stderr
    after = packages()
    index_name = f"packages/{tree_name('17.3.0')}.index2"
    assert [name for name in after if after[name] != before.get(name)] == [index_name]
    assert after[index_name][0] != before[index_name][0]
    assert (publisher.tree / METADATA).read_bytes() != metadata
    _, sources, _ = read_index2(publisher.tree / index_name)
    assert [s[0] for s in sources] == ["17.2.0"]
    verified = tool("verify", "--pubkey", TEST_PUB, "--metadata", publisher.tree / METADATA,
                    "--packages", publisher.tree / "packages")
    assert verified.code == 0, verified.stderr


def _flip_a_byte(path):
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0x01
    path.write_bytes(bytes(data))


CORRUPTIONS = {
    "a byte of a patch changed": (lambda packages, name: _flip_a_byte(
        packages / f"{name}.from-17.2.0.patches"), "patch digest mismatch"),
    "a byte added to a patch file": (lambda packages, name: (
        packages / f"{name}.from-17.2.0.patches").write_bytes(
        (packages / f"{name}.from-17.2.0.patches").read_bytes() + b"\0"),
        "patch file size differs from its source line"),
    "a patch file missing": (lambda packages, name: (
        packages / f"{name}.from-17.1.0.patches").unlink(), "patch file missing"),
    "an older package missing": (lambda packages, name: (
        packages / tree_name("17.1.0")).unlink(), "patch source missing"),
    "an older package that is another build": (lambda packages, name: (
        packages / tree_name("17.2.0")).write_bytes(app_package("17.2.5")),
        "patch source file is not the one its line names"),
}


@pytest.mark.parametrize("case", CORRUPTIONS)
def test_verify_applies_every_patch_and_refuses_one_that_does_not_hold(publisher, case):
    for version in ("17.1.0", "17.2.0", "17.3.0"):
        publisher.release(app_package(version), version, key=True)
    packages = publisher.tree / "packages"
    arguments = ["verify", "--pubkey", TEST_PUB, "--metadata", publisher.tree / METADATA,
                 "--packages", packages]
    run = tool(*arguments)
    assert run.code == 0, run.stderr
    corrupt, reason = CORRUPTIONS[case]
    corrupt(packages, tree_name("17.3.0"))
    run = tool(*arguments)
    assert (run.code, run.reason) == (1, reason), run.stderr
    assert f"{tree_name('17.3.0')}.index2" in run.stderr



# ---- Links planted in the tree --------------------------------------------------------------

def private_file(path, text=b"someone else's secret\n"):
    path.write_bytes(text)
    path.chmod(0o600)
    return path


def test_links_at_the_temporary_and_final_names_are_never_written_through(
        publisher, tmp_path, reliability_report):
    record = publisher.sign(package_bytes("build"), "17.1.0")
    victim = private_file(tmp_path / "victim")
    outside = private_file(tmp_path / "outside-latest")
    for folder in ("updates", "packages"):
        (publisher.tree / folder).mkdir(parents=True)
    # The names a tool of fixed temporary names would take, for the next
    # few hundred process ids, and a link at the metadata's own name.
    first = os.getpid()
    for pid in range(first, first + 400):
        os.symlink(victim, publisher.tree / "updates" / f".latest.{pid}.new")
        os.symlink(victim, publisher.tree / "packages" / f".{tree_name('17.1.0')}.{pid}.new")
        os.symlink(victim, publisher.tree / f".{ORDER_NOTE}.{pid}.new")
    os.symlink(outside, publisher.tree / METADATA)
    with reliability_report.case("Publishing", "publish --tree with 1,200 links at temporary "
                                 "names and a link at updates/latest",
                                 "no file written through a link; updates/latest a plain file "
                                 "of the tree") as row:
        run = publisher.publish(record)
        assert run.code == 0, run.stderr
        assert victim.read_bytes() == b"someone else's secret\n"
        assert outside.read_bytes() == b"someone else's secret\n"
        assert victim.stat().st_mode & 0o777 == outside.stat().st_mode & 0o777 == 0o600
        for name in (METADATA, ORDER_NOTE, f"packages/{tree_name('17.1.0')}"):
            path = publisher.tree / name
            assert path.is_file() and not path.is_symlink(), name
            assert path.stat().st_mode & 0o777 == 0o644, name
        assert json.loads((publisher.tree / METADATA).read_bytes())["version"] == "17.1.0"
        row.observed = "both outside files unchanged (0600); the tree's three files plain, 0644"


def link_packages(tree, elsewhere):
    os.symlink(elsewhere, tree / "packages")


def link_updates(tree, elsewhere):
    (elsewhere / "latest").write_bytes(b"another site's metadata\n")
    os.symlink(elsewhere, tree / "updates")


@pytest.mark.parametrize("plant, folder", [(link_packages, "packages"),
                                           (link_updates, "updates")])
def test_a_folder_of_the_tree_that_is_a_link_is_refused(publisher, tmp_path, plant, folder,
                                                        reliability_report):
    record = publisher.sign(package_bytes("build"), "17.1.0")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    elsewhere.chmod(0o1777)
    publisher.tree.mkdir(parents=True)
    plant(publisher.tree, elsewhere)
    before = sorted((p.name, p.read_bytes()) for p in elsewhere.iterdir())
    with reliability_report.case("Publishing", f"publish --tree with {folder}/ a link to a 1777 "
                                 "folder", "refused with a clear message; nothing written "
                                 "there or in the tree") as row:
        run = publisher.publish(record)
        assert (run.code, run.reason) == (1, "a folder of the tree is a symbolic link"), run.stderr
        assert f"{folder}/ is a link" in run.stderr
        assert sorted((p.name, p.read_bytes()) for p in elsewhere.iterdir()) == before
        assert elsewhere.stat().st_mode & 0o7777 == 0o1777
        assert not [p for p in publisher.tree.rglob("*") if p.is_file() and not p.is_symlink()]
        row.observed = f"refused: {run.reason}; the other folder unchanged (1777)"


def test_a_source_package_changed_during_the_copy_never_gets_its_name(publisher, tmp_path,
                                                                      reliability_report):
    data = package_bytes("large build", size=128 << 20)
    record = publisher.sign(data, "17.1.0")
    source = publisher.sources / "launcher-17.1.0-amd64.zip"
    (publisher.tree / "packages").mkdir(parents=True)
    with reliability_report.case("Publishing", "the source package rewritten while publish "
                                 "--tree copies it", "refused; no package and no metadata in "
                                 "the tree") as row:
        with TreeWatch([publisher.tree / "packages"]) as watch:
            command = [str(TOOL), "publish", "--tree", str(publisher.tree), "--base-url",
                       publisher.base_url + "/packages", "--packages", str(publisher.sources),
                       "--pubkey", str(TEST_PUB), str(record)]
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            deadline = time.monotonic() + 120
            while not any(e.kind == "CREATE" and e.path.name.endswith(".new")
                          for e in watch.snapshot()):
                assert time.monotonic() < deadline and process.poll() is None, "no copy began"
                time.sleep(0.001)
            with open(source, "r+b") as file:  # the tail, which the copy has not reached yet
                file.seek(len(data) - 4096)
                file.write(b"\xff" * 4096)
            stdout, stderr = process.communicate(timeout=120)
        assert process.returncode == 1, (stdout, stderr)
        assert stderr.splitlines()[0] == "package changed while it was copied into the tree"
        assert list((publisher.tree / "packages").iterdir()) == []
        assert not (publisher.tree / METADATA).exists()
        row.observed = "refused: " + stderr.splitlines()[0] + "; packages/ empty, no metadata"


@pytest.mark.parametrize("arguments", [
    ["--tree", "T", "--out", "latest.json", "--base-url", "https://h/packages", "--packages", "P"],
    ["--tree", "T", "--packages", "P"],
    ["--tree", "T", "--base-url", "https://h/packages"],
    ["--out", "latest.json", "--packages", "P"],
    [],
], ids=["tree and out", "tree without base URL", "tree without packages",
        "packages without tree", "neither"])
def test_publish_wants_one_destination_with_what_it_needs(tmp_path, arguments):
    record = tmp_path / "record.json"
    record.write_text("{}")
    run = tool("publish", "--pubkey", TEST_PUB, *arguments, record)
    assert run.code == 2, run.stderr
    assert not (tmp_path / "T").exists()


# ---- nginx with the guide's configuration --------------------------------------------------

def test_the_guide_shows_whole_the_configuration_that_the_tests_run():
    text = SITE_CONFIG.read_text()
    blocks = GUIDE.read_text().split("```nginx\n")[1:]
    assert any(block.split("```", 1)[0] == text for block in blocks), \
        f"docs/publishing.md does not show {SITE_CONFIG.name} whole"
    # What the tests change: the values of the marked lines, nothing else.
    values = {name: f"VALUE-OF-{name}" for name in HOST_DIRECTIVES}
    changed = [(a, b) for a, b in zip(text.split("\n"), site_config(values, text).split("\n"))
               if a != b]
    assert [b.strip() for _, b in changed] == [f"{n} VALUE-OF-{n};" for n in HOST_DIRECTIVES]


@pytest.fixture
def served(publisher, pki, tmp_path):
    """nginx on a free loopback port serving the publisher's tree."""
    server = Nginx(publisher.tree, tmp_path / "nginx", free_port(), pki.server_cert,
                   pki.server_key)
    publisher.base_url = server.base_url()
    yield server
    server.stop()


def fetch(server, pki, path, headers=None, method="GET"):
    context = ssl.create_default_context(cafile=str(pki.ca_cert))
    connection = http.client.HTTPSConnection("localhost", server.port, context=context,
                                             timeout=10)
    try:
        connection.request(method, path, headers=headers or {})
        response = connection.getresponse()
        return response.status, response.headers, response.read()
    finally:
        connection.close()


QUERIES = ["/updates/latest?platform=windows&architecture=amd64",
           "/updates/latest?platform=windows&architecture=arm64&version=17.0.0",
           "/updates/latest?platform=windows&architecture=amd64&version=99.0.0",
           "/updates/latest?platform=linux&architecture=amd64",
           "/updates/latest"]


def test_nginx_answers_every_query_with_the_one_metadata_file(publisher, served, pki):
    publisher.release(package_bytes("x64"), "17.1.0")
    served.start()
    body = (publisher.tree / METADATA).read_bytes()
    for query in QUERIES:
        status, headers, answer = fetch(served, pki, query)
        assert (status, answer) == (200, body), query
        assert headers["Content-Type"] == "application/json"
        assert headers["Cache-Control"] == "public, max-age=60"
    logged = served.requests(at_least=len(QUERIES))
    assert [r.target for r in logged] == QUERIES
    assert {r.status for r in logged} == {200}


def test_nginx_serves_packages_whole_in_ranges_and_for_good(publisher, served, pki):
    data = package_bytes("x64", size=100000)
    publisher.release(data, "17.1.0")
    served.start()
    path = "/packages/" + tree_name("17.1.0")
    immutable = "public, max-age=31536000, immutable"

    status, headers, body = fetch(served, pki, path)
    assert (status, body, headers["Cache-Control"]) == (200, data, immutable)
    assert headers["Accept-Ranges"] == "bytes"
    status, headers, body = fetch(served, pki, path, {"Range": "bytes=4096-"})
    assert (status, body, headers["Content-Range"]) == (
        206, data[4096:], f"bytes 4096-{len(data) - 1}/{len(data)}")
    assert headers["Cache-Control"] == immutable
    status, headers, _ = fetch(served, pki, path, {"Range": f"bytes={len(data)}-"})
    assert (status, headers["Content-Range"]) == (416, f"bytes */{len(data)}")
    # A package that is not there yet must not be cached as missing.
    status, headers, _ = fetch(served, pki, "/packages/" + tree_name("17.9.0"))
    assert status == 404 and "Cache-Control" not in headers

    assert [(r.status, r.range) for r in served.requests(at_least=4)] == [
        (200, None), (206, "bytes=4096-"), (416, f"bytes={len(data)}-"), (404, None)]


def test_nginx_serves_the_index2_and_the_patches_by_range(publisher, served, pki):
    publisher.release(app_package("17.1.0"), "17.1.0", key=True)
    publisher.release(app_package("17.2.0"), "17.2.0", key=True)
    served.start()
    packages = publisher.tree / "packages"
    name = tree_name("17.2.0")
    short = "public, max-age=60"
    for file in (f"{name}.index2", f"{name}.from-17.1.0.patches"):
        data = (packages / file).read_bytes()
        status, headers, body = fetch(served, pki, f"/packages/{file}")
        assert (status, body, headers["Cache-Control"]) == (200, data, short), file
        assert headers["Content-Type"] == "application/octet-stream"
        status, headers, body = fetch(served, pki, f"/packages/{file}",
                                      {"Range": f"bytes=5-{len(data) - 2}"})
        assert (status, body, headers["Content-Range"]) == (
            206, data[5:-1], f"bytes 5-{len(data) - 2}/{len(data)}"), file
        status, headers, _ = fetch(served, pki, f"/packages/{file}",
                                   {"Range": f"bytes={len(data)}-"})
        assert (status, headers["Content-Range"]) == (416, f"bytes */{len(data)}")
    # A patch file that is not there (yet) is a plain 404, cached by nobody.
    status, headers, _ = fetch(served, pki, f"/packages/{name}.from-17.0.0.patches")
    assert status == 404 and "Cache-Control" not in headers


@pytest.mark.parametrize("path", ["/", "/upload-order.txt", "/packages/", "/updates/",
                                  "/updates/latest/", "/tree/updates/latest"])
def test_nginx_serves_nothing_else_of_the_tree(publisher, served, pki, path):
    publisher.release(package_bytes("x64"), "17.1.0")
    served.start()
    status, _, body = fetch(served, pki, path)
    assert status == 404, (path, body[:200])


PLANTED_BYTES = b"not published: "


def plant_in_tree(tree):
    """What can land in a tree beside what publish --tree wrote: partial
    uploads, sub-folders, dot-files and links, each with bytes of its own."""
    packages = tree / "packages"
    name = tree_name("17.1.0")
    for partial in (f".{name}.4242.new", f"{name}.4242.new", f".{tree_name('17.2.0')}.Xy12Ab",
                    ".hidden"):
        (packages / partial).write_bytes(PLANTED_BYTES + partial.encode())
    (packages / "old").mkdir()
    (packages / "old" / name).write_bytes(PLANTED_BYTES + b"sub-folder")
    os.symlink("/etc/hostname", packages / tree_name("17.9.0"))
    os.symlink("../upload-order.txt", packages / tree_name("17.8.0"))
    os.symlink(packages / name, packages / tree_name("17.7.0"))
    for partial in (f".{name}.index2.4242.new", f"{name}.index2.4242.new",
                    f"{name}.from-17.0.0.patches.4242.new", f".{name}.from-17.0.0.patches",
                    f"{name}.from-latest.patches", f"{name}.patches"):
        (packages / partial).write_bytes(PLANTED_BYTES + partial.encode())
    os.symlink("/etc/hostname", packages / f"{tree_name('17.9.0')}.index2")
    os.symlink("/etc/hostname", packages / f"{name}.from-17.9.0.patches")
    (tree / "updates" / ".latest.4242.new").write_bytes(PLANTED_BYTES + b"metadata")


NAME = tree_name("17.1.0")
UNPUBLISHED = [
    ("GET", f"/packages/.{NAME}.4242.new", "partial upload (dot-file)"),
    ("GET", f"/packages/{NAME}.4242.new", "partial upload"),
    ("GET", f"/packages/.{tree_name('17.2.0')}.Xy12Ab", "rsync's partial file"),
    ("GET", "/packages/.hidden", "dot-file"),
    ("GET", f"/packages/old/{NAME}", "package name in a sub-folder"),
    ("GET", "/packages/old/", "sub-folder listing"),
    ("GET", f"/packages/{tree_name('17.9.0')}", "link to /etc/hostname at a package name"),
    ("GET", f"/packages/{tree_name('17.8.0')}", "link to upload-order.txt at a package name"),
    ("GET", f"/packages/{tree_name('17.7.0')}", "link to the published package"),
    ("GET", f"/packages/.{NAME}.index2.4242.new", "partial v2 index upload (dot-file)"),
    ("GET", f"/packages/{NAME}.index2.4242.new", "partial v2 index upload"),
    ("GET", f"/packages/{NAME}.from-17.0.0.patches.4242.new", "partial patch file upload"),
    ("GET", f"/packages/.{NAME}.from-17.0.0.patches", "patch file name as a dot-file"),
    ("GET", f"/packages/{NAME}.from-latest.patches", "patch file without a version"),
    ("GET", f"/packages/{NAME}.patches", "patch file without its source"),
    ("GET", f"/packages/{tree_name('17.9.0')}.index2", "link to /etc/hostname at a v2 index"),
    ("GET", f"/packages/{NAME}.from-17.9.0.patches", "link to /etc/hostname at a patch file"),
    ("GET", "/updates/.latest.4242.new", "partial metadata upload"),
    ("GET", "/packages/../upload-order.txt", "traversal"),
    ("GET", "/packages/%2e%2e/upload-order.txt", "encoded traversal"),
    ("GET", "/packages/..%2fupload-order.txt", "encoded separator"),
    ("GET", f"/packages/{NAME}/", "package name as a folder"),
    ("GET", f"/packages/{NAME.lower()}", "package name in other case"),
    ("GET", f"/packages/{NAME}%00.txt", "NUL in the name"),
    ("PUT", f"/packages/{NAME}", "PUT"),
    ("DELETE", f"/packages/{NAME}", "DELETE"),
    ("POST", "/updates/latest", "POST"),
]


@pytest.mark.parametrize("method, path, what", UNPUBLISHED, ids=[w for _, _, w in UNPUBLISHED])
def test_nginx_serves_only_the_names_the_tree_publishes(publisher, served, pki, method, path,
                                                        what, reliability_report):
    data = package_bytes("x64")
    publisher.release(data, "17.1.0")
    plant_in_tree(publisher.tree)
    served.start()
    with reliability_report.case("Publishing", f"nginx with the guide's site file: {method} "
                                 f"{path} ({what})", "not served; no cache header") as row:
        status, headers, body = fetch(served, pki, path, method=method)
        assert status in (400, 403, 404, 405), (status, body[:200])
        assert PLANTED_BYTES not in body and data not in body
        assert b"upload in this order" not in body.lower()
        assert "immutable" not in headers.get("Cache-Control", "")
        row.observed = f"{status}"
        # What is published still is.
        assert fetch(served, pki, f"/packages/{NAME}")[::2] == (200, data)


# ---- The setup against nginx -------------------------------------------------------------------

@pytest.fixture
def download_folder(user_folders):
    """The prefix's download folder without any file of these tests' versions."""
    folder = user_folders.local_app_data.parent.parent / "Temp" / "tarnwick-setup"
    folder.mkdir(parents=True, exist_ok=True)

    def clean():
        for version in VERSIONS:
            for name in (tree_name(version), tree_name(version) + ".part"):
                (folder / name).unlink(missing_ok=True)

    clean()
    yield folder
    clean()


@pytest.fixture
def api_nginx(publisher, trusted_ca, tmp_path, tools, user_folders, download_folder, build_dir,
              request):
    """nginx at the test build's built-in release API address serving the
    publisher's tree, trusted by the prefix; no registration before and
    after the test. Its access log is kept as build/test/nginx-logs/TEST.log."""
    support.remove_registration(tools, user_folders)
    publisher.base_url = f"https://localhost:{API_PORT}"
    server = Nginx(publisher.tree, tmp_path / "nginx", API_PORT, trusted_ca.server_cert,
                   trusted_ca.server_key)
    yield server
    server.stop()
    logs = build_dir / "nginx-logs"
    logs.mkdir(exist_ok=True)
    (logs / f"{request.node.name}.log").write_text(
        "".join(line + "\n" for line in server.log_lines()))
    support.remove_registration(tools, user_folders)


@pytest.fixture
def install(run_setup, tmp_path):
    """A silent install into one directory; gives the run. The launcher
    that the setup starts records its start beside the test."""
    target = tmp_path / "Games" / "Tarnwick Launcher"
    record = tmp_path / "launcher-starts.jsonl"

    def run(*switches, timeout=240):
        words = wine_path(target).split(" ")
        result = run_setup("/S", *switches, f"/D={words[0]}", *words[1:],
                           env={support.RECORD_VARIABLE: wine_path(record)}, timeout=timeout)
        result.target = target
        result.record = record
        return result

    return run


def launcher_package(build_dir, text, payload=0):
    files = {"version.txt": text.encode()}
    if payload:
        files["data/payload.bin"] = os.urandom(payload)
    return support.launcher_package(build_dir, files, compression=0)


def query(version=None):
    target = "/updates/latest?platform=windows&architecture=amd64"
    return target + (f"&version={version}" if version else "")


def test_a_silent_install_from_the_tree(api_nginx, publisher, install, build_dir,
                                        download_folder):
    package = launcher_package(build_dir, "17.1.0")
    publisher.release(package, "17.1.0")
    api_nginx.start()
    run = install()
    assert run.code == 0, run.stderr
    assert (run.target / "version.txt").read_bytes() == b"17.1.0"
    assert (run.target / support.LAUNCHER_NAME).read_bytes() == support.launcher_bytes(build_dir)
    support.wait_for_records(run.record)

    # The package and, beside it, the v2 index (it carries what the entry
    # policy needs of the central directory), so that the install unpacks
    # while the package arrives; nginx logs each as it ends.
    logged = api_nginx.requests(at_least=3)
    package_path = "/packages/" + tree_name("17.1.0")
    assert [(r.method, r.target, r.status) for r in logged[:1]] == [("GET", query(), 200)]
    whole, index = sorted(logged[1:], key=lambda r: r.target)
    assert [(r.method, r.target, r.status) for r in (whole, index)] == [
        ("GET", package_path, 200), ("GET", package_path + ".index2", 200)]
    assert whole.range is None
    assert whole.bytes == len(package)
    assert (download_folder / tree_name("17.1.0")).read_bytes() == package


def test_a_partial_download_is_resumed_with_a_range_request(api_nginx, publisher, install,
                                                            build_dir, download_folder):
    package = launcher_package(build_dir, "17.2.0", payload=2 << 20)
    publisher.release(package, "17.2.0")
    half = len(package) // 2
    # What an interrupted run leaves: the first half under the .part name.
    (download_folder / (tree_name("17.2.0") + ".part")).write_bytes(package[:half])
    api_nginx.start()
    run = install()
    assert run.code == 0, run.stderr
    assert (run.target / "version.txt").read_bytes() == b"17.2.0"
    support.wait_for_records(run.record)

    logged = api_nginx.requests(at_least=3)
    package_path = "/packages/" + tree_name("17.2.0")
    assert (logged[0].target, logged[0].status) == (query(), 200)
    rest, index = sorted(logged[1:3], key=lambda r: r.target)
    assert (index.target, index.status) == (package_path + ".index2", 200)
    assert (rest.target, rest.status, rest.range, rest.bytes) == (
        package_path, 206, f"bytes={half}-", len(package) - half)
    assert (download_folder / tree_name("17.2.0")).read_bytes() == package
    assert not (download_folder / (tree_name("17.2.0") + ".part")).exists()


def test_a_new_release_in_the_tree_reaches_the_next_run(api_nginx, publisher, install,
                                                        build_dir, download_folder):
    publisher.release(launcher_package(build_dir, "17.3.0"), "17.3.0")
    api_nginx.start()
    assert install().code == 0
    # The new release goes into the tree while nginx serves it.
    publisher.release(launcher_package(build_dir, "17.4.0"), "17.4.0")
    run = install("/update")
    assert run.code == 0, run.stderr
    assert (run.target / "version.txt").read_bytes() == b"17.4.0"
    support.wait_for_records(run.record, 2)

    # The update takes the v2 index beside the package and the changed
    # entries, by patch from the release before or by range: never the
    # whole package.
    first = "/packages/" + tree_name("17.3.0")
    package = "/packages/" + tree_name("17.4.0")
    logged = [(r.target, r.status, r.range) for r in api_nginx.requests(at_least=6)]
    # The first install asks for its package and its index at once.
    assert sorted((target, status) for target, status, _ in logged[:3]) == sorted([
        (query(), 200), (first + ".index2", 200), (first, 200)])
    assert [(target, status) for target, status, _ in logged[3:5]] == [
        (query(), 200), (package + ".index2", 200)]
    assert logged[5:], logged
    assert all(target.startswith(package) and status == 206 and wanted.startswith("bytes=")
               for target, status, wanted in logged[5:]), logged
    fetched = sum(r.bytes for r in api_nginx.requests(at_least=6)[5:])
    assert fetched < (publisher.tree / "packages" / tree_name("17.4.0")).stat().st_size // 4


def test_a_package_missing_from_the_tree_ends_with_code_3(api_nginx, publisher, install,
                                                          build_dir):
    publisher.release(launcher_package(build_dir, "17.6.0"), "17.6.0")
    # The metadata went up, its package did not: what the upload order
    # prevents.
    (publisher.tree / "packages" / tree_name("17.6.0")).unlink()
    api_nginx.start()
    run = install()
    assert run.code == 3
    result = read_result(run.target)
    assert (result["code"], result["detail"]) == ("3", "package HTTP 404")
    package_path = "/packages/" + tree_name("17.6.0")
    logged = api_nginx.requests(at_least=8)
    # The v2 index comes beside the download, every attempt of which is
    # answered 404.
    assert [(r.path, r.status) for r in logged if r.path != package_path] == [
        ("/updates/latest", 200), (package_path + ".index2", 200)]
    downloads = [(r.status, r.range) for r in logged if r.path == package_path]
    assert downloads == [(404, None)] * 6
    assert not (run.target / support.LAUNCHER_NAME).exists()


def read_result(directory):
    """The result file the setup leaves after a failed install."""
    raw = (pathlib.Path(directory) / ".setup-result.ini").read_bytes()
    assert raw[:2] == b"\xff\xfe"
    lines = raw[2:].decode("utf-16-le").split("\r\n")
    return dict(line.split("=", 1) for line in lines[1:] if "=" in line)
