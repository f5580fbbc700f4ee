"""The setup log for support: every run but "version" and "arch-contract"
appends what it did to setup.log in the download folder, one timestamped
line per event, written through at once; the result file of a failed run
names it; and a log that cannot be written changes nothing."""

from __future__ import annotations

import re
import shutil
import time

import pytest

import install_support as support
import reliability_support as rs
from release_service import faults

LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[(\d+)\] (.*)$")


def events(lines):
    """The events of the lines, checked for the line format; one process."""
    matched = [LINE.match(line) for line in lines]
    assert all(matched), [line for line, m in zip(lines, matched) if not m]
    assert len({m.group(1) for m in matched}) == 1, lines
    return [m.group(2) for m in matched]


def install(setup_exe, service, user_folders, target, package, version):
    """Publishes the package as `version` and installs it silently (none
    kept from an earlier test); gives the run and the log from before it."""
    support.publish_package(service, package, version)
    for kept in user_folders.download_folder.glob(f"TarnwickLauncher-{version}-*"):
        kept.unlink()
    log = rs.SetupLog(user_folders.download_folder)
    run = rs.run_setup(setup_exe, "/S", "/qa", *rs.directory_args(target), env={
        **rs.QA_QUIET, "QUARRIX_URL": service.base_url()})
    return run, log


def test_an_install_logs_each_stage_in_order_with_its_figures(
        setup_exe, build_dir, release_service, user_folders, tmp_path):
    version = "2.2.0"
    files = {"data/a.bin": b"a" * 1000, "data/b.bin": b"b" * 2000}
    package = support.launcher_package(build_dir, files)
    target = tmp_path / "Tarnwick Launcher"
    run, log = install(setup_exe, release_service, user_folders, target, package, version)
    assert run.code == 0, run
    lines = events(log.lines())
    expected = [
        r"start: setup \d+, command line .*TarnwickSetup\.exe.* /S /qa /D=",
        r"mode silent qa, directory .*Tarnwick Launcher, host amd64(, x86)?, Windows \d+\.\d+ "
        r"build \d+",
        r"proxy settings of the user: .*",
        r"GET https://localhost:\d+/updates/latest\?platform=windows&architecture=amd64 "
        r"(direct|via proxy \S+): status 200 after \d+ ms",
        r"metadata: \d+ bytes in \d+ ms",
        rf"release {version} chosen: amd64, {len(package)} bytes, sha256 [0-9a-f]{{64}}, "
        r"https://\S+; signature checked",
        rf"free space in .*: \d+ bytes, {len(package)} needed",
        rf"download: status 200, {len(package)} bytes in \d+ ms",
        r"package .*\.zip opened: size and SHA-256 checked in \d+ ms",
        r"entries checked: 3 files, \d+ bytes in \d+ ms",
        r"staged 3 files in \d+ ms",
        # "data" is new to the installation: it moves in whole.
        r"swapped 3 files \(0 replaced\) in \d+ ms, 1 new folders moved in whole",
        rf"worker done: {version} amd64 installed",
        r"setup copy and uninstaller in place",
        r"end: exit code 0 after \d+ ms",
    ]
    position = 0
    for pattern in expected:
        while position < len(lines) and not re.match(pattern, lines[position]):
            position += 1
        assert position < len(lines), (pattern, lines)
        position += 1


def test_a_failure_is_logged_with_its_code_and_detail_and_the_result_names_the_log(
        setup_exe, build_dir, release_service, user_folders, tmp_path):
    version = "2.2.1"
    package = support.zip_package({support.LAUNCHER_NAME: b"MZ", "../outside.txt": b"x"})
    target = tmp_path / "Tarnwick Launcher"
    run, log = install(setup_exe, release_service, user_folders, target, package, version)
    assert run.code == 4, run
    result = rs.read_result(target / rs.RESULT_NAME)
    # The log's Windows path (C:\users\<name>\Temp\...).
    assert result["log"].lower().endswith("\\temp\\tarnwick-setup\\setup.log"), result
    lines = events(log.lines())
    assert f"worker failed: code 4, {result['detail']}" in lines, lines
    assert lines[-1].startswith("end: exit code 4 after "), lines


