"""A throwaway public-key infrastructure for tests of the HTTPS client.

`make_test_pki(directory)` leaves these files in the directory:

| File | What |
|---|---|
| ca.pem, ca.der, ca.key | the test CA, which the tests make the client trust |
| server.pem, server.key | localhost (DNS:localhost, IP:127.0.0.1, IP:::1) from the test CA |
| wrong-host.pem, wrong-host.key | from the test CA, but only for wrong.invalid |
| untrusted-ca.pem, untrusted-ca.der, untrusted-ca.key | a second CA that nobody trusts |
| untrusted-server.pem, untrusted-server.key | localhost from the untrusted CA |

`host_certificate(pki, name)` adds host-NAME.pem and host-NAME.key: a server
certificate from the test CA for one more host name (a test host reached by
name rather than on loopback), made when missing or not from the CA of the
set, and reused like the others.

The keys are RSA 2048 and the signatures SHA-256, which every TLS stack
and certificate store of interest accepts. Existing files are reused while
they are complete and valid for another month; otherwise all are made anew.
"""

from __future__ import annotations

import datetime
import fcntl
import ipaddress
import os
import pathlib
import re
from dataclasses import dataclass
from typing import Tuple

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

CA_LIFETIME = datetime.timedelta(days=3650)
SERVER_LIFETIME = datetime.timedelta(days=365)
# Reuse stops well before expiry, so that no test run starts with
# certificates that run out while it lasts.
RENEW_BEFORE = datetime.timedelta(days=30)
# Certificates start a day early: a client whose clock is behind must not
# see them as not yet valid.
BACKDATE = datetime.timedelta(days=1)

LOCALHOST_NAMES = ["localhost"]
LOCALHOST_ADDRESSES = ["127.0.0.1", "::1"]
WRONG_HOST = "wrong.invalid"

_COMPLETE_MARKER = "pki.complete"


@dataclass(frozen=True)
class Pki:
    directory: pathlib.Path

    def _file(self, name: str) -> pathlib.Path:
        return self.directory / name

    ca_cert = property(lambda self: self._file("ca.pem"))
    ca_der = property(lambda self: self._file("ca.der"))
    ca_key = property(lambda self: self._file("ca.key"))
    server_cert = property(lambda self: self._file("server.pem"))
    server_key = property(lambda self: self._file("server.key"))
    wrong_host_cert = property(lambda self: self._file("wrong-host.pem"))
    wrong_host_key = property(lambda self: self._file("wrong-host.key"))
    untrusted_ca_cert = property(lambda self: self._file("untrusted-ca.pem"))
    untrusted_ca_der = property(lambda self: self._file("untrusted-ca.der"))
    untrusted_ca_key = property(lambda self: self._file("untrusted-ca.key"))
    untrusted_server_cert = property(lambda self: self._file("untrusted-server.pem"))
    untrusted_server_key = property(lambda self: self._file("untrusted-server.key"))

    @property
    def server_tls(self) -> Tuple[str, str]:
        return str(self.server_cert), str(self.server_key)

    @property
    def wrong_host_tls(self) -> Tuple[str, str]:
        return str(self.wrong_host_cert), str(self.wrong_host_key)

    @property
    def untrusted_tls(self) -> Tuple[str, str]:
        return str(self.untrusted_server_cert), str(self.untrusted_server_key)

    @property
    def certificates(self):
        return [self.ca_cert, self.server_cert, self.wrong_host_cert,
                self.untrusted_ca_cert, self.untrusted_server_cert]

    @property
    def files(self):
        return [self.ca_cert, self.ca_der, self.ca_key, self.server_cert, self.server_key,
                self.wrong_host_cert, self.wrong_host_key, self.untrusted_ca_cert,
                self.untrusted_ca_der, self.untrusted_ca_key, self.untrusted_server_cert,
                self.untrusted_server_key]


