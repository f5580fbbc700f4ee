"""Authenticode signatures on the setup's two executables:
`tarnwick-release sign-exe` and `verify-exe` over Debian's osslsigncode
from the outside, the build's TARNWICK_SIGN_COMMAND, and a signed setup
installing under Wine and putting a signed Uninstall.exe in place.

Everything is signed with a throwaway code-signing CA made by this test
session (codesigning.py). The tool tests sign copies of the test build's
executables; the build test configures a second, small build tree inside
the test build (`signed/`, the TarnwickSetup target only, with the test
build's release key and API addresses) whose signing command is a script
that calls `tarnwick-release sign-exe` with the password in an environment
variable, as a publisher's CI would."""

import json
import os
import pathlib
import shutil
import stat
import subprocess
import zlib

import pytest

import codesigning
import install_support as support
from paths import ROOT, wine_path
from tool_run import Run

TOOL = ROOT / "tools" / "tarnwick-release"
DESCRIPTION = "Tarnwick Launcher setup"
SITE = "https://tarnwick.example/"
PASSWORD_VARIABLE = "TARNWICK_TEST_SIGN_PASSWORD"

# The tool's reasons (tarnwick_release.authenticode).
NO_SIGNATURE = "no Authenticode signature"
DIGEST_MISMATCH = "Authenticode digest mismatch"
UNTRUSTED = "Authenticode certificate chain not trusted"
TIMESTAMP_INVALID = "Authenticode timestamp does not verify"
CANNOT_OPEN_KEY = "cannot open the signing key"
NOT_A_PROGRAM = "not a Windows executable"
TIMESTAMP_FAILED = "timestamping failed"
PASSWORD_PROBLEM = "no usable password"

def tool(*args, env=None):
    environment = dict(os.environ)
    environment.pop(PASSWORD_VARIABLE, None)
    environment.update(env or {})
    completed = subprocess.run([str(TOOL), *[str(a) for a in args]], capture_output=True,
                               text=True, stdin=subprocess.DEVNULL, env=environment,
                               timeout=300)
    return Run(completed)


def osslsigncode_verify(path, ca):
    """osslsigncode's own report, for what the tool does not repeat."""
    return subprocess.run(["osslsigncode", "verify", "-CAfile", str(ca), "-in", str(path)],
                          capture_output=True, text=True, timeout=120)


@pytest.fixture(scope="session")
def code_signing(tmp_path_factory):
    return codesigning.make(tmp_path_factory.mktemp("code-signing"))


@pytest.fixture(scope="session")
def built(build_dir):
    """The test build's two executables, unsigned."""
    return {"TarnwickSetup.exe": build_dir / "native" / "installer" / "TarnwickSetup.exe",
            "Uninstall.exe": build_dir / "native" / "uninstaller" / "Uninstall.exe"}


@pytest.fixture
def copies(built, tmp_path):
    """Copies of both executables to sign."""
    folder = tmp_path / "exe"
    folder.mkdir()
    return {name: pathlib.Path(shutil.copy2(path, folder / name)) for name, path in built.items()}


CREDENTIALS = {
    "PKCS#12, password from a variable":
        lambda pki: (["--pkcs12", pki.pkcs12, "--password-env", PASSWORD_VARIABLE],
                     {PASSWORD_VARIABLE: pki.password}),
    "PKCS#12, password from a file":
        lambda pki: (["--pkcs12", pki.pkcs12, "--password-file", pki.password_file], {}),
    "PEM chain, encrypted key, password from a variable":
        lambda pki: (["--cert", pki.chain, "--key", pki.key, "--password-env",
                      PASSWORD_VARIABLE], {PASSWORD_VARIABLE: pki.password}),
    "PEM chain, encrypted key, password from a file":
        lambda pki: (["--cert", pki.chain, "--key", pki.key, "--password-file",
                      pki.password_file], {}),
    "PEM chain, unencrypted key":
        lambda pki: (["--cert", pki.chain, "--key", pki.plain_key], {}),
}


