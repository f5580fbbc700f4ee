"""The uninstaller (Uninstall.exe) from the outside, under Wine: a fake
installation with its registration and shortcuts, removed through the
hand-over to the copy in the prefix's temporary directory.

The Desktop and Programs known folders of the prefix are pointed at
folders of this module for its run (a fresh prefix links its Desktop to the
host's home directory), and put back afterwards."""

import os
import pathlib
import re
import shutil
import subprocess
import time

import pytest

import install_support as support
from paths import wine_path

UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\TarnwickLauncher"
PROTOCOL_KEY = r"HKCU\Software\Classes\tarnwick"
SHELL_FOLDERS_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders"

INSTALLED_FILES = [
    "Tarnwick Launcher.exe",
    "TarnwickLauncher.exe",
    "Tarnwick Launcher.exe.old",
    "TarnwickSetup.exe",
    "updater.exe",
    "updater.exe.sha256",
    "Uninstall.exe",
]
DESKTOP_LINKS = ["Tarnwick Launcher.lnk", "TarnwickLauncher.lnk"]
MENU_LINKS = [("Tarnwick Launcher", "Tarnwick Launcher.lnk"), ("TarnwickLauncher", "TarnwickLauncher.lnk")]

EXIT_INCOMPLETE = 1
EXIT_CANCELLED = 2
EXIT_LAUNCHER_RUNNING = 3
EXIT_UNSAFE_DIRECTORY = 5
EXIT_USAGE = 64

# The hand-over copy finishes within a second or two; its own deletion
# follows after about one more.
REMOVAL_TIMEOUT = 30


def _environment():
    environment = dict(os.environ)
    # Without a display a message box returns at once instead of waiting.
    environment.pop("DISPLAY", None)
    return environment


def wine(*args, check=True, timeout=60, cwd=None):
    return subprocess.run(
        ["wine", *[str(a) for a in args]], stdin=subprocess.DEVNULL, capture_output=True,
        env=_environment(), timeout=timeout, check=check, cwd=cwd,
    )


def host_path(windows_path):
    return pathlib.Path(subprocess.run(["winepath", "-u", windows_path], capture_output=True,
                                       text=True, check=True).stdout.strip())


def registration_keys(scratch):
    """Which of the two registration keys exist, found in one Wine call (a
    batch file in the folder `scratch`): "uninstall" for the uninstall
    entry, "protocol" for the URL protocol."""
    batch = scratch / "keys.bat"
    # Wine's command interpreter runs "a && b" whatever a's exit code was;
    # the error level test works.
    batch.write_text("".join(f'@reg query "{key}" >nul 2>&1\r\n@if not errorlevel 1 echo {word}\r\n'
                             for key, word in ((UNINSTALL_KEY, "uninstall"), (PROTOCOL_KEY, "protocol"))))
    out = wine("cmd", "/d", "/c", wine_path(batch), check=False).stdout.decode(errors="replace")
    return {word for word in out.split() if word in ("uninstall", "protocol")}


def import_registry(directory, text):
    """Writes (or, with "[-KEY]", deletes) registry entries in one Wine call:
    a .reg file for reg import."""
    reg_file = directory / "entries.reg"
    reg_file.write_text("Windows Registry Editor Version 5.00\r\n\r\n" + text, encoding="utf-16")
    wine("reg", "import", wine_path(reg_file))


def reg_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def register(tmp_path, directory, install_location=None):
    """The registration that the setup writes for `directory`; the
    "InstallLocation" value is `install_location` when given (None: the
    directory itself, "": no such value at all)."""
    windows_dir = wine_path(directory)
    launcher = windows_dir + "\\Tarnwick Launcher.exe"
    setup = windows_dir + "\\TarnwickSetup.exe"
    location = windows_dir if install_location is None else install_location
    lines = [f"[{UNINSTALL_KEY.replace('HKCU', 'HKEY_CURRENT_USER')}]",
             f'"DisplayName"={reg_string("Tarnwick Launcher")}',
             f'"UninstallString"={reg_string(chr(34) + setup + chr(34) + " /UNINSTALL")}']
    if location:
        lines.append(f'"InstallLocation"={reg_string(location)}')
    protocol = PROTOCOL_KEY.replace("HKCU", "HKEY_CURRENT_USER")
    lines += ["", f"[{protocol}]", f"@={reg_string('URL:Tarnwick Protocol')}",
              f'"URL Protocol"={reg_string("")}',
              "", f"[{protocol}\\DefaultIcon]", f"@={reg_string(launcher + ',0')}",
              "", f"[{protocol}\\shell\\open\\command]",
              f"@={reg_string(chr(34) + launcher + chr(34) + ' ' + chr(34) + '%1' + chr(34))}"]
    import_registry(tmp_path, "\r\n".join(lines) + "\r\n")
    assert registration_keys(tmp_path) == {"uninstall", "protocol"}


