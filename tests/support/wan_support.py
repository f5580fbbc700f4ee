"""A wide-area line between the setup and a release host, for the
end-to-end tests and the benchmarks.

The release host is a network namespace of its own. Its one tap device
hangs on a VDE hub (`vde_switch --hub --tap`, run inside it); a
`wirefilter` in the test process's namespace joins that hub to a second tap
device here, and delays, drops and paces every frame that passes, each way
(this kernel has no netem). The host gets a name in the test process's own
hosts file, so that the setup under Wine reaches it by name and its
certificate (from the test CA, for that name) is checked as any other.

    line = Line(mbit=100, rtt_ms=120, loss=0.5)        # "100mbit-120ms-0.5loss"
    with WideArea(line, pki=pki) as wan:
        service = wan.release_service(package_dir)     # in the host's namespace
        service.url("/updates/latest", wan.name)       # https://release.wan.test:PORT/...
        wan.qa_environment(service)                    # for a QA run of the setup
        wan.round_trips(10)                            # TCP connects, in seconds

What wirefilter does with the figures (measured on this machine):
- delay: whole milliseconds each way (a fraction is dropped), so a round
  trip of `rtt_ms` is half of it each way; jitter "D+J" draws each frame's
  delay evenly from D-J to D+J, but frames leave in order, so in a busy
  flow a frame waits for the slower one before it and the delay rides
  near the top of that range;
- loss: each frame is dropped with that chance, each way, independently;
- bandwidth: bytes per second of whole Ethernet frames, each way; a TCP
  flow's payload gets at most about 0.956 of it (1448 of every 1514
  bytes); frames beyond the rate wait in a queue with no bound, so a
  flow that fills the line also adds to the round trip, as a line with
  large buffers does;
- the emulator's own limits: the hub and the filter forward about 600
  Mbit/s to 1 Gbit/s in all (less on a loaded machine); near 400 Mbit/s a
  burst can overflow the hop from the hub to the filter, and a line
  without loss then loses a few frames (the host's retransmissions,
  `tcp_counters`, show it). The taps' queues are long, so that they are
  not where frames are lost.

The host's TCP may keep as much unacknowledged as this side takes in
(`host_send_buffer`): with the kernel's default the host itself, not the
line, held one connection to some 165 Mbit/s at 120 ms.

Everything runs only where the test process has a network namespace and a
hosts file of its own (scripts/netns.sh, which scripts/test.sh starts every
test process through); the only addresses that ever carry traffic are the
two ends of this line, both inside those namespaces. Each process started
here dies with the test process (PR_SET_PDEATHSIG, and the end of its
standard input); `stop` ends them and checks that nothing is left.
"""

from __future__ import annotations

import contextlib
import ctypes
import dataclasses
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from typing import Callable, List, Optional, Sequence, TypeVar

T = TypeVar("T")

_CLONE_NEWNET = 0x40000000
_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)

DEFAULT_NAME = "release.wan.test"
PAYLOAD_SHARE = 1448 / 1514   # TCP payload of a full Ethernet frame (with timestamps)
TAP_QUEUE = 20000             # frames
TOOLS = ("vde_switch", "wirefilter", "nsenter", "unshare", "ip")


class Unavailable(RuntimeError):
    """No line can be made here (not in a namespace of one's own, or the
    tools are missing)."""


# ---- The figures of a line ----------------------------------------------------------------

def _figure(value: float) -> str:
    text = f"{value:.3f}".rstrip("0").rstrip(".")
    return text or "0"


