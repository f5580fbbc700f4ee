"""Downloads on more than one connection: a download starts with one and
adds single-range connections while the rate they bring still grows (the
host here caps every connection, as many file hosts do), each taking the
second half of the part with the most still to come, at an entry's
boundary where the package has an index. Hosts that refuse the extra
connections or ignore ranges get one connection; a kill leaves every part
resumable. Whole runs of the real TarnwickSetup.exe under Wine against the
release service at the test build's built-in API address."""

import io
import os
import re
import zipfile

import pytest

import install_support as support
from release_service import faults
from release_service.responses import text_response
from reliability_support import SetupLog
from paths import wine_path
from test_install import clean_user_state, installed_files, package_entries  # noqa: F401
from test_updateByRanges import (installed_package_files, no_kept_packages,  # noqa: F401
                                 package_requests, publish_with_index, setup, target)

MIB = 1 << 20
# What every connection of the host may bring: a line that one connection
# cannot fill.
CAP = 3 * MIB


@pytest.fixture
def log(user_folders):
    return SetupLog(user_folders.download_folder)


class CappedPackage(faults.Fault):
    """Every answer of the package's own file at the cap; with refuse, the
    extra connections' range requests (a span with its end, not the central
    directory's) answered with that status instead; with ignore, those
    answered with the whole file."""

    def __init__(self, directory_offset, refuse=None, ignore=False):
        self.directory_offset = directory_offset
        self.refuse = refuse
        self.ignore = ignore

    def applies(self, request):
        return request.path.endswith(".zip")

    def answer(self, exchange):
        match = re.fullmatch(r"bytes=(\d+)-(\d+)", exchange.request.range or "")
        extra = match is not None and int(match.group(1)) != self.directory_offset
        if extra and self.refuse is not None:
            return text_response(self.refuse)
        response = exchange.normal(honour_range=not (extra and self.ignore))
        response.rate = CAP
        return response


def directory_offset(package):
    with zipfile.ZipFile(io.BytesIO(package)) as archive:
        return archive.start_dir


def entry_offsets(package):
    with zipfile.ZipFile(io.BytesIO(package)) as archive:
        return {info.header_offset for info in archive.infolist()}


def package_of(build_dir, count=12, size=4 * MIB):
    files = {f"data/part{n:02}.bin": os.urandom(size) for n in range(count)}
    return support.launcher_package(build_dir, files, compression=zipfile.ZIP_STORED)


def connection_lines(log):
    return [line for line in log.lines() if "download: connection " in line]


def ranged(requests):
    spans = []
    for _, wanted in requests:
        match = re.fullmatch(r"bytes=(\d+)-(\d*)", wanted or "")
        if match:
            spans.append((int(match.group(1)), int(match.group(2)) + 1 if match.group(2) else None))
    return spans


def test_a_capped_host_gets_more_connections_and_the_package_comes_whole(
        setup, api, build_dir, target, log):
    package = package_of(build_dir)
    publish_with_index(api, package, "1.4.0")
    api.add_fault("/packages/", CappedPackage(directory_offset(package)))
    run = setup()
    assert run.code == 0, run.stderr
    assert installed_package_files(target) == package_entries(package)
    lines = connection_lines(log)
    assert lines, log.text()
    # Each new connection starts at an entry, where the index puts one, and
    # asks for bytes that no other connection asked for.
    offsets = entry_offsets(package)
    for line in lines:
        at = int(re.search(r"for bytes (\d+) to", line).group(1))
        assert at in offsets, (line, sorted(offsets))
    name = support.package_file_name("1.4.0", "amd64")
    starts = [start for start, _ in ranged([r for r in package_requests(api) if r[0] == name])]
    assert len(starts) == len(set(starts)) == len(lines) + 1, starts
    assert "install while downloading: " in log.text()


@pytest.mark.parametrize("refusal", [503, 429, "ranges ignored"])
def test_a_host_that_refuses_more_connections_gets_one(refusal, setup, api, build_dir, target,
                                                       log):
    package = package_of(build_dir, count=8)
    publish_with_index(api, package, "1.4.0")
    offset = directory_offset(package)
    fault = (CappedPackage(offset, ignore=True) if refusal == "ranges ignored"
             else CappedPackage(offset, refuse=refusal))
    api.add_fault("/packages/", fault)
    run = setup()
    assert run.code == 0, run.stderr
    assert installed_package_files(target) == package_entries(package)
    text = log.text()
    assert "the download keeps to the connections it has" in text, text
    # One refusal is enough: no connection is asked for after it.
    assert len(connection_lines(log)) == 1, text



def test_a_connection_that_brings_its_part_hands_its_place_on(run_setup, api, build_dir, target,
                                                               log):
    # Halves of halves are parts of unequal sizes: once one is in, its place
    # goes to a new connection for the part with the most still to come, so
    # that the download keeps the connections it grew to (three here, a QA
    # run's limit) up to its end. The log counts the most that ran at once.
    package = package_of(build_dir, count=24)
    publish_with_index(api, package, "1.4.0")
    api.add_fault("/packages/", CappedPackage(directory_offset(package)))
    words = wine_path(target).split(" ")
    run = run_setup("/S", "/qa", f"/D={words[0]}", *words[1:],
                    env={"TARNWICK_QA": "1", "TARNWICK_QA_CONNECTIONS": "3",
                         "TARNWICK_SETUP_NO_LAUNCH": "1"}, timeout=240)
    assert run.code == 0, run.stderr
    assert installed_package_files(target) == package_entries(package)
    text = log.text()
    most = re.search(r"download: status 200, \d+ bytes in \d+ ms on (\d+) connections", text)
    assert most is not None and int(most.group(1)) == 3, text
    assert len(connection_lines(log)) > 2, text
