"""Runs the release service until interrupted.

    /usr/bin/python3 -m release_service --dir PACKAGES [--host H] [--port P]
        [--cert CERT --key KEY] [--metadata FILE] [--make-test-pki DIR]
        [--connection-rate BYTES_PER_SECOND]

The metadata file is read again for every query, so it can be edited while
the service runs; an unreadable or malformed file answers 500.
"""

from __future__ import annotations

import argparse
import json
import logging
import pathlib
import signal
import sys
import threading

from .service import ReleaseService


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m release_service",
                                     description="Serve release metadata and packages.")
    parser.add_argument("--dir", required=True, type=pathlib.Path,
                        help="folder of the package files served under /packages/")
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on")
    parser.add_argument("--port", type=int, default=0, help="port (0: any free port)")
    parser.add_argument("--cert", help="server certificate (PEM); with --key, serve HTTPS")
    parser.add_argument("--key", help="private key of the certificate (PEM)")
    parser.add_argument("--metadata", type=pathlib.Path,
                        help="JSON file answered by /updates/latest")
    parser.add_argument("--make-test-pki", type=pathlib.Path, metavar="DIR",
                        help="create (or reuse) a throwaway test PKI in DIR and serve HTTPS "
                             "with its localhost certificate")
    parser.add_argument("--connection-rate", type=float, metavar="BYTES_PER_SECOND",
                        help="cap each connection's bodies at this rate, as file hosts do")
    parser.add_argument("--quiet", action="store_true", help="do not log each request")
    args = parser.parse_args(argv)

    if (args.cert is None) != (args.key is None):
        parser.error("--cert and --key go together")
    if args.make_test_pki and args.cert:
        parser.error("--make-test-pki replaces --cert and --key")
    if args.connection_rate is not None and args.connection_rate <= 0:
        parser.error("--connection-rate must be positive")
    if not args.dir.is_dir():
        parser.error(f"{args.dir} is not a folder")
    logging.basicConfig(level=logging.WARNING if args.quiet else logging.INFO,
                        format="%(asctime)s %(message)s", stream=sys.stderr)

    tls = (args.cert, args.key) if args.cert else None
    if args.make_test_pki:
        from .pki import make_test_pki
        pki = make_test_pki(args.make_test_pki)
        tls = pki.server_tls
        print(f"trust this CA: {pki.ca_cert} (DER: {pki.ca_der})", flush=True)

    service = ReleaseService(args.dir, host=args.host, port=args.port, tls=tls,
                             connection_rate=args.connection_rate)
    if args.metadata:
        path = args.metadata
        service.set_metadata(lambda request: json.loads(path.read_bytes()))

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    with service:
        hostname = "localhost" if args.host in ("127.0.0.1", "::1", "localhost") else args.host
        print(f"serving {service.base_url(hostname)}", flush=True)
        stop.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
