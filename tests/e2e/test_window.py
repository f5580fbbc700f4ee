"""The setup window as a user meets it: the real TarnwickSetup.exe under Wine
on the test display, driven from another process by windowDriver.exe
(tests/tools), installing from the test release service on the built-in
API address. Every state is captured as a screenshot under the build tree
(screenshots/).

The prefix of these tests is one of their own, booted on the display: the
harness's end-to-end prefix has none, so that silent runs never wait on a
message box, while here message boxes must stay up until the driver
dismisses them.
"""

import contextlib
import errno
import io
import itertools
import json
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import time
import zipfile

import pytest

import install_support as support
import signing
import windowshots
from test_updateByRanges import publish_with_index  # noqa: E402
from paths import wine_path, worker_dir
from release_service import ReleaseService, faults

# The test build's primary release API (scripts/test.sh).
API_PORT = int(os.environ.get("TARNWICK_TEST_API_PORT", "47443"))

TITLE = "Установка Tarnwick Launcher"
READY = "Готов к установке."
STARTING = "Закрытие лаунчера и загрузка подписанного пакета…"
INSTALLED = "Tarnwick Launcher установлен. Данные пользователя сохранены."
DOWNLOADING = re.compile(r"^Загрузка Tarnwick Launcher: (\d+)%$")
DOWNLOAD_FAILED = ("Не удалось скачать Tarnwick Launcher. Проверьте подключение к интернету "
                   "и попробуйте ещё раз.")
LOCAL_FAILED = ("Не удалось заменить файлы. Выйдите из Launcher через меню значка в трее и "
                "повторите установку.")

ID_INSTALL, ID_CANCEL, ID_BROWSE, ID_OPEN, ID_REMOVE, ID_EDIT, ID_CHECK = 1, 2, 3, 4, 5, 6, 7
ID_DETAIL = 8  # the line under the status line: bytes, rate and time left of a download
STATUS = "@5"  # the status line has no identifier of its own: the sixth control

WS_CAPTION, WS_SYSMENU, WS_MINIMIZEBOX = 0xC00000, 0x80000, 0x20000
WS_MAXIMIZEBOX, WS_THICKFRAME, WS_TABSTOP = 0x10000, 0x40000, 0x10000
WS_EX_DLGMODALFRAME = 0x1
BS_TYPEMASK, BS_AUTOCHECKBOX, BS_DEFPUSHBUTTON = 0xF, 0x3, 0x1
ES_AUTOHSCROLL = 0x80

# The thirteen controls in creation order on a 96-DPI screen: class, text
# as shown (None: depends on the case), x, y, width, height, id.
CONTROLS = [
    ("Static", "Tarnwick Launcher", 24, 22, 520, 28, 0),
    ("Static", "Установщик скачает актуальную версию и проверит подпись пакета.",
     24, 56, 520, 40, 0),
    ("Static", "Папка установки:", 24, 100, 520, 20, 0),
    ("Edit", None, 24, 122, 420, 24, ID_EDIT),
    ("Button", "Обзор…", 455, 122, 90, 24, ID_BROWSE),
    ("Static", READY, 24, 161, 520, 36, 0),
    ("Static", "", 24, 197, 520, 20, ID_DETAIL),
    ("msctls_progress32", "", 24, 222, 520, 18, 0),
    ("Button", "Запустить Tarnwick Launcher", 24, 252, 270, 24, ID_CHECK),
    ("Button", "Открыть", 24, 286, 95, 28, ID_OPEN),
    ("Button", "Удалить", 127, 286, 95, 28, ID_REMOVE),
    ("Button", None, 303, 286, 140, 28, ID_INSTALL),
    ("Button", "Отмена", 452, 286, 92, 28, ID_CANCEL),
]
# The window's outer size on a 96-DPI screen, and its client area there:
# that less the frame Wine draws at 96 DPI.
WINDOW_96 = [580, 365]
CLIENT_96 = [574, 340]
# Each control's "&" letter, as shown with Alt: none shared by two controls
# that are shown at the same time.
MNEMONICS = {"Папка установки:": "П", "Обзор…": "О", "Установить": "У",
             "Переустановить": "у", "Открыть": "к", "Удалить": "д", "Отмена": "т",
             "Запустить Tarnwick Launcher": "З", "Готово": "Г"}

_versions = itertools.count(1)
_folders = itertools.count(1)


def _website_host(build_dir):
    cache = (build_dir / "CMakeCache.txt").read_text()
    return re.search(r"^TARNWICK_WEBSITE_HOST:STRING=(.*)$", cache, re.M).group(1)


def _escaped(text):
    """Text for a driver argument: Wine's argument conversion is only safe for
    ASCII, so everything else goes as \\uXXXX, which the driver decodes."""
    text = text.replace("\\u", "\\u005cu")
    return "".join(c if ord(c) < 128 else f"\\u{ord(c):04x}" for c in text)


class Completed:
    def __init__(self, code, stdout, stderr):
        self.returncode = code
        self.stdout = stdout
        self.stderr = stderr


