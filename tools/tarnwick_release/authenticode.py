"""Authenticode signatures on the setup's two executables, made and checked
by Debian's `osslsigncode`.

An unsigned setup downloaded from a web page meets SmartScreen warnings and
antivirus heuristics; a publisher signs `TarnwickSetup.exe` and the
`Uninstall.exe` it carries with a code-signing certificate:

- the certificate and key come as one PKCS#12 file, or as a PEM
  certificate chain (the signing certificate first) with a PEM key;
- the password that opens them comes from an environment variable or a
  file, never from a command line: osslsigncode's own `-pass` would put it
  on one, visible to every user of the machine in the process list, so it
  reaches osslsigncode through a pipe that it reads as
  `-readpass /dev/fd/N`, and the variable is left out of osslsigncode's
  environment;
- the digests are SHA-256; an RFC 3161 time-stamp authority may
  countersign, so the signature stays valid after the certificate expires;
- the description and URL fields are what Windows shows for the program
  in its prompts.

Signing writes a new file next to the target and renames it into place, so
an interrupted run never leaves half a file; the file keeps its mode.
"""

from __future__ import annotations

import os
import pathlib
import re
import shutil
import subprocess
import tempfile
from dataclasses import dataclass
from typing import List, Optional

OSSLSIGNCODE = "osslsigncode"
# A password travels through one pipe buffer, written before osslsigncode
# reads it; any real password is far shorter.
MAX_PASSWORD = 4096
TIMEOUT = 300

# Reasons, the first line of a refusal.
NOT_INSTALLED = "osslsigncode is not installed"
NO_SIGNATURE = "no Authenticode signature"
DIGEST_MISMATCH = "Authenticode digest mismatch"
UNTRUSTED = "Authenticode certificate chain not trusted"
TIMESTAMP_INVALID = "Authenticode timestamp does not verify"
NOT_VERIFIED = "Authenticode signature does not verify"
CANNOT_OPEN_KEY = "cannot open the signing key"
NOT_A_PROGRAM = "not a Windows executable"
TIMESTAMP_FAILED = "timestamping failed"
NOT_SIGNED = "osslsigncode could not sign"
PASSWORD_PROBLEM = "no usable password"


class SigningProblem(Exception):
    """Ends a signing or verification; `detail` is the reason, `context`
    the lines that say where."""

    def __init__(self, detail: str, *context: str):
        super().__init__(detail)
        self.detail = detail
        self.context = [c for c in context if c]


@dataclass(frozen=True)
class Credentials:
    """The signing certificate and key: `pkcs12`, or `certs` with `key`.
    `password` opens the PKCS#12 file or an encrypted key; None when they
    are not encrypted."""

    pkcs12: Optional[pathlib.Path] = None
    certs: Optional[pathlib.Path] = None
    key: Optional[pathlib.Path] = None
    password: Optional[bytes] = None

    def __repr__(self) -> str:
        # Never shows the password, wherever the record ends up printed.
        return (f"Credentials(pkcs12={self.pkcs12}, certs={self.certs}, key={self.key}, "
                f"password={'set' if self.password is not None else None})")


@dataclass(frozen=True)
class Verified:
    signer: str                 # the signing certificate's subject
    timestamp: Optional[str]    # the time-stamp authority's time, if countersigned


def _tool() -> str:
    found = shutil.which(OSSLSIGNCODE)
    if not found:
        raise SigningProblem(NOT_INSTALLED, "  install Debian's osslsigncode "
                                            "(scripts/bootstrap.sh does)")
    return found


