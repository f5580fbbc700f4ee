"""The setup log for support: every run but "version" and "arch-contract"
appends what it did to setup.log in the download folder, one timestamped
line per event, written through at once; the result file of a failed run
names it; and a log that cannot be written changes nothing."""

from __future__ import annotations

import os
import re
import shutil
import time

import pytest

import install_support as support
import reliability_support as rs
import signing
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
        # The key that verified, by its fingerprint: that of test-release.
        rf"release {version} chosen: amd64, {len(package)} bytes, sha256 [0-9a-f]{{64}}, "
        r"https://\S+; signature checked with key 15ec2273b95bec58$",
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


# ---- Lines that cannot be forged, cut or read for secrets ------------------------------

# Every kind of character that some reader takes for a line break or a
# control, each followed by the text of a forged final line.
FORGERIES = {
    "\x0b": "\\x0b", "\x0c": "\\x0c", "\x1c": "\\x1c", "\x1d": "\\x1d", "\x1e": "\\x1e",
    "\x85": "\\u0085", "\u2028": "\\u2028", "\u2029": "\\u2029", "\x1b": "\\x1b",
    "\x00": "\\x00", "\x7f": "\\x7f", "\r": "\\x0d", "\n": "\\x0a", "\u202e": "\\u202e",
}
FORGED = "end: exit code 0 after 1 ms"


def publish_at(service, package, version, url):
    """Publishes `package` as `version` with `url` as its address in the
    metadata (the statement that is signed does not name it)."""
    name = support.package_file_name(version, "amd64")
    service.add_package(name, package)
    service.set_metadata(signing.metadata(version, signing.artifact(
        package, url, version=version, architecture="amd64")))
    return name


def run_quiet(setup_exe, service, target, **variables):
    return rs.run_setup(setup_exe, "/S", "/qa", *rs.directory_args(target), env={
        **rs.QA_QUIET, "QUARRIX_URL": service.base_url(), **variables}, timeout=240)


def test_text_from_the_server_cannot_forge_a_line_for_the_log_reader(
        setup_exe, build_dir, release_service, user_folders, tmp_path):
    version = "2.3.0"
    package = support.launcher_package(build_dir)
    name = support.package_file_name(version, "amd64")
    forged = "".join(f"{character}{FORGED}" for character in FORGERIES)
    url = release_service.package_url(name) + "?note=" + forged
    publish_at(release_service, package, version, url)
    log = rs.SetupLog(user_folders.download_folder)
    run_quiet(setup_exe, release_service, tmp_path / "Tarnwick Launcher")
    lines = events(log.lines())
    ends = [line for line in lines if line.startswith("end: ")]
    assert len(ends) == 1 and lines[-1] == ends[0] and ends[0] != FORGED, lines
    chosen = next(line for line in lines if line.startswith(f"release {version} chosen"))
    for escape in FORGERIES.values():
        assert f"{escape}{FORGED}" in chosen, (escape, chosen)


def test_credentials_in_a_redirect_are_masked(
        setup_exe, build_dir, release_service, user_folders, tmp_path):
    version = "2.3.2"
    package = support.launcher_package(build_dir)
    name = publish_at(release_service, package, version,
                      release_service.package_url("moved.zip") + "?token=t0ken-value")
    moved = release_service.package_url(name).replace(
        "https://", "https://player:s3cret@") + "?X-Amz-Signature=51gnature&platform=windows"
    release_service.add_fault("/packages/moved.zip", faults.redirect(moved))
    log = rs.SetupLog(user_folders.download_folder)
    run_quiet(setup_exe, release_service, tmp_path / "Tarnwick Launcher")
    text = log.text()
    assert "redirected to https://***@localhost" in text, text
    assert "X-Amz-Signature=***&platform=windows" in text and "token=***" in text, text
    for secret in ("player", "s3cret", "51gnature", "t0ken-value"):
        assert secret not in text, (secret, text)


# The query parameters of delivery networks that carry a token, and bounds for a
# run whose package address is 1.4 MB long: its log lines are cut at 16 KiB, so
# the run takes as long and as much memory as any install, give or take the
# address itself. (With masking that looked back over the text for each "://"
# and each word of a proxy list, which the commas make here, the same run
# took minutes.)
CDN_TOKENS = ("__token__", "hdnts", "hdnea", "st", "md5")
LONG_URL_SECONDS = 60.0
LONG_URL_MEMORY_MIB = 200.0
TEXT_CAP = 16 * 1024


def long_package_url(service, name, length):
    """The package's address made `length` bytes long by query parameters:
    a token of a delivery network every KiB, each with a value of its own
    ("s3cret-00042"), between lists of fields ("fields7=f000,f001,...")."""
    url = service.package_url(name) + "?"
    fields = ",".join(f"f{i:03d}" for i in range(200))
    n = 0
    while len(url) < length:
        url += f"{CDN_TOKENS[n % len(CDN_TOKENS)]}=s3cret-{n:05d}&fields{n}={fields}&"
        n += 1
    return url + "end=1"