def run_quietly(args, env, timeout=120):
    """Runs a program to its end. Its output goes through files, not pipes: a
    Wine program may start background processes of the prefix (the desktop,
    services) that inherit its handles and would keep a pipe open forever."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        code = subprocess.run(args, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                              timeout=timeout).returncode
        out.seek(0)
        err.seek(0)
        return Completed(code, out.read(), err.read())


# --- the display prefix ----------------------------------------------------------


class WindowPrefix:
    """A Wine prefix booted on the test display, with its own persistent
    wineserver and a program that keeps its desktop process alive."""

    def __init__(self, build_dir, root, display):
        self.build = build_dir
        self.root = root
        self.env = dict(os.environ)
        self.env.update({
            "WINEPREFIX": str(root),
            "WINEDEBUG": "-all",
            "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d",
            "WINEARCH": "win64",
            "DISPLAY": display,
        })
        self.display = display
        self.keeper = None
        self.drive_c = root / "drive_c"
        self.shots = build_dir / "screenshots"

    def boot(self):
        run_quietly(["wineserver", "-k"], self.env)
        shutil.rmtree(self.root, ignore_errors=True)
        self.root.mkdir(parents=True)
        assert run_quietly(["wineserver", "-p"], self.env).returncode == 0
        assert run_quietly(["wineboot", "--init"], self.env, timeout=300).returncode == 0
        support.no_crash_dialog(self.env)
        # As scripts/wine-env.sh does: the user's folders must not lead into
        # the host's home.
        for link in self.drive_c.glob("users/*/*"):
            if link.is_symlink():
                link.unlink()
                link.mkdir()
        # No window manager runs on the test display: screenshots show the
        # title bar and frame that Wine draws itself, in Wine's own fonts.
        windowshots.frame_windows(self.root, self.env)
        self.keeper = subprocess.Popen(
            ["wine", str(self.build / "tests" / "tools" / "holdDesktop.exe")],
            env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)

    def stop(self):
        run_quietly(["wineserver", "-k"], self.env)
        if self.keeper is not None:
            try:
                self.keeper.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.keeper.kill()
                self.keeper.wait()

    def wine(self, *args, timeout=120):
        completed = run_quietly(["wine", *map(str, args)], self.env, timeout=timeout)
        assert completed.returncode == 0, (args, completed.stderr.decode(errors="replace"))
        return completed

    @contextlib.contextmanager
    def holding(self, windows_path, seconds=180):
        """Keeps the file open in this prefix the way a running program
        does (no delete sharing) while the block runs."""
        holder = subprocess.Popen(
            ["wine", str(self.build / "tests" / "tools" / "inspect.exe"), "hold", windows_path,
             str(seconds * 1000)], env=self.env, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            answer = holder.stdout.readline().decode(errors="replace")
            assert "held" in answer, answer
            yield
        finally:
            holder.kill()
            holder.wait()

    @contextlib.contextmanager
    def screen_dpi(self, dpi):
        """Programs started in the block see a screen of that DPI, as Wine
        reads its LogPixels when a program starts (the user's and the
        machine's value); 96 again after it."""
        def set_dpi(value):
            for key in (r"HKCU\Control Panel\Desktop",
                        r"HKLM\System\CurrentControlSet\Hardware Profiles\Current\Software\Fonts"):
                self.wine("reg", "add", key, "/v", "LogPixels", "/t", "REG_DWORD", "/d",
                          str(value), "/f")
        set_dpi(dpi)
        try:
            yield
        finally:
            set_dpi(96)

    def host_path(self, windows_path):
        assert windows_path[:3].upper() == "C:\\"
        return self.drive_c.joinpath(*windows_path[3:].split("\\"))

    def screenshot(self, name, state):
        """The window and any message box or dialog over it, as PNG."""
        rects = []
        if state.get("window"):
            rects.append(state["window"]["rect"])
        rects += [box["rect"] for box in state.get("messageBoxes", [])]
        rects += [dialog["rect"] for dialog in state.get("dialogs", [])]
        return windowshots.screenshot(self.display, rects, self.shots / f"{name}.png")


class Driver:
    def __init__(self, prefix):
        self.prefix = prefix
        self.exe = prefix.build / "tests" / "tools" / "windowDriver.exe"

    def __call__(self, *args, expect=0):
        completed = run_quietly(["wine", str(self.exe), *[_escaped(str(a)) for a in args]],
                                self.prefix.env)
        assert completed.returncode == expect, (
            args, completed.returncode, completed.stdout, completed.stderr.decode(errors="replace"))
        return json.loads(completed.stdout) if completed.stdout.strip() else None

    def state(self):
        return self("state")

    def wait(self, condition, *args, timeout=20):
        completed = run_quietly(
            ["wine", str(self.exe), "wait", str(int(timeout * 1000)), condition,
             *[_escaped(str(a)) for a in args]],
            self.prefix.env, timeout=timeout + 60)
        assert completed.stdout.strip(), completed.stderr.decode(errors="replace")
        result = json.loads(completed.stdout)
        assert result["met"], (condition, args, result["state"])
        return result["state"]


def control(state, control_id):
    [found] = [c for c in state["controls"] if c["id"] == control_id]
    return found


def text_of(state, control_id):
    return control(state, control_id)["text"]


def status_of(state):
    return state["controls"][5]["text"]


def detail_of(state):
    return state["controls"][6]["text"]


def progress_of(state):
    return state["controls"][7]["position"]


def scaled(value, dpi):
    """A 96-DPI length at the DPI, rounded as MulDiv rounds."""
    return (value * dpi + 48) // 96


def assert_nothing_clipped(driver, state, dpi=96):
    """Every visible control has room for its text as it draws it (measured
    in the setup's process with the control's own font), inside the client
    area, and no two visible controls overlap. The room a button's frame, a
    check box's box and an edit field's border take scales with the DPI."""
    measured = driver("measure")["controls"]
    assert len(measured) == len(state["controls"]), measured
    width, height = state["window"]["client"]
    shown = [(c, m) for c, m in zip(state["controls"], measured) if c["visible"]]
    for c, m in shown:
        x, y, w, h = c["rect"]
        assert 0 <= x and x + w <= width and 0 <= y and y + h <= height, c
        line_w, line_h = m["line"]
        kind = c["class"].lower()
        if kind == "static":
            wrapped_w, wrapped_h = m["wrapped"]
            assert wrapped_w <= w and wrapped_h <= h, (c, m)
        elif kind == "button" and c["style"] & BS_TYPEMASK == BS_AUTOCHECKBOX:
            assert line_w + scaled(20, dpi) <= w and line_h <= h, (c, m)
        elif kind == "button":
            assert line_w + scaled(12, dpi) <= w and line_h + scaled(4, dpi) <= h, (c, m)
        elif kind == "edit":
            # A long folder scrolls sideways; its line must fit the height.
            assert line_h + scaled(4, dpi) <= h, (c, m)
    shown = [c for c, _ in shown]
    for a, b in itertools.combinations(shown, 2):
        ax, ay, aw, ah = a["rect"]
        bx, by, bw, bh = b["rect"]
        assert ax + aw <= bx or bx + bw <= ax or ay + ah <= by or by + bh <= ay, (a, b)


def assert_scaled(state, dpi):
    """The window's client area and every control's rectangle are the
    96-DPI layout scaled to the DPI, within a pixel of rounding."""
    def near(seen, expected):
        return all(abs(a - b) <= 1 for a, b in zip(seen, expected))

    expected_client = [scaled(CLIENT_96[0], dpi), scaled(CLIENT_96[1], dpi)]
    assert near(state["window"]["client"], expected_client), (state["window"], expected_client)
    for seen, (_, _, x, y, w, h, _) in zip(state["controls"], CONTROLS):
        expected = [scaled(x, dpi), scaled(y, dpi), scaled(x + w, dpi) - scaled(x, dpi),
                    scaled(y + h, dpi) - scaled(y, dpi)]
        assert near(seen["rect"], expected), (seen, expected)


MIB = 1024 * 1024
DETAIL = re.compile(r"^(?P<done>\d+,\d) из (?P<total>\d+,\d) МБ"
                    r"(?: · (?P<rate>\d+(?:,\d)?) (?P<unit>КБ|МБ)/с"
                    r"(?: · (?P<verb>осталось|осталась) (?P<left>.+))?)?$")
LEFT = re.compile(r"^(?:(?P<minutes>\d+) (?P<minute_word>минута|минуты|минут))?"
                  r"(?:(?:^| )(?P<seconds>\d+) (?P<second_word>секунда|секунды|секунд))?$")


def russian_form(count, one, few, many):
    if 11 <= count % 100 <= 14:
        return many
    return {1: one, 2: few, 3: few, 4: few}.get(count % 10, many)


def parse_detail(text):
    """The detail line's figures: done and total in MiB, the rate in bytes
    a second (None before it has one) and the seconds left (None before the
    rate is steady), with its Russian forms checked."""
    found = DETAIL.match(text)
    assert found, text
    figures = {"done": float(found["done"].replace(",", ".")),
               "total": float(found["total"].replace(",", ".")), "rate": None, "left": None}
    if found["rate"]:
        figures["rate"] = float(found["rate"].replace(",", ".")) * (
            1024 if found["unit"] == "КБ" else MIB)
    if found["left"]:
        left = LEFT.match(found["left"])
        assert left and (left["minutes"] or left["seconds"]), text
        first = None
        seconds = 0
        if left["minutes"]:
            minutes = int(left["minutes"])
            assert left["minute_word"] == russian_form(minutes, "минута", "минуты", "минут"), text
            first = minutes
            seconds += 60 * minutes
        if left["seconds"]:
            count = int(left["seconds"])
            assert left["second_word"] == russian_form(count, "секунда", "секунды",
                                                       "секунд"), text
            first = count if first is None else first
            seconds += count
        assert found["verb"] == russian_form(first, "осталась", "осталось", "осталось"), text
        figures["left"] = seconds
    return figures


class CountedTrickle(faults.Fault):
    """The package at a steady rate, with the service's own count of the
    body bytes it has written at each moment."""

    def __init__(self, rate):
        self.rate = rate
        self.written = []  # (time.monotonic(), bytes written so far)

    def applies(self, request):
        return request.path.endswith(".zip")

    def answer(self, exchange):
        response = exchange.normal()
        response.rate = self.rate
        whole = response.chunks
        written = self.written

        def counted(size):
            count = 0
            for chunk in whole(size):
                yield chunk
                # The sender asks for the next piece once this one is out.
                count += len(chunk)
                written.append((time.monotonic(), count))
        response.chunks = counted
        return response

    def bytes_at(self, moment):
        return max([count for at, count in self.written if at <= moment], default=0)

    def first_byte(self):
        return self.written[0][0]


def assert_enabled(state, enabled, disabled):
    for control_id in enabled:
        assert control(state, control_id)["enabled"], control_id
    for control_id in disabled:
        assert not control(state, control_id)["enabled"], control_id


# --- runs of the setup -----------------------------------------------------------


class SetupRun:
    def __init__(self, prefix, driver, args, exe=None):
        self.prefix = prefix
        self.driver = driver
        exe = exe or prefix.build / "native" / "installer" / "TarnwickSetup.exe"
        self.process = subprocess.Popen(["wine", str(exe), *args], env=prefix.env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)

    def exit_code(self, timeout=60):
        return self.process.wait(timeout=timeout)

    def running(self):
        return self.process.poll() is None

    def end(self):
        """After a test, also one that failed half-way: the setup must not
        outlive it."""
        if not self.running():
            return
        run_quietly(["wine", str(self.driver.exe), "terminate"], self.prefix.env)
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


@pytest.fixture(scope="module")
def prefix(build_dir, pki):
    display = os.environ.get("TARNWICK_TEST_DISPLAY")
    if not display:
        pytest.fail("TARNWICK_TEST_DISPLAY is not set: run the tests through scripts/test.sh")
    window_prefix = WindowPrefix(build_dir, worker_dir(build_dir) / "wineprefix-window", display)
    try:
        window_prefix.boot()
        window_prefix.wine(build_dir / "tests" / "tools" / "trustCa.exe", wine_path(pki.ca_der))
        yield window_prefix
    finally:
        window_prefix.stop()


@pytest.fixture(scope="module")
def driver(prefix):
    return Driver(prefix)


@pytest.fixture
def start_setup(prefix, driver):
    runs = []

    def start(*args, exe=None):
        run = SetupRun(prefix, driver, args, exe)
        runs.append(run)
        return run

    yield start
    for run in runs:
        run.end()


@pytest.fixture
def install_dir(prefix, request):
    """A fresh folder on the prefix's drive C: (Windows spelling, host path)."""
    # With a blank, as a user's folder may have: the directory switch takes
    # it from the raw command line.
    windows = f"C:\\Games\\Tarnwick Launcher {next(_folders)}"
    host = prefix.host_path(windows)
    shutil.rmtree(host, ignore_errors=True)
    return windows, host


@pytest.fixture
def service(pki, tmp_path):
    """The release service on the test build's built-in API address. The
    port is fixed; one held by a service that is just closing (of another
    test run on this machine) frees up within moments."""
    running = ReleaseService(tmp_path / "packages", port=API_PORT, tls=pki.server_tls)
    deadline = time.monotonic() + 60
    while True:
        try:
            running.start()
            break
        except OSError as error:
            if error.errno != errno.EADDRINUSE or time.monotonic() > deadline:
                raise
            time.sleep(1)
    try:
        yield running
    finally:
        running.stop()


@pytest.fixture(scope="module")
def marker_exe(build_dir):
    exe = build_dir / "tests" / "tools" / "startMarker.exe"
    assert exe.is_file(), f"{exe} was not built"
    return exe


def started(path):
    """The command lines a stand-in program was started with, one a start."""
    marker = pathlib.Path(f"{path}.started")
    return marker.read_text(encoding="utf-8").splitlines() if marker.exists() else []


def wait_for(predicate, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    return predicate()


def publish(service, marker_exe, padding=64 * 1024, key="test-release"):
    """A launcher package whose launcher is the start marker, signed and set
    as the current release; each package has a version of its own, so that
    no earlier download in the prefix's temporary folder is reused."""
    version = f"1.4.{next(_versions)}"
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        archive.writestr(zipfile.ZipInfo("Tarnwick Launcher.exe"), marker_exe.read_bytes(),
                         compress_type=zipfile.ZIP_DEFLATED)
        archive.writestr("version.txt", version, compress_type=zipfile.ZIP_DEFLATED)
        # Incompressible filler, so that a slowed download takes a while.
        archive.writestr("filler.bin", os.urandom(padding), compress_type=zipfile.ZIP_STORED)
    data = buffer.getvalue()
    name = f"launcher-{version}.zip"
    service.add_package(name, data)
    service.set_metadata(signing.metadata(
        version, signing.artifact(data, service.package_url(name), version=version, key=key)))
    return version, data


def open_window(start_setup, driver, windows_dir, *extra):
    run = start_setup(*extra, f"/D={windows_dir}")
    state = driver.wait("window", timeout=60)
    return run, state


# --- the ready state ---------------------------------------------------------------


@pytest.mark.parametrize(
    "present, install_text, way_out",
    [
        ([], "Установить", "close box"),
        (["Tarnwick Launcher.exe"], "Переустановить", "cancel"),
        # the launcher under its older name counts as installed too
        (["TarnwickLauncher.exe"], "Переустановить", "escape"),
    ],
    ids=["empty", "installed", "older-name"],
)
def test_ready_state_shows_the_folder_and_the_buttons_of_its_directory(
        prefix, driver, start_setup, install_dir, marker_exe, request, present, install_text,
        way_out):
    windows_dir, host_dir = install_dir
    if present:
        host_dir.mkdir(parents=True)
        for name in present:
            shutil.copy(marker_exe, host_dir / name)
    run, state = open_window(start_setup, driver, windows_dir)

    window = state["window"]
    assert window["title"] == TITLE
    assert window["style"] & (WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX) == \
        WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX
    assert window["style"] & (WS_MAXIMIZEBOX | WS_THICKFRAME) == 0  # fixed size
    assert window["exStyle"] & WS_EX_DLGMODALFRAME
    assert window["rect"][2:] == WINDOW_96 and window["client"] == CLIENT_96

    installed = bool(present)
    assert len(state["controls"]) == len(CONTROLS)
    for seen, (kind, text, x, y, w, h, control_id) in zip(state["controls"], CONTROLS):
        assert seen["class"].lower() == kind.lower()
        assert seen["rect"] == [x, y, w, h], seen
        assert seen["id"] == control_id
        assert seen["enabled"], seen
        if text is not None:
            assert seen["text"] == text
            assert seen["mnemonic"] == MNEMONICS.get(text, ""), seen
    assert text_of(state, ID_EDIT) == windows_dir
    assert control(state, ID_INSTALL)["mnemonic"] == MNEMONICS[install_text]
    # The keyboard starts in the folder field, and shows where it is.
    assert state["window"]["focus"] == {"index": 3, "id": ID_EDIT, "shown": True}
    assert text_of(state, ID_INSTALL) == install_text
    assert control(state, ID_EDIT)["style"] & (WS_TABSTOP | ES_AUTOHSCROLL) == \
        WS_TABSTOP | ES_AUTOHSCROLL
    assert control(state, ID_INSTALL)["style"] & BS_TYPEMASK == BS_DEFPUSHBUTTON
    check = control(state, ID_CHECK)
    assert check["style"] & BS_TYPEMASK == BS_AUTOCHECKBOX
    assert check["checked"] == 1 and not check["visible"]
    assert control(state, ID_OPEN)["visible"] == installed
    assert control(state, ID_REMOVE)["visible"] == installed
    assert control(state, ID_INSTALL)["visible"] and control(state, ID_CANCEL)["visible"]
    assert progress_of(state) == 0
    assert_nothing_clipped(driver, state)
    prefix.screenshot(f"ready-{request.node.callspec.id}", state)

    if way_out == "close box":
        driver("close")
    elif way_out == "cancel":
        driver("click", ID_CANCEL)
    else:
        driver("key", "escape")
    assert run.exit_code() == 0
    # Nothing was installed and nothing started.
    assert not (host_dir / "TarnwickSetup.exe").exists()
    for name in present:
        assert started(host_dir / name) == []


# --- an install with progress -----------------------------------------------------


def test_install_reports_live_progress_and_ignores_closing_until_it_ends(
        prefix, driver, start_setup, install_dir, service, marker_exe):
    windows_dir, host_dir = install_dir
    version, data = publish(service, marker_exe, padding=400 * 1024)
    # Slow enough to watch: the release query waits a moment, the package
    # takes about four seconds.
    service.add_fault("/updates/", faults.delay(1.5), times=1)
    service.add_fault("/packages/", faults.slow_body(100 * 1024))
    run, state = open_window(start_setup, driver, windows_dir)

    driver("click", ID_INSTALL)
    state = driver.wait("text", STATUS, STARTING, timeout=10)
    assert_enabled(state, enabled=[], disabled=[ID_INSTALL, ID_BROWSE, ID_EDIT, ID_CANCEL,
                                                ID_OPEN, ID_REMOVE])
    assert_nothing_clipped(driver, state)

    samples = []
    tried_to_leave = False
    shot = False
    while True:
        state = driver.state()
        status = status_of(state)
        if status == INSTALLED:
            break
        match = DOWNLOADING.match(status)
        if match:
            samples.append((progress_of(state), int(match.group(1))))
            if not shot and 0 < int(match.group(1)) < 100:
                assert_nothing_clipped(driver, state)
                prefix.screenshot("installing", state)
                shot = True
            if not tried_to_leave:
                # "Отмена", the close box and Enter during the install: all
                # ignored, the window stays and the install goes on.
                driver("command", ID_CANCEL)
                driver("close")
                driver("key", "return")
                tried_to_leave = True
        else:
            assert status == STARTING, status
        assert run.running(), "the window closed during the install"
        if text_of(state, ID_INSTALL) == "Готово":
            # The driver reads the controls one by one: the completion can
            # land between the status line and the button. Then the window,
            # read again, must be in its finished state.
            state = driver.state()
            assert status_of(state) == INSTALLED, status_of(state)
            break
        assert_enabled(state, enabled=[], disabled=[ID_INSTALL, ID_BROWSE, ID_EDIT, ID_CANCEL])
        assert len(samples) < 400, "the install does not end"

    assert tried_to_leave
    percents = [p for _, p in samples]
    positions = [pos for pos, _ in samples]
    assert len({p for p in percents if 0 < p < 100}) >= 2, samples
    assert percents == sorted(percents) and positions == sorted(positions), samples
    assert all(0 <= pos <= 30000 for pos in positions)

    # Finished: only "Готово" and the check box remain to use.
    assert progress_of(state) == 30000
    assert text_of(state, ID_INSTALL) == "Готово"
    assert_enabled(state, enabled=[ID_INSTALL], disabled=[ID_BROWSE, ID_EDIT, ID_CANCEL])
    check = control(state, ID_CHECK)
    assert check["visible"] and check["enabled"] and check["checked"] == 1
    assert_nothing_clipped(driver, state)
    prefix.screenshot("finished", state)

    # One install, not two: Enter during the install did not start another.
    package_requests = [r for r in service.requests if r.path.startswith("/packages/")]
    assert len(package_requests) == 1
    assert (host_dir / "version.txt").read_text() == version
    for name in ("Tarnwick Launcher.exe", "TarnwickSetup.exe", "Uninstall.exe"):
        assert (host_dir / name).is_file(), name
    assert not (host_dir / ".setup.lock").exists()

    # The close box after the install closes without starting the launcher.
    driver("close")
    assert run.exit_code() == 0
    assert started(host_dir / "Tarnwick Launcher.exe") == []


@pytest.mark.parametrize("keep_checked", [True, False], ids=["checked", "unchecked"])
def test_done_starts_the_launcher_only_while_the_box_is_checked(
        driver, start_setup, install_dir, service, marker_exe, keep_checked):
    windows_dir, host_dir = install_dir
    publish(service, marker_exe)
    run, _ = open_window(start_setup, driver, windows_dir)
    driver("click", ID_INSTALL)
    driver.wait("text", STATUS, INSTALLED, timeout=60)
    if not keep_checked:
        driver("click", ID_CHECK)
        state = driver.wait("text", ID_INSTALL, "Готово")
        assert control(state, ID_CHECK)["checked"] == 0
    driver("click", ID_INSTALL)
    assert run.exit_code() == 0
    launcher = host_dir / "Tarnwick Launcher.exe"
    if keep_checked:
        assert wait_for(lambda: started(launcher)), "the launcher was not started"
        assert len(started(launcher)) == 1
    else:
        time.sleep(2)
        assert started(launcher) == []


def test_the_window_loads_no_dll_planted_beside_the_setup(
        prefix, driver, start_setup, install_dir, service, marker_exe, build_dir):
    """The window's own DLLs (common controls, themes, the window manager's)
    and every other name the setup uses: planted beside the setup in a
    Downloads folder, none is loaded through a whole install."""
    windows_dir, host_dir = install_dir
    downloads = prefix.drive_c / "users" / "Public" / "Downloads" / "planted"
    shutil.rmtree(downloads, ignore_errors=True)
    downloads.mkdir(parents=True)
    marker = build_dir / "tests" / "tools" / "plantedMarker.dll"
    for name in support.PLANTED_DLL_NAMES:
        shutil.copyfile(marker, downloads / f"{name}.dll")
    exe = downloads / "TarnwickSetup.exe"
    shutil.copyfile(build_dir / "native" / "installer" / "TarnwickSetup.exe", exe)
    publish(service, marker_exe)
    run = start_setup(f"/D={windows_dir}", exe=exe)
    driver.wait("window", timeout=60)
    driver("click", ID_INSTALL)
    driver.wait("text", STATUS, INSTALLED, timeout=60)
    driver("click", ID_CHECK)
    driver.wait("text", ID_INSTALL, "Готово")
    driver("click", ID_INSTALL)
    assert run.exit_code() == 0
    assert (host_dir / "Tarnwick Launcher.exe").is_file()
    assert sorted(p.name for p in downloads.glob("*.loaded")) == []


@pytest.mark.parametrize(
    "failure, code, way_out",
    [
        ("no ready release", 3, "done"),
        ("signed with another key", 4, "close box"),
        # The orchestration raises (the folder is a file): any exception on
        # the background thread ends as code 5.
        ("folder is a file", 5, "done"),
    ],
    ids=["no-release", "bad-signature", "folder-is-a-file"],
)
def test_failed_install_shows_the_user_message_of_its_code(
        prefix, driver, start_setup, install_dir, service, marker_exe, build_dir,
        failure, code, way_out):
    windows_dir, host_dir = install_dir
    if failure == "no ready release":
        service.set_metadata({"status": False, "version": "1.4.0", "artifacts": []})
    elif failure == "signed with another key":
        publish(service, marker_exe, key="test-qa")
    else:
        publish(service, marker_exe)
        host_dir.parent.mkdir(parents=True, exist_ok=True)
        host_dir.write_bytes(b"not a folder")
    message = {
        3: DOWNLOAD_FAILED,
        4: ("Загруженный пакет Tarnwick Launcher не прошёл проверку подписи. Попробуйте позже "
            f"или скачайте установщик заново с {_website_host(build_dir)}."),
        5: LOCAL_FAILED,
    }[code]
    run, _ = open_window(start_setup, driver, windows_dir)
    driver("click", ID_INSTALL)
    state = driver.wait("text", ID_INSTALL, "Готово", timeout=90)

    assert status_of(state) == message
    assert_enabled(state, enabled=[ID_INSTALL], disabled=[ID_BROWSE, ID_EDIT, ID_CANCEL])
    assert not control(state, ID_CHECK)["visible"]
    assert_nothing_clipped(driver, state)
    prefix.screenshot(f"failed-{code}", state)

    if way_out == "done":
        driver("click", ID_INSTALL)
    else:
        driver("close")
    assert run.exit_code() == code
    if host_dir.is_dir():
        assert not (host_dir / "Tarnwick Launcher.exe").exists()


# --- screens of other DPIs, the keyboard, the download's detail line ----------------


def wait_for_download(driver, timeout=60):
    """The window while it downloads, its detail line whole: the status
    line's percentage between 0 and 100, the bytes, the rate and the time
    left."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        state = driver.state()
        match = DOWNLOADING.match(status_of(state) or "")
        if match and 0 < int(match.group(1)) < 100 and detail_of(state) and (
                parse_detail(detail_of(state))["left"] is not None):
            return state
        time.sleep(0.1)
    raise AssertionError(f"no download seen: {state}")


@pytest.mark.parametrize("dpi", [96, 144, 192])
def test_the_window_its_controls_and_font_follow_the_screen_dpi(
        prefix, driver, start_setup, install_dir, service, marker_exe, dpi):
    """At 100 %, 150 % and 200 %: the window, every control and the margins
    are the 96-DPI layout scaled, each control draws the system's GUI font
    made for that DPI, and no text is cut or runs into another control, in
    the ready, installing and finished states (the installed folder shows
    every button; the finished state shows the check box)."""
    windows_dir, host_dir = install_dir
    host_dir.mkdir(parents=True)
    shutil.copy(marker_exe, host_dir / "Tarnwick Launcher.exe")
    publish(service, marker_exe, padding=2 * 1024 * 1024)
    service.add_fault("/packages/", faults.slow_body(256 * 1024))
    with prefix.screen_dpi(dpi):
        run, state = open_window(start_setup, driver, windows_dir)
        assert_nothing_clipped(driver, state, dpi)
        assert_scaled(state, dpi)
        measured = driver("measure")
        # Per-monitor aware: the window itself is drawn at the screen's DPI,
        # not scaled up as a bitmap.
        assert measured["window"] == {"dpi": dpi, "awareness": 2}, measured["window"]
        for seen, font in zip(state["controls"], measured["controls"]):
            # The driver's own stock GUI font, made by Wine for this DPI.
            assert font["fontHeight"] == seen["textRoom"]["line"][1], (seen, font)
        prefix.screenshot(f"dpi-{dpi}-ready", state)

        driver("click", ID_INSTALL)
        state = wait_for_download(driver)
        assert_nothing_clipped(driver, state, dpi)
        prefix.screenshot(f"dpi-{dpi}-installing", state)

        state = driver.wait("text", ID_INSTALL, "Готово", timeout=90)
        assert status_of(state) == INSTALLED
        assert control(state, ID_CHECK)["visible"]
        assert_nothing_clipped(driver, state, dpi)
        assert_scaled(state, dpi)
        prefix.screenshot(f"dpi-{dpi}-finished", state)
        driver("close")
        assert run.exit_code() == 0


def test_the_window_is_used_by_keyboard_alone(
        driver, start_setup, install_dir, service, marker_exe):
    """Tab to the install button, Enter installs; Escape and Enter do
    nothing while it installs; Tab and Space reach the check box; Escape
    closes the finished window, the focus shown all the way."""
    windows_dir, host_dir = install_dir
    version, _ = publish(service, marker_exe, padding=600 * 1024)
    service.add_fault("/packages/", faults.slow_body(200 * 1024))
    run, state = open_window(start_setup, driver, windows_dir)
    assert state["window"]["focus"]["id"] == ID_EDIT

    walk = [("tab", ID_BROWSE), ("tab", ID_INSTALL), ("shift+tab", ID_BROWSE),
            ("shift+tab", ID_EDIT), ("shift+tab", ID_CANCEL), ("tab", ID_EDIT),
            ("tab", ID_BROWSE), ("tab", ID_INSTALL)]
    for key, reached in walk:
        driver("type", key)
        state = driver.wait("focus", reached, timeout=10)
        assert state["window"]["focus"]["shown"], (key, state["window"]["focus"])

    driver("type", "return")
    state = driver.wait("disabled", ID_INSTALL, timeout=10)
    assert status_of(state) == STARTING or DOWNLOADING.match(status_of(state))
    # Like "Отмена" and the close box, the keys leave an install alone.
    driver("type", "escape", "return")
    time.sleep(1)
    assert run.running()

    state = driver.wait("text", ID_INSTALL, "Готово", timeout=90)
    assert status_of(state) == INSTALLED
    state = driver.wait("focus", ID_INSTALL, timeout=10)
    assert state["window"]["focus"]["shown"]
    driver("type", "tab")
    driver.wait("focus", ID_CHECK, timeout=10)
    driver("type", "space")
    deadline = time.monotonic() + 10
    while control(driver.state(), ID_CHECK)["checked"] != 0:
        assert time.monotonic() < deadline, "Space did not uncheck the box"
        time.sleep(0.1)
    driver("type", "escape")
    assert run.exit_code() == 0
    assert (host_dir / "version.txt").read_text() == version
    time.sleep(2)
    assert started(host_dir / "Tarnwick Launcher.exe") == []


def test_alt_and_a_controls_letter_reach_that_control(
        driver, start_setup, install_dir, service, marker_exe):
    windows_dir, host_dir = install_dir
    host_dir.mkdir(parents=True)
    shutil.copy(marker_exe, host_dir / "Tarnwick Launcher.exe")
    run, state = open_window(start_setup, driver, windows_dir)
    letters = [c["mnemonic"].lower() for c in state["controls"] if c["visible"] and c["mnemonic"]]
    assert len(letters) == len(set(letters)) == 6, letters

    driver("type", "tab")
    driver.wait("focus", ID_BROWSE, timeout=10)
    # A label's letter takes the keyboard to the field after it.
    driver("alt", "п")
    driver.wait("focus", ID_EDIT, timeout=10)
    driver("alt", "о")
    state = driver.wait("dialog", timeout=20)
    assert state["dialogs"][0]["title"] == "Select Folder"
    driver("cancel-dialog")
    # Once the picker is gone the keyboard is back with the button its
    # letter pressed (a press takes the keyboard, as a click does).
    assert wait_for(lambda: (lambda s: s["dialogs"] == [] and s["window"]["enabled"] and
                             s["window"]["focus"] is not None and
                             s["window"]["focus"]["id"] == ID_BROWSE)(driver.state()))
    driver("alt", "т")
    assert run.exit_code() == 0
    assert service.requests == []


def test_a_download_tells_its_bytes_rate_and_time_left_as_the_service_counts_them(
        driver, start_setup, install_dir, service, marker_exe):
    """The detail line under the status line, read again and again during a
    trickled download: the bytes the service has sent and the rate it sends
    at, the package's size as the total, and the time left only once the
    rate has held for the setup's whole rate window (3 seconds). The status
    line keeps its own text; the line is empty before and after."""
    windows_dir, host_dir = install_dir
    rate = 384 * 1024
    version, data = publish(service, marker_exe, padding=3 * MIB)
    trickle = CountedTrickle(rate)
    service.add_fault("/packages/", trickle)
    run, state = open_window(start_setup, driver, windows_dir)
    assert detail_of(state) == ""

    driver("click", ID_INSTALL)
    readings = []
    deadline = time.monotonic() + 120
    while True:
        before = time.monotonic()
        state = driver.state()
        after = time.monotonic()
        if text_of(state, ID_INSTALL) == "Готово":
            break
        if detail_of(state):
            readings.append((before, after, status_of(state), parse_detail(detail_of(state))))
        assert time.monotonic() < deadline, "the install does not end"
    state = driver.state()
    assert status_of(state) == INSTALLED and detail_of(state) == ""
    driver("close")
    assert run.exit_code() == 0

    total = round(len(data) / MIB, 1)
    first_byte = trickle.first_byte()
    rated = [r for r in readings if r[3]["rate"] is not None]
    with_left = [r for r in readings if r[3]["left"] is not None]
    assert len(rated) >= 2 and with_left and len(rated) > len(with_left), readings
    for before, after, status, figures in readings:
        assert DOWNLOADING.match(status), status
        assert figures["total"] == total, figures
        # What had arrived by the report the setup last made, against what
        # the service had written by then (the setup reports every 150 ms).
        assert trickle.bytes_at(before - 1.0) / MIB - 0.1 <= figures["done"], (before, figures)
        assert figures["done"] <= trickle.bytes_at(after) / MIB + 0.1, (after, figures)
    for before, after, _, figures in rated:
        assert 0.7 * rate <= figures["rate"] <= 1.3 * rate, figures
    for before, after, _, figures in with_left:
        # Never before the rate has held for the setup's whole window.
        assert after - first_byte >= 2.9, (after - first_byte, figures)
        left = (len(data) - trickle.bytes_at(after)) / rate
        assert left - 2 <= figures["left"] <= 1.3 * left + 3, (left, figures)
    # Before the rate had held that long the line told no time left.
    assert [r for r in rated if r[1] - first_byte < 2.5 and r[3]["left"] is None]
    assert (host_dir / "version.txt").read_text() == version


# --- refused folders, the folder picker ------------------------------------------


def test_a_refused_folder_shows_its_detail_and_the_window_stays_ready(
        prefix, driver, start_setup, install_dir, service):
    windows_dir, host_dir = install_dir
    outside = prefix.drive_c / "Window" / "link-target"
    outside.mkdir(parents=True, exist_ok=True)
    link = prefix.drive_c / "Window" / "link"
    if not link.is_symlink():
        link.symlink_to(outside, target_is_directory=True)
    cases = [
        ("C:\\", "choose a valid installation directory"),
        ("C:\\Games\\", "choose a valid installation directory"),  # no folder name
        ("C:\\Window\\link\\Tarnwick", "reparse point in install path"),
        # Nothing is made absolute against the current directory, and dot
        # segments are resolved before the rules are checked.
        ("", "choose a valid installation directory"),
        ("Games", "choose a valid installation directory"),
        ("C:", "choose a valid installation directory"),
        ("C:\\Games\\..", "choose a valid installation directory"),
    ]
    run, _ = open_window(start_setup, driver, windows_dir)
    for number, (typed, detail) in enumerate(cases):
        driver("settext", ID_EDIT, typed)
        driver("click", ID_INSTALL)
        state = driver.wait("messagebox", timeout=10)
        [box] = state["messageBoxes"]
        assert box["texts"][0].startswith(detail), (typed, box)
        assert box["ownedBySetup"] and box["icon"] and box["buttons"] == ["OK"]
        if number == 0:
            prefix.screenshot("refused-folder", state)
        driver("dismiss")
        state = driver.wait("enabled", ID_EDIT, timeout=10)
        assert status_of(state) == READY
        assert text_of(state, ID_INSTALL) == "Установить"
        assert_enabled(state, enabled=[ID_INSTALL, ID_BROWSE, ID_EDIT, ID_CANCEL], disabled=[])
        assert state["messageBoxes"] == []
    assert service.requests == []
    driver("click", ID_CANCEL)
    assert run.exit_code() == 0


# --- message boxes of the entry point ------------------------------------------------


def test_a_start_up_failure_shows_its_box_even_with_the_silent_switch(
        prefix, driver, start_setup, install_dir):
    windows_dir, host_dir = install_dir
    run = start_setup("/S", "/silent", f"/D={windows_dir}")
    state = driver.wait("messagebox", timeout=60)
    [box] = state["messageBoxes"]
    # Code 64 carries the download message; the box has no owner window.
    assert box["texts"] == [DOWNLOAD_FAILED] and box["icon"] and box["buttons"] == ["OK"], box
    assert not box["ownedBySetup"] and state["window"] is None, state
    driver("dismiss")
    assert run.exit_code() == 64
    assert not host_dir.exists()


def test_a_silent_run_that_fails_after_start_up_shows_nothing(start_setup, install_dir):
    windows_dir, host_dir = install_dir
    # Nothing listens at the built-in release API. A box would wait for a
    # click on this display, so the run ending by itself shows there was
    # none.
    run = start_setup("/S", f"/D={windows_dir}")
    assert run.exit_code(timeout=120) == 3
    assert (host_dir / ".setup-result.ini").is_file()


def test_the_folder_picker_fills_the_edit_field_and_checks_nothing(
        prefix, driver, start_setup, install_dir, service):
    windows_dir, _ = install_dir
    picked = prefix.drive_c / "Window" / "Picked"
    picked.mkdir(parents=True, exist_ok=True)
    run, _ = open_window(start_setup, driver, windows_dir)

    driver("click", ID_BROWSE)
    state = driver.wait("dialog", timeout=20)
    [dialog] = state["dialogs"]
    assert dialog["title"] == "Select Folder"  # the folder-picking mode
    assert not state["window"]["enabled"]      # modal to the setup window
    prefix.screenshot("folder-picker", state)
    driver("cancel-dialog")
    state = driver.wait("enabled", ID_EDIT, timeout=10)
    assert state["dialogs"] == [] and state["window"]["enabled"]
    assert text_of(state, ID_EDIT) == windows_dir

    driver("click", ID_BROWSE)
    driver.wait("dialog", timeout=20)
    driver("choose-in-dialog", "C:\\Window\\Picked")
    state = driver.wait("text", ID_EDIT, "C:\\Window\\Picked", timeout=10)
    assert status_of(state) == READY
    assert_enabled(state, enabled=[ID_INSTALL, ID_BROWSE, ID_EDIT, ID_CANCEL], disabled=[])
    assert service.requests == []
    driver("close")
    assert run.exit_code() == 0


# --- "Открыть" and "Удалить" -------------------------------------------------------


@pytest.mark.parametrize(
    "button, program",
    [(ID_OPEN, "Tarnwick Launcher.exe"), (ID_REMOVE, "Uninstall.exe")],
    ids=["open", "remove"],
)
def test_open_and_remove_start_their_program_and_close(
        driver, start_setup, install_dir, marker_exe, button, program):
    windows_dir, host_dir = install_dir
    host_dir.mkdir(parents=True)
    for name in ("Tarnwick Launcher.exe", "Uninstall.exe"):
        shutil.copy(marker_exe, host_dir / name)
    run, _ = open_window(start_setup, driver, windows_dir)
    driver("click", button)
    assert run.exit_code() == 0
    lines = wait_for(lambda: started(host_dir / program))
    assert len(lines) == 1
    # No parameters: neither "/S" nor "/QA" for an uninstall from the window.
    assert not re.search(r"/S\b|/QA", lines[0], re.I), lines
    other = "Uninstall.exe" if program != "Uninstall.exe" else "Tarnwick Launcher.exe"
    assert started(host_dir / other) == []


def test_remove_without_an_uninstaller_shows_the_detail_and_stays_open(
        driver, start_setup, install_dir, marker_exe):
    windows_dir, host_dir = install_dir
    host_dir.mkdir(parents=True)
    shutil.copy(marker_exe, host_dir / "Tarnwick Launcher.exe")
    run, _ = open_window(start_setup, driver, windows_dir)
    driver("click", ID_REMOVE)
    state = driver.wait("messagebox", timeout=10)
    assert state["messageBoxes"][0]["texts"] == ["uninstaller missing"]
    driver("dismiss")
    state = driver.wait("enabled", ID_REMOVE, timeout=10)
    assert run.running() and state["messageBoxes"] == []
    assert text_of(state, ID_INSTALL) == "Переустановить"
    driver("close")
    assert run.exit_code() == 0
    assert started(host_dir / "Tarnwick Launcher.exe") == []


# --- update runs -------------------------------------------------------------------


# Another setup holds the folder and may be in the middle of its swap: the
# window's update run, like the silent one, closed no launcher, and starts
# none.
def test_an_update_run_that_finds_the_folder_locked_restarts_no_launcher(
        driver, start_setup, prefix, install_dir, service, marker_exe):
    windows_dir, host_dir = install_dir
    host_dir.mkdir(parents=True)
    old_launcher = host_dir / "Tarnwick Launcher.exe"
    shutil.copy(marker_exe, old_launcher)
    publish(service, marker_exe)
    (host_dir / ".setup.lock").write_bytes(b"")
    with prefix.holding(windows_dir + "\\.setup.lock"):
        run = start_setup("/update", f"/D={windows_dir}")
        state = driver.wait("messagebox", timeout=90)
        [box] = state["messageBoxes"]
        assert box["texts"] == [LOCAL_FAILED], box
        driver("dismiss")
        assert run.exit_code() == 5
    time.sleep(3)  # a start would have been recorded by now
    assert started(old_launcher) == []


class SlowRanges(faults.Fault):
    """The package's ranges at a rate; its other answers as served."""

    def __init__(self, rate):
        self.rate = rate

    def applies(self, request):
        return request.path.endswith(".zip") and "Range" in request.headers

    def answer(self, exchange):
        response = exchange.normal()
        response.rate = self.rate
        return response


def indexed_release(service, files, version):
    """The files as a stored package with its signed index, set as the
    current release."""
    data = support.zip_package(files, compression=zipfile.ZIP_STORED)
    publish_with_index(service, data, version)
    return data


def test_an_update_by_ranges_counts_its_progress_in_the_bytes_it_fetches(
        driver, start_setup, install_dir, service, marker_exe):
    windows_dir, host_dir = install_dir
    parts = {f"data/part-{n}.bin": os.urandom(100 * 1024) for n in range(30)}
    first = {"Tarnwick Launcher.exe": marker_exe.read_bytes(), "version.txt": b"1.7.0", **parts}
    indexed_release(service, first, "1.7.0")
    assert start_setup("/S", f"/D={windows_dir}").exit_code(timeout=120) == 0

    # Three of the thirty parts change: a tenth of the package to fetch,
    # slowly enough to watch.
    second = {**first, "version.txt": b"1.7.1",
              **{f"data/part-{n}.bin": os.urandom(100 * 1024) for n in range(3)}}
    package = indexed_release(service, second, "1.7.1")
    service.clear_log()
    service.add_fault("/packages/", SlowRanges(100 * 1024))
    run = start_setup("/update", f"/D={windows_dir}")
    driver.wait("disabled", ID_INSTALL, timeout=60)
    samples = []
    details = []
    while True:
        try:
            state = driver.state()
        except AssertionError:
            break  # the window is gone: the run closes by itself when done
        if len(state["controls"]) < 8:
            break
        match = DOWNLOADING.match(status_of(state) or "")
        if match:
            samples.append((int(match.group(1)), progress_of(state)))
            if detail_of(state):
                details.append(parse_detail(detail_of(state)))
        time.sleep(0.05)
    assert run.exit_code() == 0
    assert (host_dir / "version.txt").read_bytes() == b"1.7.1"

    ranges = [r for r in service.requests if r.path.endswith(".zip")]
    assert ranges and all("Range" in r.headers for r in ranges), ranges
    percents = [p for p, _ in samples]
    positions = [pos for _, pos in samples]
    assert percents == sorted(percents) and positions == sorted(positions), samples
    fetched_share = 100 * 3 * 100 * 1024 / len(package)
    # Counted against the package, the bar would stop near a tenth before
    # the end; counted in the bytes to fetch, it passes through the middle.
    during = [p for p in percents if 0 < p < 100]
    assert len(set(during)) >= 2 and max(during) >= 3 * fetched_share, (samples, fetched_share)
    assert all(0 <= pos <= 30000 for pos in positions)
    # The detail line counts the same bytes: its total is what the ranges
    # fetch, not the package.
    fetched = 3 * 100 * 1024 / MIB
    assert details and all(fetched - 0.1 <= d["total"] <= fetched + 0.2 for d in details), (
        details, fetched)


@pytest.mark.parametrize("succeeds", [True, False], ids=["success", "failure"])
def test_update_run_installs_at_once_and_closes_by_itself(
        driver, start_setup, install_dir, service, marker_exe, succeeds):
    windows_dir, host_dir = install_dir
    host_dir.mkdir(parents=True)
    old_launcher = host_dir / "Tarnwick Launcher.exe"
    shutil.copy(marker_exe, old_launcher)
    (host_dir / "version.txt").write_text("old")
    if succeeds:
        version, _ = publish(service, marker_exe, padding=200 * 1024)
        service.add_fault("/packages/", faults.slow_body(100 * 1024))
    else:
        service.set_metadata({"status": False, "version": "1.4.0", "artifacts": []})
        service.add_fault("/updates/", faults.delay(1.0))

    run = start_setup("/update", f"/D={windows_dir}")
    # Nothing to press: the install starts as soon as the window shows.
    state = driver.wait("disabled", ID_INSTALL, timeout=60)
    assert text_of(state, ID_INSTALL) == "Переустановить"
    assert not control(state, ID_INSTALL)["enabled"]
    assert status_of(state) == STARTING or DOWNLOADING.match(status_of(state))

    if succeeds:
        assert run.exit_code(timeout=90) == 0
        assert (host_dir / "version.txt").read_text() == version
    else:
        state = driver.wait("messagebox", timeout=90)
        [box] = state["messageBoxes"]
        assert box["texts"] == [DOWNLOAD_FAILED] and box["ownedBySetup"]
        # The launcher that the update closed is back while the message is
        # still up (its own record of the start may come a little later).
        assert len(wait_for(lambda: started(old_launcher))) == 1
        driver("dismiss")
        assert run.exit_code() == 3
        assert (host_dir / "version.txt").read_text() == "old"
    assert len(wait_for(lambda: started(old_launcher))) == 1
