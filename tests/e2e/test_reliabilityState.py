"""Hostile local state against the whole setup: what an attacker or an
unlucky player leaves in the install directory and the download folder.
Files swapped under the setup while it checks and unpacks them, links and
hard links at the names it writes, paths beyond the Windows limit, a folder
where the package now has a file, and central directories of any size.

The runs are silent QA runs that start nothing afterwards, with packages
handed over through the environment or served by a release service of the
test's own (QUARRIX_URL)."""

from __future__ import annotations

import os
import pathlib
import shutil
import sys
import threading
from typing import Dict, List

import pytest

import install_support as support
import reliability_support as rs
from paths import ROOT

sys.path.insert(0, str(ROOT / "tests"))

from corpus import zipwriter as zw  # noqa: E402

SAVE = "saves.dat"


def qa_env(service) -> Dict[str, str]:
    return {**rs.QA_QUIET, "QUARRIX_URL": service.base_url()}


def previous_installation(setup_exe, folder: pathlib.Path) -> pathlib.Path:
    """A real installation of release 1.3.0 with the player's file."""
    target = folder / "Tarnwick Launcher"
    package = folder / "previous.zip"
    package.write_bytes(support.zip_package({support.LAUNCHER_NAME: b"MZ previous launcher",
                                             "data/old.txt": b"previous"}))
    run = rs.run_setup(setup_exe, "/S", "/qa", *rs.directory_args(target), env={
        **rs.QA_QUIET, **support.handed_package_environment(package, "1.3.0")})
    assert run.code == 0, run
    package.unlink()
    (target / SAVE).write_bytes(b"the player's own")
    return target


@pytest.fixture
def download_folder(user_folders):
    """The prefix's download folder, emptied of this test's files after it."""
    folder = user_folders.download_folder
    folder.mkdir(parents=True, exist_ok=True)
    before = set(folder.iterdir())
    yield folder
    for path in set(folder.iterdir()) - before:
        path.unlink()


def package_with(build_dir, marker: str) -> bytes:
    """A launcher package whose one data file tells which package it is; a
    few MiB, so that hashing it takes a while."""
    return support.launcher_package(build_dir, {f"{marker}.txt": marker.encode(),
                                                "data/filler.bin": os.urandom(6 << 20)},
                                    compression=0)


# ---- Files swapped between the checks and the unpacking ---------------------------------------

class Flipper(threading.Thread):
    """Keeps putting one file and then the other at `path`, as fast as it
    can, each time in one rename (a fresh hard link moved over the name)."""

    def __init__(self, path: pathlib.Path, real: pathlib.Path, forged: pathlib.Path):
        super().__init__(daemon=True)
        self.path, self.sources = path, (real, forged)
        self.flips = 0
        self._halt = threading.Event()

    def run(self) -> None:
        temporary = self.path.with_name(self.path.name + ".flip")
        while not self._halt.is_set():
            if temporary.exists():
                temporary.unlink()
            os.link(self.sources[self.flips % 2], temporary)
            os.replace(temporary, self.path)
            self.flips += 1

    def stop(self) -> None:
        self._halt.set()
        self.join()


RUNS = 10


