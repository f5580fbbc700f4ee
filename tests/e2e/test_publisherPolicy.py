"""The publisher tool's package policy against the setup's own: every
archive of the hostile corpus (tests/corpus/hostile.py) goes through
zipPolicyDriver.exe, which opens, validates and unpacks it with the setup's
code under Wine, and through the tool's `policy.check_package`. Both must
reach the same verdict (accepted or refused, code, detail text, stage, and
the validated paths), and the setup's verdict must be the one the corpus
records for the case."""

import json
import pathlib
import subprocess
import sys

import pytest

from paths import ROOT, wine_path

sys.path.insert(0, str(ROOT / "tests"))

from corpus import hostile  # noqa: E402
from tarnwick_release import policy  # noqa: E402

CASES = hostile.cases()


@pytest.fixture(scope="session")
def corpus_dir(tmp_path_factory):
    folder = tmp_path_factory.mktemp("hostile-corpus")
    hostile.write_corpus(folder)
    return folder


@pytest.fixture(scope="session")
def setup_verdicts(build_dir, corpus_dir, tmp_path_factory):
    """The driver's JSON line for every corpus archive, by case name; one
    Wine process for the whole corpus."""
    driver = build_dir / "tests" / "tools" / "zipPolicyDriver.exe"
    assert driver.is_file(), f"{driver} was not built"
    scratch = tmp_path_factory.mktemp("zip-policy-scratch")
    names = [case.name + ".zip" for case in CASES]
    completed = subprocess.run(
        ["wine", str(driver), wine_path(scratch), *names], cwd=corpus_dir,
        stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
    assert completed.returncode == 0, completed.stderr.decode(errors="replace")
    verdicts = {}
    for line in completed.stdout.decode("utf-8").splitlines():
        verdict = json.loads(line)
        verdicts[verdict["package"][:-len(".zip")]] = verdict
    assert sorted(verdicts) == sorted(case.name for case in CASES)
    # Nothing of any package is left behind in the scratch folder.
    assert list(scratch.iterdir()) == []
    return verdicts


def setup_outcome(verdict):
    """(code, detail, stage) of the setup, with None as the detail of a
    file-system error, whose text is the platform's."""
    if verdict["ok"]:
        return 0, hostile.OK, verdict["stage"]
    detail = None if verdict.get("standard") else verdict["detail"]
    return verdict["code"], detail, verdict["stage"]


def tool_outcome(outcome):
    detail = None if outcome.detail == policy.FOLDER_FAILED else outcome.detail
    return outcome.code, detail, outcome.stage


@pytest.mark.parametrize("case", CASES, ids=[case.name for case in CASES])
def test_the_tool_reaches_the_setups_verdict(case, corpus_dir, setup_verdicts):
    verdict = setup_verdicts[case.name]
    outcome = policy.check_package(corpus_dir / (case.name + ".zip"))
    assert tool_outcome(outcome) == setup_outcome(verdict)
    assert outcome.paths == verdict.get("paths")


@pytest.mark.parametrize("case", CASES, ids=[case.name for case in CASES])
def test_the_setup_gives_the_recorded_verdict(case, setup_verdicts):
    assert setup_outcome(setup_verdicts[case.name]) == (case.code, case.detail, case.stage)


def test_the_corpus_covers_every_detail_text_of_the_policy():
    # A rule without an archive would go unchecked here; "empty ZIP name"
    # cannot be reached through an archive, as the name-length rule comes first.
    # "cannot open ZIP" needs a file that cannot be opened at all.
    unreachable = {policy.CANNOT_OPEN, policy.EMPTY_NAME}
    recorded = {case.detail for case in CASES}
    assert set(policy.SETUP_TEXTS) - unreachable - recorded == set()


def test_the_corpus_writes_what_its_records_describe(corpus_dir):
    records = json.loads((corpus_dir / "cases.json").read_text(encoding="utf-8"))
    assert [r["name"] for r in records] == [case.name for case in CASES]
    for record in records:
        assert (corpus_dir / record["file"]).is_file()
        assert record["stage"] in hostile.STAGES
        assert (record["code"] == 0) == (record["detail"] == hostile.OK)


def test_archives_are_built_the_same_way_every_time(tmp_path):
    for case in CASES[:20]:
        assert case.build() == case.build(), case.name


def test_every_archive_holds_the_launcher_unless_the_case_is_about_it():
    without = {"open-empty-file", "open-not-a-zip", "count-empty-archive",
               "count-empty-archive-after-stub"}
    for case in CASES:
        if case.name in without or case.name.startswith("launcher-"):
            continue
        assert hostile.LAUNCHER_NAME.lower().encode() in case.build().lower(), case.name
