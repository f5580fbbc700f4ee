"""DLLs planted where setups are run from: a marker DLL (plantedMarker.dll,
which notes in "<its own path>.loaded" that a process loaded it) copied under
the name of every DLL the setup and the uninstaller import or that system
code loads by name, beside the downloaded setup, beside the installed setup
and its uninstaller, and in the temporary folder the uninstaller copies
itself to. `version`, a silent install with its registration and an
uninstall all succeed, and no marker is ever loaded. (The window run is in
test_window.py, on a prefix with a display.)"""

from __future__ import annotations

import pathlib
import shutil
import subprocess
import time
from typing import Iterable, List

import pytest

import install_support as support
import reliability_support as rs
from paths import wine_path

NAMES = support.PLANTED_DLL_NAMES


def plant(folder: pathlib.Path, marker: pathlib.Path) -> List[pathlib.Path]:
    folder.mkdir(parents=True, exist_ok=True)
    planted = []
    for name in NAMES:
        path = folder / f"{name}.dll"
        shutil.copyfile(marker, path)
        planted.append(path)
    return planted


def loaded(planted: Iterable[pathlib.Path]) -> List[str]:
    """The markers that some process loaded, with the processes."""
    notes = []
    for path in planted:
        note = path.with_name(path.name + ".loaded")
        if note.exists():
            notes.append(f"{path.name} by {note.read_text(errors='replace').strip()}")
    return notes


@pytest.fixture
def marker(build_dir):
    path = build_dir / "tests" / "tools" / "plantedMarker.dll"
    assert path.is_file(), f"{path} was not built"
    return path


@pytest.fixture
def clean_user_state(tools, user_folders):
    support.remove_registration(tools, user_folders)
    yield
    support.remove_registration(tools, user_folders)


@pytest.fixture
def temp_folder(user_folders):
    """The prefix's temporary folder, where the uninstaller copies itself;
    the markers planted there go again after the test."""
    folder = user_folders.local_app_data.parent.parent / "Temp"
    planted: List[pathlib.Path] = []
    yield folder, planted
    for path in planted:
        path.unlink(missing_ok=True)
        path.with_name(path.name + ".loaded").unlink(missing_ok=True)


def run(exe: pathlib.Path, *args, env=None, timeout=180) -> rs.SetupRun:
    started = time.monotonic()
    completed = subprocess.run(["wine", str(exe), *map(str, args)], stdin=subprocess.DEVNULL,
                               capture_output=True, env=support.wine_environment(env),
                               timeout=timeout)
    return rs.SetupRun(completed.returncode, time.monotonic() - started, completed.stdout,
                       completed.stderr)


def test_planted_dlls_are_never_loaded_by_the_setup_or_the_uninstaller(
        setup_exe, build_dir, api, marker, tmp_path, tools, user_folders, clean_user_state,
        temp_folder, reliability_report):
    downloads = tmp_path / "Downloads"
    planted = plant(downloads, marker)
    downloaded = downloads / "TarnwickSetup.exe"
    shutil.copyfile(setup_exe, downloaded)
    target = tmp_path / "Games" / "Tarnwick Launcher"
    record = tmp_path / "launcher-starts.jsonl"
    env = {support.RECORD_VARIABLE: wine_path(record)}
    expected = f"{len(NAMES)} names beside the downloaded setup, beside the installed setup, " \
               "and in the uninstaller's temporary folder: `version`, a silent install with " \
               "registration and an uninstall succeed, no marker is loaded"
    with reliability_report.case("Planted DLLs", "a marker DLL under every name the setup and "
                                 "the uninstaller use", expected) as row:
        version = run(downloaded, "version")
        assert (version.code, version.stdout) == (0, b"3\n"), version
        assert loaded(planted) == []

        support.publish_package(api, support.launcher_package(build_dir), "1.4.0")
        install = run(downloaded, "/S", *rs.directory_args(target), env=env)
        assert install.code == 0, (install, rs.read_result(target / rs.RESULT_NAME))
        support.wait_for_records(record)
        assert tools.registry(support.UNINSTALL_KEY) is not None
        assert loaded(planted) == []
        row.observed = "version 0, install 0"

        planted += plant(target, marker)
        folder, in_temp = temp_folder
        in_temp += plant(folder, marker)
        planted += in_temp
        uninstall = run(target / "TarnwickSetup.exe", "/UNINSTALL", "/S", env=env)
        assert uninstall.code == 0, uninstall
        # The copy in the temporary folder does the removal, after the first
        # stage has ended.
        assert support.wait_until(lambda: not (target / "TarnwickSetup.exe").exists()
                                  and tools.registry(support.UNINSTALL_KEY) is None, 60)
        assert not (target / "Uninstall.exe").exists()
        row.observed += ", uninstall 0 and the installation removed"
        assert loaded(planted) == [], loaded(planted)
        row.observed += f"; none of {len(planted)} planted DLLs loaded"
