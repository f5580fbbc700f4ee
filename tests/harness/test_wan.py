"""The wide-area line of the tests (tests/support/wan_support.py), measured
from the setup's side: the round trip a TCP connect takes, the rate a bulk
transfer (curl) gets, the share of datagrams lost and the retransmissions
they cause, a host that caps each connection, the host reached by name
from the Wine prefix, and that a line leaves nothing behind, however it
ends. Bounds are wide, so that they hold on a loaded machine; a failure
says what was measured."""

import json
import os
import pathlib
import signal
import statistics
import subprocess
import sys
import textwrap
import threading

import pytest

import wan_support
from paths import ROOT, wine_path
from wan_support import Line, WideArea

MIB = 1 << 20


def _ms(seconds):
    return ", ".join(f"{s * 1000:.1f}" for s in seconds) + " ms"


def _curl(wan, url, pki, timeout=120):
    """curl from this side: (bytes, seconds of the body alone, seconds in all)."""
    out = subprocess.run(
        ["curl", "-s", "-S", "--cacert", str(pki.ca_cert), "-o", "/dev/null", "-w",
         "%{http_code} %{size_download} %{time_starttransfer} %{time_total}", url],
        capture_output=True, text=True, timeout=timeout)
    assert out.returncode == 0, f"curl {url} through {wan.line}: {out.stderr}"
    status, size, first_byte, total = out.stdout.split()
    assert status == "200", f"curl {url}: status {status}"
    return int(size), float(total) - float(first_byte), float(total)


# ---- The figures and their names ---------------------------------------------------------

@pytest.mark.parametrize("name, line, arguments", [
    ("100mbit-120ms-0.5loss", Line(100, 120, loss=0.5),
     ["-d", "60", "-l", "0.5", "-b", "12500000"]),
    ("20mbit-200ms-1loss-10jitter", Line(20, 200, loss=1, jitter_ms=10),
     ["-d", "100+10", "-l", "1", "-b", "2500000"]),
    # An odd round trip: the odd millisecond goes to the way back.
    ("2.5mbit-61ms", Line(2.5, 61), ["-d", "LR30", "-d", "RL31", "-b", "312500"]),
    ("unlimited-0ms", Line(None, 0), []),
])
def test_a_line_is_named_by_its_figures(name, line, arguments):
    assert line.name == name
    assert Line.parse(name) == line
    assert line.wirefilter_arguments() == arguments


@pytest.mark.parametrize("text", ["100mbit", "100mbit-120", "fast-120ms", "100mbit-12.5ms",
                                  "100mbit-120ms-100loss", "100mbit-20ms-11jitter", ""])
def test_figures_that_name_no_line_are_refused(text):
    with pytest.raises(ValueError):
        Line.parse(text)


# ---- The line measured -----------------------------------------------------------------------

@pytest.mark.lines(Line(100, 60), Line(20, 200, loss=1), Line(400, 240))
def test_a_connect_takes_the_round_trip(wan):
    seconds = wan.round_trips(15)
    rtt = wan.line.rtt_ms / 1000
    said = f"{wan.line}: TCP connects took {_ms(seconds)}"
    # A lost SYN would take a second more: the median stands for the line.
    assert min(seconds) >= rtt - 0.002, said
    assert statistics.median(seconds) <= rtt * 1.25 + 0.015, said


@pytest.mark.lines(Line(100, 100, jitter_ms=20))
def test_jitter_spreads_the_round_trips(wan):
    seconds = wan.round_trips(30, gap=0.1)
    rtt, jitter = wan.line.rtt_ms / 1000, wan.line.jitter_ms / 1000
    said = f"{wan.line}: TCP connects took {_ms(sorted(seconds))}"
    # Each way strays by up to the jitter, so a round trip by up to twice it.
    assert min(seconds) >= rtt - 2 * jitter - 0.002, said
    assert max(seconds) - min(seconds) >= jitter, said
    assert statistics.median(seconds) <= rtt + 2 * jitter + 0.015, said


@pytest.mark.lines(Line(20, 40), Line(100, 20))
def test_a_bulk_transfer_gets_the_line_rate(wan, tmp_path):
    service = wan.release_service(tmp_path / "packages")
    payload = wan.line.payload_bytes_per_second
    # About three seconds of the line.
    size = int(payload * 3)
    service.add_package("bulk.bin", os.urandom(size))
    got, body_seconds, total = _curl(wan, service.package_url("bulk.bin", wan.name), wan.pki)
    assert got == size
    rate = got / body_seconds
    said = (f"{wan.line}: {got} bytes in {body_seconds:.2f} s after the first byte "
            f"({total:.2f} s in all), {rate * 8 / 1e6:.1f} Mbit/s of payload; the line's "
            f"payload is at most {payload * 8 / 1e6:.1f} Mbit/s")
    # Never more than the line: the filter, not the machine, sets the rate.
    assert rate <= payload * 1.03, said
    assert rate >= payload * 0.6, said