def unregister(directory):
    keys = [key.replace("HKCU", "HKEY_CURRENT_USER") for key in (UNINSTALL_KEY, PROTOCOL_KEY)]
    import_registry(directory, "".join(f"[-{key}]\r\n\r\n" for key in keys))


@pytest.fixture(scope="session")
def uninstaller_exe(build_dir):
    exe = build_dir / "native" / "uninstaller" / "Uninstall.exe"
    assert exe.is_file(), f"{exe} was not built"
    return exe


@pytest.fixture(scope="session")
def sleeper_exe(build_dir):
    exe = build_dir / "tests" / "tools" / "sleeper.exe"
    assert exe.is_file(), f"{exe} was not built"
    return exe


@pytest.fixture(scope="session")
def prefix_temp(build_dir):
    """The prefix's temporary directory, where the hand-over copies go."""
    temp = wine("cmd", "/c", "echo %TEMP%").stdout.decode().strip()
    return host_path(temp)


def handover_copies(prefix_temp):
    return sorted(prefix_temp.glob("TarnwickUninstall-*"))


def wait_until(condition, timeout=REMOVAL_TIMEOUT):
    return support.wait_until(condition, timeout)


def _shell_folder(name):
    out = wine("reg", "query", SHELL_FOLDERS_KEY, "/v", name, check=False)
    for line in out.stdout.decode(errors="replace").splitlines():
        match = re.match(r"^\s+(.+?)\s{4}(REG_\w+)\s{4}(.*)$", line)
        if match and match.group(1) == name:
            return match.group(2), match.group(3)
    return None


@pytest.fixture(scope="module")
def shell_folders(tmp_path_factory):
    """Desktop and Programs folders of this module's own; (desktop, programs)."""
    root = tmp_path_factory.mktemp("profile")
    folders = {"Desktop": root / "Desktop", "Programs": root / "Programs"}
    saved = {name: _shell_folder(name) for name in folders}
    for name, folder in folders.items():
        folder.mkdir()
        wine("reg", "add", SHELL_FOLDERS_KEY, "/v", name, "/t", "REG_EXPAND_SZ",
             "/d", wine_path(folder), "/f")
    yield folders["Desktop"], folders["Programs"]
    unregister(root)
    for name, value in saved.items():
        if value is None:
            wine("reg", "delete", SHELL_FOLDERS_KEY, "/v", name, "/f", check=False)
        else:
            wine("reg", "add", SHELL_FOLDERS_KEY, "/v", name, "/t", value[0], "/d", value[1], "/f")


@pytest.fixture
def profile(shell_folders, prefix_temp, tmp_path):
    """Empty shortcut folders, no registration and no hand-over copy left
    over from an earlier test (the module's end removes the registration)."""
    assert wait_until(lambda: not handover_copies(prefix_temp)), handover_copies(prefix_temp)
    for folder in shell_folders:
        for child in folder.iterdir():
            shutil.rmtree(child) if child.is_dir() else child.unlink()
    unregister(tmp_path)
    return shell_folders


def create_shortcuts(desktop, programs):
    paths = [desktop / link for link in DESKTOP_LINKS]
    paths += [programs / folder / link for folder, link in MENU_LINKS]
    for path in paths:
        path.parent.mkdir(exist_ok=True)
        path.write_bytes(b"L\0\0\0 shortcut stand-in")
    return paths


def shortcuts_left(desktop, programs):
    left = [p.name for p in desktop.iterdir()]
    left += [str(p.relative_to(programs)) for p in programs.rglob("*")]
    return sorted(left)