@pytest.mark.parametrize("where", ["handed package", "kept download"])
def test_a_package_swapped_on_disk_while_it_is_checked_is_never_installed(
        where, setup_exe, build_dir, release_service, download_folder, tmp_path,
        reliability_report):
    version = {"handed package": "1.8.0", "kept download": "1.8.1"}[where]
    real_bytes, forged_bytes = package_with(build_dir, "real"), package_with(build_dir, "forged")
    # The service has the real package, signed: a fallback or a fresh
    # download installs it.
    support.publish_package(release_service, real_bytes, version)
    folder = tmp_path / "swapped" if where == "handed package" else download_folder
    folder.mkdir(exist_ok=True)
    real, forged = folder / "real.bin", folder / "forged.bin"
    real.write_bytes(real_bytes)
    forged.write_bytes(forged_bytes)
    if where == "handed package":
        path = folder / "handed.zip"
        shutil.copyfile(real, path)
        env = {**qa_env(release_service), **support.handed_package_environment(path, version)}
    else:
        path = download_folder / f"TarnwickLauncher-{version}-windows-amd64.zip"
        env = qa_env(release_service)
    target = previous_installation(setup_exe, tmp_path)
    expected = f"{RUNS} runs while another process keeps swapping a forged package in and " \
               "out under the package's name: none installs the forged package; each "\
               "installs the real one or refuses with code 4"
    with reliability_report.case("Hostile local state", f"a {where} swapped on disk over and "
                                 "over while the setup checks and unpacks it", expected) as row:
        outcomes: List[int] = []
        flipper = Flipper(path, real, forged)
        flipper.start()
        try:
            for _ in range(RUNS):
                run = rs.run_setup(setup_exe, "/S", "/qa", *rs.directory_args(target), env=env)
                outcomes.append(run.code)
                assert not (target / "forged.txt").exists(), "the forged package was installed"
                if run.code == 0:
                    assert (target / "real.txt").read_bytes() == b"real"
                else:
                    assert run.code == 4, run
                    result = rs.read_result(target / rs.RESULT_NAME)
                    assert result["detail"] == "package size or SHA256 mismatch", result
        finally:
            flipper.stop()
        row.observed = f"{flipper.flips} swaps during {RUNS} runs; exit codes " + \
                       ", ".join(f"{outcomes.count(c)} × {c}" for c in sorted(set(outcomes))) + \
                       "; the forged package never installed"
    for leftover in (real, forged):
        leftover.unlink()


# ---- Links and hard links at the names the setup writes ----------------------------------------

def test_links_and_hard_links_in_the_folders_write_nothing_outside(
        setup_exe, build_dir, release_service, download_folder, tmp_path, reliability_report):
    version = "1.8.2"
    package = package_with(build_dir, "real")
    support.publish_package(release_service, package, version)
    target = previous_installation(setup_exe, tmp_path)
    # Outside the installation, on the same file system as the prefix.
    outside = download_folder.parent / f"outside-{tmp_path.name}"
    shutil.rmtree(outside, ignore_errors=True)
    (outside / "folder").mkdir(parents=True)
    (outside / "folder" / "mine.txt").write_bytes(b"a file of the player's, elsewhere")
    victims = {name: outside / f"{name}.victim" for name in
               ("result", "setup", "uninstaller", "part")}
    for name, victim in victims.items():
        victim.write_bytes(f"outside {name} ".encode() * 1000)
    # A folder link inside the staging folder, and hard links where the
    # setup creates its result file, its copies and the download's part.
    (target / rs.STAGING_NAME).mkdir()
    os.symlink(outside / "folder", target / rs.STAGING_NAME / "data", target_is_directory=True)
    os.link(victims["result"], target / rs.RESULT_NAME)
    os.link(victims["setup"], target / "TarnwickSetup.exe.tmp")
    os.link(victims["uninstaller"], target / "Uninstall.exe.tmp")
    part = download_folder / f"TarnwickLauncher-{version}-windows-amd64.zip.part"
    os.link(victims["part"], part)
    before = rs.snapshot(outside)
    expected = "exit 0 with the package installed; the folder outside and every file a hard " \
               "link shared its bytes with byte-identical; the staging folder that held the " \
               "link set aside (Wine will not remove a host link as a link)"
    try:
        with reliability_report.case("Hostile local state", "a folder link in .setup-staging, "
                                     "hard links at .setup-result.ini, TarnwickSetup.exe.tmp, "
                                     "Uninstall.exe.tmp and the download's .part", expected) as row:
            run = rs.run_setup(setup_exe, "/S", "/qa", *rs.directory_args(target),
                               env=qa_env(release_service))
            row.observed = f"exit {run.code}"
            assert run.code == 0, (run, rs.read_result(target / rs.RESULT_NAME))
            assert (target / "real.txt").read_bytes() == b"real"
            assert rs.snapshot(outside) == before
            row.observed += "; outside byte-identical"
            assert not (target / rs.STAGING_NAME).exists()
            aside = sorted(p.name for p in target.glob(rs.STAGING_NAME + "-*"))
            row.observed += f"; staging folder {'set aside as ' + aside[0] if aside else 'removed'}"
            # The download went on from nothing: no byte of the linked part
            # was taken for the package's.
            (request,) = [r for r in release_service.requests if r.path.startswith("/packages/")]
            assert not request.range, request.headers
            row.observed += ", the part not resumed"
    finally:
        shutil.rmtree(outside, ignore_errors=True)


