"""The user's proxy settings against a real proxy: Debian's tinyproxy,
started by each test on a free loopback port with a configuration and a
log of its own. The prefix gets the user's settings the way Windows keeps
them (the binary DefaultConnectionSettings of Internet Settings, which
Wine's WinHTTP reads), and the setup installs from the release service
through the proxy, around it, or not at all.

The release service answers on loopback under two names: "localhost",
which the settings send through the proxy, and "127.0.0.1", which a bypass
list or the proxy script sends direct. The proxy's log shows each tunnel
it made ("CONNECT localhost:<port>"); the service's log shows every
request that reached it."""

from __future__ import annotations

import pathlib
import re
import shutil

import pytest

import install_support as support
import reliability_support as rs
import signing
from proxy_support import (DIRECT, FIXED, SCRIPT, connection_settings, free_port,
                           machine_wide_proxy, publish_with_index, routing_script, tinyproxy,
                           user_proxy_settings)
from release_service import faults

@pytest.fixture
def target(tmp_path) -> pathlib.Path:
    return tmp_path / "Tarnwick Launcher"


@pytest.fixture
def evidence(build_dir):
    """Where a test keeps what it saw, for the people who read the run."""
    folder = build_dir / "proxy-evidence"
    folder.mkdir(exist_ok=True)
    return folder


def install(setup_exe, target, service, user_folders, version, **variables):
    """A silent QA install from the service, without the package of
    `version` that an earlier test may have left in the download folder."""
    for kept in user_folders.download_folder.glob(f"TarnwickLauncher-{version}-*"):
        kept.unlink()
    log = rs.SetupLog(user_folders.download_folder)
    run = rs.run_setup(setup_exe, "/S", "/qa", *rs.directory_args(target), env={
        **rs.QA_QUIET, "QUARRIX_URL": service.base_url(), **variables}, timeout=240)
    return run, rs.read_result(target / rs.RESULT_NAME), log.lines()


def requests_to(service, prefix: str):
    return [r for r in service.requests if r.path.startswith(prefix)]


def publish(build_dir, service, version, package_service=None, hostname="localhost"):
    """Publishes a release on `service` whose package lies on
    `package_service` (the same by default) under `hostname`."""
    data = support.launcher_package(build_dir)
    name = support.package_file_name(version, "amd64")
    package_service = package_service or service
    package_service.add_package(name, data)
    record = signing.artifact(data, package_service.package_url(name, hostname),
                              version=version, architecture="amd64")
    service.set_metadata(signing.metadata(version, record))
    return name


def get_lines(log, path: str, route: str):
    """The log's lines of answered requests for `path` on `route`."""
    return [line for line in log
            if "GET " in line and path in line and f" {route}: status 200" in line]


# ---- Through the proxy, around it --------------------------------------------------------

# Wine's WinHTTP checks a certificate against the host's name only, never
# its IP address: the host that a bypass list exempts is the plain-http
# service at 127.0.0.1 (allowed in QA runs).
ROUTE_CASES = [
    # (settings(proxy address) -> bytes, whether the package goes through the proxy)
    pytest.param(lambda proxy: connection_settings(DIRECT | FIXED, proxy), True,
                 id="fixed-proxy"),
    pytest.param(lambda proxy: connection_settings(DIRECT | FIXED, proxy, "*.example;127.0.0.1"),
                 False, id="bypass-list"),
    pytest.param(lambda proxy: connection_settings(
        DIRECT | FIXED, f"http=127.0.0.1:9;https={proxy}", "*.example"), True,
                 id="per-scheme-list"),
]


@pytest.mark.parametrize("settings, package_proxied", ROUTE_CASES)
def test_a_fixed_proxy_carries_what_its_bypass_list_does_not_exempt(
        settings, package_proxied, setup_exe, build_dir, release_service, tmp_path,
        user_folders, target, evidence, request):
    version = "2.1.0"
    packages = release_service if package_proxied else request.getfixturevalue("http_service")
    host = "localhost" if package_proxied else "127.0.0.1"
    name = publish(build_dir, release_service, version, packages, host)
    with tinyproxy(tmp_path / "proxy") as proxy, user_proxy_settings(settings(proxy.address)):
        run, result, log = install(setup_exe, target, release_service, user_folders, version,
                                   TARNWICK_QA_ALLOW_HTTP="1")
        tunnels = proxy.tunnels()
        proxy_log = proxy.log.read_text(errors="replace")
    assert run.code == 0, (run, result, log)
    assert (target / support.LAUNCHER_NAME).is_file()
    # WinHTTP keeps a tunnel open for the next request to the same server.
    assert tunnels and set(tunnels) == {f"localhost:{release_service.port}"}, tunnels
    assert get_lines(log, "/updates/latest?", f"via proxy {proxy.address}"), log
    assert requests_to(packages, f"/packages/{name}")
    if package_proxied:
        assert get_lines(log, f"/packages/{name}", f"via proxy {proxy.address}"), log
    else:
        assert get_lines(log, f"127.0.0.1:{packages.port}/packages/{name}", "direct"), log
        assert f":{packages.port}" not in proxy_log, proxy_log
    if request.node.callspec.id == "fixed-proxy":
        (evidence / "setup.log").write_text("\n".join(log) + "\n", encoding="utf-8")
        shutil.copyfile(proxy.log, evidence / "tinyproxy.log")


