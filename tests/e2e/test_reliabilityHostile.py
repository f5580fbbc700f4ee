"""Hostile packages against the whole setup: every archive of the corpus
(tests/corpus/hostile.py), signed correctly with the release key and handed
to the real TarnwickSetup.exe (TARNWICK_SETUP_PAYLOAD, _VERSION, _SIG), so
that only the entry policy and the extraction stand between it and the
disk. Each runs over a previous installation of its own.

For each case: the exit code and the result file's detail are the corpus's;
an inotify watch over the folder that holds the installation (everything
but the inside of ".setup-staging") proves that a refused package wrote
nothing outside the staging folder except the lock and the result file; a
snapshot before and after proves that the previous installation is
byte-identical, or, for a package that installs by design, that it holds
exactly the package's files over the files that were there. The prefix's
user folders are compared before and after the whole batch.

All cases run in one batch, several setups at a time, each in its own
directory; the test per case only judges its run."""

from __future__ import annotations

import concurrent.futures
import dataclasses
import pathlib
import shutil
import sys
from typing import Dict, List, Optional

import pytest

import install_support as support
import reliability_support as rs
from paths import ROOT
from fswatch import TreeWatch

sys.path.insert(0, str(ROOT / "tests"))

from corpus import hostile  # noqa: E402
from tarnwick_release import policy, zipreader  # noqa: E402

CASES = hostile.cases()
VERSION = "1.4.0"
PARALLEL = 8
SECTION = "Hostile packages"

# What the previous installation holds: a package installed by the setup
# (names that many hostile archives reach for), and a file of the player's.
PREVIOUS_PACKAGE = {
    hostile.LAUNCHER_NAME: b"MZ previous launcher",
    "x.dll": b"previous x",
    "bin/core.dll": b"previous core" * 100,
    "readme.txt": b"previous readme\n",
    "data/config.json": b'{"previous": true}',
    "a/b.txt": b"previous b",
}
FOREIGN_FILES = {"saves/slot1.dat": b"the player's own save"}


@dataclasses.dataclass
class HostileRun:
    run: rs.SetupRun
    result: Optional[Dict[str, str]]
    before: rs.Tree
    after: rs.Tree
    events: List
    package: pathlib.Path


def install_dir(case_root: pathlib.Path) -> pathlib.Path:
    return case_root / "Games" / "Tarnwick Launcher"


def previous_installation(setup_exe, folder: pathlib.Path) -> pathlib.Path:
    """A real installation by the setup, plus the player's file."""
    package = folder / "previous.zip"
    package.write_bytes(support.zip_package(PREVIOUS_PACKAGE))
    target = folder / "installation"
    env = {**rs.QA_QUIET, **support.handed_package_environment(package, "1.3.0")}
    run = rs.run_setup(setup_exe, "/S", "/qa", *rs.directory_args(target), env=env)
    assert run.code == 0, run
    for name, data in FOREIGN_FILES.items():
        (target / name).parent.mkdir(parents=True, exist_ok=True)
        (target / name).write_bytes(data)
    return target


def expected_package_files(package: pathlib.Path) -> Dict[str, bytes]:
    """The files an accepted archive installs, read by the publisher tool's
    own reader, which models the setup's: relative POSIX path -> bytes."""
    with open(package, "rb") as stream:
        archive = zipreader.Archive(stream)
        files = {}
        for entry in policy.validate(archive, policy.Outcome()):
            chunks: List[bytes] = []
            assert archive.extract(entry.central, chunks.append).ok
            files[entry.path.replace("\\", "/")] = b"".join(chunks)[:entry.size]
    return files


@pytest.fixture(scope="module")
def hostile_runs(setup_exe, tmp_path_factory, user_folders) -> Dict[str, HostileRun]:
    root = tmp_path_factory.mktemp("hostile")
    packages = root / "packages"
    hostile.write_corpus(packages)
    template = previous_installation(setup_exe, tmp_path_factory.mktemp("hostile-previous"))

    cases = root / "cases"
    befores = {}
    for case in CASES:
        target = install_dir(cases / case.name)
        shutil.copytree(template, target)
        befores[case.name] = rs.snapshot(target.parent)
    users = user_folders.local_app_data.parent.parent
    users_before = rs.snapshot(users)

    def run(case):
        package = packages / (case.name + ".zip")
        env = {**rs.QA_QUIET, **support.handed_package_environment(package, VERSION)}
        return rs.run_setup(setup_exe, "/S", "/qa", *rs.directory_args(
            install_dir(cases / case.name)), env=env, timeout=300)

    # Nothing inside a staging folder is watched: that is where a package
    # may write.
    with TreeWatch([cases], exclude=lambda p: p.name == rs.STAGING_NAME) as watch:
        with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
            runs = dict(zip([c.name for c in CASES], pool.map(run, CASES)))
    events = watch.events

    # The user folders of the prefix (AppData with its Temp, Desktop, the
    # Start menu) are the one place outside the case folders where a run
    # could have written; the setup log of the download folder is the one
    # file every run appends to there.
    logs = {"Temp/tarnwick-setup/setup.log", "Temp/tarnwick-setup/setup.old.log"}
    users_difference = {kind: [p for p in paths if p not in logs]
                        for kind, paths in rs.tree_difference(users_before,
                                                              rs.snapshot(users)).items()}
    assert users_difference == {"added": [], "removed": [], "changed": []}, users_difference

    outcomes = {}
    for case in CASES:
        case_root = cases / case.name
        outcomes[case.name] = HostileRun(
            runs[case.name], rs.read_result(install_dir(case_root) / rs.RESULT_NAME),
            befores[case.name], rs.snapshot(install_dir(case_root).parent),
            [e for e in events if case_root in e.path.parents],
            packages / (case.name + ".zip"))
    return outcomes


