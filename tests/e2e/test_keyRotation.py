"""A change of release key, by the real setups under Wine: setups built
with other trusted keys (tests/tools/keySetups.cmake) against releases
signed by one key, by another, or by both; the limits of an artifact's
signature list; the whole rotation walked through on one installation; the
build setting that refuses a key list the setup could not use; and keys
that verify no signature, which the build setting and the publisher's
tool refuse alike.

test-release is the old key (the test build's own setup trusts it alone),
test-next the new one."""

import base64
import hashlib
import os
import shutil
import subprocess

import pytest

import install_support as support
import reliability_support as rs
import signing
from paths import ROOT, wine_path

OLD, NEW, UNKNOWN = "test-release", "test-next", "test-qa"
MISMATCH = "Ed25519 package signature mismatch"
MALFORMED = "missing or malformed Ed25519 signature"
MALFORMED_LIST = "malformed Ed25519 signature list"


def fingerprint(key):
    """How the setup's log names a key, computed here from its Base64 text."""
    raw = base64.b64decode(signing.public_key_text(key))
    return hashlib.sha256(raw).digest()[:8].hex()


@pytest.fixture(scope="session")
def setups(setup_exe, build_dir):
    """The setup programs by the keys they trust."""
    folder = build_dir / "native" / "installer"
    found = {(OLD,): setup_exe, (OLD, NEW): folder / "trusting-both" / "TarnwickSetup.exe",
             (NEW,): folder / "trusting-new" / "TarnwickSetup.exe"}
    for exe in found.values():
        assert exe.is_file(), f"{exe} was not built"
    return found


# Silent installs register themselves in the prefix that all tests share.
pytestmark = pytest.mark.usefixtures("clean_registration")


@pytest.fixture
def target(tmp_path):
    return tmp_path / "Tarnwick"


@pytest.fixture
def forget_downloads(user_folders):
    """Removes kept downloads of the given versions now and after the test,
    so that every run that passes its checks downloads its package."""
    versions = []

    def forget(*names):
        versions.extend(names)
        for version in versions:
            for kept in user_folders.download_folder.glob(f"TarnwickLauncher-{version}-*"):
                kept.unlink()

    yield forget
    forget()


def publish(service, build_dir, version, signature_keys, list_keys=None, **overrides):
    """Publishes a package as `version`: "signature" made with the first of
    `signature_keys` (none: no such member), "signatures" with each of
    `list_keys` (None: no such member), the way `tarnwick-release sign`
    writes them when both are the same keys; gives the package."""
    data = support.launcher_package(build_dir, {"release.txt": version.encode()})
    name = support.package_file_name(version, "amd64")
    service.add_package(name, data)
    digest = hashlib.sha256(data).hexdigest()
    record = signing.artifact(data, service.package_url(name), version=version)
    del record["signature"]
    if signature_keys:
        record["signature"] = signing.sign(version, digest, len(data), signature_keys[0])
    if list_keys is not None:
        record["signatures"] = [signing.sign(version, digest, len(data), key) for key in list_keys]
    record.update(overrides)
    service.set_metadata(signing.metadata(version, record))
    return data


def run(exe, target, *args):
    return rs.run_setup(exe, "/S", *args, *rs.directory_args(target),
                        env={support.RECORD_VARIABLE: wine_path(target.parent / "starts.jsonl")})


def package_requests(service):
    return [r for r in service.requests if r.path.startswith("/packages/")]


def refused(outcome, target, detail):
    assert outcome.code == 4, outcome
    result = rs.read_result(target / rs.RESULT_NAME)
    assert (result["code"], result["detail"]) == ("4", detail)
    return True


# ---- Which setup takes which release ------------------------------------------------------------

@pytest.mark.parametrize("signature, signatures", [
    ([OLD], [OLD, NEW]),      # as sign --key old --key new writes it
    ([NEW], [NEW, OLD]),
    ([OLD], None),            # an older record: one signature
    ([NEW], None),
    (None, [NEW]),
    ([UNKNOWN], [NEW]),       # the one an older setup reads is not this setup's
], ids=["both", "both, new first", "old only", "new only", "list only", "unknown and new"])
def test_a_setup_trusting_old_and_new_installs_releases_signed_by_either_or_both(
        setups, api, build_dir, target, user_folders, forget_downloads, signature, signatures):
    forget_downloads("3.1.0")
    publish(api, build_dir, "3.1.0", signature, signatures)
    log = rs.SetupLog(user_folders.download_folder)
    outcome = run(setups[OLD, NEW], target)
    assert outcome.code == 0, outcome
    assert (target / "release.txt").read_bytes() == b"3.1.0"
    # The key that verified, old before new as the build setting lists them.
    verifying = OLD if OLD in (signature or []) + (signatures or []) else NEW
    chosen = [line for line in log.lines() if "release 3.1.0 chosen" in line]
    assert len(chosen) == 1 and chosen[0].endswith(
        f"; signature checked with key {fingerprint(verifying)}"), chosen
    assert signing.public_key_text(verifying) not in "\n".join(log.lines())