# ---- Host file links and dangling links at the names the setup uses ---------------------------
# Under Wine a host symbolic link to a file looks like a plain file, and
# deleting or moving it by name deletes or moves what it points to; a
# dangling one is invisible to Windows code and still holds its name.

# The names in the install directory where a link stood in the trials, with
# the victim each pointed to.
LINKED_NAMES = [
    f"{rs.STAGING_NAME}/left.bin",
    f"{rs.STAGING_NAME}-3/left.bin",
    f"{support.LAUNCHER_NAME}.old",
    f"{rs.RESULT_NAME}.tmp",
    rs.RESULT_NAME,
    support.OLD_LAUNCHER_NAME,
    rs.LOCK_NAME,
    "TarnwickSetup.exe.tmp",
    "Uninstall.exe.tmp",
    support.LAUNCHER_NAME,
]


def plant_links(target: pathlib.Path, outside: pathlib.Path, names, part=None) -> Dict[str, bytes]:
    """A host link at each name, to a victim of its own outside; gives each
    victim's bytes by its file name."""
    victims = {}
    outside.mkdir(parents=True, exist_ok=True)
    for number, name in enumerate(list(names) + ([part] if part else [])):
        victim = outside / f"victim-{number}.bin"
        victim.write_bytes(f"victim {number} {name} ".encode() * 200)
        victims[victim.name] = victim.read_bytes()
        link = part if name == part else target / name
        link.parent.mkdir(parents=True, exist_ok=True)
        if os.path.lexists(link):
            link.unlink()
        os.symlink(victim, link)
    return victims


def victims_unchanged(outside: pathlib.Path, victims: Dict[str, bytes]) -> List[str]:
    return [name for name, data in victims.items()
            if not (outside / name).is_file() or (outside / name).read_bytes() != data]


def test_file_links_at_every_name_the_setup_touches_leave_what_they_point_to_alone(
        setup_exe, build_dir, release_service, download_folder, tmp_path, reliability_report):
    version = "1.8.4"
    package = package_with(build_dir, "linked")
    support.publish_package(release_service, package, version)
    target = previous_installation(setup_exe, tmp_path)
    outside = tmp_path / "outside"
    part = download_folder / f"TarnwickLauncher-{version}-windows-amd64.zip.part"
    victims = plant_links(target, outside, LINKED_NAMES, part)
    expected = "exit 0 with the package installed and every victim byte-identical; the " \
               "installed launcher's link replaced by the new launcher as a link; then a " \
               "second update exits 0 as well"
    with reliability_report.case("Hostile local state", "host file links (to victims outside) "
                                 "in .setup-staging and a set-aside .setup-staging-3, at "
                                 "Tarnwick Launcher.exe.old, .setup-result.ini(.tmp), "
                                 "TarnwickLauncher.exe, .setup.lock, TarnwickSetup.exe.tmp, "
                                 "Uninstall.exe.tmp, the installed launcher itself and the "
                                 "download's .part", expected) as row:
        run = rs.run_setup(setup_exe, "/S", "/qa", *rs.directory_args(target),
                           env=qa_env(release_service))
        row.observed = f"exit {run.code}"
        assert run.code == 0, (run, rs.read_result(target / rs.RESULT_NAME))
        assert (target / "linked.txt").read_bytes() == b"linked"
        assert victims_unchanged(outside, victims) == []
        row.observed += "; every victim byte-identical"
        launcher = target / support.LAUNCHER_NAME
        assert not launcher.is_symlink() and launcher.read_bytes()[:2] == b"MZ"
        assert not (target / rs.LOCK_NAME).exists() or (target / rs.LOCK_NAME).is_symlink()
        # The part that was a link was not resumed from the victim's bytes.
        assert all(not r.range for r in release_service.requests
                   if r.path.startswith("/packages/")), release_service.requests

        newer = package_with(build_dir, "again")
        support.publish_package(release_service, newer, "1.8.5")
        run = rs.run_setup(setup_exe, "/S", "/qa", *rs.directory_args(target),
                           env=qa_env(release_service))
        row.observed += f"; the next update exit {run.code}"
        assert run.code == 0, (run, rs.read_result(target / rs.RESULT_NAME))
        assert (target / "again.txt").read_bytes() == b"again"
        assert victims_unchanged(outside, victims) == []
        row.observed += ", victims still byte-identical"


