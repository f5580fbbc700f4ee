"""Network faults against the whole setup: every fault that the release
service can inject (tools/release_service/faults.py), against the release
query and against the package download, each over a previous installation.

Every case has a release service of its own (QA mode points the setup's
query at it through QUARRIX_URL), a release version of its own (so its
files in the prefix's download folder, "tarnwick-setup" in the user's
temporary folder, are its own: Wine sets TMP and TEMP from the registry,
whatever the caller passes) and an install directory of its own; so all
cases run in one batch, side by side. A fault
for good ("times" None) lets the setup's retries run out: the query's two
passes, the download's six attempts with 30 seconds of pauses.

For each case: the exit code and the result file's detail; what the
download folder keeps (the ".part" file and its size, the verified package);
the install directory: byte-identical after a failure but for the result
file, exactly the new package over the previous files after a success."""

from __future__ import annotations

import concurrent.futures
import dataclasses
import os
import pathlib
import shutil
from typing import Callable, Dict, List, Optional

import pytest

import install_support as support
import reliability_support as rs
from release_service import ReleaseService, faults

SECTION = "Network faults"
QUERY = "/updates/latest"
PACKAGES = "/packages/"
OLD_VERSION = "1.3.0"
# Big enough that a cut in the middle of the body means something, small
# enough for 30 services at once.
PAYLOAD_SIZE = 1 << 20


@dataclasses.dataclass
class Case:
    name: str
    path: str                         # QUERY or PACKAGES
    fault: Callable[[object], faults.Fault]   # service -> fault
    times: Optional[int]
    code: int
    detail: Optional[str]             # None: success
    part: str                         # what the download folder keeps: "none", "kept", "verified"
    seed_half: bool = False           # a .part with the first half is there before the run
    about: str = ""
    check: Optional[Callable[["Outcome"], None]] = None

    @property
    def where(self) -> str:
        return "query" if self.path == QUERY else "download"

    @property
    def version(self) -> str:
        return f"1.4.{CASES.index(self) + 1}"

    @property
    def zip_name(self) -> str:
        return f"TarnwickLauncher-{self.version}-windows-amd64.zip"

    @property
    def part_name(self) -> str:
        return self.zip_name + ".part"


@dataclasses.dataclass
class Outcome:
    run: rs.SetupRun
    result: Optional[Dict[str, str]]
    before: rs.Tree
    after: rs.Tree
    download: Dict[str, int]          # file name -> size in the download folder
    requests: List
    package: bytes
    payload: bytes


def package_requests(outcome: Outcome) -> List:
    return [r for r in outcome.requests if r.path.startswith(PACKAGES)]


def resumed_from_what_was_on_disk(outcome: Outcome) -> None:
    first, second, *_ = package_requests(outcome)
    assert first.range is None
    assert second.range == f"bytes={len(outcome.package) // 2}-", second.headers


def resumed_four_times(outcome: Outcome) -> None:
    ranges = [r.range for r in package_requests(outcome)]
    quarter = len(outcome.package) // 4
    assert ranges == [None] + [f"bytes={quarter * i}-" for i in (1, 2, 3)], ranges


def one_range_request_from_half(outcome: Outcome) -> None:
    (request,) = package_requests(outcome)
    assert request.range == f"bytes={len(outcome.package) // 2}-"


def six_attempts(outcome: Outcome) -> None:
    assert len(package_requests(outcome)) == 6


def two_query_passes(outcome: Outcome) -> None:
    assert [r.path for r in outcome.requests] == [QUERY, QUERY]


def two_passes_that_time_out(outcome: Outcome) -> None:
    """Each pass gives up on the answer at its receive time-out: 8 s, then
    after the 2-second pause 20 s, well before the answer's 25 s."""
    two_query_passes(outcome)
    first, second = outcome.requests
    assert 8 <= second.time - first.time < 8 + 2 + 5, second.time - first.time
    assert 8 + 2 + 20 <= outcome.run.seconds < 8 + 2 + 20 + 15, outcome.run.seconds


def http_location(service, path):
    return f"http://localhost:{service.port}{path}"


