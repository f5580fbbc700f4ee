"""A throwaway code-signing PKI for the Authenticode tests, made afresh by
each test session: a CA, a code-signing certificate from it in every form
`tarnwick-release sign-exe` takes, a time-stamp authority certified by the
same CA, and a second CA that certified nothing of ours.

| File | What |
|---|---|
| ca.pem | the code-signing CA |
| chain.pem | the signing certificate, then the CA (what `--cert` takes) |
| key.pem | the signing key, PEM, encrypted with `password` |
| plain-key.pem | the same key, unencrypted |
| publisher.p12 | certificate, chain and key in PKCS#12, encrypted with `password` |
| password.txt | the password and a line feed |
| other-ca.pem | a CA that signed nothing we verify |
| tsa.pem, tsa.key, tsa.cnf | the time-stamp authority, for `openssl ts -reply` |

`TimeStampAuthority` answers RFC 3161 requests over plain HTTP on loopback
with `openssl ts -reply`, as a public time-stamp authority would.
"""

from __future__ import annotations

import datetime
import http.server
import pathlib
import subprocess
import tempfile
import threading
from dataclasses import dataclass

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives.serialization import pkcs12
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

# Blanks, quotes and a dollar sign: a password that any shell on the way
# would have mangled.
PASSWORD = "correct horse 'battery' \"staple\" $HOME 17"
SUBJECT = "Tarnwick Test Publisher"
LIFETIME = datetime.timedelta(days=30)
BACKDATE = datetime.timedelta(days=1)

_TSA_CONFIG = """\
[ tsa ]
default_tsa = tarnwick_test_tsa

[ tarnwick_test_tsa ]
serial = {directory}/tsa-serial
crypto_device = builtin
signer_digest = sha256
default_policy = 1.3.6.1.4.1.4146.2.3
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = no
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


@dataclass(frozen=True)
class CodeSigning:
    directory: pathlib.Path

    def _file(self, name: str) -> pathlib.Path:
        return self.directory / name

    ca_cert = property(lambda self: self._file("ca.pem"))
    chain = property(lambda self: self._file("chain.pem"))
    key = property(lambda self: self._file("key.pem"))
    plain_key = property(lambda self: self._file("plain-key.pem"))
    pkcs12 = property(lambda self: self._file("publisher.p12"))
    password_file = property(lambda self: self._file("password.txt"))
    other_ca_cert = property(lambda self: self._file("other-ca.pem"))
    tsa_cert = property(lambda self: self._file("tsa.pem"))
    tsa_key = property(lambda self: self._file("tsa.key"))
    tsa_config = property(lambda self: self._file("tsa.cnf"))
    password = PASSWORD


def _name(common_name: str) -> x509.Name:
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def _key() -> rsa.RSAPrivateKey:
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def _authority(common_name: str, now):
    key = _key()
    certificate = (
        x509.CertificateBuilder()
        .subject_name(_name(common_name)).issuer_name(_name(common_name))
        .public_key(key.public_key()).serial_number(x509.random_serial_number())
        .not_valid_before(now - BACKDATE).not_valid_after(now + LIFETIME)
        .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
        .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False,
                                     False), critical=True)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()),
                       critical=False)
        .sign(key, hashes.SHA256()))
    return certificate, key


def _issued(issuer, issuer_key, common_name: str, usage, now, critical_usage: bool):
    key = _key()
    certificate = (
        x509.CertificateBuilder()
        .subject_name(_name(common_name)).issuer_name(issuer.subject)
        .public_key(key.public_key()).serial_number(x509.random_serial_number())
        .not_valid_before(now - BACKDATE).not_valid_after(now + LIFETIME)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.KeyUsage(True, False, False, False, False, False, False, False,
                                     False), critical=True)
        .add_extension(x509.ExtendedKeyUsage([usage]), critical=critical_usage)
        .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(
            issuer_key.public_key()), critical=False)
        .sign(issuer_key, hashes.SHA256()))
    return certificate, key


def _pem(certificate) -> bytes:
    return certificate.public_bytes(serialization.Encoding.PEM)


def _private(key, password=None) -> bytes:
    encryption = (serialization.BestAvailableEncryption(password.encode()) if password
                  else serialization.NoEncryption())
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             encryption)


def make(directory) -> CodeSigning:
    """Makes the PKI in `directory` (created; files in it replaced)."""
    pki = CodeSigning(pathlib.Path(directory))
    pki.directory.mkdir(parents=True, exist_ok=True)
    now = datetime.datetime.now(datetime.timezone.utc)
    ca, ca_key = _authority("Tarnwick Test Code Signing CA", now)
    signer, signer_key = _issued(ca, ca_key, SUBJECT, ExtendedKeyUsageOID.CODE_SIGNING, now,
                                 critical_usage=False)
    # RFC 3161 wants the time-stamping usage alone, and critical.
    tsa, tsa_key = _issued(ca, ca_key, "Tarnwick Test Time-Stamp Authority",
                           ExtendedKeyUsageOID.TIME_STAMPING, now, critical_usage=True)
    other, _ = _authority("Tarnwick Test Other CA", now)

    pki.ca_cert.write_bytes(_pem(ca))
    pki.chain.write_bytes(_pem(signer) + _pem(ca))
    pki.key.write_bytes(_private(signer_key, PASSWORD))
    pki.plain_key.write_bytes(_private(signer_key))
    pki.pkcs12.write_bytes(pkcs12.serialize_key_and_certificates(
        b"publisher", signer_key, signer, [ca],
        serialization.BestAvailableEncryption(PASSWORD.encode())))
    pki.password_file.write_text(PASSWORD + "\n")
    pki.other_ca_cert.write_bytes(_pem(other))
    pki.tsa_cert.write_bytes(_pem(tsa))
    pki.tsa_key.write_bytes(_private(tsa_key))
    pki.tsa_config.write_text(_TSA_CONFIG.format(directory=pki.directory))
    (pki.directory / "tsa-serial").write_text("01\n")
    return pki


class TimeStampAuthority:
    """An RFC 3161 time-stamp authority on http://127.0.0.1:PORT/, backed
    by `openssl ts -reply` with the PKI's TSA certificate. `requests`
    counts the time-stamp requests it answered."""

    def __init__(self, pki: CodeSigning):
        self.pki = pki
        self.requests = 0
        authority = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                reply = authority._reply(self.rfile.read(length))
                self.send_response(200 if reply else 500)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self._server.server_address[1]}/"

    def _reply(self, query: bytes) -> bytes:
        with tempfile.TemporaryDirectory() as folder:
            request = pathlib.Path(folder, "request.tsq")
            reply = pathlib.Path(folder, "reply.tsr")
            request.write_bytes(query)
            completed = subprocess.run(
                ["openssl", "ts", "-reply", "-config", str(self.pki.tsa_config),
                 "-queryfile", str(request), "-signer", str(self.pki.tsa_cert),
                 "-inkey", str(self.pki.tsa_key), "-out", str(reply)],
                capture_output=True, timeout=60)
            if completed.returncode != 0 or not reply.is_file():
                return b""
            self.requests += 1
            return reply.read_bytes()

    def __enter__(self) -> "TimeStampAuthority":
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=10)