def expected_after_install(before: rs.Tree, package: Dict[str, bytes], setup_files) -> rs.Tree:
    """The tree an accepted package leaves: the previous files, each package
    file over the previous one of the same name in any letter case (the new
    name's spelling wins), the setup's own two files, and every folder on
    the way."""
    prefix = "Tarnwick Launcher"
    tree = {path: entry for path, entry in before.items()}

    def existing_folder(parent: str, name: str) -> str:
        # A folder that is there already keeps its own spelling.
        for path, entry in tree.items():
            if entry[0] == "dir" and path.lower() == f"{parent}/{name}".lower():
                return path
        tree[f"{parent}/{name}"] = ("dir",)
        return f"{parent}/{name}"

    for path, data in package.items():
        *folders, name = path.split("/")
        parent = prefix
        for folder in folders:
            parent = existing_folder(parent, folder)
        full = f"{parent}/{name}"
        for old in [p for p in tree if p.lower() == full.lower() and tree[p][0] == "file"]:
            del tree[old]
        tree[full] = rs.file_entry(data)
    prefix += "/"
    for name, data in setup_files.items():
        tree[prefix + name] = rs.file_entry(data)
    return tree


def describe(outcome: HostileRun) -> str:
    if outcome.result is None:
        return f"exit {outcome.run.code}, no result file"
    return f"exit {outcome.run.code}, detail \"{outcome.result['detail']}\""


@pytest.mark.parametrize("case", CASES, ids=[c.name for c in CASES])
def test_a_hostile_package_stops_at_its_stage_and_leaves_the_rest_alone(
        case, hostile_runs, reliability_report, setup_exe, build_dir):
    outcome = hostile_runs[case.name]
    expected = (f"exit {case.code}, " + ("installs" if case.accepted else
                                         f"detail \"{case.detail or '(platform text)'}\"") +
                f", stage {case.stage}")
    with reliability_report.case(SECTION, case.name, expected) as row:
        row.observed = describe(outcome)
        assert outcome.run.code == case.code, (outcome.run, outcome.result)

        prefix = "Tarnwick Launcher/"
        staging = prefix + rs.STAGING_NAME
        created_staging = any(e.kind == "CREATE" and e.path.name == rs.STAGING_NAME and
                              e.path.parent.name == "Tarnwick Launcher" for e in outcome.events)
        assert created_staging == (case.stage in ("extraction", "done")), case.stage
        row.observed += (", staging folder made and removed" if created_staging
                         else ", no staging folder")
        assert staging not in outcome.after
        assert prefix + rs.LOCK_NAME not in outcome.after

        if case.accepted:
            assert outcome.result is None   # removed after a successful install
            package = expected_package_files(outcome.package)
            setup_files = {
                "TarnwickSetup.exe": setup_exe.read_bytes(),
                "Uninstall.exe": (build_dir / "native" / "uninstaller" / "Uninstall.exe"
                                  ).read_bytes()}
            assert outcome.after == expected_after_install(outcome.before, package, setup_files)
            row.observed += (f", its {len(package)} files over the previous installation, "
                             "the player's file kept")
            return

        assert outcome.result is not None
        assert outcome.result["code"] == str(case.code)
        assert (outcome.result["version"], outcome.result["arch"]) == (VERSION, "amd64")
        if case.detail is not None:
            assert outcome.result["detail"] == case.detail
        else:
            assert outcome.result["detail"]   # the platform's own text
        # Byte-identical but for the result file the run leaves.
        difference = rs.tree_difference(outcome.before, outcome.after)
        assert difference == {"added": [prefix + rs.RESULT_NAME], "removed": [],
                              "changed": []}, difference
        row.observed += ", previous installation byte-identical"
        # Nothing was ever written outside the staging folder but the lock
        # and the result file with the new file it is written through (the
        # staging folder itself comes and goes).
        own = {rs.LOCK_NAME, rs.RESULT_NAME, rs.STAGING_NAME}
        install = next(iter({e.path for e in outcome.events
                             if e.path.name == rs.LOCK_NAME}), None)
        assert install is not None, "the run never took its lock"
        stray = [(e.kind, str(e.path)) for e in outcome.events
                 if not (e.path.parent == install.parent and
                         (e.path.name in own or
                          rs.is_run_own_temporary(e.path.name, rs.RESULT_NAME)))]
        assert stray == [], stray
        row.observed += ", nothing written outside the staging folder"