@pytest.mark.parametrize("trusted, signature, signatures, detail", [
    ((NEW,), [OLD], None, MISMATCH),
    ((NEW,), [OLD], [OLD], MISMATCH),
    ((OLD,), [NEW], [NEW], MISMATCH),
    ((OLD, NEW), [UNKNOWN], [UNKNOWN], MISMATCH),
], ids=["new refuses old", "new refuses old in both fields", "old refuses new",
        "unknown keys only"])
def test_a_release_signed_by_no_trusted_key_is_refused_before_any_download(
        setups, api, build_dir, target, forget_downloads, trusted, signature, signatures,
        detail):
    forget_downloads("3.2.0")
    publish(api, build_dir, "3.2.0", signature, signatures)
    assert refused(run(setups[trusted], target), target, detail)
    assert package_requests(api) == []
    assert not (target / "release.txt").exists()


def _signatures(build_dir, version, *keys):
    data = support.launcher_package(build_dir, {"release.txt": version.encode()})
    digest = hashlib.sha256(data).hexdigest()
    return [signing.sign(version, digest, len(data), key) for key in keys]


@pytest.mark.parametrize("case, detail", [
    ("nine entries", MALFORMED_LIST),
    ("a number among them", MALFORMED_LIST),
    ("not a list", MALFORMED_LIST),
    ("only texts that are no signatures", MALFORMED),
    ("only unknown keys", MISMATCH),
])
def test_a_signature_list_the_setup_cannot_use_is_refused_before_any_download(
        setups, api, build_dir, target, forget_downloads, case, detail):
    forget_downloads("3.3.0")
    good = _signatures(build_dir, "3.3.0", NEW)[0]
    signatures = {
        # Eight good ones and a ninth: the bound holds even when one verifies.
        "nine entries": [good] * 9,
        "a number among them": [good, 5],
        "not a list": good,
        "only texts that are no signatures": ["", "not a signature", "g" * 128],
        "only unknown keys": _signatures(build_dir, "3.3.0", UNKNOWN, UNKNOWN),
    }[case]
    publish(api, build_dir, "3.3.0", None, None, signatures=signatures)
    assert refused(run(setups[OLD, NEW], target), target, detail)
    assert package_requests(api) == []


# ---- The rotation ---------------------------------------------------------------------------------

def test_the_key_rotation_walked_through_on_one_installation_refuses_nothing(
        setups, api, build_dir, target, forget_downloads):
    """The steps of docs/publishing.md, "Change the release key". Every
    install puts the running setup's copy into the installation, and each
    update runs that copy, as the launcher does."""
    installed = target / "TarnwickSetup.exe"

    def step(version, signature, signatures, exe=installed, copy=None):
        """Publishes `version` and runs `exe` on the installation: an update
        once there is one; the setup copy is then `copy`'s bytes."""
        publish(api, build_dir, version, signature, signatures)
        outcome = run(exe, target, *(["/update"] if installed.exists() else []))
        assert outcome.code == 0, (version, outcome)
        assert (target / "release.txt").read_bytes() == version.encode()
        assert installed.read_bytes() == copy.read_bytes(), version

    forget_downloads(*(f"4.{minor}.0" for minor in range(8)))
    # Before: setups trust the old key, releases are signed with it.
    step("4.0.0", [OLD], [OLD], setups[OLD,], copy=setups[OLD,])

    # Steps 1 and 2: setups that trust both keys are built and shipped, and
    # releases carry both signatures. The installed old setup still updates.
    step("4.1.0", [OLD], [OLD, NEW], copy=setups[OLD,])
    # A setup trusting both replaces it with the next install or update
    # that runs it, and from then on the installation runs that copy.
    step("4.2.0", [OLD], [OLD, NEW], setups[OLD, NEW], copy=setups[OLD, NEW])
    step("4.3.0", [OLD], [OLD, NEW], copy=setups[OLD, NEW])

    # Step 3: releases signed by the new key alone. Only setups that still
    # trust the old key alone would refuse them; this installation does not.
    step("4.4.0", [NEW], [NEW], copy=setups[OLD, NEW])

    # Step 4: setups that trust only the new key; the old key is revoked
    # for them and for every installation they reach.
    step("4.5.0", [NEW], [NEW], setups[NEW,], copy=setups[NEW,])
    step("4.6.0", [NEW], [NEW], copy=setups[NEW,])

    downloads = len(package_requests(api))
    publish(api, build_dir, "4.7.0", [OLD], [OLD])
    assert refused(run(installed, target, "/update"), target, MISMATCH)
    assert len(package_requests(api)) == downloads
    assert (target / "release.txt").read_bytes() == b"4.6.0"