@pytest.mark.lines(Line(100, 20), Line(100, 20, loss=2))
def test_loss_drops_its_share_each_way_and_tcp_retransmits(wan, tmp_path):
    loss = wan.line.loss / 100
    towards = wan.datagram_loss(4000, towards_host=True)
    back = wan.datagram_loss(4000, towards_host=False)
    service = wan.release_service(tmp_path / "packages")
    service.add_package("bulk.bin", os.urandom(8 * MIB))
    before = wan.tcp_counters()
    _curl(wan, service.package_url("bulk.bin", wan.name), wan.pki)
    after = wan.tcp_counters()
    sent = after["OutSegs"] - before["OutSegs"]
    retransmitted = (after["RetransSegs"] - before["RetransSegs"]) / sent
    said = (f"{wan.line}: {towards:.2%} of datagrams lost towards the host, {back:.2%} from "
            f"it; the host retransmitted {retransmitted:.2%} of {sent} segments of a transfer "
            f"(set: {loss:.2%})")
    # 4,000 datagrams: the share lost strays from the set one by about 0.2 %.
    for measured in (towards, back):
        assert loss * 0.5 - 0.003 <= measured <= loss * 1.75 + 0.003, said
    if loss:
        assert loss * 0.4 <= retransmitted <= loss * 4, said
    else:
        assert retransmitted <= 0.003, said


