"""The release service: release metadata and package files over HTTP(S).

Endpoints:
- GET /updates/latest?platform=P&architecture=A[&version=V] answers the
  metadata document set with `set_metadata` as JSON (400 when platform or
  architecture is missing, 404 while no document is set);
- GET /packages/<file name> serves a file of the package folder, with the
  single-range semantics of `ranges`;
- HEAD answers as GET without the body.

Every request is logged before it is answered, and every answer once it has
been sent, with the body bytes that went out; any request can be made to
misbehave with the faults of `faults`. Connections are HTTP/1.1 with
keep-alive. A service made with `connection_rate` holds the bodies of each
connection to that many bytes per second, as file hosts that cap what one
connection gets do; connections side by side each get as much.
"""

from __future__ import annotations

import email.utils
import http
import http.server
import logging
import mimetypes
import os
import pathlib
import socket
import ssl
import stat
import sys
import threading
import time
import urllib.parse
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Callable, Dict, Iterator, List, Optional, Tuple, Union

from .faults import Fault
from .ranges import UNSATISFIABLE, parse_range
from .responses import (CHUNK_SIZE, FilePart, Response, encode_json, json_response,
                        raw_json_response, text_response)

log = logging.getLogger("release_service")

METADATA_PATH = "/updates/latest"
PACKAGES_PREFIX = "/packages/"
HANDSHAKE_TIMEOUT = 10.0
# A package's address is as long as the metadata lets it be (the setup reads
# up to 4 MiB of it); http.server's own limit on the request line is 64 KiB.
MAX_REQUEST_LINE = 8 << 20


class Headers(Mapping):
    """Request headers, looked up without regard to case. A repeated header
    answers its first value; `get_all` gives every value in arrival order."""

    def __init__(self, pairs):
        self._pairs = [(str(k), str(v)) for k, v in pairs]
        self._first = {}
        for name, value in self._pairs:
            self._first.setdefault(name.lower(), (name, value))

    def __getitem__(self, name: str) -> str:
        return self._first[name.lower()][1]

    def __iter__(self) -> Iterator[str]:
        return (name for name, _ in self._first.values())

    def __len__(self) -> int:
        return len(self._first)

    def get_all(self, name: str) -> List[str]:
        return [v for k, v in self._pairs if k.lower() == name.lower()]

    def __repr__(self) -> str:
        return f"Headers({self._pairs!r})"


@dataclass(frozen=True)
class Request:
    """One logged request. `path` is the undecoded path of the target
    without its query; `query` maps each parameter to its (last) value;
    `time` is a `time.monotonic()` reading taken on arrival."""

    method: str
    target: str
    path: str
    query: dict
    headers: Headers
    time: float

    @property
    def range(self) -> Optional[str]:
        return self.headers.get("Range")


@dataclass(frozen=True)
class Served:
    """One answer as it went out: its request, its status, and the body
    bytes written to the connection (fewer than its length when it was cut
    short or the client went away)."""

    request: Request
    status: int
    body_bytes: int


@dataclass
class _FaultRule:
    prefix: str
    fault: Fault
    remaining: Optional[int]


@dataclass(frozen=True)
class MetadataReply:
    """What a metadata builder may return instead of a document: an answer
    with a status of its own, whose body is `raw` (JSON bytes sent as they
    are) when given, else `document` encoded as JSON."""

    status: int
    document: object = None
    raw: Optional[bytes] = None


# A metadata document as the service keeps it: encoded once when it was
# set, or a builder that is asked again for every request.
Metadata = Union[bytes, Callable[[Request], object]]


