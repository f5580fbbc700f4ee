#!/usr/bin/python3
"""Download throughput from the loopback HTTPS release service, in one run:
the setup's downloadVerified (download and SHA-256 check) and downloadOnce
(the transfer alone) beside a bare WinHTTP read loop under the same Wine
and curl natively, median of N rounds, as MiB/s and as ratios to the bare
loop.

usage: download_throughput.py BUILD_DIR [SIZE_MIB] [ROUNDS]
Needs WINEPREFIX of a prepared prefix with a running wineserver -p.
"""

import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))

from release_service import ReleaseService  # noqa: E402
from release_service.pki import make_test_pki  # noqa: E402


def wine_path(path):
    return "Z:" + str(pathlib.Path(path).resolve()).replace("/", "\\")


def run(command):
    start = time.perf_counter()
    out = subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL)
    seconds = time.perf_counter() - start
    if out.returncode != 0:
        sys.exit(f"{command[:2]} failed ({out.returncode}): {out.stdout} {out.stderr}")
    return seconds, out.stdout


def main():
    build = pathlib.Path(sys.argv[1]).resolve()
    size_mib = int(sys.argv[2]) if len(sys.argv) > 2 else 256
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    driver = build / "tests" / "tools" / "transportDriver.exe"
    bare = build / "bench" / "bareDownload.exe"
    pki = make_test_pki(build / "pki")
    run(["wine", str(build / "tests" / "tools" / "trustCa.exe"), wine_path(pki.ca_der)])

    with tempfile.TemporaryDirectory(prefix="tarnwick-download-") as scratch:
        scratch = pathlib.Path(scratch)
        packages = scratch / "packages"
        packages.mkdir()
        data = os.urandom(1 << 20) * size_mib
        digest = __import__("hashlib").sha256(data).hexdigest()
        with ReleaseService(packages, tls=pki.server_tls) as service:
            service.add_package("big.zip", data)
            url = service.package_url("big.zip")
            temp = json.loads(run(["wine", str(driver), "tempdir"])[1])["path"]
            folder = pathlib.Path(subprocess.run(["winepath", "-u", temp], capture_output=True,
                                                 text=True).stdout.strip()) / "tarnwick-setup"
            times = {"bare WinHTTP loop": [], "downloadOnce": [], "downloadVerified": [],
                     "curl (native)": []}
            for _ in range(rounds):
                target = scratch / "bare.bin"
                times["bare WinHTTP loop"].append(run(["wine", str(bare), url, wine_path(target)])[0])
                target.unlink()

                partial = scratch / "once.part"
                times["downloadOnce"].append(
                    run(["wine", str(driver), "once", "0", url, str(len(data)), wine_path(partial)])[0])
                partial.unlink()

                shutil.rmtree(folder, ignore_errors=True)
                times["downloadVerified"].append(
                    run(["wine", str(driver), "download", "0", url, "9.9.9", "amd64", digest,
                         str(len(data))])[0])
                shutil.rmtree(folder, ignore_errors=True)

                times["curl (native)"].append(
                    run(["curl", "-s", "--cacert", str(pki.ca_cert), "-o", str(scratch / "c.bin"),
                         url])[0])

    floor = statistics.median(times["bare WinHTTP loop"])
    print(f"package: {size_mib} MiB over HTTPS on loopback, {rounds} rounds, median wall time "
          "per process (Wine start-up included)")
    print(f"{'':20} {'MiB/s':>8} {'ratio to bare loop':>20}")
    for name, samples in times.items():
        seconds = statistics.median(samples)
        print(f"{name:20} {size_mib / seconds:8.1f} {floor / seconds:20.2f}")


if __name__ == "__main__":
    main()
