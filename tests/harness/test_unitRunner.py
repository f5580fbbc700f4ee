"""The unit tests' runner (tests/unit/runUnderWine.sh): a run of a test
program is repeated once only when Wine died of SIGSEGV after the program
said every test passed; every other outcome is the program's own."""

import os
import pathlib
import subprocess

import pytest

RUNNER = pathlib.Path(__file__).resolve().parents[2] / "tests" / "unit" / "runUnderWine.sh"

# What the stand-in for wine prints on its first run and how that run ends;
# any later run passes.
CASES = {
    "died after passing": ("[  PASSED  ] 3 tests.", "segv", 0, 2),
    "died after a failure": ("[  FAILED  ] 1 test, listed below:", "segv", 139, 1),
    "died before any summary": ("[ RUN      ] A.B", "segv", 139, 1),
    "failed after passing": ("[  PASSED  ] 3 tests.", "exit 1", 1, 1),
    "passed": ("[  PASSED  ] 3 tests.", "exit 0", 0, 1),
}


@pytest.mark.parametrize("case", CASES)
def test_only_wines_crash_after_passing_tests_is_run_again(case, tmp_path):
    printed, ending, code, runs = CASES[case]
    calls = tmp_path / "calls"
    end = "kill -SEGV $$" if ending == "segv" else ending
    wine = tmp_path / "wine"
    wine.write_text(
        "#!/bin/sh\n"
        f'echo "$@" >> {calls}\n'
        f'if [ "$(wc -l < {calls})" -gt 1 ]; then echo "[  PASSED  ] 3 tests."; exit 0; fi\n'
        f"echo '{printed}'\n"
        f"{end}\n")
    wine.chmod(0o755)
    environment = dict(os.environ, PATH=f"{tmp_path}:{os.environ['PATH']}")
    run = subprocess.run([str(RUNNER), "program.exe", "--gtest_filter=A.*"], env=environment,
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == code, (run.stdout, run.stderr)
    assert calls.read_text().splitlines() == ["program.exe --gtest_filter=A.*"] * runs
    assert printed in run.stdout
    assert ("running them once more" in run.stderr) == (runs == 2), run.stderr