@pytest.fixture
def make_install(tmp_path, uninstaller_exe):
    """Creates a fake installation: every installed file, with the built
    uninstaller as "Uninstall.exe"."""

    def make(name="Tarnwick Launcher", parent=None):
        directory = (parent or tmp_path) / name
        directory.mkdir(parents=True)
        for file_name in INSTALLED_FILES[:-1]:
            (directory / file_name).write_bytes(b"installed " + file_name.encode())
        shutil.copyfile(uninstaller_exe, directory / "Uninstall.exe")
        return directory

    return make


def uninstall(directory, *args):
    """Runs the directory's uninstaller as the setup starts it: from that
    directory as the working directory."""
    return wine(directory / "Uninstall.exe", *args, check=False, cwd=directory).returncode


def finished(prefix_temp, directory):
    """True once the hand-over copy has done its work and is gone."""
    return wait_until(lambda: not (directory / "Uninstall.exe").exists()
                      and not handover_copies(prefix_temp))


class Sleeper:
    """A process under a launcher's image name, running until stopped."""

    def __init__(self, sleeper_exe, directory, name):
        self.exe = directory / name
        shutil.copyfile(sleeper_exe, self.exe)
        ready = directory.parent / f"{directory.name}-{name}.ready"
        self.process = subprocess.Popen(
            ["wine", str(self.exe), "120", wine_path(ready)], stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=_environment())
        assert wait_until(ready.exists, timeout=60), "the stand-in launcher did not start"

    def running(self):
        return self.process.poll() is None

    def stop(self):
        self.process.kill()
        self.process.wait(timeout=30)


@pytest.fixture
def start_sleeper(sleeper_exe):
    started = []

    def start(directory, name="Tarnwick Launcher.exe"):
        sleeper = Sleeper(sleeper_exe, directory, name)
        started.append(sleeper)
        return sleeper

    yield start
    for sleeper in started:
        if sleeper.running():
            sleeper.stop()


# --- Removal -----------------------------------------------------------------

@pytest.mark.parametrize("args, name", [
    (["/S"], "Tarnwick Launcher"),
    (["/s"], "Tarnwick Launcher"),
    (["/S"], "Игры Tarnwick"),  # the setup installs wherever the user chose
])
def test_silent_uninstall_removes_installation_and_registration(
        args, name, make_install, profile, prefix_temp, tmp_path):
    desktop, programs = profile
    directory = make_install(name)
    register(tmp_path, directory)
    create_shortcuts(desktop, programs)

    assert uninstall(directory, *args) == 0
    assert finished(prefix_temp, directory), handover_copies(prefix_temp)
    assert wait_until(lambda: not directory.exists()), sorted(os.listdir(directory))
    assert registration_keys(tmp_path) == set()
    assert shortcuts_left(desktop, programs) == []
    # The known folders themselves are the user's.
    assert desktop.is_dir() and programs.is_dir()


@pytest.mark.parametrize("args", [["/S", "/QA"], ["/qa", "/s"]])
def test_qa_uninstall_leaves_registry_and_shortcuts(args, make_install, profile, prefix_temp, tmp_path):
    desktop, programs = profile
    directory = make_install()
    register(tmp_path, directory)
    links = create_shortcuts(desktop, programs)

    assert uninstall(directory, *args) == 0
    assert finished(prefix_temp, directory)
    assert wait_until(lambda: not directory.exists())
    assert registration_keys(tmp_path) == {"uninstall", "protocol"}
    assert all(link.exists() for link in links)


def test_files_of_others_stay_and_keep_the_directory(make_install, profile, prefix_temp, tmp_path):
    desktop, programs = profile
    directory = make_install()
    foreign = [directory / "notes.txt", directory / "saves" / "slot1.dat",
               directory / "Tarnwick Launcher.exe.bak", directory / ".setup-result.ini"]
    for path in foreign:
        path.parent.mkdir(exist_ok=True)
        path.write_text("mine")
    # A user's own file in a Start-menu folder of ours keeps that folder.
    create_shortcuts(desktop, programs)
    (programs / "Tarnwick Launcher" / "readme.txt").write_text("mine")
    register(tmp_path, directory)

    assert uninstall(directory, "/S") == 0
    assert finished(prefix_temp, directory)
    assert sorted(os.listdir(directory)) == [".setup-result.ini", "Tarnwick Launcher.exe.bak",
                                             "notes.txt", "saves"]
    assert all(path.read_text() == "mine" for path in foreign)
    assert shortcuts_left(desktop, programs) == [r"Tarnwick Launcher", r"Tarnwick Launcher/readme.txt"]
    assert registration_keys(tmp_path) == set()


