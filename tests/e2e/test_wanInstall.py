"""A first install through a wide-area line (the `wan` fixture): the real
TarnwickSetup.exe of the test build, in a QA run, asks a release host
behind the line by name (its certificate from the test CA for that name),
and the query, the index, the central directory and the package all cross
the line. The lines here are a near one and a far, lossy one;
`--wan-line FIGURES` runs the test through a line of one's own choosing."""

import os
import re
import zipfile

import pytest

import install_support as support
import signing
from paths import wine_path
from reliability_support import SetupLog
from tarnwick_release import index as package_index
from test_install import clean_user_state, package_entries  # noqa: F401
from test_updateByRanges import installed_package_files, target  # noqa: F401
from wan_support import Line

MIB = 1 << 20
VERSION = "1.4.0"


@pytest.fixture
def log(user_folders):
    return SetupLog(user_folders.download_folder)


def publish_on(wan, service, package):
    """The package and its index as release VERSION, their addresses naming
    the host behind the line."""
    name = support.package_file_name(VERSION, "amd64")
    path = service.add_package(name, package)
    index_data = package_index.encode(package_index.build(path))
    service.add_package(name + ".index", index_data)
    payload = signing.artifact(package, service.package_url(name, wan.name), version=VERSION)
    index = signing.index_artifact(index_data, service.package_url(name + ".index", wan.name),
                                   version=VERSION)
    service.set_metadata(signing.metadata(VERSION, payload, index))
    return name


@pytest.mark.lines(Line(100, 60), Line(20, 200, loss=1))
def test_a_first_install_through_the_line_comes_whole(wan, run_setup, build_dir, target, log,
                                                      tmp_path):
    files = {f"data/part{n:02}.bin": os.urandom(2 * MIB) for n in range(6)}
    package = support.launcher_package(build_dir, files, compression=zipfile.ZIP_STORED)
    service = wan.release_service(tmp_path / "packages")
    name = publish_on(wan, service, package)
    words = wine_path(target).split(" ")
    run = run_setup("/S", "/qa", f"/D={words[0]}", *words[1:],
                    env={**wan.qa_environment(service), "TARNWICK_SETUP_NO_LAUNCH": "1"},
                    timeout=600)
    text = log.text()
    assert run.code == 0, text
    assert installed_package_files(target) == package_entries(package)
    done = re.search(r"download: status 200, (\d+) bytes in \d+ ms on (\d+) connections", text)
    assert done is not None and int(done.group(1)) == len(package), text
    assert 1 <= int(done.group(2)) <= 6, text
    # Everything came from the host behind the line, by its name.
    paths = {request.path for request in service.requests}
    assert {"/updates/latest", f"/packages/{name}", f"/packages/{name}.index"} <= paths, paths
    assert f"https://{wan.name}:" in text, text