def test_a_setup_trusting_only_the_old_key_refuses_a_release_of_the_new_key_alone(
        setups, api, build_dir, target, forget_downloads):
    """Why step 2 lasts until the setups trusting both have spread: the
    setup an installation runs decides."""
    forget_downloads("4.0.0", "4.4.0")
    publish(api, build_dir, "4.0.0", [OLD], [OLD])
    assert run(setups[OLD,], target).code == 0
    publish(api, build_dir, "4.4.0", [NEW], [NEW])
    assert refused(run(target / "TarnwickSetup.exe", target, "/update"), target, MISMATCH)
    assert (target / "release.txt").read_bytes() == b"4.0.0"


# ---- The build setting ----------------------------------------------------------------------------

def _keys(*names):
    return [signing.public_key_text(name) for name in names]


@pytest.mark.parametrize("setting, message", [
    (", ".join(_keys(OLD, NEW, UNKNOWN) + [base64.b64encode(bytes(32)).decode(),
                                           base64.b64encode(bytes(range(32))).decode()]),
     "at most 4 keys, got 5"),
    (_keys(OLD)[0] + "," + _keys(NEW)[0][:43], "each key must be 44-character Base64"),
    (_keys(OLD)[0] + "," + _keys(NEW)[0].replace("=", "*"), "each key must be 44-character Base64"),
    (_keys(OLD)[0] + ",", "each key must be 44-character Base64, got ''"),
    (_keys(OLD)[0] + ", " + _keys(OLD)[0], f"the key {_keys(OLD)[0]} is listed twice"),
    (_keys(OLD)[0] + ";" + _keys(NEW)[0], "keys are separated by commas"),
    (_keys(OLD)[0] + " " + _keys(NEW)[0], "each key must be 44-character Base64"),
], ids=["five keys", "short key", "wrong alphabet", "empty entry", "twice", "semicolon",
        "blank instead of comma"])
def test_a_key_list_the_setup_could_not_use_fails_the_configure(tmp_path, setting, message):
    configured = subprocess.run(
        ["cmake", "-S", str(ROOT), "-B", str(tmp_path / "build"),
         f"-DCMAKE_TOOLCHAIN_FILE={ROOT / 'cmake' / 'toolchain-mingw32.cmake'}",
         f"-DTARNWICK_RELEASE_PUBKEY={setting}"],
        capture_output=True, text=True, timeout=300)
    assert configured.returncode != 0
    # CMake wraps its messages.
    assert "TARNWICK_RELEASE_PUBKEY: " + message in " ".join(configured.stderr.split()), \
        configured.stderr


# ---- Keys that verify nothing -------------------------------------------------------------------

DIGITS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
P = 2 ** 255 - 19


def respelled(key, step):
    """The same 32 bytes in another Base64 text: the last digit before "="
    with its two unused bits set to `step`."""
    return key[:42] + DIGITS[DIGITS.index(key[42]) & ~3 | step] + "="


def encoding(y, sign):
    return base64.b64encode((y | sign << 255).to_bytes(32, "little")).decode()