@pytest.mark.parametrize("location, removed", [
    (None, True),                              # as the setup wrote it
    ("upper-case, trailing backslash", True),  # the same directory for Windows
    ("", True),                                # no value: nothing else claims it
    ("another directory", False),              # another installation's registration
])
def test_registration_goes_only_with_its_own_directory(
        location, removed, make_install, profile, prefix_temp, tmp_path):
    desktop, programs = profile
    directory = make_install()
    if location == "upper-case, trailing backslash":
        location = wine_path(directory).upper() + "\\"
    elif location == "another directory":
        location = wine_path(tmp_path / "Elsewhere" / "Tarnwick Launcher")
    register(tmp_path, directory, install_location=location)
    create_shortcuts(desktop, programs)

    assert uninstall(directory, "/S") == 0
    assert finished(prefix_temp, directory)
    assert wait_until(lambda: not directory.exists())
    assert registration_keys(tmp_path) == (set() if removed else {"uninstall", "protocol"})
    assert (shortcuts_left(desktop, programs) == []) is removed


def test_a_listed_name_that_is_no_plain_file_stays_and_keeps_the_registration(
        make_install, profile, prefix_temp, tmp_path):
    directory = make_install()
    (directory / "updater.exe").unlink()
    (directory / "updater.exe").mkdir()
    (directory / "updater.exe" / "inside.txt").write_text("mine")
    register(tmp_path, directory)

    assert uninstall(directory, "/S") == 0
    assert finished(prefix_temp, directory)
    assert sorted(os.listdir(directory)) == ["updater.exe"]
    assert (directory / "updater.exe" / "inside.txt").read_text() == "mine"
    # The list of installed programs still offers the uninstall.
    assert registration_keys(tmp_path) == {"uninstall", "protocol"}


# Under Wine a host link to a file looks like a plain file, and deleting it
# by name deletes what it points to.
def test_file_links_at_the_installed_names_stay_and_what_they_point_to_too(
        make_install, profile, prefix_temp, tmp_path):
    directory = make_install()
    outside = tmp_path / "outside"
    outside.mkdir()
    linked = INSTALLED_FILES[:4]  # both launcher names, the backup, the setup copy
    victims = {}
    for name in linked:
        victim = outside / f"{name}.victim"
        victim.write_bytes(f"the player's own file behind {name}".encode())
        victims[victim] = victim.read_bytes()
        (directory / name).unlink()
        os.symlink(victim, directory / name)
    register(tmp_path, directory)

    assert uninstall(directory, "/S") == 0
    assert finished(prefix_temp, directory)
    for victim, data in victims.items():
        assert victim.read_bytes() == data, victim
    assert sorted(os.listdir(directory)) == sorted(linked)
    assert all((directory / name).is_symlink() for name in linked)
    # Not everything is gone: the list of installed programs still offers it.
    assert registration_keys(tmp_path) == {"uninstall", "protocol"}


# --- Refusals ----------------------------------------------------------------

@pytest.mark.parametrize("launcher_name", ["Tarnwick Launcher.exe", "TarnwickLauncher.exe"])
@pytest.mark.parametrize("args", [["/S"], []])
def test_a_launcher_running_from_the_directory_blocks_removal(
        launcher_name, args, make_install, start_sleeper, profile, prefix_temp, tmp_path):
    directory = make_install()
    register(tmp_path, directory)
    launcher = start_sleeper(directory, launcher_name)

    assert uninstall(directory, *args) == EXIT_LAUNCHER_RUNNING
    assert launcher.running()
    assert all((directory / name).exists() for name in INSTALLED_FILES)
    assert registration_keys(tmp_path) == {"uninstall", "protocol"}
    assert handover_copies(prefix_temp) == []

    # Once it has ended, the same uninstall goes through.
    launcher.stop()
    assert uninstall(directory, "/S") == 0
    assert finished(prefix_temp, directory)
    assert wait_until(lambda: not directory.exists())