def test_dangling_links_at_the_fixed_names_block_no_run(
        setup_exe, build_dir, release_service, download_folder, tmp_path, reliability_report):
    version = "1.8.6"
    package = package_with(build_dir, "dangling")
    support.publish_package(release_service, package, version)
    target = previous_installation(setup_exe, tmp_path)
    nowhere = tmp_path / "nowhere"
    names = [rs.RESULT_NAME, f"{rs.RESULT_NAME}.tmp", rs.LOCK_NAME, "TarnwickSetup.exe.tmp",
             "Uninstall.exe.tmp", f"{support.LAUNCHER_NAME}.old", rs.STAGING_NAME]
    for name in names:
        os.symlink(nowhere / name, target / name)
    part = download_folder / f"TarnwickLauncher-{version}-windows-amd64.zip.part"
    os.symlink(nowhere / "part", part)
    expected = "exit 0 twice in a row, the package installed; nothing created where the " \
               "links point"
    with reliability_report.case("Hostile local state", "dangling host links at "
                                 ".setup-result.ini(.tmp), .setup.lock, TarnwickSetup.exe.tmp, "
                                 "Uninstall.exe.tmp, Tarnwick Launcher.exe.old, .setup-staging "
                                 "and the download's .part", expected) as row:
        codes = []
        for _ in range(2):
            run = rs.run_setup(setup_exe, "/S", "/qa", *rs.directory_args(target),
                               env=qa_env(release_service))
            codes.append(run.code)
            assert run.code == 0, (run, rs.read_result(target / rs.RESULT_NAME))
        row.observed = "exit " + ", ".join(map(str, codes))
        assert (target / "dangling.txt").read_bytes() == b"dangling"
        assert not nowhere.exists()
        row.observed += "; nothing created where the links point"
    if os.path.lexists(part):
        part.unlink()


def test_a_file_link_in_the_staging_folders_place_is_never_moved(
        setup_exe, build_dir, tmp_path, reliability_report):
    target = previous_installation(setup_exe, tmp_path)
    outside = tmp_path / "outside"
    victims = plant_links(target, outside, [rs.STAGING_NAME])
    package = tmp_path / "next.zip"
    package.write_bytes(support.launcher_package(build_dir, {"next.txt": b"next"}))
    expected = "exit 0 with the package installed; the victim byte-identical where it was"
    with reliability_report.case("Hostile local state", "a host file link (to a victim "
                                 "outside) in the place of .setup-staging", expected) as row:
        run = rs.run_setup(setup_exe, "/S", "/qa", *rs.directory_args(target), env={
            **rs.QA_QUIET, **support.handed_package_environment(package, "1.4.0")})
        row.observed = f"exit {run.code}"
        assert run.code == 0, (run, rs.read_result(target / rs.RESULT_NAME))
        assert (target / "next.txt").read_bytes() == b"next"
        assert victims_unchanged(outside, victims) == []
        assert not list(target.glob(rs.STAGING_NAME + "*"))
        row.observed += "; the victim byte-identical, the link gone as a link"