def small_order_keys():
    """The keys libsodium's signature check refuses as points of small
    order, worked out here from the curve: the y of every point whose
    order divides 8 (and 0 and 1 again as p and p + 1, unreduced), each
    with either sign bit."""
    d = -121665 * pow(121666, P - 2, P) % P
    order = 2 ** 252 + 27742317777372353535851937790883648493

    def add(a, b):
        t = d * a[0] * b[0] * a[1] * b[1] % P
        return ((a[0] * b[1] + b[0] * a[1]) * pow(1 + t, P - 2, P) % P,
                (a[1] * b[1] + a[0] * b[0]) * pow(1 - t, P - 2, P) % P)

    def times(k, point):
        result = (0, 1)
        while k:
            if k & 1:
                result = add(result, point)
            point, k = add(point, point), k >> 1
        return result

    def point_at(y):
        xx = (y * y - 1) * pow(d * y * y + 1, P - 2, P) % P
        x = pow(xx, (P + 3) // 8, P)
        if (x * x - xx) % P:
            x = x * pow(2, (P - 1) // 4, P) % P
        return (x, y) if (x * x - xx) % P == 0 else None

    # A multiple of the group order of any point is in the torsion group;
    # the first that is not in the subgroup of order 4 generates it.
    y = 2
    while True:
        y += 1
        point = point_at(y)
        if point and times(4, times(order, point)) != (0, 1):
            break
    torsion = times(order, point)
    ys = {times(k, torsion)[1] for k in range(8)} | {P, P + 1}
    return [encoding(y, sign) for y in sorted(ys) for sign in (0, 1)]


def unreduced_keys():
    """Encodings whose y is not below p (other than p and p + 1, which are
    small-order points too): libsodium refuses them as not canonical."""
    return [encoding(y, sign) for y in range(P + 2, 2 ** 255) for sign in (0, 1)]


def configure(tmp_path, setting):
    """The test preset configured in a scratch folder with `setting` as
    the key list; gives CMake's error output with its wrapping undone."""
    build = tmp_path / "build"
    shutil.rmtree(build, ignore_errors=True)
    configured = subprocess.run(
        ["cmake", "-S", str(ROOT), "--preset", "test", "-B", str(build)],
        env={**os.environ, "TARNWICK_RELEASE_PUBKEY": setting}, capture_output=True,
        text=True, timeout=300)
    assert configured.returncode != 0, setting
    return " ".join(configured.stderr.split())


def tool_refusal(*keys):
    """The first line of `tarnwick-release verify --pubkey ...` with these
    keys: the reason it refuses them."""
    completed = subprocess.run(
        [str(ROOT / "tools" / "tarnwick-release"), "verify",
         *[word for key in keys for word in ("--pubkey", key)], "--metadata", "/nonexistent"],
        capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=120)
    assert completed.returncode == 1, completed
    return completed.stderr.splitlines()[0]


def not_canonical(key):
    return (f"the key {key} is not canonical Base64: its last digit before '=' must be one of "
            f"AEIMQUYcgkosw048 (the same key is {respelled(key, 0)})")


def small_order(key):
    return f"the key {key} is a point of small order, which verifies no signature"


def unreduced(key):
    return (f"the key {key} is not a canonical point encoding (y is not below 2^255 - 19), "
            "which verifies no signature")


KEYS_THAT_VERIFY_NOTHING = [
    ("another spelling of a key", [[respelled(_keys(OLD)[0], step)] for step in (1, 2, 3)],
     not_canonical),
    ("a key listed in two spellings", [_keys(OLD) + [respelled(_keys(OLD)[0], 3)]],
     not_canonical),
    ("a point of small order", [[key] for key in small_order_keys()], small_order),
    ("an encoding of y not below 2^255 - 19", [[key] for key in unreduced_keys()], unreduced),
]


@pytest.mark.parametrize("what, settings, reason", KEYS_THAT_VERIFY_NOTHING,
                         ids=[k[0] for k in KEYS_THAT_VERIFY_NOTHING])
def test_a_key_that_verifies_nothing_fails_the_configure_and_the_publishers_tool_alike(
        tmp_path, reliability_report, what, settings, reason):
    """Each setting's last key is the one refused; the configure and
    `tarnwick-release --pubkey` give the same words for it."""
    with reliability_report.case(
            "Publishing", f"TARNWICK_RELEASE_PUBKEY and tarnwick-release --pubkey with {what} "
                          f"({len(settings)} setting{'s' * (len(settings) > 1)})",
            "the configure fails and the tool refuses, naming the key and why it verifies "
            "nothing, in the same words") as row:
        for keys in settings:
            expected = reason(keys[-1])
            assert "TARNWICK_RELEASE_PUBKEY: " + expected in configure(tmp_path, ", ".join(keys))
            assert tool_refusal(*keys) == expected
        row.observed = f"all {len(settings)} refused by both; the last: {expected}"