@pytest.mark.lines(Line(100, 20))
def test_a_capped_host_caps_each_connection_not_their_sum(wan, tmp_path):
    cap = 2 * MIB
    service = wan.release_service(tmp_path / "packages", connection_rate=cap)
    service.add_package("bulk.bin", os.urandom(6 * MIB))
    url = service.package_url("bulk.bin", wan.name)
    alone = _curl(wan, url, wan.pki)
    side_by_side = [None, None]

    def fetch(slot):
        side_by_side[slot] = _curl(wan, url, wan.pki)

    threads = [threading.Thread(target=fetch, args=(slot,)) for slot in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert None not in side_by_side, "a transfer side by side failed (see its output)"
    rates = [got / seconds for got, seconds, _ in [alone, *side_by_side]]
    together = sum(got for got, _, _ in side_by_side) / max(t for _, _, t in side_by_side)
    said = (f"{wan.line}, {cap / MIB:.0f} MiB/s a connection: alone "
            f"{rates[0] / MIB:.2f} MiB/s; side by side {rates[1] / MIB:.2f} and "
            f"{rates[2] / MIB:.2f} MiB/s, {together / MIB:.2f} MiB/s together")
    for rate in rates:
        assert cap * 0.7 <= rate <= cap * 1.1, said
    assert together >= cap * 1.5, said


# ---- The host by name, from the prefix -----------------------------------------------------

@pytest.mark.lines(Line(100, 60))
def test_the_prefix_reaches_the_host_by_name_and_only_by_it(wan, build_dir, tmp_path):
    service = wan.release_service(tmp_path / "packages")
    service.add_package("p.bin", os.urandom(MIB))
    driver = build_dir / "tests" / "tools" / "transportDriver.exe"

    def get(url):
        out = subprocess.run(["wine", str(driver), "get", url, "0", "0", str(2 * MIB)],
                             capture_output=True, text=True, timeout=120,
                             stdin=subprocess.DEVNULL)
        lines = out.stdout.strip().splitlines()
        assert lines, f"transportDriver get {url}: {out.returncode} {out.stderr}"
        return json.loads(lines[-1])

    by_name = get(service.package_url("p.bin", wan.name))
    assert (by_name.get("status"), by_name.get("bodyLength")) == (200, MIB), by_name
    # The certificate names the host, not its address: Wine's TLS checks it.
    by_address = get(service.package_url("p.bin", wan.address))
    assert by_address["code"] != 0 and "status" not in by_address, by_address
    assert len([r for r in service.requests if r.path == "/packages/p.bin"]) == 1


# ---- Nothing left behind -------------------------------------------------------------------

def _host_namespace_users(inode_link):
    users = []
    for entry in os.scandir("/proc"):
        if entry.name.isdigit():
            try:
                if os.readlink(f"/proc/{entry.name}/ns/net") == inode_link:
                    users.append(int(entry.name))
            except OSError:
                pass
    return users


class _Boom(Exception):
    pass


@pytest.mark.parametrize("way_out", ["block ends", "block raises"])
def test_a_line_leaves_nothing_when_it_ends(way_out, trusted_ca, tmp_path):
    hosts_before = pathlib.Path("/etc/hosts").read_text()
    links_before = wan_support._links()
    try:
        with WideArea(Line(20, 40, loss=1), pki=trusted_ca) as wan:
            namespace = os.readlink(wan.namespace_path)
            pids = [wan._holder.pid, wan._switch.pid, wan._filter.pid]
            service = wan.release_service(tmp_path / "packages")
            helper = wan.popen(["sleep", "600"])
            pids.append(helper.pid)
            assert wan.name in pathlib.Path("/etc/hosts").read_text()
            if way_out == "block raises":
                raise _Boom()
    except wan_support.Unavailable as reason:
        pytest.skip(str(reason))
    except _Boom:
        pass
    assert wan.leftovers() == []
    assert [pid for pid in pids if wan_support._alive(pid)] == []
    assert _host_namespace_users(namespace) == []
    assert wan_support._links() == links_before
    assert pathlib.Path("/etc/hosts").read_text() == hosts_before
    with pytest.raises(RuntimeError):
        service.port   # stopped


_KILLED_CHILD = textwrap.dedent("""\
    import sys, time
    sys.path[:0] = [{support!r}, {tools!r}]
    import wan_support
    wan = wan_support.WideArea(wan_support.Line(20, 40)).start()
    print(wan._holder.pid, wan._switch.pid, wan._filter.pid, wan.local_tap, wan._folder,
          flush=True)
    time.sleep(600)
""")


def test_a_killed_test_process_takes_its_line_with_it(tmp_path):
    """A test process that is killed cannot stop its line: what it started
    ends with it, and the next line in the namespace gets the host name."""
    try:
        wan_support._check_here()
    except wan_support.Unavailable as reason:
        pytest.skip(str(reason))
    child = subprocess.Popen(
        [sys.executable, "-c", _KILLED_CHILD.format(support=str(ROOT / "tests" / "support"),
                                                    tools=str(ROOT / "tools"))],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        first = child.stdout.readline().split()
        assert len(first) == 5, child.stderr.read() if child.poll() is not None else first
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
    pids, tap, folder = [int(pid) for pid in first[:3]], first[3], pathlib.Path(first[4])
    wan_support._wait_for(lambda: not any(map(wan_support._alive, pids))
                          and tap not in wan_support._links(), 20,
                          f"the killed process's line ({pids}, {tap})")
    assert folder.exists()
    with WideArea(Line(20, 40)) as wan:
        assert wan.name == wan_support.DEFAULT_NAME
    assert not folder.exists(), "the next line clears the killed line's folder"


# ---- The host's certificate ----------------------------------------------------------------

def test_a_host_certificate_names_the_host_and_follows_its_ca(tmp_path):
    from cryptography import x509
    from cryptography.hazmat.primitives.asymmetric import padding
    from release_service.pki import host_certificate, make_test_pki

    def issued(pki):
        cert_path, key_path = host_certificate(pki, "release.wan.test")
        certificate = x509.load_pem_x509_certificate(pathlib.Path(cert_path).read_bytes())
        ca = x509.load_pem_x509_certificate(pki.ca_cert.read_bytes())
        ca.public_key().verify(certificate.signature, certificate.tbs_certificate_bytes,
                               padding.PKCS1v15(), certificate.signature_hash_algorithm)
        names = certificate.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
        return certificate, [n.value for n in names]

    pki = make_test_pki(tmp_path / "pki")
    certificate, names = issued(pki)
    # The name alone: an address in it would let a test pass that Wine fails.
    assert names == ["release.wan.test"]
    assert issued(pki)[0] == certificate, "a valid certificate is reused"
    # The set made anew (another CA): the host's certificate is made anew from it.
    other = make_test_pki(tmp_path / "other")
    for name in ("ca.pem", "ca.key"):
        (pki.directory / name).write_bytes((other.directory / name).read_bytes())
    assert issued(pki)[0] != certificate
    with pytest.raises(ValueError):
        host_certificate(pki, "no such/name")