def read_password(variable: Optional[str] = None, file=None) -> Optional[bytes]:
    """The password from the environment variable or the file (one line: a
    final line feed, or CR LF, is not part of it); None when neither is
    named."""
    if variable is not None:
        value = os.environ.get(variable)
        if not value:
            raise SigningProblem(PASSWORD_PROBLEM, f"  the environment variable {variable} is "
                                                   "not set or empty")
        password = value.encode("utf-8")
    elif file is not None:
        try:
            password = pathlib.Path(file).read_bytes()
        except OSError as error:
            raise SigningProblem(PASSWORD_PROBLEM, f"  {file}: {error.strerror}") from None
        for ending in (b"\r\n", b"\n"):
            if password.endswith(ending):
                password = password[:-len(ending)]
                break
        if not password:
            raise SigningProblem(PASSWORD_PROBLEM, f"  {file} is empty")
    else:
        return None
    if len(password) > MAX_PASSWORD or b"\n" in password or b"\0" in password:
        raise SigningProblem(PASSWORD_PROBLEM, "  a password is one line of at most "
                                               f"{MAX_PASSWORD} bytes")
    return password


def _run(arguments: List[str], password: Optional[bytes] = None,
         hide: Optional[str] = None) -> subprocess.CompletedProcess:
    """Runs osslsigncode; with a password, appends `-readpass /dev/fd/N`
    and writes the password into that pipe. `hide` names an environment
    variable that the child must not inherit."""
    environment = dict(os.environ)
    if hide:
        environment.pop(hide, None)
    command = [_tool(), *arguments]
    if password is None:
        return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                              env=environment, timeout=TIMEOUT)
    reader, writer = os.pipe()
    try:
        # The subcommand comes first, its options after it.
        command[2:2] = ["-readpass", f"/dev/fd/{reader}"]
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=environment,
                                   pass_fds=(reader,))
    except BaseException:
        os.close(writer)
        raise
    finally:
        os.close(reader)
    try:
        # Fits the pipe's buffer whole, so this never waits for the reader.
        os.write(writer, password)
    except BrokenPipeError:
        pass
    finally:
        os.close(writer)
    try:
        stdout, stderr = process.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        raise SigningProblem(NOT_SIGNED, f"  osslsigncode took more than {TIMEOUT} s")
    return subprocess.CompletedProcess(command, process.returncode, stdout, stderr)


def _lines(completed: subprocess.CompletedProcess) -> List[str]:
    text = (completed.stdout + completed.stderr).decode("utf-8", errors="replace")
    return [line.strip() for line in text.splitlines() if line.strip()]


def _sign_failure(lines: List[str]) -> SigningProblem:
    text = "\n".join(lines).lower()
    if "unsupported input file type" in text or "unrecognized file type" in text:
        reason = NOT_A_PROGRAM
    elif any(word in text for word in ("wrong password", "mac verify failure", "bad decrypt",
                                       "failed to read key", "failed to parse pkcs#12",
                                       "failed to read certificate")):
        reason = CANNOT_OPEN_KEY
    elif "timestamp" in text or "connecting to" in text:
        reason = TIMESTAMP_FAILED
    else:
        reason = NOT_SIGNED
    # OpenSSL's error stack repeats itself; its first lines say enough.
    shown = [line for line in lines if not re.match(r"^[0-9A-F]{8,}:error:", line)][:6]
    return SigningProblem(reason, *("  osslsigncode: " + line for line in shown))


def _check_readable(*paths) -> None:
    for path in paths:
        if path is not None and not pathlib.Path(path).is_file():
            raise SigningProblem(CANNOT_OPEN_KEY, f"  {path}: no such file")


