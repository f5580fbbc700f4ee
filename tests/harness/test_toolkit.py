"""The tools that the install tests stand on, each checked on its own: the
test launcher and its records, inspect.exe's view of the prefix, the
package builders and the publishing helpers, and what Wine's Restart
Manager does with a shutdown request."""

import base64
import hashlib
import io
import json
import os
import subprocess
import threading
import uuid
import zipfile
import zlib

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

import install_support as support
import signing
from paths import wine_path

ENDSESSION_CLOSEAPP = 1


def messages(records):
    return [(r["message"], r["wParam"]) for r in records if r["event"] == "message"]


def exits(records):
    return [r["reason"] for r in records if r["event"] == "exit"]


# ---- The test launcher's record ----------------------------------------------------------

def test_the_start_line_tells_where_and_how_the_launcher_was_started(launchers, tmp_path):
    folder = tmp_path / "Tarnwick Игры"
    started = launchers.start(folder, "exit", arguments=["plain", "two words", 'say "hi"'],
                              env={"TARNWICK_PROBE": "значение = 1"})
    record = started.record
    assert record["image"] == wine_path(folder / "Tarnwick Launcher.exe")
    assert record["cwd"] == wine_path(folder)
    assert record["arguments"] == ["--exit", "plain", "two words", 'say "hi"']
    assert record["commandLine"].endswith(' --exit plain "two words" "say \\"hi\\""')
    assert record["environment"]["TARNWICK_PROBE"] == "значение = 1"
    assert "DISPLAY" not in record["environment"]
    assert isinstance(record["pid"], int) and record["pid"] > 0
    all_lines = support.wait_for_records(started.record_file, 2, lambda r: True)
    assert [r["event"] for r in all_lines] == ["start", "exit"]
    assert all(r["pid"] == record["pid"] for r in all_lines)
    assert started.host.wait(timeout=30) == 0


def test_the_record_variable_sends_the_lines_elsewhere(launchers, tmp_path):
    elsewhere = tmp_path / "records" / "starts.jsonl"
    elsewhere.parent.mkdir()
    started = launchers.start(tmp_path / "app", "exit", record=elsewhere)
    assert started.record_file == elsewhere
    assert support.starts(support.read_records(elsewhere)) == [started.record]
    assert not (tmp_path / "app" / support.RECORD_NAME).exists()


