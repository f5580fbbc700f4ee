"""The setup executable from the outside: its file type and the two query
words, run exactly as a caller in another process runs them."""

import subprocess

import pytest


def test_is_a_32bit_windows_gui_program(setup_exe):
    description = subprocess.run(
        ["file", "-b", str(setup_exe)], capture_output=True, text=True, check=True
    ).stdout
    assert description.startswith("PE32 executable (GUI) Intel 80386")


def test_version_prints_the_generation_and_a_bare_line_feed(run_setup):
    run = run_setup("version")
    assert run.code == 0
    assert run.stdout == b"3\n"


def test_version_reaches_a_pipe_through_another_program(setup_exe):
    # What a launcher written in a shell script would do.
    out = subprocess.run(
        f"wine '{setup_exe}' version | cat",
        shell=True, capture_output=True, check=True, stdin=subprocess.DEVNULL,
    ).stdout
    assert out == b"3\n"


def test_arch_contract_holds_and_prints_nothing(run_setup):
    run = run_setup("arch-contract")
    assert run.code == 0
    assert run.stdout == b""


@pytest.mark.parametrize(
    "args",
    [
        ["version", "/S"],        # the words only count alone
        ["/S", "version"],
        ["Version"],              # compared exactly
        ["version "],
        ["ARCH-CONTRACT"],
        ["arch-contract", "/S"],
        ["/silent"],
        ["/S "],
        ["-S"],
    ],
)
def test_anything_else_is_a_usage_failure(run_setup, args):
    run = run_setup(*args)
    assert run.code == 64
    assert run.stdout == b""
