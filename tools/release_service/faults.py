"""Misbehaviours that a test programs into the service, one per request.

A fault is added for a path prefix with `ReleaseService.add_fault`. For each
request the service takes the first live fault, in the order added, whose
prefix the request's path starts with and which `applies` to the request;
that fault alone then decides the answer through `answer`, usually by
starting from the answer that the service would normally give.

The range faults apply only to requests they can change (`ignore_range` to
requests with a Range header, `partial_to_whole` to requests without one),
so that a fault limited to N requests is spent only on requests that it
really altered.
"""

from __future__ import annotations

from .responses import Response, text_response


class Fault:
    def applies(self, request) -> bool:
        return True

    def answer(self, exchange) -> Response:
        """`exchange.request` is the request; `exchange.normal(...)` builds
        the service's own answer; `exchange.wait(seconds)` sleeps unless the
        service stops first (then it returns False)."""
        return exchange.normal()

    def __repr__(self) -> str:
        fields = ", ".join(f"{k}={v!r}" for k, v in vars(self).items())
        return f"{type(self).__name__}({fields})"


class _Status(Fault):
    def __init__(self, code: int, body: bytes):
        self.code = code
        self.body = bytes(body)

    def answer(self, exchange) -> Response:
        response = text_response(self.code)
        if self.body:
            response.headers.append(("Content-Type", "application/octet-stream"))
            response.parts = [self.body]
        return response


class _Body(Fault):
    def __init__(self, raw: bytes, status: int):
        self.raw = bytes(raw)
        self.status = status

    def answer(self, exchange) -> Response:
        # The normal answer's Content-Type stays, so that a broken document
        # from the metadata endpoint still claims to be JSON.
        response = exchange.normal()
        response.status = self.status
        response.without_headers("Content-Range")
        response.replace_body(self.raw)
        return response


class _DropAfter(Fault):
    def __init__(self, n: int):
        if n < 0:
            raise ValueError("drop_after needs a byte count of at least 0")
        self.n = n

    def answer(self, exchange) -> Response:
        response = exchange.normal()
        response.abort_after = self.n
        return response


class _ExtraBytes(Fault):
    def __init__(self, k: int, fill: bytes):
        if k < 1 or len(fill) != 1:
            raise ValueError("extra_bytes needs a count of at least 1 and a one-byte fill")
        self.k = k
        self.fill = fill

    def answer(self, exchange) -> Response:
        # Content-Length follows the parts, so it counts the extra bytes too;
        # a Content-Range, if any, still names the real range.
        response = exchange.normal()
        response.parts.append(self.fill * self.k)
        return response


class _Delay(Fault):
    def __init__(self, seconds: float):
        self.seconds = seconds

    def answer(self, exchange):
        if not exchange.wait(self.seconds):
            return None
        return exchange.normal()


class _SlowBody(Fault):
    def __init__(self, bytes_per_second: float):
        if bytes_per_second <= 0:
            raise ValueError("slow_body needs a positive rate")
        self.bytes_per_second = bytes_per_second

    def answer(self, exchange) -> Response:
        response = exchange.normal()
        response.rate = self.bytes_per_second
        return response


class _Redirect(Fault):
    def __init__(self, location: str, code: int):
        if not 300 <= code <= 399:
            raise ValueError("a redirect needs a 3xx status")
        self.location = location
        self.code = code

    def answer(self, exchange) -> Response:
        return Response(self.code, [("Location", self.location)])


class _IgnoreRange(Fault):
    def applies(self, request) -> bool:
        return "Range" in request.headers

    def answer(self, exchange) -> Response:
        return exchange.normal(honour_range=False)


class _PartialToWhole(Fault):
    def applies(self, request) -> bool:
        return "Range" not in request.headers

    def answer(self, exchange) -> Response:
        return exchange.normal(whole_as_partial=True)


def status(code: int, body: bytes = b"") -> Fault:
    """Answers `code` with `body` instead of the real answer."""
    return _Status(code, body)


def body(raw: bytes, status: int = 200) -> Fault:
    """Answers `raw` as the whole body, with `status` and a matching length."""
    return _Body(raw, status)


def drop_after(n: int) -> Fault:
    """Sends the real headers with the full Content-Length, then only `n`
    body bytes, then closes the connection without any TLS close_notify."""
    return _DropAfter(n)


def extra_bytes(k: int, fill: bytes = b"\0") -> Fault:
    """Sends the real body followed by `k` more `fill` bytes."""
    return _ExtraBytes(k, fill)


def delay(seconds: float) -> Fault:
    """Waits before answering at all (headers included)."""
    return _Delay(seconds)


def slow_body(bytes_per_second: float) -> Fault:
    """Sends the headers at once and the body at the given rate."""
    return _SlowBody(bytes_per_second)


def redirect(location: str, code: int = 302) -> Fault:
    """Answers `code` with this Location, sent exactly as given."""
    return _Redirect(location, code)


def ignore_range() -> Fault:
    """Answers a range request with 200 and the whole file."""
    return _IgnoreRange()


def partial_to_whole() -> Fault:
    """Answers a request without Range with 206, a Content-Range naming the
    whole file, and the whole file."""
    return _PartialToWhole()