def test_a_launcher_running_from_another_directory_does_not_block(
        make_install, start_sleeper, profile, prefix_temp, tmp_path):
    directory = make_install()
    other = make_install("Other Launcher")
    # The other copy's folder name starts like this one's: only whole
    # directories count.
    other_prefix = make_install("Tarnwick Launcher2")
    launchers = [start_sleeper(other), start_sleeper(other_prefix)]

    assert uninstall(directory, "/S") == 0
    assert finished(prefix_temp, directory)
    assert wait_until(lambda: not directory.exists())
    assert all(launcher.running() for launcher in launchers)
    assert (other / "Uninstall.exe").exists()


@pytest.mark.parametrize("args", [[], ["/QA"], ["/qa"]])
def test_without_a_yes_nothing_is_removed(args, make_install, profile, prefix_temp, tmp_path):
    # Without a display, MessageBoxW returns at once with -1 (last error
    # 1400): the question counts as not answered "Yes".
    desktop, programs = profile
    directory = make_install()
    register(tmp_path, directory)
    links = create_shortcuts(desktop, programs)

    assert uninstall(directory, *args) == EXIT_CANCELLED
    assert handover_copies(prefix_temp) == []
    assert all((directory / name).exists() for name in INSTALLED_FILES)
    assert registration_keys(tmp_path) == {"uninstall", "protocol"}
    assert all(link.exists() for link in links)


@pytest.mark.parametrize("args", [
    ["/X"],
    ["/S", "/X"],
    ["-S"],
    ["/S/QA"],
    ["S"],
    ["/Silent"],
    [""],
    ["/HANDOVER"],  # the copy's own switch, without what belongs to it
])
def test_unknown_switches_are_refused_before_anything_happens(args, make_install, profile, prefix_temp):
    directory = make_install()

    assert uninstall(directory, *args) == EXIT_USAGE
    assert handover_copies(prefix_temp) == []
    assert all((directory / name).exists() for name in INSTALLED_FILES)


def test_a_reparse_point_on_the_path_refuses_the_uninstall(make_install, profile, prefix_temp, tmp_path):
    real = tmp_path / "real"
    directory = make_install(parent=real)
    link = tmp_path / "link"
    link.symlink_to(real, target_is_directory=True)

    assert uninstall(link / directory.name, "/S") == EXIT_UNSAFE_DIRECTORY
    assert handover_copies(prefix_temp) == []
    assert all((directory / name).exists() for name in INSTALLED_FILES)


# --- The copy's command line -------------------------------------------------

@pytest.fixture
def outside_copy(tmp_path, uninstaller_exe):
    """The uninstaller outside any installation and outside the temporary
    directory, to run its copy stage by hand."""
    runner = tmp_path / "runner"
    runner.mkdir()
    exe = runner / "Uninstall.exe"
    shutil.copyfile(uninstaller_exe, exe)
    return exe


def test_the_copy_stage_removes_only_the_fixed_names(outside_copy, make_install, profile, tmp_path):
    directory = make_install()
    (directory / "notes.txt").write_text("mine")
    # No handle of a living original: the copy does not wait.
    completed = wine(outside_copy, "/HANDOVER", "0", wine_path(directory), "/S", check=False)

    assert completed.returncode == 0
    assert sorted(os.listdir(directory)) == ["notes.txt"]
    # It is not a hand-over copy of the temporary directory: it stays.
    assert outside_copy.exists()


@pytest.mark.parametrize("tail, code", [
    (["0"], EXIT_USAGE),                                      # no directory
    (["x0", "{dir}", "/S"], EXIT_USAGE),                      # no handle number
    (["0", "{dir}", "/S", "/X"], EXIT_USAGE),                 # unknown switch
    (["0", r"{dir}\..\Tarnwick Launcher", "/S"], EXIT_USAGE),  # not in normal form
    (["0", "{dir}\\", "/S"], EXIT_USAGE),                     # trailing separator
    (["0", "Tarnwick Launcher", "/S"], EXIT_USAGE),           # relative
    (["0", "C:\\", "/S"], EXIT_UNSAFE_DIRECTORY),             # a volume root
])
def test_the_copy_stage_refuses_a_malformed_command_line(tail, code, outside_copy, make_install, profile):
    directory = make_install()
    args = [part.replace("{dir}", wine_path(directory)) for part in tail]
    completed = wine(outside_copy, "/HANDOVER", *args, check=False, cwd=directory)

    assert completed.returncode == code
    assert all((directory / name).exists() for name in INSTALLED_FILES)