def test_a_proxy_script_routes_each_url_and_each_redirect(
        setup_exe, build_dir, release_service, second_service, tmp_path, user_folders, target):
    version = "2.1.1"
    name = publish(build_dir, release_service, version)
    second_service.add_package(name, (release_service.package_dir / name).read_bytes())
    with tinyproxy(tmp_path / "proxy") as proxy:
        # The script sends the release service through the proxy and the
        # second service direct; the package answer redirects to the second.
        release_service.add_package("proxy.pac", (
            'function FindProxyForURL(url, host) {\n'
            f'  if (url.indexOf(":{release_service.port}/") >= 0) return "PROXY {proxy.address}";\n'
            '  return "DIRECT";\n'
            '}\n').encode())
        moved = second_service.package_url(name)
        release_service.add_fault(f"/packages/{name}", faults.redirect(moved))
        script = release_service.url("/packages/proxy.pac")
        with user_proxy_settings(connection_settings(DIRECT | SCRIPT, script=script)):
            run, result, log = install(setup_exe, target, release_service, user_folders, version)
        tunnels = proxy.tunnels()
    assert run.code == 0, (run, result, log)
    assert tunnels and set(tunnels) == {f"localhost:{release_service.port}"}, (tunnels, log)
    assert len(requests_to(release_service, f"/packages/{name}")) == 1  # the redirect
    assert len(requests_to(second_service, f"/packages/{name}")) == 1
    assert any(f"redirected to {moved}" in line for line in log), log
    assert get_lines(log, moved, "direct"), log


@pytest.mark.parametrize("hosts", [1, 2], ids=["one-host", "two-hosts"])
def test_a_proxy_script_is_asked_once_per_host_in_a_run(
        hosts, setup_exe, build_dir, release_service, second_service, http_service, tmp_path,
        user_folders, target):
    # A first install with an index asks for the metadata, the index, the
    # package's central directory and the package: with two hosts the last
    # three go to the second. The script, on a server of its own, sends the
    # release service through the proxy and the second service direct.
    version = "2.1.7"
    packages = second_service if hosts == 2 else release_service
    name = publish_with_index(release_service, support.launcher_package(build_dir), version,
                              packages)
    with tinyproxy(tmp_path / "proxy") as proxy:
        http_service.add_package("proxy.pac", routing_script(release_service.port,
                                                             proxy.address))
        script = http_service.package_url("proxy.pac", "127.0.0.1")
        with user_proxy_settings(connection_settings(DIRECT | SCRIPT, script=script)):
            run, result, log = install(setup_exe, target, release_service, user_folders, version)
        tunnels = proxy.tunnels()
    assert run.code == 0, (run, result, log)
    asked = requests_to(http_service, "/packages/proxy.pac")
    gets = [line for line in log if "] GET " in line]
    assert len(gets) >= 4, log
    assert 1 <= len(asked) <= hosts, (len(asked), gets)
    # Every request took the route its host was given the first time.
    for line in gets:
        route = f"via proxy {proxy.address}" if f":{release_service.port}/" in line else "direct"
        assert f" {route}: status " in line, line
    assert requests_to(packages, f"/packages/{name}.index")
    assert tunnels and set(tunnels) == {f"localhost:{release_service.port}"}, tunnels