def sign(target, credentials: Credentials, out=None, description: Optional[str] = None,
         url: Optional[str] = None, timestamp_url: Optional[str] = None,
         hide_variable: Optional[str] = None) -> pathlib.Path:
    """Signs `target` into `out` (by default `target` itself, replaced in
    one rename); gives the signed file's path."""
    target = pathlib.Path(target)
    out = pathlib.Path(out) if out is not None else target
    if (credentials.pkcs12 is None) == (credentials.certs is None or credentials.key is None):
        raise SigningProblem(CANNOT_OPEN_KEY, "  give a PKCS#12 file, or a certificate "
                                              "chain and its key")
    _check_readable(credentials.pkcs12, credentials.certs, credentials.key)
    if timestamp_url is not None and not re.match(r"^https?://[^/\s]+", timestamp_url):
        raise SigningProblem(TIMESTAMP_FAILED, f"  {timestamp_url!r}: an http or https "
                                               "address of an RFC 3161 time-stamp authority")
    try:
        mode = target.stat().st_mode & 0o7777
    except OSError as error:
        raise SigningProblem(NOT_A_PROGRAM, f"  {target}: {error.strerror}") from None

    arguments = ["sign"]
    if credentials.pkcs12 is not None:
        arguments += ["-pkcs12", str(credentials.pkcs12)]
    else:
        arguments += ["-certs", str(credentials.certs), "-key", str(credentials.key)]
    arguments += ["-h", "sha256"]
    if description:
        arguments += ["-n", description]
    if url:
        arguments += ["-i", url]
    if timestamp_url:
        arguments += ["-ts", timestamp_url]

    # osslsigncode writes its output by name: into a folder that this run
    # made new, where nobody else can have put a link, and from there to
    # its place by a rename.
    folder = pathlib.Path(tempfile.mkdtemp(prefix=f".{out.name}.", suffix=".signing",
                                           dir=out.parent))
    temporary = folder / out.name
    try:
        completed = _run(arguments + ["-in", str(target), "-out", str(temporary)],
                         credentials.password, hide_variable)
        if completed.returncode != 0 or not temporary.is_file() or temporary.is_symlink():
            raise _sign_failure(_lines(completed))
        os.chmod(temporary, mode)
        os.replace(temporary, out)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return out


def _field(lines: List[str], label: str, after: str = "") -> Optional[str]:
    """The value of the first "label: value" line, after the line `after`
    when it is given."""
    start = 0
    if after:
        start = next((i for i, line in enumerate(lines) if line.startswith(after)), len(lines))
    for line in lines[start:]:
        if line.startswith(label + ":"):
            return line.split(":", 1)[1].strip()
    return None


def verify(target, ca_file, tsa_ca_file=None) -> Verified:
    """Checks the signature of `target`: its digest over the file, and its
    certificate chain up to a certificate of `ca_file` (a time-stamp
    countersignature against `tsa_ca_file`, by default the system's
    certificates). Raises SigningProblem with the reason."""
    for path in (target, ca_file, tsa_ca_file):
        if path is not None and not pathlib.Path(path).is_file():
            raise SigningProblem(NOT_VERIFIED, f"  {path}: no such file")
    arguments = ["verify", "-CAfile", str(ca_file)]
    if tsa_ca_file is not None:
        arguments += ["-TSA-CAfile", str(tsa_ca_file)]
    completed = _run(arguments + ["-in", str(target)])
    lines = _lines(completed)
    text = "\n".join(lines)
    timestamp_failed = "Timestamp Server Signature verification: failed" in text
    if completed.returncode == 0 and "Succeeded" in lines and not timestamp_failed:
        signer = _field(lines, "Subject", after="Signer's certificate") or "?"
        timestamp = _field(lines, "Timestamp time")
        return Verified(signer, timestamp)

    if completed.returncode == 0 and timestamp_failed:
        # osslsigncode then checks the certificate at the present time, and
        # passes while it is valid; a countersignature that is there but
        # does not verify is still a fault of the release.
        raise SigningProblem(TIMESTAMP_INVALID, f"  {target}",
                             "  the signature verifies, its timestamp does not: give "
                             "--tsa-ca-file the time-stamp authority's CA")
    if "No signature found" in text:
        reason = NO_SIGNATURE
    elif "MISMATCH" in text:
        reason = DIGEST_MISMATCH
    elif "Timestamp Server Signature verification: failed" in text:
        reason = TIMESTAMP_INVALID
    elif "Signature verification: failed" in text:
        reason = UNTRUSTED
    else:
        reason = NOT_VERIFIED
    shown = [line for line in lines if any(word in line for word in (
        "MISMATCH", "Error", "error:", "failed", "No signature", "Unable"))
        and not re.match(r"^[0-9A-F]{8,}:error:", line)][:6]
    raise SigningProblem(reason, f"  {target}", *("  osslsigncode: " + line for line in shown))