@dataclasses.dataclass(frozen=True)
class Line:
    """The figures of a line, the same each way.

    mbit: bandwidth in Mbit/s (10^6 bits per second of Ethernet frames);
        None for no limit but the machine's;
    rtt_ms: the round trip it adds, in whole milliseconds;
    loss: percent of frames lost, each way;
    jitter_ms: how far each way's delay may stray from half the round trip,
        either side, in whole milliseconds.

    `name` spells the figures as a test id: "100mbit-120ms-0.5loss",
    "20mbit-200ms-1loss-10jitter", "unlimited-60ms"; `Line.parse` reads it
    back."""

    mbit: Optional[float]
    rtt_ms: int = 0
    loss: float = 0.0
    jitter_ms: int = 0

    def __post_init__(self):
        if self.mbit is not None and not self.mbit > 0:
            raise ValueError(f"a line's bandwidth must be positive: {self.mbit}")
        if int(self.rtt_ms) != self.rtt_ms or self.rtt_ms < 0:
            raise ValueError(f"a round trip is whole milliseconds, at least 0: {self.rtt_ms}")
        if int(self.jitter_ms) != self.jitter_ms or not 0 <= self.jitter_ms <= self.rtt_ms // 2:
            raise ValueError(f"jitter is whole milliseconds, at most half the round trip: "
                             f"{self.jitter_ms}")
        if not 0 <= self.loss < 100:
            raise ValueError(f"loss is a percentage below 100: {self.loss}")

    @property
    def name(self) -> str:
        parts = [f"{_figure(self.mbit)}mbit" if self.mbit else "unlimited",
                 f"{self.rtt_ms}ms"]
        if self.loss:
            parts.append(f"{_figure(self.loss)}loss")
        if self.jitter_ms:
            parts.append(f"{self.jitter_ms}jitter")
        return "-".join(parts)

    def __str__(self) -> str:
        return self.name

    @classmethod
    def parse(cls, text: str) -> "Line":
        match = re.fullmatch(r"(?:(?P<mbit>\d+(?:\.\d+)?)mbit|unlimited)-(?P<rtt>\d+)ms"
                             r"(?:-(?P<loss>\d+(?:\.\d+)?)loss)?(?:-(?P<jitter>\d+)jitter)?",
                             text.strip())
        if not match:
            raise ValueError(f"not a line's figures: {text!r} (e.g. 100mbit-120ms-0.5loss, "
                             "20mbit-200ms-1loss-10jitter, unlimited-60ms)")
        return cls(mbit=float(match["mbit"]) if match["mbit"] else None,
                   rtt_ms=int(match["rtt"]), loss=float(match["loss"] or 0),
                   jitter_ms=int(match["jitter"] or 0))

    @property
    def bytes_per_second(self) -> Optional[float]:
        """The line's rate in bytes per second of frames (None: no limit)."""
        return None if self.mbit is None else self.mbit * 1e6 / 8

    @property
    def payload_bytes_per_second(self) -> Optional[float]:
        """The most a TCP flow's payload can get through it."""
        rate = self.bytes_per_second
        return None if rate is None else rate * PAYLOAD_SHARE

    def wirefilter_arguments(self) -> List[str]:
        arguments: List[str] = []
        if self.rtt_ms or self.jitter_ms:
            # Whole milliseconds each way: an odd round trip gives the odd
            # millisecond to the way back.
            there, back = self.rtt_ms // 2, self.rtt_ms - self.rtt_ms // 2
            jitter = f"+{self.jitter_ms}" if self.jitter_ms else ""
            if there == back:
                arguments += ["-d", f"{there}{jitter}"]
            else:
                arguments += ["-d", f"LR{there}{jitter}", "-d", f"RL{back}{jitter}"]
        if self.loss:
            arguments += ["-l", _figure(self.loss)]
        if self.mbit is not None:
            arguments += ["-b", str(round(self.bytes_per_second))]
        return arguments


# Lines a player may have, from a fast line nearby to a far or lossy one.
PLAYER_LINES = [
    Line(100, 60),
    Line(100, 120),
    Line(100, 120, loss=0.5),
    Line(20, 200, loss=1),
    Line(100, 240, loss=1),
    Line(400, 120),
    Line(400, 240),
]
DEFAULT_LINE = Line(100, 60)


# ---- Processes and namespaces ----------------------------------------------------------------

def _receive_buffer_top() -> int:
    return int(pathlib.Path("/proc/sys/net/ipv4/tcp_rmem").read_text().split()[2])