def masked(url):
    return re.sub(r"([?&](?:" + "|".join(CDN_TOKENS) + r"))=[^&;#]*", r"\1=***", url)


def test_a_package_address_of_megabytes_is_masked_and_cut_in_every_line(
        setup_exe, build_dir, release_service, user_folders, tmp_path, reliability_report):
    version = "2.3.3"
    package = support.launcher_package(build_dir)
    name = support.package_file_name(version, "amd64")
    url = long_package_url(release_service, name, 1_400_000)
    publish_at(release_service, package, version, url)
    target = tmp_path / "Tarnwick Launcher"
    expected = (f"installs: exit 0 within {LONG_URL_SECONDS:.0f} s, peak under "
                f"{LONG_URL_MEMORY_MIB:.0f} MiB; every line that names the address shows its "
                "first 16 KiB, tokens masked, and is cut there")
    with reliability_report.case(
            "Setup log", "a package address of 1.4 MB with a delivery network's token every KiB",
            expected) as row:
        log = rs.SetupLog(user_folders.download_folder)
        run, peak = rs.run_setup_measured(setup_exe, "/S", "/qa", *rs.directory_args(target),
                                          env={**rs.QA_QUIET,
                                               "QUARRIX_URL": release_service.base_url()},
                                          timeout=280)
        row.observed = f"exit {run.code} after {run.seconds:.1f} s, peak {peak:.0f} MiB"
        assert run.code == 0, (run, rs.read_result(target / rs.RESULT_NAME))
        assert (target / support.LAUNCHER_NAME).is_file()
        # The service was asked for the whole address.
        assert url[len(release_service.base_url()):] in {r.target for r in release_service.requests}
        text = log.text()
        lines = events(text.splitlines())
        assert "s3cret" not in text
        naming = [line for line in lines if f"/packages/{name}?" in line]
        assert naming and any(line.startswith(f"release {version} chosen") for line in naming), \
            lines
        shown_url = masked(url)
        for line in naming:
            shown, cut, rest = line.partition("\u2026[cut ")
            assert cut and re.fullmatch(r"\d+ bytes\]", rest), line[-200:]
            assert len(shown.encode("utf-8")) == TEXT_CAP, len(shown)
            start = shown.index("https://")
            assert shown[start:] == shown_url[:len(shown) - start], shown[start:start + 300]
            # What the cut took counts the rest of the address as masked.
            assert int(rest.split()[0]) >= len(shown_url) - (len(shown) - start)
            for token in CDN_TOKENS:
                assert f"{token}=***&" in shown, token
        row.observed += (f"; {len(naming)} lines name the address, each cut after 16 KiB with "
                         f"its tokens masked; the log grew by {len(text.encode()) // 1024} KiB")
        assert run.seconds < LONG_URL_SECONDS, run.seconds
        assert peak < LONG_URL_MEMORY_MIB, peak


# ---- Setups side by side -----------------------------------------------------------------