def test_a_failed_windows_call_is_logged_with_its_error_number_and_text(
        setup_exe, tools, user_folders, tmp_path):
    target = tmp_path / "Tarnwick Launcher"
    target.mkdir()
    (target / rs.LOCK_NAME).write_bytes(b"")
    log = rs.SetupLog(user_folders.download_folder)
    with tools.holding(target / rs.LOCK_NAME):
        run = rs.run_setup(setup_exe, "/S", "/qa", *rs.directory_args(target), env=rs.QA_QUIET)
    assert run.code == 5, run
    lines = events(log.lines())
    failures = [line for line in lines
                if "failed: code 5, another installer is using this directory" in line]
    # The lock is taken by renaming a new file onto its name, which a file
    # held open refuses with "access denied".
    assert failures and all(re.search(r"; last Windows error 5: \S.*$", line)
                            for line in failures), lines


@pytest.mark.parametrize("word", ["version", "arch-contract"])
def test_the_answering_words_leave_no_log(word, run_setup, user_folders):
    log = rs.SetupLog(user_folders.download_folder)
    assert run_setup(word).code == 0
    assert log.lines() == []


def test_a_killed_run_leaves_what_happened_before(
        setup_exe, build_dir, release_service, user_folders, tmp_path):
    support.publish_package(release_service, support.launcher_package(build_dir), "2.2.2")
    release_service.add_fault("/updates/latest", faults.delay(60))
    target = tmp_path / "Tarnwick Launcher"
    log = rs.SetupLog(user_folders.download_folder)
    host = rs.start_setup(setup_exe, "/S", "/qa", *rs.directory_args(target), env={
        **rs.QA_QUIET, "QUARRIX_URL": release_service.base_url()})
    try:
        support.wait_until(lambda: release_service.requests, timeout=60)
        time.sleep(0.5)
    finally:
        host.kill()
        host.wait(30)
    lines = events(log.lines())
    assert lines[0].startswith("start: setup "), lines
    assert any(line.startswith("proxy settings of the user") for line in lines)
    assert not any(line.startswith("end: ") for line in lines)


@pytest.fixture
def own_logs(user_folders, tmp_path):
    """The download folder without its logs for the test; the logs of the
    other tests come back afterwards."""
    folder = user_folders.download_folder
    folder.mkdir(parents=True, exist_ok=True)
    kept = tmp_path / "kept-logs"
    kept.mkdir()
    names = ("setup.log", "setup.old.log")
    for name in names:
        if (folder / name).exists():
            shutil.move(folder / name, kept / name)
    yield folder
    for name in names:
        if (folder / name).is_dir():
            shutil.rmtree(folder / name)
        elif (folder / name).exists():
            (folder / name).unlink()
        if (kept / name).exists():
            shutil.move(kept / name, folder / name)


def full_log_whose_old_name_is_a_folder(folder):
    (folder / "setup.log").write_bytes(b"x" * ((1 << 20) - 100) + b"\n")
    (folder / "setup.old.log").mkdir()


OBSTACLES = [
    pytest.param(lambda folder: (folder / "setup.log").mkdir(), False, id="log-is-a-folder"),
    pytest.param(full_log_whose_old_name_is_a_folder, True, id="full-log-cannot-move-aside"),
]


@pytest.mark.parametrize("obstacle, logged", OBSTACLES)
def test_a_log_that_cannot_be_written_or_moved_aside_changes_no_outcome(
        obstacle, logged, setup_exe, build_dir, release_service, user_folders, own_logs,
        tmp_path):
    obstacle(own_logs)
    target = tmp_path / "Tarnwick Launcher"
    run, _ = install(setup_exe, release_service, user_folders, target,
                     support.launcher_package(build_dir), "2.2.3")
    assert run.code == 0, run
    assert (target / support.LAUNCHER_NAME).is_file()
    assert not (target / rs.RESULT_NAME).exists()
    log = own_logs / "setup.log"
    if logged:
        # The cap holds: the full log gave way to this run's lines.
        assert log.stat().st_size < 1 << 20
        assert events(log.read_text(encoding="utf-8").splitlines())[-1].startswith(
            "end: exit code 0")