@pytest.mark.parametrize("kind", ["file", "dangling link", "link to another folder"])
def test_something_in_the_download_folders_place_makes_the_setup_use_another(
        kind, setup_exe, build_dir, release_service, download_folder, tmp_path,
        reliability_report):
    version = "1.8.7"
    support.publish_package(release_service, package_with(build_dir, "elsewhere"), version)
    target = tmp_path / "Tarnwick Launcher"
    moved = download_folder.with_name(download_folder.name + "-moved")
    shutil.rmtree(moved, ignore_errors=True)
    download_folder.rename(moved)
    fallback = download_folder.with_name(download_folder.name + "-1")
    elsewhere = tmp_path / "elsewhere"
    try:
        if kind == "file":
            download_folder.write_bytes(b"a file in the folder's place")
        elif kind == "dangling link":
            os.symlink(tmp_path / "nowhere", download_folder)
        else:
            elsewhere.mkdir()
            os.symlink(elsewhere, download_folder)
        expected = "exit 0, the package downloaded into tarnwick-setup-1 beside it; what " \
                   "stood at the name untouched"
        with reliability_report.case("Hostile local state", f"a {kind} where the download "
                                     "folder %TEMP%\\tarnwick-setup goes", expected) as row:
            run = rs.run_setup(setup_exe, "/S", "/qa", *rs.directory_args(target),
                               env=qa_env(release_service))
            row.observed = f"exit {run.code}"
            assert run.code == 0, (run, rs.read_result(target / rs.RESULT_NAME))
            assert (target / "elsewhere.txt").read_bytes() == b"elsewhere"
            package = fallback / f"TarnwickLauncher-{version}-windows-amd64.zip"
            assert package.is_file(), sorted(os.listdir(fallback)) if fallback.exists() else None
            row.observed += f"; the package in {fallback.name}"
            # The run's log went to the same folder and says where the package went.
            log = (fallback / "setup.log").read_text(encoding="utf-8").splitlines()
            assert any("download folder: using " in line and line.endswith("\\" + fallback.name)
                       for line in log), log
            if kind == "file":
                assert download_folder.read_bytes() == b"a file in the folder's place"
            elif kind == "dangling link":
                assert download_folder.is_symlink() and not (tmp_path / "nowhere").exists()
            else:
                assert download_folder.is_symlink() and not list(elsewhere.iterdir())
            row.observed += "; the name untouched"
    finally:
        if os.path.lexists(download_folder):
            download_folder.unlink()
        moved.rename(download_folder)
        shutil.rmtree(fallback, ignore_errors=True)


# ---- Network shares ---------------------------------------------------------------------------

@pytest.fixture
def network_share(tmp_path):
    """A host folder as \\\\tarnwick-srv\\share through the prefix's dosdevices/unc."""
    folder = tmp_path / "share"
    folder.mkdir()
    server = pathlib.Path(os.environ["WINEPREFIX"]) / "dosdevices" / "unc" / "tarnwick-srv"
    server.mkdir(parents=True, exist_ok=True)
    link = server / "share"
    if os.path.lexists(link):
        link.unlink()
    link.symlink_to(folder)
    try:
        yield folder
    finally:
        link.unlink()