class ReleaseService:
    """A release service on its own thread.

    `tls` is None for plain HTTP or (certfile, keyfile) in PEM for HTTPS.
    Port 0 picks a free port; `.port` tells which once started.
    `connection_rate` (bytes per second, None for no cap) caps each
    connection's bodies.
    """

    def __init__(self, package_dir, host: str = "127.0.0.1", port: int = 0,
                 tls: Optional[Tuple[str, str]] = None, *, idle_timeout: float = 30.0,
                 connection_rate: Optional[float] = None):
        if connection_rate is not None and connection_rate <= 0:
            raise ValueError("connection_rate must be None or a positive rate")
        self.package_dir = pathlib.Path(package_dir)
        self.host = host
        self.idle_timeout = idle_timeout
        self.connection_rate = connection_rate
        self._requested_port = port
        self._ssl_context = _server_context(*tls) if tls else None
        self._lock = threading.Lock()
        self._log: List[Request] = []
        self._served: List[Served] = []
        self._served_bytes: Dict[str, int] = {}
        self._faults: List[_FaultRule] = []
        self._metadata: Optional[Metadata] = None
        self._stopping = threading.Event()
        self._server: Optional[_Server] = None
        self._thread: Optional[threading.Thread] = None
        self._accepting_lock = threading.Lock()
        self._accepting = False

    # --- life cycle --------------------------------------------------------

    def start(self) -> "ReleaseService":
        if self._server is not None:
            raise RuntimeError("the release service is already running")
        self._stopping.clear()
        self._server = _Server((self.host, self._requested_port), self, self._ssl_context)
        self._accepting = True
        self._thread = threading.Thread(
            target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
            name=f"release-service:{self.port}", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        """Stops accepting, ends open connections and pending waits, and
        returns once every connection thread has finished."""
        server, self._server = self._server, None
        if server is None:
            return
        self._stopping.set()
        with self._accepting_lock:
            server.shutdown()
        server.close_connections()
        server.server_close()
        self._thread.join()

    def refuse_connections(self) -> None:
        """From now on the port refuses new connections (a connect is reset,
        as at a host that takes no more) and the kept-alive connections that
        wait for a request are closed, as a host short of connections closes
        its idle ones first; the answers under way go on.
        `accept_connections` takes connections again. Only for a service
        started on a port it was given: Linux lets go of a port it picked
        once its socket stops listening."""
        if self._requested_port == 0:
            raise RuntimeError("connections are refused only on a port given to the service")
        with self._accepting_lock:
            server = self._server
            if server is None or not self._accepting:
                return
            self._accepting = False
            server.shutdown()  # the accept loop ends; the connections' threads go on
            self._thread.join()
            # On Linux a listening socket shut for reading stops listening and
            # keeps its address; listen() makes it listen again.
            socket.socket.shutdown(server.socket, socket.SHUT_RD)
            server.close_connections(idle_only=True)

    def accept_connections(self) -> None:
        with self._accepting_lock:
            server = self._server
            if server is None or self._accepting or self._stopping.is_set():
                return
            server.socket.listen(server.request_queue_size)
            self._accepting = True
            self._thread = threading.Thread(
                target=server.serve_forever, kwargs={"poll_interval": 0.05},
                name=f"release-service:{self.port}", daemon=True)
            self._thread.start()

    def __enter__(self) -> "ReleaseService":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    @property
    def port(self) -> int:
        if self._server is None:
            raise RuntimeError("the release service is not running")
        return self._server.server_address[1]

    @property
    def scheme(self) -> str:
        return "https" if self._ssl_context else "http"

    def base_url(self, hostname: str = "localhost") -> str:
        if ":" in hostname and not hostname.startswith("["):
            hostname = f"[{hostname}]"
        return f"{self.scheme}://{hostname}:{self.port}"

    def url(self, path: str, hostname: str = "localhost") -> str:
        return self.base_url(hostname) + path

    def package_url(self, file_name: str, hostname: str = "localhost") -> str:
        return self.url(PACKAGES_PREFIX + urllib.parse.quote(file_name), hostname)

    # --- content -----------------------------------------------------------

    def set_metadata(self, document) -> None:
        """The document that /updates/latest answers: any JSON-serialisable
        value (encoded at once, so later changes to it do not show), or a
        callable that builds one for each Request (or a MetadataReply, for
        an answer with another status or ready-made bytes)."""
        stored = document if callable(document) else encode_json(document)
        with self._lock:
            self._metadata = stored

    def add_package(self, file_name: str, data: bytes) -> pathlib.Path:
        if not _is_plain_file_name(file_name):
            raise ValueError(f"not a plain file name: {file_name!r}")
        self.package_dir.mkdir(parents=True, exist_ok=True)
        path = self.package_dir / file_name
        path.write_bytes(data)
        return path

    # --- request log -------------------------------------------------------

    @property
    def requests(self) -> List[Request]:
        """A snapshot of the requests so far, in arrival order."""
        with self._lock:
            return list(self._log)

    @property
    def served(self) -> List[Served]:
        """A snapshot of the answers sent so far, in the order they ended."""
        with self._lock:
            return list(self._served)

    def clear_log(self) -> None:
        with self._lock:
            self._log.clear()
            self._served.clear()
            self._served_bytes.clear()

    def served_bytes(self, path: Optional[str] = None) -> int:
        """The body bytes handed to the connections so far (since the last
        `clear_log`) in answers to requests of `path` (the request's path
        without its query), or of every path for None; an answer cut short
        counts what was sent of it, and an answer still going what has gone."""
        with self._lock:
            if path is None:
                return sum(self._served_bytes.values())
            return self._served_bytes.get(path, 0)

    def _count_served(self, path: str, count: int) -> None:
        with self._lock:
            self._served_bytes[path] = self._served_bytes.get(path, 0) + count

    # --- faults ------------------------------------------------------------

    def add_fault(self, path_prefix: str, fault: Fault, times: Optional[int] = None) -> None:
        """Makes requests whose path starts with `path_prefix` misbehave:
        every one when `times` is None, otherwise only the next `times`."""
        if not isinstance(fault, Fault):
            raise TypeError(f"not a fault: {fault!r}")
        if times is not None and (not isinstance(times, int) or times < 1):
            raise ValueError("times must be None or a positive whole number")
        with self._lock:
            self._faults.append(_FaultRule(path_prefix, fault, times))

    def clear_faults(self) -> None:
        with self._lock:
            self._faults.clear()

    # --- answering (connection threads) --------------------------------------

    def _record(self, handler: http.server.BaseHTTPRequestHandler) -> Request:
        # A request may name the whole URL (the absolute form, which
        # servers must accept; Wine's WinHTTP sends it through a proxy's
        # tunnel): the path and the query are the same.
        target = handler.path
        if target.lower().startswith(("http://", "https://")):
            split = urllib.parse.urlsplit(target)
            target = split.path + ("?" + split.query if split.query else "")
        path, _, query = target.partition("?")
        request = Request(
            method=handler.command,
            target=handler.path,
            path=path,
            query=dict(urllib.parse.parse_qsl(query, keep_blank_values=True)),
            headers=Headers(handler.headers.items()),
            time=time.monotonic(),
        )
        with self._lock:
            self._log.append(request)
        return request

    def _note_served(self, request: Request, status: int, body_bytes: int) -> None:
        with self._lock:
            self._served.append(Served(request, status, body_bytes))

    def _take_fault(self, request: Request) -> Optional[Fault]:
        with self._lock:
            for rule in self._faults:
                if request.path.startswith(rule.prefix) and rule.fault.applies(request):
                    if rule.remaining is not None:
                        rule.remaining -= 1
                        if rule.remaining == 0:
                            self._faults.remove(rule)
                    return rule.fault
        return None

    def _wait(self, seconds: float) -> bool:
        return not self._stopping.wait(seconds)

    def _normal(self, request: Request, honour_range: bool = True,
                whole_as_partial: bool = False) -> Response:
        if request.path == METADATA_PATH:
            return self._metadata_answer(request)
        if request.path.startswith(PACKAGES_PREFIX):
            return self._package_answer(request, honour_range, whole_as_partial)
        return text_response(404, "not found\n")

    def _metadata_answer(self, request: Request) -> Response:
        missing = [name for name in ("platform", "architecture") if not request.query.get(name)]
        if missing:
            return json_response(400, {"status": False,
                                       "error": "missing query parameter: " + ", ".join(missing)})
        with self._lock:
            metadata = self._metadata
        if metadata is None:
            return json_response(404, {"status": False, "error": "no release published"})
        if isinstance(metadata, bytes):
            return raw_json_response(200, metadata)
        answer = metadata(request)
        if isinstance(answer, MetadataReply):
            body = answer.raw if answer.raw is not None else encode_json(answer.document)
            return raw_json_response(answer.status, body)
        return json_response(200, answer)

    def _package_answer(self, request: Request, honour_range: bool,
                        whole_as_partial: bool) -> Response:
        try:
            name = urllib.parse.unquote(request.path[len(PACKAGES_PREFIX):], errors="strict")
        except UnicodeDecodeError:
            return text_response(404, "no such package\n")
        file = _open_package(self.package_dir, name)
        if file is None:
            return text_response(404, "no such package\n")
        info = os.fstat(file.fileno())
        size = info.st_size
        headers = [("Content-Type", mimetypes.guess_type(name)[0] or "application/octet-stream"),
                   ("Accept-Ranges", "bytes"),
                   ("Last-Modified", email.utils.formatdate(info.st_mtime, usegmt=True))]
        wanted = parse_range(request.range, size) if honour_range else None
        if wanted is UNSATISFIABLE:
            file.close()
            return Response(416, [("Content-Range", f"bytes */{size}")])
        if wanted is None and whole_as_partial and size > 0:
            wanted = (0, size - 1)
        if wanted is None:
            return Response(200, headers, [FilePart(file, 0, size)])
        first, last = wanted
        headers.append(("Content-Range", f"bytes {first}-{last}/{size}"))
        return Response(206, headers, [FilePart(file, first, last - first + 1)])


class _Exchange:
    """What a fault sees of one request."""

    def __init__(self, service: ReleaseService, request: Request):
        self.request = request
        self._service = service

    def normal(self, *, honour_range: bool = True, whole_as_partial: bool = False) -> Response:
        return self._service._normal(self.request, honour_range, whole_as_partial)

    def wait(self, seconds: float) -> bool:
        return self._service._wait(seconds)


def _is_plain_file_name(name: str) -> bool:
    return bool(name) and name not in (".", "..") and not any(c in name for c in "/\\\0")


def _open_package(package_dir: pathlib.Path, name: str):
    """The named regular file of the package folder, opened, or None. Only
    a bare file name counts, so no request reaches outside the folder."""
    if not _is_plain_file_name(name):
        return None
    path = package_dir / name
    try:
        # Checked before opening: opening a FIFO would block.
        if not stat.S_ISREG(os.stat(path).st_mode):
            return None
        return open(path, "rb")
    except OSError:
        return None


def _server_context(certfile, keyfile) -> ssl.SSLContext:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(os.fspath(certfile), os.fspath(keyfile))
    return context


# Statuses whose answers carry neither body nor Content-Length.
_BODILESS = {204, 304}


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TarnwickReleaseService/1"

    def version_string(self) -> str:
        return self.server_version

    def setup(self) -> None:
        self.timeout = self.server.service.idle_timeout
        rate = self.server.service.connection_rate
        self._pacer = None if rate is None else _Pacer(rate)
        # As static hosts do on kept-alive connections: without it the
        # body's first segment waits behind the headers' for the client's
        # delayed acknowledgement, some 40 ms an answer.
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        super().setup()

    def handle_one_request(self) -> None:
        # http.server's own, with the longer request line.
        try:
            self.raw_requestline = self.rfile.readline(MAX_REQUEST_LINE + 1)
            if len(self.raw_requestline) > MAX_REQUEST_LINE:
                self.requestline = self.request_version = self.command = ""
                self.send_error(http.HTTPStatus.REQUEST_URI_TOO_LONG)
                return
            if not self.raw_requestline:
                self.close_connection = True
                return
            if not self.parse_request():
                return
            method = getattr(self, "do_" + self.command, None)
            if method is None:
                self.send_error(http.HTTPStatus.NOT_IMPLEMENTED,
                                f"Unsupported method ({self.command!r})")
                return
            method()
            self.wfile.flush()
        except TimeoutError as error:
            self.log_error("Request timed out: %r", error)
            self.close_connection = True

    def do_GET(self) -> None:
        self._answer(send_body=True)

    def do_HEAD(self) -> None:
        self._answer(send_body=False)

    def _answer(self, send_body: bool) -> None:
        service: ReleaseService = self.server.service
        with self.server._connections_lock:
            self.server._answering.add(self.connection)
        try:
            self._answer_recorded(service, send_body)
        finally:
            with self.server._connections_lock:
                self.server._answering.discard(self.connection)

    def _answer_recorded(self, service: ReleaseService, send_body: bool) -> None:
        request = service._record(self)
        fault = service._take_fault(request)
        exchange = _Exchange(service, request)
        try:
            response = fault.answer(exchange) if fault else exchange.normal()
        except Exception:
            log.exception("answering %s %s failed", request.method, request.target)
            response = text_response(500, "internal error\n")
        if response is None:
            # The service stopped while the answer was held back.
            self.close_connection = True
            return
        self._body_sent = 0
        self._served_path = request.path
        try:
            self._send(response, send_body)
        finally:
            response.close()
            service._note_served(request, response.status, self._body_sent)

    def _send(self, response: Response, send_body: bool) -> None:
        self.send_response(response.status)
        for name, value in response.headers:
            self.send_header(name, value)
        bodiless = response.status in _BODILESS or response.status < 200
        if not bodiless:
            self.send_header("Content-Length", str(response.length))
        self.end_headers()
        if not send_body or bodiless:
            return
        limit = response.length if response.abort_after is None else min(
            response.abort_after, response.length)
        if self._write_body(response, limit) and response.abort_after is None:
            return
        # Cut short, or stopped: this connection must not carry another answer.
        self.close_connection = True

    def _write_body(self, response: Response, limit: int) -> bool:
        """Sends the first `limit` bytes of the body; False if the service
        stopped first."""
        service: ReleaseService = self.server.service
        rate = response.rate
        slowest = min(r for r in (rate, service.connection_rate, float("inf")) if r is not None)
        piece = CHUNK_SIZE if slowest == float("inf") else max(1, min(CHUNK_SIZE,
                                                                      int(slowest / 10)))
        sent = 0
        started = time.monotonic()
        for chunk in response.chunks(piece):
            if sent >= limit:
                break
            chunk = chunk[:limit - sent]
            if rate is not None:
                due = started + sent / rate - time.monotonic()
                if due > 0 and not service._wait(due):
                    return False
            if self._pacer is not None and not self._pacer.wait(len(chunk), service._wait):
                return False
            # Counted first: a client that has read the whole answer finds it counted.
            service._count_served(self._served_path, len(chunk))
            self.wfile.write(chunk)
            sent += len(chunk)
            self._body_sent = sent
        return True

    def log_message(self, format: str, *args) -> None:
        log.info("%s %s", self.address_string(), format % args)


class _Pacer:
    """One connection's cap: every chunk waits until the bytes sent before
    it on the connection are due at the rate. A connection that was idle
    starts afresh, so the cap is on sending, not an allowance saved up."""

    def __init__(self, rate: float):
        self.rate = rate
        self._free = 0.0   # when the bytes sent so far are all due

    def wait(self, size: int, wait: Callable[[float], bool]) -> bool:
        now = time.monotonic()
        if self._free > now and not wait(self._free - now):
            return False
        self._free = max(self._free, now) + size / self.rate
        return True


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, service: ReleaseService, ssl_context: Optional[ssl.SSLContext]):
        self.address_family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        self.service = service
        self.ssl_context = ssl_context
        self._connections = set()
        self._answering = set()   # the connections whose answer is under way
        self._connections_lock = threading.Lock()
        super().__init__(address, _Handler)

    def server_bind(self) -> None:
        # HTTPServer's own version looks the host name up, which can stall
        # on a machine without name service.
        http.server.socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def finish_request(self, request, client_address) -> None:
        # The TLS handshake happens here, on the connection's own thread, so
        # that one slow or failing client never holds up the accept loop.
        connection = request
        if self.ssl_context is not None:
            request.settimeout(HANDSHAKE_TIMEOUT)
            try:
                connection = self.ssl_context.wrap_socket(request, server_side=True)
            except (OSError, ValueError) as error:
                log.info("%s TLS handshake failed: %s", client_address[0], error)
                return
        with self._connections_lock:
            self._connections.add(connection)
        try:
            self.RequestHandlerClass(connection, client_address, self)
        finally:
            with self._connections_lock:
                self._connections.discard(connection)
            if connection is not request:
                _close_quietly(connection)

    def close_connections(self, idle_only: bool = False) -> None:
        with self._connections_lock:
            connections = list(self._connections - self._answering if idle_only
                               else self._connections)
        for connection in connections:
            try:
                # The plain socket's shutdown wakes a thread blocked in a
                # read without touching the TLS object that thread is using.
                socket.socket.shutdown(connection, socket.SHUT_RDWR)
            except OSError:
                pass

    def handle_error(self, request, client_address) -> None:
        error = sys.exc_info()[1]
        if isinstance(error, (ConnectionError, TimeoutError, ssl.SSLError)):
            log.info("%s connection ended: %s", client_address[0], error)
        else:
            log.exception("%s connection failed", client_address[0])


def _close_quietly(connection: socket.socket) -> None:
    # No TLS close_notify on any close: answers are framed by Content-Length,
    # so a complete one does not need it, and one that was cut short must
    # end as abruptly as a network failure would. Waiting for the client's
    # own close_notify could also hold the thread until the time-out.
    try:
        socket.socket.shutdown(connection, socket.SHUT_WR)
    except OSError:
        pass
    connection.close()