def sign(path, pki, form="PKCS#12, password from a file", *extra):
    arguments, env = CREDENTIALS[form](pki)
    return tool("sign-exe", *arguments, *extra, path, env=env)


# ---- sign-exe and verify-exe --------------------------------------------------------------

@pytest.mark.parametrize("form", CREDENTIALS)
def test_sign_exe_signs_both_executables_and_verify_exe_accepts_them(copies, built,
                                                                     code_signing, form):
    for name, path in copies.items():
        run = sign(path, code_signing, form, "--description", DESCRIPTION, "--url", SITE)
        assert run.code == 0, run.stderr
        assert f"signed {path}" in run.stdout
        unsigned = built[name].read_bytes()
        signed = path.read_bytes()
        assert len(signed) > len(unsigned)
        assert stat.S_IMODE(path.stat().st_mode) == stat.S_IMODE(built[name].stat().st_mode)

        verified = tool("verify-exe", "--ca-file", code_signing.ca_cert, path)
        assert verified.code == 0, verified.stderr
        assert verified.stdout.strip() == (f"ok: {path} is signed by /CN={codesigning.SUBJECT}, "
                                           "not timestamped")
        report = osslsigncode_verify(path, code_signing.ca_cert).stdout
        assert "Message digest algorithm  : SHA256" in report
        assert f"Text description: {DESCRIPTION}" in report
        assert f"URL description: {SITE}" in report


@pytest.mark.parametrize("source", ["variable", "file"])
def test_the_password_reaches_osslsigncode_through_a_pipe_only(copies, code_signing, tmp_path,
                                                               source):
    """A stand-in osslsigncode first on PATH writes down its command line,
    its environment and what its -readpass file holds, then runs the real
    one."""
    log = tmp_path / "osslsigncode-calls.jsonl"
    stand_in = tmp_path / "bin" / "osslsigncode"
    stand_in.parent.mkdir()
    stand_in.write_text(f"""#!/usr/bin/python3
import json, os, stat, sys
arguments = sys.argv[1:]
source = arguments[arguments.index("-readpass") + 1] if "-readpass" in arguments else None
kind = None
if source:
    kind = "pipe" if stat.S_ISFIFO(os.stat(source).st_mode) else "file"
with open({str(log)!r}, "a") as record:
    record.write(json.dumps({{"argv": sys.argv, "environment": dict(os.environ),
                             "readpass": source, "kind": kind}}) + "\\n")
os.execv({shutil.which("osslsigncode")!r}, ["osslsigncode", *arguments])
""")
    stand_in.chmod(0o755)
    form = ("PKCS#12, password from a variable" if source == "variable"
            else "PKCS#12, password from a file")
    arguments, env = CREDENTIALS[form](code_signing)
    env["PATH"] = f"{stand_in.parent}:{os.environ['PATH']}"
    before = set(tmp_path.rglob("*"))
    run = tool("sign-exe", *arguments, copies["Uninstall.exe"], env=env)
    assert run.code == 0, run.stderr

    (call,) = [json.loads(line) for line in log.read_text().splitlines()]
    assert call["readpass"].startswith("/dev/fd/") and call["kind"] == "pipe"
    password = code_signing.password
    assert not [word for word in call["argv"] if password in word]
    assert not [name for name, value in call["environment"].items() if password in value]
    assert PASSWORD_VARIABLE not in call["environment"]
    assert password not in run.stdout + run.stderr
    # No file with the password was left (or made) next to the work.
    for path in set(tmp_path.rglob("*")) - before:
        assert path == log or password.encode() not in path.read_bytes()
    assert tool("verify-exe", "--ca-file", code_signing.ca_cert,
                copies["Uninstall.exe"]).code == 0