def test_a_two_megabyte_proxy_name_from_a_script_is_refused_and_the_run_goes_on(
        setup_exe, build_dir, release_service, user_folders, target):
    # The look-up's answer is bounded before it reaches the log, whose own
    # line cap (the unit tests) is the second bound: no line comes near 2 MB.
    version = "2.1.6"
    publish(build_dir, release_service, version)
    release_service.add_package("huge.pac", (
        'function FindProxyForURL(url, host) {\n'
        '  return "PROXY " + new Array(2000001).join("p") + ":8080";\n'
        '}\n').encode())
    script = release_service.url("/packages/huge.pac")
    with user_proxy_settings(connection_settings(DIRECT | SCRIPT, script=script)):
        run, result, log = install(setup_exe, target, release_service, user_folders, version)
    assert run.code == 0, (run, result, log[-3:])
    assert any("proxy script gave no answer" in line and "over 64 KiB" in line
               for line in log), log
    assert all(len(line.encode()) < 17_000 for line in log), max(len(line) for line in log)
    assert log[0].split("] ", 1)[1].startswith("start: setup "), log[0][:200]
    assert log[-1].split("] ", 1)[1].startswith("end: exit code 0"), log[-1]


# ---- A proxy that says no, or is not there -----------------------------------------------

REFUSAL_CASES = [
    pytest.param("BasicAuth player secret\n", "proxy authentication required",
                 id="authentication-required"),
    pytest.param("ConnectPort 443\n", "proxy refused the connection", id="tunnel-refused"),
]


@pytest.mark.parametrize("extra, detail", REFUSAL_CASES)
def test_a_proxy_that_refuses_ends_the_run_with_a_network_failure_naming_it(
        extra, detail, setup_exe, build_dir, release_service, tmp_path, user_folders, target):
    version = "2.1.2"
    publish(build_dir, release_service, version)
    with tinyproxy(tmp_path / "proxy", extra) as proxy, \
            user_proxy_settings(connection_settings(DIRECT | FIXED, proxy.address)):
        run, result, log = install(setup_exe, target, release_service, user_folders, version)
    assert run.code == 3, (run, result, log)
    assert result is not None and result["code"] == "3", result
    assert result["detail"] == detail, result
    assert not requests_to(release_service, "/"), "nothing may reach the service around the proxy"
    assert not (target / support.LAUNCHER_NAME).exists()


def test_a_proxy_that_cannot_be_reached_gets_one_direct_attempt(
        setup_exe, build_dir, release_service, user_folders, target):
    version = "2.1.3"
    publish(build_dir, release_service, version)
    dead = f"127.0.0.1:{free_port()}"
    with user_proxy_settings(connection_settings(DIRECT | FIXED, dead)):
        run, result, log = install(setup_exe, target, release_service, user_folders, version)
    assert run.code == 0, (run, result, log)
    tried = [line for line in log if f"via proxy {dead} failed" in line]
    assert len(tried) == 1, log  # the run then goes around it
    assert any(f"proxy {dead} cannot be reached: going direct" in line for line in log), log
    for path in ("/updates/latest?", "/packages/"):
        assert any(path in line and "direct: status 200" in line for line in log), log


# The settings may carry a user name and password ("user:secret@host:port",
# also per scheme); the log shows neither.
@pytest.mark.parametrize("proxy", ["user:secret@{address}", "https=user:secret@{address};http=u:secret@{address}"],
                         ids=["fixed", "per-scheme"])
def test_credentials_in_the_proxy_settings_are_not_logged(
        proxy, setup_exe, build_dir, release_service, user_folders, target):
    version = "2.1.5"
    publish(build_dir, release_service, version)
    address = f"127.0.0.1:{free_port()}"
    with user_proxy_settings(connection_settings(DIRECT | FIXED, proxy.format(address=address))):
        run, result, log = install(setup_exe, target, release_service, user_folders, version)
    text = "\n".join(log)
    assert any(line.startswith(("proxy settings of the user", "proxy ")) for line in
               [line.split("] ", 1)[-1] for line in log]), log
    assert f"***@{address}" in text, text
    assert "secret" not in text, text


def test_the_machine_wide_proxy_comes_before_the_users(
        setup_exe, build_dir, release_service, tmp_path, user_folders, target):
    version = "2.1.4"
    publish(build_dir, release_service, version)
    dead = f"127.0.0.1:{free_port()}"
    with tinyproxy(tmp_path / "proxy") as proxy, machine_wide_proxy(proxy.address), \
            user_proxy_settings(connection_settings(DIRECT | FIXED, dead)):
        run, result, log = install(setup_exe, target, release_service, user_folders, version)
        tunnels = proxy.tunnels()
    assert run.code == 0, (run, result, log)
    assert f"localhost:{release_service.port}" in tunnels, (tunnels, log)
    assert any("proxy: the machine-wide WinHTTP proxy" in line for line in log), log
    assert not any(dead in line for line in log), log