def _die_with_parent() -> None:
    # The parent is the thread that started the process; the harness starts
    # them from the test's own thread, which lives as long as the line.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)


def _links(prefix: Sequence[str] = ()) -> List[str]:
    out = subprocess.run([*prefix, "ip", "-j", "link", "show"], capture_output=True, text=True,
                         timeout=30, check=True)
    return [link["ifname"] for link in json.loads(out.stdout or "[]")]


def _hosts_private() -> bool:
    """Whether /etc/hosts here is the file of this mount namespace alone,
    as scripts/netns.sh makes it."""
    if os.environ.get("TARNWICK_PRIVATE_HOSTS") != os.readlink("/proc/self/ns/mnt"):
        return False
    with open("/proc/self/mountinfo") as mounts:
        return any(line.split()[4] == "/etc/hosts" for line in mounts)


def _local_tap(index: int) -> str:
    return f"wan{index}s"


def _host_tap(index: int) -> str:
    return f"wan{index}h"


def _check_here() -> None:
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if missing:
        raise Unavailable(f"missing {', '.join(missing)} (scripts/bootstrap.sh installs vde2)")
    others = [name for name in _links() if name != "lo" and not re.fullmatch(r"wan\d+s", name)]
    if others:
        raise Unavailable("the test process shares a network namespace with "
                          f"{', '.join(others)}: a line is only made in a namespace of its "
                          "own (run the tests through scripts/test.sh or scripts/netns.sh)")
    if not _hosts_private():
        raise Unavailable("/etc/hosts here is not this process's own: a line's host name is "
                          "only written into the hosts file that scripts/netns.sh makes")
    # In a user namespace the device's owner is nobody known there: only
    # its mode for others counts (0666, as udev makes it on most systems).
    if not os.access("/dev/net/tun", os.R_OK | os.W_OK):
        raise Unavailable("tap devices need /dev/net/tun open for reading and writing to "
                          "this user")


def _end(process: Optional[subprocess.Popen], grace: float = 5.0) -> None:
    """Ends a process we started: its standard input closed first (the VDE
    programs end at its end), then SIGTERM, then SIGKILL."""
    if process is None:
        return
    if process.stdin is not None:
        with contextlib.suppress(OSError):
            process.stdin.close()
        with contextlib.suppress(subprocess.TimeoutExpired):
            process.wait(timeout=grace)
    for stop in (signal.SIGTERM, signal.SIGKILL):
        if process.poll() is not None:
            return
        process.send_signal(stop)
        with contextlib.suppress(subprocess.TimeoutExpired):
            process.wait(timeout=grace)


def _alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as stat:
            text = stat.read()
    except OSError:
        return False
    return text[text.rindex(")") + 2] != "Z"


def _wait_for(condition: Callable[[], bool], timeout: float, what: str,
              watched: Sequence[subprocess.Popen] = (), log: Optional[pathlib.Path] = None):
    deadline = time.monotonic() + timeout
    while not condition():
        ended = [p for p in watched if p.poll() is not None]
        if ended or time.monotonic() > deadline:
            said = log.read_text(errors="replace")[-2000:] if log and log.exists() else ""
            cause = f"{ended[0].args[0]} ended with {ended[0].returncode}" if ended else \
                f"not within {timeout:.0f} s"
            raise RuntimeError(f"{what}: {cause}; {said.strip()}")
        time.sleep(0.02)


_HOSTS_MARK = re.compile(r"# wide-area line \d+ of process (\d+)$")
_FOLDER_PREFIX = "tarnwick-wan-"


def _clear_stale_folders() -> None:
    """Removes the folders (hub socket, log) of lines whose process was
    killed before it could."""
    for folder in pathlib.Path(tempfile.gettempdir()).glob(_FOLDER_PREFIX + "*"):
        owner = folder.name[len(_FOLDER_PREFIX):].split("-")[0]
        if owner.isdigit() and not _alive(int(owner)):
            shutil.rmtree(folder, ignore_errors=True)