def test_a_folder_on_a_network_share_installs_and_updates(
        setup_exe, build_dir, network_share, tmp_path, reliability_report):
    directory = r"\\tarnwick-srv\share\Games\Tarnwick"
    first = tmp_path / "first.zip"
    first.write_bytes(support.launcher_package(build_dir, {"data/one.txt": b"one"}))
    second = tmp_path / "second.zip"
    second.write_bytes(support.launcher_package(build_dir, {"data/two.txt": b"two"}))
    expected = "exit 0: the package in the share's folder; an update of it exit 0 with the " \
               "previous files replaced and no backup, staging folder or lock left"
    with reliability_report.case("Network shares", r"/D=\\tarnwick-srv\share\Games\Tarnwick "
                                 "(a host folder linked at dosdevices/unc)", expected) as row:
        run = rs.run_setup(setup_exe, "/S", "/qa", f"/D={directory}", env={
            **rs.QA_QUIET, **support.handed_package_environment(first, "1.3.0")})
        row.observed = f"exit {run.code}"
        installed = network_share / "Games" / "Tarnwick"
        assert run.code == 0, (run, rs.read_result(installed / rs.RESULT_NAME))
        assert (installed / "data" / "one.txt").read_bytes() == b"one"
        run = rs.run_setup(setup_exe, "/S", "/qa", f"/D={directory}", env={
            **rs.QA_QUIET, **support.handed_package_environment(second, "1.3.1")})
        row.observed += f", update exit {run.code}"
        assert run.code == 0, (run, rs.read_result(installed / rs.RESULT_NAME))
        assert (installed / "data" / "two.txt").read_bytes() == b"two"
        left = sorted(p.name for p in installed.iterdir())
        assert not [name for name in left if name.endswith((".old", ".tmp")) or
                    name.startswith((rs.STAGING_NAME, rs.LOCK_NAME, rs.RESULT_NAME))], left
        row.observed += "; nothing of the setup's own left"


# ---- Paths beyond the Windows limit ------------------------------------------------------------

def test_a_path_beyond_the_windows_limit_is_refused_and_never_blocks_an_update(
        setup_exe, build_dir, tmp_path, reliability_report):
    target = previous_installation(setup_exe, tmp_path)
    long_package = tmp_path / "long.zip"
    long_package.write_bytes(support.launcher_package(build_dir, {"deep/" * 49 + "x.txt": b"x"}))
    before = rs.snapshot(target)
    expected = "exit 4 \"ZIP path exceeds the 260-character Windows path limit\" before anything " \
               "is written; then a staging tree deeper than the limit (as an older setup could " \
               "leave) does not stop the next update: exit 0, the tree gone"
    with reliability_report.case("Hostile local state", "an entry whose path has 250 "
                                 "characters; a staging tree of 350 characters left behind",
                                 expected) as row:
        run = rs.run_setup(setup_exe, "/S", "/qa", *rs.directory_args(target), env={
            **rs.QA_QUIET, **support.handed_package_environment(long_package, "1.8.3")})
        result = rs.read_result(target / rs.RESULT_NAME)
        row.observed = f"exit {run.code} \"{result and result['detail']}\""
        assert run.code == 4, (run, result)
        assert result["detail"] == "ZIP path exceeds the 260-character Windows path limit"
        difference = rs.tree_difference(before, rs.snapshot(target))
        assert difference == {"added": [rs.RESULT_NAME], "removed": [], "changed": []}, difference

        deep = target / rs.STAGING_NAME / pathlib.Path(*["abcdefghij"] * 30)
        deep.mkdir(parents=True)
        (deep / "left.bin").write_bytes(b"from an older setup")
        good = tmp_path / "good.zip"
        good.write_bytes(support.launcher_package(build_dir, {"real.txt": b"real"}))
        run = rs.run_setup(setup_exe, "/S", "/qa", *rs.directory_args(target), env={
            **rs.QA_QUIET, **support.handed_package_environment(good, "1.8.4")})
        row.observed += f"; next update over a {len(str(deep))}-character staging tree: " \
                        f"exit {run.code}"
        assert run.code == 0, (run, rs.read_result(target / rs.RESULT_NAME))
        assert not (target / rs.STAGING_NAME).exists()
        assert not list(target.glob(rs.STAGING_NAME + "-*"))
        row.observed += ", tree removed"


# ---- A folder where the package now has a file -------------------------------------------------