def make_test_pki(directory) -> Pki:
    pki = Pki(pathlib.Path(directory).resolve())
    pki.directory.mkdir(parents=True, exist_ok=True)
    # Two test runs sharing a build tree must not interleave their files,
    # which could pair one run's certificate with the other's key.
    with open(pki.directory / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not _reusable(pki):
            _generate(pki)
    return pki


_HOST_NAME = re.compile(r"^(?=.{1,253}$)[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?"
                        r"(\.[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?)*$")


def host_certificate(pki: Pki, name: str) -> Tuple[str, str]:
    """(certificate, key) in PEM for a server named `name` (DNS:name), from
    the test CA of `pki`: made when missing, about to expire or from
    another CA (the set was made anew since), reused otherwise."""
    if not _HOST_NAME.match(name):
        raise ValueError(f"not a host name: {name!r}")
    certificate_path = pki.directory / f"host-{name}.pem"
    key_path = pki.directory / f"host-{name}.key"
    with open(pki.directory / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        ca = x509.load_pem_x509_certificate(pki.ca_cert.read_bytes())
        if not _issued_by(certificate_path, key_path, ca):
            ca_key = serialization.load_pem_private_key(pki.ca_key.read_bytes(), password=None)
            key, certificate = _server(ca, ca_key, name, [name], [], _now())
            _write_server(certificate_path, key_path, certificate, key)
    return str(certificate_path), str(key_path)


def _issued_by(certificate_path: pathlib.Path, key_path: pathlib.Path,
               ca: x509.Certificate) -> bool:
    if not (certificate_path.is_file() and key_path.is_file()):
        return False
    try:
        certificate = x509.load_pem_x509_certificate(certificate_path.read_bytes())
    except ValueError:
        return False
    ours = ca.extensions.get_extension_for_class(x509.SubjectKeyIdentifier).value.digest
    try:
        theirs = certificate.extensions.get_extension_for_class(
            x509.AuthorityKeyIdentifier).value.key_identifier
    except x509.ExtensionNotFound:
        return False
    return theirs == ours and _not_after(certificate) - RENEW_BEFORE >= _now()


def _now() -> datetime.datetime:
    return datetime.datetime.now(datetime.timezone.utc)


def _not_after(certificate: x509.Certificate) -> datetime.datetime:
    moment = getattr(certificate, "not_valid_after_utc", None)
    if moment is None:
        moment = certificate.not_valid_after.replace(tzinfo=datetime.timezone.utc)
    return moment


def _reusable(pki: Pki) -> bool:
    if not (pki.directory / _COMPLETE_MARKER).is_file():
        return False
    if not all(path.is_file() for path in pki.files):
        return False
    try:
        for path in pki.certificates:
            certificate = x509.load_pem_x509_certificate(path.read_bytes())
            if _not_after(certificate) - RENEW_BEFORE < _now():
                return False
    except ValueError:
        return False
    return True


def _generate(pki: Pki) -> None:
    # The marker goes first and comes back last, so that an interrupted
    # run leaves a set that the next run does not trust.
    (pki.directory / _COMPLETE_MARKER).unlink(missing_ok=True)
    now = _now()

    ca_key, ca = _authority("Tarnwick Test CA", now)
    _write_authority(pki.ca_cert, pki.ca_der, pki.ca_key, ca, ca_key)
    server_key, server = _server(ca, ca_key, "localhost", LOCALHOST_NAMES, LOCALHOST_ADDRESSES, now)
    _write_server(pki.server_cert, pki.server_key, server, server_key)
    wrong_key, wrong = _server(ca, ca_key, WRONG_HOST, [WRONG_HOST], [], now)
    _write_server(pki.wrong_host_cert, pki.wrong_host_key, wrong, wrong_key)

    other_key, other = _authority("Tarnwick Untrusted Test CA", now)
    _write_authority(pki.untrusted_ca_cert, pki.untrusted_ca_der, pki.untrusted_ca_key,
                     other, other_key)
    stray_key, stray = _server(other, other_key, "localhost", LOCALHOST_NAMES,
                               LOCALHOST_ADDRESSES, now)
    _write_server(pki.untrusted_server_cert, pki.untrusted_server_key, stray, stray_key)

    _write(pki.directory / _COMPLETE_MARKER, b"")


def _new_key() -> rsa.RSAPrivateKey:
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def _name(common_name: str) -> x509.Name:
    return x509.Name([
        x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Tarnwick test PKI"),
        x509.NameAttribute(NameOID.COMMON_NAME, common_name),
    ])


def _authority(common_name: str, now: datetime.datetime):
    key = _new_key()
    name = _name(common_name)
    certificate = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - BACKDATE)
        .not_valid_after(now + CA_LIFETIME)
        .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
        .add_extension(x509.KeyUsage(
            digital_signature=True, content_commitment=False, key_encipherment=False,
            data_encipherment=False, key_agreement=False, key_cert_sign=True, crl_sign=True,
            encipher_only=False, decipher_only=False), critical=True)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
        .sign(key, hashes.SHA256())
    )
    return key, certificate


def _server(issuer: x509.Certificate, issuer_key, common_name: str, dns_names, addresses,
            now: datetime.datetime):
    key = _new_key()
    alternative_names = [x509.DNSName(name) for name in dns_names]
    alternative_names += [x509.IPAddress(ipaddress.ip_address(a)) for a in addresses]
    issuer_identifier = issuer.extensions.get_extension_for_class(x509.SubjectKeyIdentifier).value
    certificate = (
        x509.CertificateBuilder()
        .subject_name(_name(common_name))
        .issuer_name(issuer.subject)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - BACKDATE)
        .not_valid_after(now + SERVER_LIFETIME)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.KeyUsage(
            digital_signature=True, content_commitment=False, key_encipherment=True,
            data_encipherment=False, key_agreement=False, key_cert_sign=False, crl_sign=False,
            encipher_only=False, decipher_only=False), critical=True)
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .add_extension(x509.SubjectAlternativeName(alternative_names), critical=False)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
        .add_extension(x509.AuthorityKeyIdentifier.from_issuer_subject_key_identifier(
            issuer_identifier), critical=False)
        .sign(issuer_key, hashes.SHA256())
    )
    return key, certificate


def _key_pem(key) -> bytes:
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def _write_authority(pem_path, der_path, key_path, certificate, key) -> None:
    _write(pem_path, certificate.public_bytes(serialization.Encoding.PEM))
    _write(der_path, certificate.public_bytes(serialization.Encoding.DER))
    _write(key_path, _key_pem(key), private=True)


def _write_server(pem_path, key_path, certificate, key) -> None:
    _write(pem_path, certificate.public_bytes(serialization.Encoding.PEM))
    _write(key_path, _key_pem(key), private=True)


def _write(path: pathlib.Path, data: bytes, private: bool = False) -> None:
    temporary = path.with_name(path.name + ".new")
    descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC,
                         0o600 if private else 0o644)
    with os.fdopen(descriptor, "wb") as file:
        file.write(data)
    os.replace(temporary, path)