def _stale(hosts_line: str) -> bool:
    mark = _HOSTS_MARK.search(hosts_line)
    return mark is not None and not _alive(int(mark.group(1)))


# ---- The line ------------------------------------------------------------------------------------

class WideArea:
    """The release host `name` behind a line of the given figures.

    `start` makes the host's namespace, the hub, the filter, the two
    addresses and the host's line in the hosts file, and checks that a TCP
    connection crosses; `stop` undoes all of it. As a context manager it
    stops on every way out of the block.

    `pki` (a `release_service.pki.Pki`) gives the host a certificate from
    its test CA for `name` (`tls`).

    `host_send_buffer` is the most the host's TCP may keep unacknowledged
    per connection (tcp_wmem's top, set in the host's namespace alone);
    by default as much as this side may take in (tcp_rmem's top here), as
    a host that serves far players is tuned, so that a far line is limited
    by the line and the client. The kernel's own default (4 MiB, of which
    about 2.5 MB fly) held one connection to some 165 Mbit/s at 120 ms.
    A number of bytes sets it; None leaves the kernel's default."""

    def __init__(self, line: Line, *, pki=None, name: Optional[str] = None,
                 start_timeout: float = 30.0, host_send_buffer="as received"):
        self.line = line
        self.pki = pki
        self._name = name
        self.host_send_buffer = (_receive_buffer_top() if host_send_buffer == "as received"
                                 else host_send_buffer)
        self.start_timeout = start_timeout
        self.index: Optional[int] = None
        self.tls = None
        self._holder: Optional[subprocess.Popen] = None
        self._switch: Optional[subprocess.Popen] = None
        self._filter: Optional[subprocess.Popen] = None
        self._namespace: Optional[int] = None     # fd of the host's network namespace
        self._folder: Optional[pathlib.Path] = None
        self._services: list = []
        self._processes: List[subprocess.Popen] = []
        self._hosts_mark: Optional[str] = None

    # --- where --------------------------------------------------------------------------

    @property
    def name(self) -> str:
        """The host's name, as the setup and the certificate know it."""
        if self._name:
            return self._name
        return DEFAULT_NAME if not self.index else f"release-{self.index}.wan.test"

    @property
    def address(self) -> str:
        """The host's address at its end of the line."""
        return f"198.18.{self.index}.1"

    @property
    def local_address(self) -> str:
        """This side's address at its end of the line."""
        return f"198.18.{self.index}.2"

    @property
    def host_tap(self) -> str:
        return _host_tap(self.index)

    @property
    def local_tap(self) -> str:
        return _local_tap(self.index)

    @property
    def namespace_path(self) -> str:
        return f"/proc/{self._holder.pid}/ns/net"

    def host_command(self, command: Sequence[str]) -> List[str]:
        """The command, to be run inside the host's network namespace."""
        return ["nsenter", f"--net={self.namespace_path}", "--", *map(str, command)]

    # --- life cycle ---------------------------------------------------------------------

    def start(self) -> "WideArea":
        _check_here()
        taken = set(_links())
        self.index = next(i for i in range(250) if _local_tap(i) not in taken)
        try:
            self._start()
        except BaseException:
            self.stop()
            raise
        return self

    def _start(self) -> None:
        _clear_stale_folders()
        self._folder = pathlib.Path(tempfile.mkdtemp(
            prefix=f"{_FOLDER_PREFIX}{os.getpid()}-{self.index}-"))
        log = self._folder / "line.log"
        own = os.readlink("/proc/self/ns/net")
        self._holder = subprocess.Popen(
            ["unshare", "--net", "--", "sleep", "infinity"], stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=open(log, "ab"), preexec_fn=_die_with_parent)
        _wait_for(lambda: self._namespace_of(self._holder.pid) not in (None, own),
                  self.start_timeout, "the host's namespace", [self._holder], log)
        self._namespace = os.open(self.namespace_path, os.O_RDONLY)
        hub = self._folder / "hub"
        # In the foreground, with a pipe for its console: it ends when the
        # pipe does, which is at the latest when this process ends.
        self._switch = subprocess.Popen(
            self.host_command(["vde_switch", "--hub", "--tap", self.host_tap, "--sock", hub]),
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=open(log, "ab"),
            preexec_fn=_die_with_parent)
        _wait_for(lambda: (hub / "ctl").exists() and
                  self.host_tap in _links(self.host_command([])),
                  self.start_timeout, "the host's hub", [self._switch], log)
        self._filter = subprocess.Popen(
            ["wirefilter", "-v", f"{hub}:tap://{self.local_tap}",
             *self.line.wirefilter_arguments()],
            stdin=subprocess.PIPE, stdout=open(log, "ab"), stderr=subprocess.STDOUT,
            preexec_fn=_die_with_parent)
        _wait_for(lambda: self.local_tap in _links(), self.start_timeout, "the line's filter",
                  [self._filter], log)
        self._address_both_ends()
        if self.host_send_buffer:
            self._tune_host()
        self._add_host_name()
        if self.pki is not None:
            from release_service.pki import host_certificate
            self.tls = host_certificate(self.pki, self.name)
        self._check_crossing(log)

    @staticmethod
    def _namespace_of(pid: int) -> Optional[str]:
        try:
            return os.readlink(f"/proc/{pid}/ns/net")
        except OSError:
            return None

    def _ip(self, commands: List[str], host: bool) -> None:
        prefix = self.host_command([]) if host else []
        out = subprocess.run([*prefix, "ip", "-batch", "-"], input="\n".join(commands) + "\n",
                             capture_output=True, text=True, timeout=30)
        if out.returncode != 0:
            raise RuntimeError(f"ip on the {'host' if host else 'local'} side: {out.stderr}")

    def _mac(self, tap: str, host: bool) -> str:
        prefix = self.host_command([]) if host else []
        out = subprocess.run([*prefix, "ip", "-j", "link", "show", tap], capture_output=True,
                             text=True, timeout=30, check=True)
        return json.loads(out.stdout)[0]["address"]

    def _address_both_ends(self) -> None:
        host_mac = self._mac(self.host_tap, True)
        local_mac = self._mac(self.local_tap, False)
        # Neighbours fixed at both ends: no address resolution ever crosses
        # the line, so none adds a round trip or is lost to it.
        # A long queue on each tap: the hub and the filter read their taps
        # in bursts, and frames the default queue (1,000) drops in a fast
        # flow's bursts would be losses of the emulator, not of the line.
        self._ip(["link set lo up",
                  f"addr add {self.address}/24 dev {self.host_tap}",
                  f"link set {self.host_tap} txqueuelen {TAP_QUEUE} up",
                  f"neigh replace {self.local_address} lladdr {local_mac} dev {self.host_tap} "
                  "nud permanent"], host=True)
        self._ip([f"addr add {self.local_address}/24 dev {self.local_tap}",
                  f"link set {self.local_tap} txqueuelen {TAP_QUEUE} up",
                  f"neigh replace {self.address} lladdr {host_mac} dev {self.local_tap} "
                  "nud permanent"], host=False)

    def _tune_host(self) -> None:
        # tcp_wmem is the network namespace's own: the machine's is untouched.
        setting = "/proc/sys/net/ipv4/tcp_wmem"
        least, default, _ = pathlib.Path(setting).read_text().split()
        out = self.run(["sh", "-c", f'echo "$1 $2 $3" > {setting} && cat {setting}', "tune",
                        least, default, str(self.host_send_buffer)])
        if out.returncode != 0 or out.stdout.split()[2:] != [str(self.host_send_buffer)]:
            raise RuntimeError(f"the host's {setting}: {out.stdout} {out.stderr}")

    def _check_crossing(self, log: pathlib.Path) -> None:
        deadline = time.monotonic() + self.start_timeout
        while True:
            try:
                self.round_trips(1, timeout=min(10.0, self.start_timeout))
                return
            except OSError as error:
                if time.monotonic() > deadline:
                    raise RuntimeError(f"no TCP connection crosses the line {self.line}: "
                                       f"{error}; {log.read_text(errors='replace')[-2000:]}")
                time.sleep(0.1)

    # --- the host name ------------------------------------------------------------------

    def _add_host_name(self) -> None:
        self._hosts_mark = f"# wide-area line {self.index} of process {os.getpid()}"
        with open("/etc/hosts", "r+") as hosts:
            # A line of a process that was killed before it could take its
            # host's name away again is dropped.
            lines = [line for line in hosts.read().splitlines()
                     if not line.endswith(self._hosts_mark) and not _stale(line)]
            taken = [line for line in lines if self.name in line.split("#")[0].split()[1:]]
            if taken:
                raise RuntimeError(f"{self.name} is already in /etc/hosts: {taken}")
            lines.append(f"{self.address}\t{self.name}\t{self._hosts_mark}")
            # Written in place: the file is a mount, not a name to replace.
            hosts.seek(0)
            hosts.write("\n".join(lines) + "\n")
            hosts.truncate()

    def _remove_host_name(self) -> None:
        if self._hosts_mark is None:
            return
        with open("/etc/hosts", "r+") as hosts:
            lines = [line for line in hosts.read().splitlines()
                     if not line.endswith(self._hosts_mark)]
            hosts.seek(0)
            hosts.write("\n".join(lines) + "\n")
            hosts.truncate()
        self._hosts_mark = None

    # --- what runs on the host ----------------------------------------------------------

    def within(self, action: Callable[[], T]) -> T:
        """Runs `action` on a thread of its own inside the host's network
        namespace and gives its result: the sockets it makes (a server's
        listening socket) live there, and stay there after it returns."""
        outcome: dict = {}

        def body():
            try:
                if _libc.setns(self._namespace, _CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns into the host's namespace")
                outcome["value"] = action()
            except BaseException as error:  # handed to the caller
                outcome["error"] = error

        # The thread ends in the host's namespace and takes it with it.
        thread = threading.Thread(target=body, name=f"wan{self.index}-host")
        thread.start()
        thread.join()
        if "error" in outcome:
            raise outcome["error"]
        return outcome["value"]

    def serve(self, service):
        """Starts a `release_service.ReleaseService` (made with host
        `address`) inside the host; it is stopped with the line."""
        self.within(service.start)
        self._services.append(service)
        return service

    def release_service(self, package_dir, *, tls="host", connection_rate=None, **options):
        """A release service on the host, HTTPS with the host's certificate
        (or `tls` as ReleaseService takes it), started and stopped with the
        line. Its URLs name the host: `service.url(path, wan.name)`."""
        from release_service import ReleaseService
        if tls == "host":
            if self.tls is None:
                raise RuntimeError("the line was made without a pki: no certificate for the host")
            tls = self.tls
        pathlib.Path(package_dir).mkdir(parents=True, exist_ok=True)
        return self.serve(ReleaseService(package_dir, host=self.address, tls=tls,
                                         connection_rate=connection_rate, **options))

    def base_url(self, service) -> str:
        return service.base_url(self.name)

    def qa_environment(self, service) -> dict:
        """What a QA run of the setup (/qa) needs to ask `service` on the
        host, by name, through the line."""
        return {"TARNWICK_QA": "1", "TARNWICK_SETUP_API": self.base_url(service)}

    def popen(self, command: Sequence[str], **options) -> subprocess.Popen:
        """A process inside the host's network namespace (nginx, say),
        ended with the line."""
        options.setdefault("stdin", subprocess.DEVNULL)
        process = subprocess.Popen(self.host_command(command), preexec_fn=_die_with_parent,
                                   **options)
        self._processes.append(process)
        return process

    def run(self, command: Sequence[str], **options) -> subprocess.CompletedProcess:
        options.setdefault("capture_output", True)
        options.setdefault("text", True)
        options.setdefault("timeout", 60)
        return subprocess.run(self.host_command(command), **options)

    # --- measuring the line -------------------------------------------------------------

    def round_trips(self, count: int = 10, gap: float = 0.05,
                    timeout: float = 30.0) -> List[float]:
        """Seconds of `count` TCP connects from this side to a listener on
        the host (SYN out, SYN-ACK back), `gap` seconds apart so that no
        frame of one waits behind another's."""
        listener = self.within(lambda: socket.create_server((self.address, 0), backlog=count))
        port = listener.getsockname()[1]
        seconds = []
        try:
            for number in range(count):
                if number:
                    time.sleep(gap)
                started = time.monotonic()
                with socket.create_connection((self.address, port), timeout=timeout):
                    seconds.append(time.monotonic() - started)
                accepted, _ = listener.accept()
                accepted.close()
        finally:
            listener.close()
        return seconds

    def datagram_loss(self, count: int = 4000, towards_host: bool = True,
                      rate: float = 2000.0) -> float:
        """The share of `count` small UDP datagrams, sent `rate` a second,
        that did not arrive, one way (towards the host, or from it)."""
        def make():
            return socket.socket(socket.AF_INET, socket.SOCK_DGRAM)

        host_side = self.within(make)
        local_side = make()
        try:
            host_side.bind((self.address, 0))
            local_side.bind((self.local_address, 0))
            sender, receiver = (local_side, host_side) if towards_host else (host_side, local_side)
            target = receiver.getsockname()
            receiver.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
            received = set()
            quiet = 1.0 + 2 * self.line.rtt_ms / 1000

            def count_them():
                receiver.settimeout(quiet + count / rate)
                while len(received) < count:
                    try:
                        data = receiver.recv(64)
                    except socket.timeout:
                        return
                    received.add(int(data))
                    receiver.settimeout(quiet)

            counter = threading.Thread(target=count_them)
            counter.start()
            started = time.monotonic()
            for number in range(count):
                due = started + number / rate - time.monotonic()
                if due > 0:
                    time.sleep(due)
                sender.sendto(b"%08d" % number, target)
            counter.join()
        finally:
            host_side.close()
            local_side.close()
        return 1 - len(received) / count

    def tcp_counters(self) -> dict:
        """The host namespace's TCP counters (/proc/net/snmp there):
        OutSegs, RetransSegs and the others, by name."""
        text = self.run(["cat", "/proc/net/snmp"], check=True).stdout
        rows = [line.split()[1:] for line in text.splitlines() if line.startswith("Tcp:")]
        return dict(zip(rows[0], map(int, rows[1])))

    # --- the end ------------------------------------------------------------------------

    def leftovers(self) -> List[str]:
        """What of this line is still there: its processes, its tap device
        here, its folder, its line in the hosts file."""
        left = [f"process {p.pid} ({p.args[0] if p.args[0] != 'nsenter' else p.args[3]})"
                for p in [self._holder, self._switch, self._filter, *self._processes]
                if p is not None and _alive(p.pid)]
        if self.index is not None and self.local_tap in _links():
            left.append(f"tap device {self.local_tap}")
        if self._folder is not None and self._folder.exists():
            left.append(f"folder {self._folder}")
        if self._hosts_mark is not None:
            left.append("the host's line in /etc/hosts")
        return left

    def stop(self) -> None:
        """Ends everything `start` began, whatever state it reached; raises
        when something is still there afterwards."""
        for service in reversed(self._services):
            with contextlib.suppress(Exception):
                service.stop()
        for process in reversed(self._processes):
            _end(process)
        _end(self._filter)
        _end(self._switch)
        _end(self._holder)
        if self._namespace is not None:
            os.close(self._namespace)
            self._namespace = None
        self._remove_host_name()
        if self._folder is not None:
            shutil.rmtree(self._folder, ignore_errors=True)
        # The tap device here goes with the filter's file descriptor.
        deadline = time.monotonic() + 10
        while self.leftovers() and time.monotonic() < deadline:
            time.sleep(0.05)
        left = self.leftovers()
        self._services.clear()
        if left:
            raise RuntimeError(f"the line {self.line} left {', '.join(left)}")

    def __enter__(self) -> "WideArea":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()
