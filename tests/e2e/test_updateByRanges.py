"""Updates that fetch only what changed: the release offers, beside its
package, the package's signed index (`tarnwick-release sign` writes it), and
a setup that finds an installation fetches the changed entries by byte range
from the package itself. Whole runs of the real TarnwickSetup.exe under Wine
against the release service at the test build's built-in API address."""

import hashlib
import io
import os
import pathlib
import sys
import zipfile

import pytest

import install_support as support
import signing
from paths import ROOT, wine_path
from release_service import ReleaseService

sys.path.insert(0, str(ROOT / "tools"))

from tarnwick_release import index as pkgindex  # noqa: E402

API_PORT = int(os.environ.get("TARNWICK_TEST_API_PORT", "47443"))


@pytest.fixture
def api(trusted_ca, tmp_path):
    packages = tmp_path / "api-packages"
    packages.mkdir()
    with ReleaseService(packages, port=API_PORT, tls=trusted_ca.server_tls) as service:
        yield service


@pytest.fixture(autouse=True)
def clean_user_state(tools, user_folders):
    support.remove_registration(tools, user_folders)
    yield
    support.remove_registration(tools, user_folders)


@pytest.fixture
def target(tmp_path):
    return tmp_path / "Games" / "Tarnwick Launcher"


@pytest.fixture
def setup(run_setup, tmp_path, target):
    record = tmp_path / "launcher-starts.jsonl"

    def run(*switches, timeout=240):
        words = wine_path(target).split(" ")
        return run_setup("/S", *switches, f"/D={words[0]}", *words[1:],
                         env={support.RECORD_VARIABLE: wine_path(record)}, timeout=timeout)

    return run


def publish_with_index(service, data, version, *, index_first=False, index_data=None,
                       **index_overrides):
    """Publishes the package and its index (built as `sign` builds it) as one
    release; gives the index bytes the service holds."""
    name = support.package_file_name(version, "amd64")
    path = service.add_package(name, data)
    index_data = pkgindex.encode(pkgindex.build(path)) if index_data is None else index_data
    service.add_package(name + ".index", index_data)
    payload = signing.artifact(data, service.package_url(name), version=version)
    index = signing.index_artifact(index_data, service.package_url(name + ".index"),
                                   version=version, **index_overrides)
    artifacts = [index, payload] if index_first else [payload, index]
    service.set_metadata(signing.metadata(version, *artifacts))
    return index_data


def package_entries(data):
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        return {info.filename: archive.read(info) for info in archive.infolist()
                if not info.is_dir()}


def installed_files(directory):
    return {p.relative_to(directory).as_posix(): p.read_bytes()
            for p in sorted(pathlib.Path(directory).rglob("*")) if p.is_file()}


def package_requests(service):
    return [(r.path.rsplit("/", 1)[-1], r.headers.get("range")) for r in service.requests
            if r.path.startswith("/packages/")]


def test_a_first_install_takes_the_whole_package_whatever_index_the_release_offers(
        setup, api, build_dir, target, setup_exe):
    # The index element comes first and its file is not there: a setup with
    # nothing installed never asks for it.
    package = support.launcher_package(build_dir, {"data/a.txt": b"a" * 5000})
    name = support.package_file_name("1.4.0", "amd64")
    api.add_package(name, package)
    api.set_metadata(signing.metadata(
        "1.4.0", signing.index_artifact(b"no index", api.package_url(name + ".index"),
                                        version="1.4.0"),
        signing.artifact(package, api.package_url(name), version="1.4.0")))
    run = setup()
    assert run.code == 0, run.stderr
    files = installed_files(target)
    assert files.pop("TarnwickSetup.exe") == setup_exe.read_bytes()
    files.pop("Uninstall.exe")
    assert files == package_entries(package)
    assert package_requests(api) == [(name, None)]