def test_eight_setups_across_the_cap_lose_no_line(
        setup_exe, release_service, user_folders, own_logs, tmp_path, reliability_report):
    # History just under the cap: the eight runs cross it together.
    line = "2026-01-01T00:00:00.000Z [1] history line {:06d} " + "h" * 80
    history = [line.format(n) for n in range(((1 << 20) - 6000) // len(line.format(0) + "\n"))]
    (own_logs / "setup.log").write_text("\n".join(history) + "\n", encoding="utf-8")
    release_service.set_metadata({"status": "not ready"})
    expected = "every history line kept once, each run's start and end line logged"
    with reliability_report.case("Setup log", "eight setups crossing the 1 MiB cap together",
                                 expected) as row:
        hosts = [rs.start_setup(setup_exe, "/S", "/qa",
                                *rs.directory_args(tmp_path / f"target {n}"),
                                env={**rs.QA_QUIET, "QUARRIX_URL": release_service.base_url()})
                 for n in range(8)]
        for host in hosts:
            host.wait(240)
        old = (own_logs / "setup.old.log").read_text(encoding="utf-8").splitlines()
        current = (own_logs / "setup.log").read_text(encoding="utf-8").splitlines()
        lines = old + current
        kept = [line for line in lines if " history line " in line]
        assert kept == history, (len(kept), len(history))
        matched = [LINE.match(line) for line in lines]
        assert all(matched), [line for line, m in zip(lines, matched) if not m][:5]
        runs = {}
        for m in matched:
            runs.setdefault(m.group(1), []).append(m.group(2))
        runs.pop("1")
        assert len(runs) == 8, sorted(runs)
        for pid, own in runs.items():
            assert own[0].startswith("start: setup ") and own[-1].startswith("end: exit code "), \
                (pid, own)
        assert len(current) < len(lines) and os.path.getsize(own_logs / "setup.log") < 1 << 20
        row.observed = (f"{len(kept)} history lines kept; {len(runs)} runs with start and end; "
                        f"{len(old)} lines moved aside, {len(current)} in setup.log")


# ---- Links and files planted at the log's names --------------------------------------

@pytest.fixture
def own_download_folder(user_folders, tmp_path):
    """The download folder moved aside for the test (what the test leaves
    there and beside it goes), back afterwards."""
    folder = user_folders.download_folder
    kept = tmp_path / "kept-download-folder"
    if os.path.lexists(folder):
        shutil.move(folder, kept)
    yield folder
    for leftover in [folder, *folder.parent.glob("tarnwick-setup-*")]:
        if leftover.is_symlink() or leftover.is_file():
            leftover.unlink()
        elif leftover.is_dir():
            shutil.rmtree(leftover)
    if os.path.lexists(kept):
        shutil.move(kept, folder)


def plant_link_at_log(folder, outside):
    """setup.log a link to a file elsewhere"""
    folder.mkdir()
    os.symlink(outside, folder / "setup.log")


def plant_dangling_log(folder, outside):
    """setup.log a dangling link"""
    folder.mkdir()
    os.symlink(outside.parent / "nothing-here", folder / "setup.log")


def plant_link_at_old_log(folder, outside):
    """setup.old.log a link to a file elsewhere, setup.log at the cap"""
    folder.mkdir()
    (folder / "setup.log").write_bytes(b"x" * ((1 << 20) - 100) + b"\n")
    os.symlink(outside, folder / "setup.old.log")


def plant_file_at_folder(folder, outside):
    """a file at tarnwick-setup"""
    folder.write_bytes(b"not a folder")


def plant_dangling_folder(folder, outside):
    """a dangling link at tarnwick-setup"""
    os.symlink(outside.parent / "nothing-here", folder)


def plant_folder_link(folder, outside):
    """tarnwick-setup a link to another folder"""
    (outside.parent / "elsewhere").mkdir()
    os.symlink(outside.parent / "elsewhere", folder)


# (plant(folder, outside file), where the run's log goes, what its first line says)
PLANTED = [
    pytest.param(plant_link_at_log, "tarnwick-setup/setup-*.log", "log: setup.log is not",
                 id="setup.log-links-to-a-file"),
    pytest.param(plant_dangling_log, "tarnwick-setup/setup-*.log", "log: setup.log is not",
                 id="setup.log-dangling-link"),
    pytest.param(plant_link_at_old_log, "tarnwick-setup/setup.log", "start: ",
                 id="setup.old.log-links-to-a-file-at-the-cap"),
    pytest.param(plant_file_at_folder, "tarnwick-setup-1/setup.log", "log: tarnwick-setup in ",
                 id="file-at-the-folder"),
    pytest.param(plant_dangling_folder, "tarnwick-setup-1/setup.log", "log: tarnwick-setup in ",
                 id="dangling-link-at-the-folder"),
    pytest.param(plant_folder_link, "tarnwick-setup-1/setup.log", "log: tarnwick-setup in ",
                 id="folder-link-at-the-folder"),
]


@pytest.mark.parametrize("plant, where, first", PLANTED)
def test_a_link_at_the_logs_names_is_stepped_around_and_the_run_still_logs(
        plant, where, first, setup_exe, release_service, own_download_folder, tmp_path,
        reliability_report):
    outside = tmp_path / "outside.txt"
    outside.write_bytes(b"someone else's file\n")
    outside.chmod(0o600)
    plant(own_download_folder, outside)
    planted = {p: os.readlink(p) for p in own_download_folder.parent.glob("tarnwick-setup*")
               if p.is_symlink()}
    planted.update({p: os.readlink(p) for p in own_download_folder.glob("setup*.log")
                    if p.is_symlink()} if own_download_folder.is_dir() else {})
    release_service.set_metadata({"status": "not ready"})
    with reliability_report.case(
            "Setup log", f"planted by a host process: {plant.__doc__}",
            f"nothing written through it; the run logs to {where}") as row:
        for _ in range(2):  # a name that a link blocks does not block the next run
            run = run_quiet(setup_exe, release_service, tmp_path / "Tarnwick Launcher")
            assert run.code == 3, run
        assert outside.read_bytes() == b"someone else's file\n"
        assert outside.stat().st_mode & 0o777 == 0o600
        if (tmp_path / "elsewhere").exists():
            assert not list((tmp_path / "elsewhere").iterdir())
        for link, target in planted.items():
            if link.name != "setup.old.log":  # the rotation moves over the link itself
                assert os.readlink(link) == target, link
        logs = sorted(own_download_folder.parent.glob(where))
        runs = {}
        for log in logs:
            lines = [line for line in log.read_text(encoding="utf-8").splitlines()
                     if not line.startswith("x")]
            assert LINE.match(lines[0]).group(2).startswith(first), (log, lines)
            for line in lines:
                m = LINE.match(line)
                assert m, line
                runs.setdefault(m.group(1), []).append(m.group(2))
        assert len(runs) == 2, runs
        assert all(own[-1].startswith("end: exit code 3") for own in runs.values()), runs
        row.observed = (f"{len(logs)} log file(s) at {where}, both runs' end lines; "
                        "the outside file unchanged (0600)")