def test_launchers_starting_together_write_whole_lines(launchers, tmp_path):
    folder = tmp_path / "crowd"
    launchers.start(folder, "exit")  # puts the executable there
    threads = [threading.Thread(target=launchers.start, args=(folder, "exit"),
                                kwargs={"copy": False}) for _ in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    records = support.read_records(folder / support.RECORD_NAME)
    starts = support.starts(records)
    assert len(starts) == 7 and len({r["pid"] for r in starts}) == 7
    assert len(exits(records)) == 7


@pytest.mark.parametrize("file_text, arguments, mode, source, close_on_request, ignored", [
    (None, [], "exit", "default", False, []),
    ("stay", [], "stay", "file", False, []),
    ("stay", ["--exit"], "exit", "arguments", False, []),
    ("exit", ["--exit-after=200", "--stay"], "stay", "arguments", False, []),
    ("close-on-request", [], "stay", "file", True, []),
    ("exit-after=300\nclose-on-request\n", [], "exit-after", "file", True, []),
    ("close-on-request", ["--exit"], "exit", "arguments", True, []),
    ("bogus exit-after=x stay", ["--not-a-behaviour", "word"], "stay", "file", False,
     ["bogus", "exit-after=x"]),
], ids=["default", "file", "argument-over-file", "last-argument", "close-alone-stays",
        "file-words", "close-kept-with-argument", "unknown-words"])
def test_behaviour_comes_from_arguments_then_the_file_then_exit(
        launchers, tools, tmp_path, file_text, arguments, mode, source, close_on_request,
        ignored):
    if file_text is not None:
        support.write_behaviour(tmp_path, file_text)
    started = launchers.start(tmp_path, None, arguments=arguments)
    behaviour = started.record["behaviour"]
    assert (behaviour["mode"], behaviour["source"], behaviour["closeOnRequest"],
            behaviour["ignored"]) == (mode, source, close_on_request, ignored)
    if mode == "stay":
        assert not tools.wait(started.pid, 1.0)
        assert launchers.running(started)
    else:
        assert tools.wait(started.pid, 10.0)


def test_a_staying_launcher_runs_until_it_is_killed_by_its_id(launchers, tools, tmp_path):
    started = launchers.start(tmp_path, "stay")
    assert not tools.wait(started.pid, 2.0)
    process = tools.process(started.pid)
    assert (process.exe, process.image) == ("Tarnwick Launcher.exe", started.record["image"])
    tools.kill(started.pid)
    assert tools.process(started.pid) is None
    assert started.host.wait(timeout=30) == 1
    # Killed, not ended by itself.
    assert exits(support.read_records(started.record_file)) == []


def test_an_armed_kill_says_whether_it_landed_before_the_process_ended(
        launchers, tools, tmp_path):
    staying = launchers.start(tmp_path / "staying", "stay")
    with tools.armed_kill(staying.pid) as fire:
        assert not tools.wait(staying.pid, 0.5)   # armed is not fired
        assert fire() is True
    assert staying.host.wait(timeout=30) != 0
    assert exits(support.read_records(staying.record_file)) == []

    leaving = launchers.start(tmp_path / "leaving", "exit-after=300")
    with tools.armed_kill(leaving.pid) as fire:
        assert tools.wait(leaving.pid, 20.0)
        assert fire() is False
    assert exits(support.read_records(leaving.record_file)) == ["timer"]


def test_exit_after_ends_the_launcher_by_itself(launchers, tools, tmp_path):
    started = launchers.start(tmp_path, "exit-after=700", name=support.OLD_LAUNCHER_NAME)
    assert started.record["behaviour"]["milliseconds"] == 700
    assert started.record["image"].endswith("\\TarnwickLauncher.exe")
    assert tools.wait(started.pid, 20.0)
    assert exits(support.read_records(started.record_file)) == ["timer"]
    assert started.host.wait(timeout=30) == 0


def test_cleanup_ends_only_the_launchers_it_knows(tools, tmp_path):
    mine, other = support.Launchers(tools), support.Launchers(tools)
    try:
        kept = other.start(tmp_path / "other", "stay")
        ended = mine.start(tmp_path / "mine", "stay")
        # The other launcher's id under another image: not that process.
        mine.track(dict(kept.record, image="Z:\\elsewhere\\Tarnwick Launcher.exe"))
        mine.cleanup()
        assert not mine.running(ended)
        assert other.running(kept)
    finally:
        mine.cleanup()
        other.cleanup()
    assert not other.running(kept)


def test_a_prefix_that_does_not_boot_is_made_anew_and_given_up_with_wines_words(
        build_dir, tmp_path, monkeypatch):
    # Stand-ins for Wine's server and boot: the boot notes whether it found
    # the prefix empty, leaves a file in it and fails with Wine's exit 53.
    fakes = tmp_path / "bin"
    fakes.mkdir()
    boots = tmp_path / "boots"
    (fakes / "wineserver").write_text("#!/bin/sh\nexit 0\n")
    (fakes / "wineboot").write_text(
        "#!/bin/sh\n"
        f"if [ -z \"$(ls -A \"$WINEPREFIX\")\" ]; then echo empty >> {boots}; "
        f"else echo reused >> {boots}; fi\n"
        "touch \"$WINEPREFIX/half-made\"\n"
        "echo 'wine: could not load kernel32.dll, status c0000135' >&2\n"
        "exit 53\n")
    for fake in fakes.iterdir():
        fake.chmod(0o755)
    monkeypatch.setenv("PATH", f"{fakes}:{os.environ['PATH']}")

    prefix = support.DisplayPrefix(build_dir, tmp_path / "prefix", None)
    with pytest.raises(AssertionError) as failure:
        prefix.start(attempts=2)
    assert "did not boot in 2 tries" in str(failure.value)
    assert "exit 53" in str(failure.value)
    assert "could not load kernel32.dll" in str(failure.value)
    assert boots.read_text().split() == ["empty", "empty"]


def test_a_started_launcher_can_be_tracked_from_its_record(launchers, tools, tmp_path):
    # What an install test does with the launcher that the setup started.
    folder = tmp_path / "installed"
    folder.mkdir()
    exe = folder / support.LAUNCHER_NAME
    exe.write_bytes(support.launcher_bytes(tools.build_dir))
    host = subprocess.Popen(["wine", str(exe), "--stay"], cwd=folder, env=tools.environment(),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        (record,) = support.wait_for_records(folder / support.RECORD_NAME)
        tracked = launchers.track(record, folder / support.RECORD_NAME)
        assert launchers.running(tracked)
        launchers.cleanup()
        assert not launchers.running(tracked)
        assert host.wait(timeout=30) == 1
    finally:
        if host.poll() is None:
            host.kill()
            host.wait()


# ---- Window messages and the Restart Manager (a prefix with a display) -------------------

@pytest.fixture(scope="module")
def display(build_dir):
    prefix = support.display_prefix(build_dir, "wineprefix-e2e-toolkit-display")
    if prefix is None:
        pytest.skip("no display for window tests (TARNWICK_TEST_DISPLAY)")
    with prefix:
        yield prefix


@pytest.fixture
def display_launchers(display):
    started = support.Launchers(display.tools)
    yield started
    started.cleanup()


def test_without_close_on_request_the_launcher_refuses_and_stays(display, display_launchers,
                                                                  tmp_path):
    started = display_launchers.start(tmp_path, "stay")
    assert started.record["window"] is True
    (window,) = [w for w in display.tools.inspect("end-session", started.pid)["windows"]
                 if w["class"] == "TarnwickTestLauncher"]
    assert window == {"class": "TarnwickTestLauncher", "asked": True, "answer": False,
                      "told": True}
    display.tools.inspect("close", started.pid)
    records = support.wait_for_records(started.record_file, 3,
                                       lambda r: r["event"] == "message")
    assert messages(records) == [("WM_QUERYENDSESSION", 0), ("WM_ENDSESSION", 0),
                                 ("WM_CLOSE", 0)]
    assert records[0]["lParam"] == ENDSESSION_CLOSEAPP and records[0]["answer"] is False
    assert not display.tools.wait(started.pid, 1.0)
    assert exits(support.read_records(started.record_file)) == []


@pytest.mark.parametrize("request_kind, reason", [("end-session", "WM_ENDSESSION"),
                                                  ("close", "WM_CLOSE")])
def test_with_close_on_request_the_launcher_agrees_and_ends(display, display_launchers,
                                                            tmp_path, request_kind, reason):
    support.write_behaviour(tmp_path, "stay close-on-request")
    started = display_launchers.start(tmp_path, None)
    display.tools.inspect(request_kind, started.pid)
    assert display.tools.wait(started.pid, 10.0)
    records = support.read_records(started.record_file)
    assert exits(records) == [reason]
    if request_kind == "end-session":
        assert messages(records) == [("WM_QUERYENDSESSION", 0), ("WM_ENDSESSION", 1)]
        assert records[1]["answer"] is True


def test_wine_restart_manager_accepts_a_shutdown_but_asks_no_application(
        display, display_launchers, tmp_path):
    # The setup closes a running launcher through the Restart Manager. Under
    # Wine 8 every call is a stub that reports success and does nothing: the
    # install tests depend on this, so a Wine that starts to deliver the
    # request must show up here first.
    support.write_behaviour(tmp_path, "stay close-on-request")
    started = display_launchers.start(tmp_path, None)
    probe = display.tools.run("rmProbe", "--wait=1000", started.pid)
    outcome = json.loads(probe.stdout)
    assert outcome["processes"] == [{"pid": started.pid, "opened": True, "times": True}]
    assert (outcome["startSession"], outcome["registerResources"], outcome["shutdown"],
            outcome["endSession"]) == (0, 0, 0, 0)
    assert outcome["getList"]["applications"] == []
    assert outcome["waits"] == [{"pid": started.pid, "ended": False, "wait": 258}]
    assert messages(support.read_records(started.record_file)) == []
    assert display_launchers.running(started)


def test_rm_probe_refuses_a_call_without_process_ids(tools):
    assert tools.run("rmProbe", check=False).returncode == 64


# ---- The prefix from outside -------------------------------------------------------------

@pytest.mark.parametrize("folder_name", ["Tarnwick Launcher", "Tarnwick Лаунчер"])
def test_a_shortcut_resolves_to_its_target_and_working_directory(tools, tmp_path, folder_name):
    folder = tmp_path / folder_name
    folder.mkdir()
    target = folder / support.LAUNCHER_NAME
    target.write_bytes(support.launcher_bytes(tools.build_dir))
    link = tmp_path / "Tarnwick Launcher.lnk"
    tools.make_shortcut(link, target, folder, "Tarnwick Launcher")
    shortcut = tools.shortcut(link)
    assert (shortcut.id_list_path, shortcut.working_directory) == (
        wine_path(target), wine_path(folder))
    assert (shortcut.arguments, shortcut.description, shortcut.icon_location,
            shortcut.icon_index, shortcut.show_command, shortcut.hot_key) == (
        "", "Tarnwick Launcher", "", 0, 1, 0)
    if folder_name.isascii():
        assert shortcut.target == wine_path(target)
    tools.make_shortcut(link, target, folder, "other", '"%1" --stay')
    assert (tools.shortcut(link).arguments, tools.shortcut(link).description) == (
        '"%1" --stay', "other")


def test_a_missing_shortcut_is_a_tool_failure(tools, tmp_path):
    with pytest.raises(support.ToolFailure, match="IPersistFile::Load"):
        tools.shortcut(tmp_path / "none.lnk")


def test_known_folders_are_folders_of_the_prefix_user(tools, user_folders):
    local = tools.known_folder("localappdata")
    assert local.startswith("C:\\users\\") and local.endswith("\\AppData\\Local")
    assert tools.known_folder("programs").endswith("\\Start Menu\\Programs")
    assert tools.known_folder("desktop").endswith("\\Desktop")
    # Inside the prefix, not the host's home folder (private_user_folders).
    prefix_users = (tools.host_path("C:\\") / "users").resolve()
    for folder in (user_folders.local_app_data, user_folders.desktop, user_folders.programs):
        assert folder.is_dir()
        assert folder.resolve().is_relative_to(prefix_users)
    with pytest.raises(support.ToolFailure, match="unknown folder name"):
        tools.known_folder("documents")


def test_links_out_of_the_prefix_become_folders_and_links_inside_stay(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    (home / "mine.txt").write_text("not the tests' business")
    user = tmp_path / "prefix" / "drive_c" / "users" / "player"
    (user / "AppData" / "Roaming").mkdir(parents=True)
    (user / "Desktop").symlink_to(home)
    (user / "AppData" / "Roaming" / "Templates").symlink_to(home)
    (user / "Local").symlink_to(user / "AppData")
    changed = support.make_user_folders_private(tmp_path / "prefix")
    assert changed == [user / "AppData" / "Roaming" / "Templates", user / "Desktop"]
    assert all(p.is_dir() and not p.is_symlink() and not any(p.iterdir()) for p in changed)
    assert (user / "Local").is_symlink()
    assert [p.name for p in home.iterdir()] == ["mine.txt"]
    assert support.make_user_folders_private(tmp_path / "prefix") == []


def test_a_file_put_in_a_known_folder_from_inside_shows_in_its_host_folder(tools, user_folders,
                                                                         tmp_path):
    name = f"toolkit-{uuid.uuid4().hex}.lnk"
    link = tools.known_folder("desktop") + "\\" + name
    target = tmp_path / "x.exe"
    target.write_bytes(b"MZ")
    tools.make_shortcut(link, target, tmp_path)
    try:
        assert (user_folders.desktop / name).is_file()
    finally:
        (user_folders.desktop / name).unlink(missing_ok=True)


def test_the_process_list_holds_the_tool_itself_with_its_image(tools):
    listed = [p for p in tools.processes() if p.exe == "inspect.exe"]
    assert [p.image for p in listed] == [wine_path(support.tool_path(tools.build_dir, "inspect"))]
    assert any(p.exe == "explorer.exe" for p in tools.processes())


def test_killing_an_id_that_names_no_process_fails(tools):
    with pytest.raises(support.ToolFailure, match="OpenProcess"):
        tools.kill(0x7FFFFFF0)


@pytest.fixture
def scratch_key(tools):
    key = f"Software\\TarnwickToolkitTest-{uuid.uuid4().hex}"
    yield key
    tools.delete_registry_key(key)


def test_registry_values_read_back_with_their_types(tools, scratch_key):
    tools.set_registry_value(scratch_key, "", "URL:Tarnwick Protocol")
    tools.set_registry_value(scratch_key, "URL Protocol", "")
    tools.set_registry_value(scratch_key, "UninstallString",
                             '"C:\\Games\\Tarnwick Launcher\\TarnwickSetup.exe" /UNINSTALL')
    tools.set_registry_value(scratch_key, "Path", "%LOCALAPPDATA%\\x", "REG_EXPAND_SZ")
    tools.set_registry_value(scratch_key, "Count", "42", "REG_DWORD")
    tools.set_registry_value(scratch_key + "\\shell\\open", "", "x")
    key = tools.registry(scratch_key)
    uninstall = '"C:\\Games\\Tarnwick Launcher\\TarnwickSetup.exe" /UNINSTALL'
    assert key.values == {
        "": support.RegistryValue("REG_SZ", "URL:Tarnwick Protocol", 44, True),
        "URL Protocol": support.RegistryValue("REG_SZ", "", 2, True),
        "UninstallString": support.RegistryValue("REG_SZ", uninstall, 2 * len(uninstall) + 2,
                                                 True),
        "Path": support.RegistryValue("REG_EXPAND_SZ", "%LOCALAPPDATA%\\x", 34, True),
        "Count": support.RegistryValue("REG_DWORD", 42, 4, None),
    }
    assert key.subkeys == ["shell"]
    assert tools.registry_values(scratch_key + "\\shell\\open") == {
        "": support.RegistryValue("REG_SZ", "x", 4, True)}


def test_a_missing_key_reads_as_none_and_a_deleted_key_is_gone(tools, scratch_key):
    assert tools.registry(scratch_key) is None
    tools.set_registry_value(scratch_key + "\\sub", "v", "1")
    tools.delete_registry_key(scratch_key)
    assert tools.registry(scratch_key) is None


# ---- Records on the host -----------------------------------------------------------------

def test_records_ignore_a_line_that_is_still_being_written(tmp_path):
    path = tmp_path / support.RECORD_NAME
    assert support.read_records(path) == []
    path.write_text('{"event": "start", "pid": 8}\n{"event": "exit", "pi')
    assert support.read_records(path) == [{"event": "start", "pid": 8}]


def test_waiting_for_records_times_out_with_what_was_there(tmp_path):
    path = tmp_path / support.RECORD_NAME
    path.write_text('{"event": "exit", "pid": 8}\n')
    with pytest.raises(AssertionError, match="0 of 1 records"):
        support.wait_for_records(path, timeout=0.3)
    assert support.wait_for_records(path, predicate=lambda r: r["pid"] == 8, timeout=0.3) == [
        {"event": "exit", "pid": 8}]


# ---- Packages and publishing -------------------------------------------------------------

def test_a_launcher_package_holds_the_test_launcher_first_then_the_files(build_dir):
    launcher = support.launcher_bytes(build_dir)
    data = support.launcher_package(build_dir, {"bin/a.dll": b"a", "readme.txt": b"r"})
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        assert archive.namelist() == ["Tarnwick Launcher.exe", "bin/a.dll", "readme.txt"]
        assert archive.read("Tarnwick Launcher.exe") == launcher
        assert archive.getinfo("bin/a.dll").compress_type == zipfile.ZIP_DEFLATED
    assert data == support.launcher_package(build_dir, {"bin/a.dll": b"a", "readme.txt": b"r"})

    older = support.launcher_package(build_dir, launcher=support.OLD_LAUNCHER_NAME)
    assert zipfile.ZipFile(io.BytesIO(older)).namelist() == ["TarnwickLauncher.exe"]
    none = support.launcher_package(build_dir, {"x.txt": b"x"}, launcher=None)
    assert zipfile.ZipFile(io.BytesIO(none)).namelist() == ["x.txt"]
    own = support.launcher_package(build_dir, {"Tarnwick Launcher.exe": b"MZ own"})
    assert zipfile.ZipFile(io.BytesIO(own)).read("Tarnwick Launcher.exe") == b"MZ own"


def test_large_package_files_are_exact_repeatable_and_incompressible():
    files = support.large_package_files(4 << 20, 40, seed=7)
    assert len(files) == 40 and sum(map(len, files.values())) == 4 << 20
    assert min(map(len, files.values())) > 0
    assert files == support.large_package_files(4 << 20, 40, seed=7)
    assert files != support.large_package_files(4 << 20, 40, seed=8)
    sample = b"".join(list(files.values())[:5])
    assert len(zlib.compress(sample, 6)) > 0.99 * len(sample)


def test_the_large_package_is_64_mib_in_500_files_beside_the_launcher(build_dir):
    data = support.large_package(build_dir)
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        infos = archive.infolist()
    assert infos[0].filename == "Tarnwick Launcher.exe"
    blobs = infos[1:]
    assert len(blobs) == 500 and sum(i.file_size for i in blobs) == 64 << 20
    assert support.large_package(build_dir) is data


def test_a_published_package_passes_the_setups_own_query_and_download(
        tools, release_service, build_dir):
    data = support.launcher_package(build_dir, {"data/a.bin": bytes(range(256)) * 64})
    record = support.publish_package(release_service, data, version="v2.0.1",
                                     architecture="amd64")
    assert record["url"] == release_service.package_url("tarnwick-launcher-2.0.1-amd64.zip")
    env = {"QUARRIX_URL": release_service.base_url()}
    query = json.loads(tools.run("transportDriver", "artifact", 1, "", "amd64", env=env).stdout)
    assert (query["code"], query["version"], query["sha256"], query["size"]) == (
        0, "2.0.1", hashlib.sha256(data).hexdigest(), len(data))
    download = json.loads(tools.run("transportDriver", "download", 1, query["url"], "2.0.1",
                                    "amd64", query["sha256"], query["size"], env=env).stdout)
    assert download["code"] == 0
    assert tools.host_path(download["path"]).read_bytes() == data
    tools.host_path(download["path"]).unlink()


def test_packages_for_several_architectures_share_one_release(release_service):
    records = support.publish_packages(release_service, "1.5.0",
                                       {"arm64": b"PK arm", "amd64": b"PK amd"})
    assert [(r["architecture"], r["size"]) for r in records] == [("arm64", 6), ("amd64", 6)]
    for record, data in zip(records, (b"PK arm", b"PK amd")):
        name = record["url"].rsplit("/", 1)[1]
        assert (release_service.package_dir / name).read_bytes() == data


def test_a_handed_package_carries_a_signature_for_its_bytes(tmp_path):
    package = tmp_path / "handed.zip"
    package.write_bytes(b"PK handed package")
    env = support.handed_package_environment(package, "V1.6.0", "x64")
    assert env["TARNWICK_SETUP_PAYLOAD"] == wine_path(package)
    assert (env["TARNWICK_SETUP_VERSION"], env["TARNWICK_SETUP_ARCH"]) == ("V1.6.0", "x64")
    public = Ed25519PublicKey.from_public_bytes(base64.b64decode(signing.public_key_text()))
    public.verify(base64.b64decode(env["TARNWICK_SETUP_SIG"]), signing.statement(
        "1.6.0", hashlib.sha256(b"PK handed package").hexdigest(), 17))