def test_a_folder_where_the_package_has_a_file_never_makes_updates_impossible(
        setup_exe, build_dir, tmp_path, reliability_report):
    target = previous_installation(setup_exe, tmp_path)
    (target / "data" / "c.txt").mkdir()
    (target / "data" / "c.txt" / "mine.txt").write_bytes(b"the player's")
    expected = "three updates in a row exit 0 each, without waiting on the folder; the " \
               "package's file in place; the folder kept whole as data\\c.txt.old"
    with reliability_report.case("Hostile local state", "a folder data\\c.txt (with a player's "
                                 "file in it) where the package has the file data/c.txt, three "
                                 "updates in a row", expected) as row:
        observed = []
        for number in range(3):
            package = tmp_path / f"update-{number}.zip"
            package.write_bytes(support.launcher_package(
                build_dir, {"data/c.txt": f"update {number}".encode()}))
            run = rs.run_setup(setup_exe, "/S", "/qa", *rs.directory_args(target), env={
                **rs.QA_QUIET, **support.handed_package_environment(package, f"1.9.{number}")})
            observed.append(f"exit {run.code} in {run.seconds:.1f} s")
            row.observed = "; ".join(observed)
            assert run.code == 0, (run, rs.read_result(target / rs.RESULT_NAME))
            assert run.seconds < 45   # no 60 s of retries on the folder
            assert (target / "data" / "c.txt").read_bytes() == f"update {number}".encode()
            assert (target / "data" / "c.txt.old" / "mine.txt").read_bytes() == b"the player's"
            assert sorted(p.name for p in (target / "data").iterdir()) == \
                ["c.txt", "c.txt.old", "old.txt"]
        row.observed += "; the player's folder kept as data\\c.txt.old"


# ---- Central directories of any size ------------------------------------------------------------

def huge_central_directory() -> bytes:
    """12,000 central entries with 32,000-byte names, all sharing one local
    header: 385 MB that stay within every other rule."""
    name = lambda i: f"{i:05}-" + "n" * 31994  # noqa: E731
    entries = [zw.file(support.LAUNCHER_NAME, b"MZ launcher"), zw.file(name(0), b"shared")]
    entries += [zw.Entry(name(i), shares=1) for i in range(1, 12000)]
    return zw.build(entries)


def deepest_name() -> bytes:
    """One file whose name has 16,383 levels."""
    return zw.build([zw.file(support.LAUNCHER_NAME, b"MZ launcher"),
                     zw.file("a/" * 16383 + "b", b"deep")])


@pytest.mark.parametrize("case, build, detail", [
    ("12,000 central entries with 32,000-byte names sharing one local header",
     huge_central_directory, "ZIP names exceed 8 MiB in all"),
    ("one file name of 16,383 levels", deepest_name,
     "ZIP path exceeds the 260-character Windows path limit"),
])
def test_any_central_directory_is_checked_in_bounded_memory(
        case, build, detail, setup_exe, tmp_path, reliability_report):
    target = previous_installation(setup_exe, tmp_path)
    package = tmp_path / "package.zip"
    package.write_bytes(build())
    size_mb = package.stat().st_size / 1e6
    expected = f"exit 4 \"{detail}\" within seconds; peak memory of the setup process " \
               "below 100 MiB"
    with reliability_report.case("Hostile local state", f"{case} ({size_mb:.0f} MB, signed)",
                                 expected) as row:
        run, peak = rs.run_setup_measured(setup_exe, "/S", "/qa", *rs.directory_args(target),
                                          env={**rs.QA_QUIET,
                                               **support.handed_package_environment(package, "2.0.0")})
        result = rs.read_result(target / rs.RESULT_NAME)
        row.observed = f"exit {run.code} \"{result and result['detail']}\" after " \
                       f"{run.seconds:.1f} s; peak memory {peak:.1f} MiB"
        assert run.code == 4, (run, result)
        assert result["detail"] == detail
        assert 0 < peak < 100
    package.unlink()