@pytest.fixture(scope="module")
def signed_copies(built, code_signing, tmp_path_factory):
    folder = tmp_path_factory.mktemp("signed-copies")
    signed = {}
    for name, path in built.items():
        signed[name] = pathlib.Path(shutil.copy2(path, folder / name))
        assert sign(signed[name], code_signing).code == 0
    return signed


@pytest.mark.parametrize("name", ["TarnwickSetup.exe", "Uninstall.exe"])
@pytest.mark.parametrize("case, reason", [
    ("one byte changed", DIGEST_MISMATCH),
    ("another CA", UNTRUSTED),
    ("not signed", NO_SIGNATURE),
])
def test_verify_exe_refuses(signed_copies, built, code_signing, tmp_path, name, case, reason):
    path = tmp_path / name
    ca = code_signing.ca_cert
    if case == "one byte changed":
        data = bytearray(signed_copies[name].read_bytes())
        data[len(data) // 3] ^= 0x01     # in the program, well before the signature
        path.write_bytes(bytes(data))
    elif case == "another CA":
        shutil.copy(signed_copies[name], path)
        ca = code_signing.other_ca_cert
    else:
        shutil.copy(built[name], path)
    run = tool("verify-exe", "--ca-file", ca, path)
    assert (run.code, run.reason) == (1, reason), run.stderr
    assert run.stdout == ""


def test_sign_exe_out_leaves_the_input_as_it_was(copies, built, code_signing, tmp_path):
    out = tmp_path / "signed" / "TarnwickSetup.exe"
    out.parent.mkdir()
    run = sign(copies["TarnwickSetup.exe"], code_signing, "PEM chain, unencrypted key",
               "--out", out)
    assert run.code == 0, run.stderr
    assert copies["TarnwickSetup.exe"].read_bytes() == built["TarnwickSetup.exe"].read_bytes()
    assert tool("verify-exe", "--ca-file", code_signing.ca_cert, out).code == 0


@pytest.mark.parametrize("case, reason", [
    ("wrong password", CANNOT_OPEN_KEY),
    ("password variable not set", PASSWORD_PROBLEM),
    ("encrypted key without a password", CANNOT_OPEN_KEY),
    ("not a Windows executable", NOT_A_PROGRAM),
    ("time-stamp authority unreachable", TIMESTAMP_FAILED),
])
def test_sign_exe_refuses_and_leaves_the_file_alone(copies, code_signing, case, reason):
    pki = code_signing
    path = copies["Uninstall.exe"]
    arguments = ["--pkcs12", pki.pkcs12, "--password-env", PASSWORD_VARIABLE]
    env = {PASSWORD_VARIABLE: pki.password}
    if case == "wrong password":
        env[PASSWORD_VARIABLE] = pki.password + "x"
    elif case == "password variable not set":
        env = {}
    elif case == "encrypted key without a password":
        arguments, env = ["--cert", pki.chain, "--key", pki.key], {}
    elif case == "not a Windows executable":
        path.write_bytes(b"#!/bin/sh\necho not a program\n")
    else:
        from nginx_support import free_port
        arguments += ["--timestamp-url", f"http://127.0.0.1:{free_port()}/"]
    before = {p.name: p.read_bytes() for p in path.parent.iterdir()}
    run = tool("sign-exe", *arguments, path, env=env)
    assert (run.code, run.reason) == (1, reason), run.stderr
    assert {p.name: p.read_bytes() for p in path.parent.iterdir()} == before
    assert pki.password not in run.stderr


@pytest.mark.parametrize("arguments", [
    ["--pkcs12", "P", "--password-env", "A", "--password-file", "B"],
    ["--pkcs12", "P", "--cert", "C", "--key", "K"],
    ["--cert", "C"],
    [],
    ["--pkcs12", "P", "--out", "O", "second.exe"],
], ids=["two password sources", "PKCS#12 and PEM", "certificate without key",
        "no certificate", "--out with two files"])
def test_sign_exe_usage(copies, arguments):
    run = tool("sign-exe", *arguments, copies["Uninstall.exe"])
    assert run.code == 2, run.stderr


def test_a_timestamped_signature(copies, code_signing):
    with codesigning.TimeStampAuthority(code_signing) as authority:
        run = sign(copies["TarnwickSetup.exe"], code_signing, "PKCS#12, password from a file",
                   "--timestamp-url", authority.url)
    assert run.code == 0, run.stderr
    assert authority.requests == 1
    path = copies["TarnwickSetup.exe"]
    verified = tool("verify-exe", "--ca-file", code_signing.ca_cert, "--tsa-ca-file",
                    code_signing.ca_cert, path)
    assert verified.code == 0, verified.stderr
    assert ", timestamped " in verified.stdout and "not timestamped" not in verified.stdout
    # A countersignature by an authority nobody trusts does not pass.
    untrusted = tool("verify-exe", "--ca-file", code_signing.ca_cert, "--tsa-ca-file",
                     code_signing.other_ca_cert, path)
    assert (untrusted.code, untrusted.reason) == (1, TIMESTAMP_INVALID), untrusted.stderr


# ---- Signing in the build ---------------------------------------------------------------------

def _cache_value(build_dir, name):
    for line in (build_dir / "CMakeCache.txt").read_text().splitlines():
        if line.startswith(name + ":"):
            return line.split("=", 1)[1]
    raise AssertionError(f"{name} is not in the test build's cache")


# The signed build is one build tree (build/test/signed) that a session
# configures and builds: its tests share one test process.
SIGNED_BUILD = pytest.mark.xdist_group("signed-build")


class SignedBuild:
    def __init__(self, tree):
        self.tree = tree
        self.setup = tree / "native" / "installer" / "TarnwickSetup.exe"
        self.uninstaller = tree / "native" / "uninstaller" / "Uninstall.exe"
        self.failed_build = None      # the build whose signing failed, as run
        self.failed_outputs = None    # the executables that build left


@pytest.fixture(scope="session")
def signed_build(build_dir, code_signing):
    """The setup built with TARNWICK_SIGN_COMMAND: first with a wrong
    password in the build's environment (a build that must fail), then with
    the right one."""
    signed = SignedBuild(build_dir / "signed")
    signed.tree.mkdir(exist_ok=True)
    # The third-party sources of the test build, so that nothing is fetched.
    for name in ("libsodium", "minizip", "libzstd", "zlib"):
        source = build_dir / "third_party" / "src" / name
        copy = signed.tree / "third_party" / "src" / name
        if not copy.exists():
            shutil.copytree(source, copy, symlinks=True)
    script = signed.tree / "sign-exe.sh"
    script.write_text(f"""#!/bin/sh
# The signing command of this build: one executable, signed in place.
exec {TOOL} sign-exe --pkcs12 {code_signing.pkcs12} --password-env {PASSWORD_VARIABLE} \\
  --description "{DESCRIPTION}" --url {SITE} "$1"
""")
    script.chmod(0o755)
    environment = dict(os.environ)
    environment.update({
        "TARNWICK_RELEASE_PUBKEY": _cache_value(build_dir, "TARNWICK_RELEASE_PUBKEY"),
        "TARNWICK_API_PRIMARY": _cache_value(build_dir, "TARNWICK_API_PRIMARY"),
        "TARNWICK_API_FALLBACK": _cache_value(build_dir, "TARNWICK_API_FALLBACK")})
    configured = subprocess.run(
        ["cmake", "-S", str(ROOT), "--preset", "release", "-B", str(signed.tree),
         f"-DTARNWICK_SIGN_COMMAND={script}"],
        capture_output=True, text=True, env=environment, timeout=900)
    assert configured.returncode == 0, configured.stdout + configured.stderr

    def build(password):
        return subprocess.run(
            ["cmake", "--build", str(signed.tree), "--target", "TarnwickSetup",
             f"-j{os.cpu_count() or 2}"],
            capture_output=True, text=True, env={**environment, PASSWORD_VARIABLE: password},
            timeout=900)

    # Both executables are linked, and so signed, by this session's builds.
    for path in (signed.setup, signed.uninstaller):
        path.unlink(missing_ok=True)
    signed.failed_build = build(code_signing.password + " but wrong")
    signed.failed_outputs = [p.name for p in (signed.setup, signed.uninstaller) if p.exists()]
    good = build(code_signing.password)
    assert good.returncode == 0, good.stdout + good.stderr
    return signed


def test_a_build_without_the_setting_signs_nothing(built, code_signing):
    for path in built.values():
        run = tool("verify-exe", "--ca-file", code_signing.ca_cert, path)
        assert (run.code, run.reason) == (1, NO_SIGNATURE)


@SIGNED_BUILD
def test_the_build_signs_the_uninstaller_before_embedding_it_and_the_setup_after_linking(
        signed_build, code_signing):
    for path in (signed_build.setup, signed_build.uninstaller):
        run = tool("verify-exe", "--ca-file", code_signing.ca_cert, path)
        assert run.code == 0, run.stderr
        assert f"Text description: {DESCRIPTION}" in osslsigncode_verify(
            path, code_signing.ca_cert).stdout
    # The setup carries the signed uninstaller whole, as the zlib stream of
    # RCDATA 101 that the build makes (deflate_file.py's strongest level).
    carried = zlib.compress(signed_build.uninstaller.read_bytes(), 9)
    assert carried in signed_build.setup.read_bytes()


@SIGNED_BUILD
def test_a_signing_command_that_fails_fails_the_build_and_leaves_no_unsigned_file(
        signed_build):
    failed = signed_build.failed_build
    assert failed.returncode != 0
    assert CANNOT_OPEN_KEY in failed.stdout + failed.stderr
    assert signed_build.failed_outputs == []


@SIGNED_BUILD
def test_the_signed_setup_installs_and_puts_its_signed_uninstaller_in_place(
        signed_build, code_signing, trusted_ca, tools, user_folders, build_dir, tmp_path):
    from release_service import ReleaseService

    api_port = int(os.environ.get("TARNWICK_TEST_API_PORT", "47443"))
    version = "17.5.0"
    download = user_folders.local_app_data.parent.parent / "Temp" / "tarnwick-setup"
    downloaded = download / f"TarnwickLauncher-{version}-windows-amd64.zip"
    target = tmp_path / "Signed Install"
    record = tmp_path / "launcher-starts.jsonl"
    support.remove_registration(tools, user_folders)
    downloaded.unlink(missing_ok=True)
    (tmp_path / "api").mkdir()
    try:
        with ReleaseService(tmp_path / "api", port=api_port, tls=trusted_ca.server_tls) as api:
            support.publish_package(api, support.launcher_package(build_dir), version)
            completed = subprocess.run(
                ["wine", str(signed_build.setup), "/S", "/D=" + wine_path(target)],
                stdin=subprocess.DEVNULL, capture_output=True, timeout=240,
                env=support.wine_environment({support.RECORD_VARIABLE: wine_path(record)}))
        assert completed.returncode == 0, completed.stderr
        support.wait_for_records(record)
        installed_setup = target / "TarnwickSetup.exe"
        installed_uninstaller = target / "Uninstall.exe"
        assert installed_setup.read_bytes() == signed_build.setup.read_bytes()
        assert installed_uninstaller.read_bytes() == signed_build.uninstaller.read_bytes()
        for path in (installed_setup, installed_uninstaller):
            run = tool("verify-exe", "--ca-file", code_signing.ca_cert, path)
            assert run.code == 0, run.stderr
    finally:
        support.remove_registration(tools, user_folders)
        downloaded.unlink(missing_ok=True)