CASES = [
    # -- the release query
    Case("query-status-500", QUERY, lambda s: faults.status(500), None, 3,
         "release metadata HTTP 500", "none", check=two_query_passes),
    Case("query-status-404-once", QUERY, lambda s: faults.status(404), 1, 0, None, "verified",
         about="the second pass asks again"),
    Case("query-body-garbage", QUERY, lambda s: faults.body(b"{not json"), None, 3,
         "invalid release metadata JSON", "none"),
    Case("query-drop-after-10", QUERY, lambda s: faults.drop_after(10), None, 3,
         "invalid release metadata JSON", "none",
         about="Wine's WinHTTP ends a cut body without an error: the JSON is incomplete"),
    Case("query-extra-bytes", QUERY, lambda s: faults.extra_bytes(3, b"x"), None, 3,
         "invalid release metadata JSON", "none"),
    Case("query-delay-25s", QUERY, lambda s: faults.delay(25), None, 3, "HTTP request failed",
         "none", check=two_passes_that_time_out,
         about="the wait for the answer's headers has the receive time-out of its pass (8 s, "
               "then 20 s), also under Wine, whose WinHTTP would wait without end"),
    Case("query-slow-body", QUERY, lambda s: faults.slow_body(400), None, 0, None, "verified"),
    Case("query-redirect-same-host-once", QUERY,
         lambda s: faults.redirect(QUERY + "?platform=windows&architecture=amd64"), 1, 0, None,
         "verified"),
    Case("query-redirect-to-http", QUERY,
         lambda s: faults.redirect(http_location(s, QUERY)), None, 3, "HTTP request failed",
         "none", about="HTTPS to plain HTTP is never followed"),
    Case("query-ignore-range", QUERY, lambda s: faults.ignore_range(), None, 0, None,
         "verified", about="the query sends no Range: the fault never applies"),
    Case("query-partial-to-whole", QUERY, lambda s: faults.partial_to_whole(), None, 0, None,
         "verified", about="the metadata answer has no ranges to change"),
    # -- the package download
    Case("download-status-500", PACKAGES, lambda s: faults.status(500), None, 3,
         "package HTTP 500", "none", check=six_attempts),
    Case("download-status-404-twice", PACKAGES, lambda s: faults.status(404), 2, 0, None,
         "verified", about="the third attempt succeeds"),
    Case("download-body-short", PACKAGES, lambda s: faults.body(b"garbage"), None, 3,
         "package download truncated", "kept"),
    Case("download-body-same-size-wrong-bytes", PACKAGES,
         lambda s: faults.body(b"x" * s.package_size), None, 4,
         "package size or SHA256 mismatch", "none", check=six_attempts,
         about="each attempt's bytes are dropped, the next starts from zero"),
    Case("download-drop-half-once", PACKAGES, lambda s: faults.drop_after(s.package_size // 2),
         1, 0, None, "verified", check=resumed_from_what_was_on_disk),
    Case("download-drop-every-quarter", PACKAGES,
         lambda s: faults.drop_after(s.package_size // 4), None, 0, None, "verified",
         check=resumed_four_times, about="every answer cut after a quarter of the file"),
    Case("download-drop-at-once", PACKAGES, lambda s: faults.drop_after(0), None, 3,
         "package download truncated", "kept", check=six_attempts),
    Case("download-extra-byte", PACKAGES, lambda s: faults.extra_bytes(1), None, 4,
         "package exceeds signed size", "none", check=six_attempts),
    Case("download-delay-5s", PACKAGES, lambda s: faults.delay(5), None, 0, None, "verified"),
    Case("download-slow-body", PACKAGES, lambda s: faults.slow_body(512 * 1024), None, 0, None,
         "verified"),
    Case("download-redirect-same-host-once", PACKAGES,
         lambda s: faults.redirect("/packages/mirror.zip"), 1, 0, None, "verified"),
    Case("download-redirect-to-http", PACKAGES,
         lambda s: faults.redirect(http_location(s, "/packages/mirror.zip")), None, 3,
         "HTTP request failed", "none", check=six_attempts),
    Case("download-ignore-range", PACKAGES, lambda s: faults.ignore_range(), None, 0, None,
         "verified", seed_half=True, check=one_range_request_from_half,
         about="a 200 to the range request rewrites the .part"),
    Case("download-partial-to-whole", PACKAGES, lambda s: faults.partial_to_whole(), None, 3,
         "package HTTP 206", "none", check=six_attempts,
         about="206 to a request without a range"),
    Case("download-partial-to-whole-after-half", PACKAGES, lambda s: faults.partial_to_whole(),
         None, 0, None, "verified", seed_half=True,
         about="with a .part the request has a range, so the fault never applies"),
]


@pytest.fixture(scope="module")
def template(setup_exe, tmp_path_factory) -> pathlib.Path:
    """A previous installation made by the setup, and a file of the player's."""
    folder = tmp_path_factory.mktemp("network-previous")
    package = folder / "previous.zip"
    package.write_bytes(support.zip_package({support.LAUNCHER_NAME: b"MZ previous launcher",
                                             "data/payload.bin": b"previous payload"}))
    target = folder / "installation"
    run = rs.run_setup(setup_exe, "/S", "/qa", *rs.directory_args(target), env={
        **rs.QA_QUIET, **support.handed_package_environment(package, OLD_VERSION)})
    assert run.code == 0, run
    (target / "saves.dat").write_bytes(b"the player's own")
    return target


@pytest.fixture(scope="module")
def download_folder(user_folders):
    """The prefix's download folder; the batch's files are removed after it."""
    folder = user_folders.download_folder
    yield folder
    for case in CASES:
        for name in (case.zip_name, case.part_name):
            (folder / name).unlink(missing_ok=True)


@pytest.fixture(scope="module")
def network_runs(setup_exe, build_dir, trusted_ca, template, download_folder, tmp_path_factory
                 ) -> Dict[str, Outcome]:
    root = tmp_path_factory.mktemp("network")
    download_folder.mkdir(parents=True, exist_ok=True)
    payload = os.urandom(PAYLOAD_SIZE)
    package = support.launcher_package(build_dir, {"data/payload.bin": payload}, compression=0)

    def run(case: Case) -> Outcome:
        folder = root / case.name
        target = folder / "Tarnwick Launcher"
        shutil.copytree(template, target)
        for name in (case.zip_name, case.part_name):
            (download_folder / name).unlink(missing_ok=True)
        if case.seed_half:
            (download_folder / case.part_name).write_bytes(package[:len(package) // 2])
        before = rs.snapshot(target)
        with ReleaseService(folder / "service", tls=trusted_ca.server_tls) as service:
            service.package_size = len(package)
            record = support.publish_package(service, package, case.version)
            service.add_package("mirror.zip", package)
            service.add_fault(case.path, case.fault(service), times=case.times)
            env = {**rs.QA_QUIET, "QUARRIX_URL": service.base_url()}
            result = rs.run_setup(setup_exe, "/S", "/qa", *rs.directory_args(target), env=env,
                                  timeout=240)
            requests = service.requests
        assert record["size"] == len(package)
        return Outcome(result, rs.read_result(target / rs.RESULT_NAME), before,
                       rs.snapshot(target),
                       {name: (download_folder / name).stat().st_size
                        for name in (case.zip_name, case.part_name)
                        if (download_folder / name).exists()},
                       requests, package, payload)

    with concurrent.futures.ThreadPoolExecutor(len(CASES)) as pool:
        return dict(zip([c.name for c in CASES], pool.map(run, CASES)))


@pytest.mark.parametrize("case", CASES, ids=[c.name for c in CASES])
def test_a_network_fault_ends_in_its_code_and_keeps_what_it_should(
        case, network_runs, reliability_report, build_dir):
    outcome = network_runs[case.name]
    times = "for good" if case.times is None else f"{case.times}x"
    expected = f"exit {case.code}" + (f", \"{case.detail}\"" if case.detail else "")
    expected += {"none": ", no .part left", "kept": ", .part kept",
                 "verified": ", verified package kept"}[case.part]
    title = f"{case.where}: {case.name.split('-', 1)[1]} ({times})"
    if case.about:
        title += f"; {case.about}"
    with reliability_report.case(SECTION, title, expected) as row:
        detail = outcome.result["detail"] if outcome.result else ""
        row.observed = f"exit {outcome.run.code}" + (f", \"{detail}\"" if detail else "")
        kept = ", ".join(f"{'.part' if name.endswith('.part') else 'package'} ({size} bytes)"
                         for name, size in sorted(outcome.download.items()))
        row.observed += f"; download folder: {kept or 'empty'}"
        row.observed += f"; {len([r for r in outcome.requests if r.path.startswith(PACKAGES)])} " \
                        "package requests"

        assert outcome.run.code == case.code, (outcome.run, outcome.result)
        assert rs.LOCK_NAME not in outcome.after and rs.STAGING_NAME not in outcome.after
        if case.code == 0:
            assert outcome.result is None
            assert outcome.download == {case.zip_name: len(outcome.package)}
            files = rs.files_of(outcome.after)
            assert files["data/payload.bin"] == rs.file_entry(outcome.payload)
            assert files["saves.dat"] == outcome.before["saves.dat"]
            assert files[support.LAUNCHER_NAME] == rs.file_entry(
                support.launcher_bytes(build_dir))
            row.observed += "; new package installed, the player's file kept"
        else:
            assert outcome.result["code"] == str(case.code)
            assert outcome.result["detail"] == case.detail
            difference = rs.tree_difference(outcome.before, outcome.after)
            assert difference == {"added": [rs.RESULT_NAME], "removed": [], "changed": []}
            if case.part == "kept":
                assert list(outcome.download) == [case.part_name]
                assert outcome.download[case.part_name] < len(outcome.package)
            else:
                assert outcome.download == {}
            row.observed += "; previous installation byte-identical"
        if case.check:
            case.check(outcome)
