#!/usr/bin/python3
"""SHA-256 throughput of the setup's sha256 under Wine beside sha256sum
natively, on the same file, in one run (alternating, median of N rounds).

usage: hash_throughput.py BUILD_DIR [SIZE_MIB] [ROUNDS]
Needs WINEPREFIX of a prepared prefix with a running wineserver -p.
"""

import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time


def timed(command):
    start = time.perf_counter()
    out = subprocess.run(command, capture_output=True, text=True, check=True,
                         stdin=subprocess.DEVNULL).stdout
    return time.perf_counter() - start, out.split()[0]


def main():
    build = pathlib.Path(sys.argv[1])
    size_mib = int(sys.argv[2]) if len(sys.argv) > 2 else 256
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    tool = build / "bench" / "hashFile.exe"
    with tempfile.TemporaryDirectory(prefix="tarnwick-hash-") as scratch:
        path = pathlib.Path(scratch) / "package.bin"
        with open(path, "wb") as out:
            block = os.urandom(1 << 20)
            for _ in range(size_mib):
                out.write(block)
        setup_times, native_times = [], []
        for _ in range(rounds):
            seconds, digest_setup = timed(["wine", str(tool), str(path)])
            setup_times.append(seconds)
            seconds, digest_native = timed(["sha256sum", str(path)])
            native_times.append(seconds)
            if digest_setup != digest_native:
                sys.exit(f"digests differ: {digest_setup} != {digest_native}")
    setup = size_mib / statistics.median(setup_times)
    native = size_mib / statistics.median(native_times)
    print(f"file: {size_mib} MiB, {rounds} rounds, median")
    print(f"setup sha256 under Wine: {setup:7.1f} MiB/s")
    print(f"sha256sum natively:      {native:7.1f} MiB/s")
    print(f"ratio setup/native:      {setup / native:7.2f}")


if __name__ == "__main__":
    main()
