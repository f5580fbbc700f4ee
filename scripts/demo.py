#!/usr/bin/python3
"""The main job's demo (scripts/run.sh): a whole release, from the key to
the started launcher, on this machine.

It packs the demo launcher (demo/demoLauncher.cpp) as "Tarnwick Launcher.exe"
with two data files, signs and publishes the package with
tools/tarnwick-release, serves it over HTTPS on loopback with a throwaway CA
that the Wine prefix trusts, runs TarnwickSetup.exe against it (silently,
or through its window with --window) and prints what the install left: the
files, the result file, the registration, the shortcuts and the launcher's
start record.

It needs a prepared prefix: WINEPREFIX set, its wineserver running and the
desktop kept up (scripts/run.sh does that), and a build tree configured
with TARNWICK_DEMO=ON whose setup trusts --key and asks https://localhost
on --port and --fallback-port. It stops the services it started; the
caller stops the prefix.

Exit code: 0 when the setup installed and started the launcher as it
should, 1 when something in the run did not work (the reason is printed),
2 wrong usage.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import re
import shutil
import signal
import struct
import subprocess
import sys
import time
import zipfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))

import windowshots  # noqa: E402
from release_service.pki import make_test_pki  # noqa: E402

TOOL = ROOT / "tools" / "tarnwick-release"
VERSION = "1.4.0"
LAUNCHER_NAME = "Tarnwick Launcher.exe"
RECORD_NAME = "launcher-starts.jsonl"
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\TarnwickLauncher"
PROTOCOL_KEY = r"HKCU\Software\Classes\tarnwick"
# What a launcher sets when it hands the setup a package it has downloaded;
# this one has gone missing since, so the setup falls back to the release
# API. None of them may reach the launcher that the setup starts.
HANDED_VARIABLES = {
    "TARNWICK_SETUP_PAYLOAD": "C:\\nowhere\\TarnwickLauncher-1.4.0-amd64.zip",
    "TARNWICK_SETUP_VERSION": VERSION,
    "TARNWICK_SETUP_ARCH": "amd64",
    "TARNWICK_SETUP_SIG": "c2lnbmF0dXJlIG9mIGEgcGFja2FnZSB0aGF0IGhhcyBnb25l",
}
REMOVED_VARIABLES = (*HANDED_VARIABLES, "TARNWICK_SETUP_API")
DATA_FILES = {
    "data/settings.ini": b"[launcher]\r\nchannel=demo\r\nlanguage=ru\r\n",
    "readme.txt": b"Tarnwick Launcher demo release 1.4.0\r\n",
}
_ZIP_TIME = (2024, 1, 1, 0, 0, 0)
# Where the window pilot places the window or box it describes.
RECT = re.compile(r"\brect=(-?\d+),(-?\d+),(\d+),(\d+)")


class DemoFailure(Exception):
    pass


def heading(text: str) -> None:
    print(f"\n== {text}", flush=True)


def wine_path(path) -> str:
    return "Z:" + str(pathlib.Path(path).resolve()).replace("/", "\\")


class Demo:
    def __init__(self, args):
        self.args = args
        self.build = pathlib.Path(args.build).resolve()
        self.work = pathlib.Path(args.work or self.build / "demo-run").resolve()
        self.key = pathlib.Path(args.key).resolve()
        self.pubkey = pathlib.Path(str(args.pubkey or f"{self.key}.pub")).resolve()
        self.setup = self.build / "native" / "installer" / "TarnwickSetup.exe"
        self.programs = self.build / "demo"
        self.services: list[subprocess.Popen] = []
        self.setup_process: subprocess.Popen | None = None

    # ---- running things

    def environment(self, extra=None):
        environment = dict(os.environ)
        environment.setdefault("WINEDEBUG", "-all")
        # A silent run has no display, so that a message box could never
        # wait for a click; the window run names its display.
        environment.pop("DISPLAY", None)
        if self.args.window:
            environment["DISPLAY"] = self.args.window
        environment.update(extra or {})
        return environment

    def wine(self, program, *args, env=None, timeout=120) -> subprocess.CompletedProcess:
        return subprocess.run(["wine", str(program), *map(str, args)], stdin=subprocess.DEVNULL,
                              capture_output=True, env=self.environment(env), timeout=timeout)

    def tool(self, *args) -> subprocess.CompletedProcess:
        completed = subprocess.run(["/usr/bin/python3", str(TOOL), *map(str, args)],
                                   stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                   timeout=120)
        for line in (completed.stdout + completed.stderr).splitlines():
            print("  " + line)
        if completed.returncode != 0:
            raise DemoFailure(f"tarnwick-release {args[0]} exited with {completed.returncode}")
        return completed

    def host_path(self, windows: str) -> pathlib.Path:
        completed = subprocess.run(["winepath", "-u", windows], stdin=subprocess.DEVNULL,
                                   capture_output=True, text=True, env=self.environment(),
                                   timeout=60, check=True)
        return pathlib.Path(completed.stdout.strip())

    def pilot(self, *args, timeout=200) -> tuple[int, str]:
        completed = self.wine(self.programs / "windowPilot.exe", *args, timeout=timeout)
        return completed.returncode, completed.stdout.decode("utf-8", "replace").rstrip()

    # ---- the steps

    def show_setup(self) -> None:
        heading(f"TarnwickSetup.exe ({self.setup})")
        if not self.setup.is_file():
            raise DemoFailure(f"{self.setup} was not built")
        kind = subprocess.run(["file", "-b", str(self.setup)], capture_output=True, text=True)
        print(kind.stdout.strip())
        print(f"size: {self.setup.stat().st_size} bytes")
        print(f"release key: {self.pubkey.read_text().strip()} ({self.pubkey})")
        print(f"release API: https://localhost:{self.args.port}, "
              f"fallback https://localhost:{self.args.fallback_port}")

    def query_words(self) -> None:
        for word in ("version", "arch-contract"):
            heading(f"TarnwickSetup.exe {word}")
            run = self.wine(self.setup, word)
            if run.stdout:
                print(run.stdout.decode("utf-8", "replace"), end="")
            print(f"exit code: {run.returncode}")
            if run.returncode != 0:
                raise DemoFailure(f"{word} exited with {run.returncode}")

    def publish(self) -> pathlib.Path:
        """Packs, signs and publishes release VERSION; gives its metadata file."""
        heading(f"release {VERSION}: package, signature, metadata")
        shutil.rmtree(self.work, ignore_errors=True)
        packages = self.work / "packages"
        packages.mkdir(parents=True)
        package = packages / f"TarnwickLauncher-{VERSION}-amd64.zip"
        entries = {LAUNCHER_NAME: (self.programs / "demoLauncher.exe").read_bytes(), **DATA_FILES}
        with zipfile.ZipFile(package, "w") as archive:
            for name, data in entries.items():
                info = zipfile.ZipInfo(name, date_time=_ZIP_TIME)
                info.compress_type = zipfile.ZIP_DEFLATED
                info.external_attr = 0o644 << 16
                archive.writestr(info, data)
        print(f"{package.relative_to(self.work)}: {package.stat().st_size} bytes")
        for name, data in entries.items():
            print(f"  {len(data):>8}  {name}")
        artifact = self.work / "artifact-amd64.json"
        print(f"$ tarnwick-release sign --version {VERSION} --arch amd64 ...")
        self.tool("sign", "--key", self.key, "--version", VERSION, "--arch", "amd64",
                  "--out", artifact, package)
        metadata = self.work / "latest.json"
        print("$ tarnwick-release publish ...")
        self.tool("publish", "--pubkey", self.pubkey, "--base-url",
                  f"https://localhost:{self.args.port}/packages", "--out", metadata, artifact)
        return metadata

    def serve(self, metadata: pathlib.Path) -> None:
        heading("release service over HTTPS, CA trusted in the prefix")
        pki = make_test_pki(pathlib.Path(self.args.pki or self.build / "demo-pki"))
        trust = self.wine(self.programs / "trustCa.exe", wine_path(pki.ca_der))
        if trust.returncode != 0:
            raise DemoFailure("trustCa failed: " + trust.stderr.decode(errors="replace").strip())
        print(f"trusted CA: {pki.ca_der}")
        for port in (self.args.port, self.args.fallback_port):
            log = open(self.work / f"service-{port}.log", "wb")
            service = subprocess.Popen(
                ["/usr/bin/python3", str(TOOL), "serve", "--metadata", str(metadata),
                 "--packages", str(self.work / "packages"), "--host", "127.0.0.1",
                 "--port", str(port), "--cert", str(pki.server_cert), "--key",
                 str(pki.server_key), "--pubkey", str(self.pubkey)],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log, text=True)
            log.close()
            self.services.append(service)
            line = service.stdout.readline().strip()
            if not line.startswith("serving "):
                service.wait(timeout=30)
                reason = (self.work / f"service-{port}.log").read_text(errors="replace")
                raise DemoFailure(f"the service on port {port} did not start: {reason.strip()}")
            print(f"{line} (pid {service.pid})")

    def stop_services(self) -> None:
        for service in self.services:
            if service.poll() is None:
                service.terminate()
                try:
                    service.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    service.kill()
                    service.wait()
        self.services.clear()

    def install_silently(self, directory: str) -> int:
        heading(f"TarnwickSetup.exe /S /D={directory}")
        print("environment of the setup: " +
              ", ".join(f"{k}={v}" for k, v in HANDED_VARIABLES.items()))
        print("(a handed package that has gone: the setup falls back to the release API)")
        started = time.monotonic()
        run = self.wine(self.setup, "/S", f"/D={directory}", env=HANDED_VARIABLES, timeout=300)
        print(f"exit code: {run.returncode} ({time.monotonic() - started:.1f} s)")
        return run.returncode

    def screenshot(self, name: str, described: str) -> None:
        """The window or message box that the pilot `described`, with its
        frame, as the docs' screenshots show the setup."""
        path = self.work / name
        path.unlink(missing_ok=True)
        rects = [tuple(map(int, m)) for m in RECT.findall(described)]
        try:
            windowshots.screenshot(self.args.window, rects[:1], path)
        except (subprocess.SubprocessError, OSError) as error:
            print(f"screenshot {name} failed: {error}")
            return
        print(f"screenshot: {path}")

    def install_through_window(self, directory: str) -> int:
        heading(f"TarnwickSetup.exe /D={directory}, with its window on {self.args.window}")
        print("environment of the setup: " +
              ", ".join(f"{k}={v}" for k, v in HANDED_VARIABLES.items()))
        # No window manager runs on the virtual display: Wine draws the
        # window's title bar and frame itself, as in the docs' screenshots.
        windowshots.frame_windows(os.environ["WINEPREFIX"], self.environment())
        started = time.monotonic()
        self.setup_process = subprocess.Popen(
            ["wine", str(self.setup), f"/D={directory}"], stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=self.environment(HANDED_VARIABLES))
        code, found = self.pilot("state", 30000)
        print(found)
        if code == 3:
            # The setup ended at its failure boundary instead of showing the
            # window: its message box waits for a click.
            self.screenshot("setup-message-box.png", found)
            self.pilot("dismiss")
            exit_code = self.wait_for_setup()
            raise DemoFailure(f"no setup window: the setup showed a message box instead and "
                              f"exited with code {exit_code}"
                              + (" (\"cannot create setup window\": this build has no window)"
                                 if exit_code == 5 else ""))
        if code != 0:
            exit_code = self.setup_process.poll()
            raise DemoFailure("no setup window within 30 s" + (
                "" if exit_code is None else f"; the setup exited with code {exit_code}"))
        self.screenshot("setup-ready.png", found)
        code, pressed = self.pilot("press", "install")
        print(pressed)
        if code != 0:
            raise DemoFailure("the install button is not there")
        code, finished = self.pilot("wait-done", 180000)
        print(finished)
        self.screenshot("setup-finished.png", finished)
        if code != 0:
            raise DemoFailure("the install did not finish in the window within 180 s")
        # "Готово" with the check box checked starts the launcher and closes.
        code, pressed = self.pilot("press", "done")
        print(pressed)
        exit_code = self.wait_for_setup()
        print(f"exit code: {exit_code} ({time.monotonic() - started:.1f} s)")
        return exit_code

    def wait_for_setup(self, timeout: float = 60) -> int:
        try:
            return self.setup_process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise DemoFailure(f"the setup did not end within {timeout:.0f} s") from None

    def show_requests(self) -> None:
        heading("requests the services answered")
        for port in (self.args.port, self.args.fallback_port):
            lines = [line.split(" ", 2)[-1]
                     for line in (self.work / f"service-{port}.log").read_text(
                         errors="replace").splitlines() if '"GET ' in line or '"HEAD ' in line]
            print(f"port {port}:" + ("" if lines else " none"))
            for line in lines:
                print("  " + line)

    def show_installation(self, directory: str, host: pathlib.Path) -> None:
        heading(f"files in {directory}")
        for path in sorted(host.rglob("*")):
            if path.is_file():
                note = ("  (written by the launcher when it started)"
                        if path.name == RECORD_NAME else "")
                print(f"  {path.stat().st_size:>8}  {path.relative_to(host).as_posix()}{note}")

        heading("result file .setup-result.ini")
        result = host / ".setup-result.ini"
        if result.is_file():
            print(result.read_bytes().decode("utf-16", "replace").replace("\r\n", "\n").strip())
        else:
            print("none (a successful install removes it)")

        heading("registration")
        for key, recursive in ((UNINSTALL_KEY, False), (PROTOCOL_KEY, True)):
            print(f"$ wine reg query {key}" + (" /s" if recursive else ""))
            query = self.wine("reg", "query", key, *(["/s"] if recursive else []))
            text = query.stdout.decode("utf-8", "replace").replace("\r\n", "\n").strip()
            print(text if query.returncode == 0 else f"(no such key, exit code {query.returncode})")

        heading("shortcuts")
        users = pathlib.Path(os.environ["WINEPREFIX"]) / "drive_c" / "users"
        folders = [p for p in users.glob("*/Desktop") if p.parent.name != "Public"]
        folders += list(users.glob("*/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/"
                                   "Tarnwick Launcher"))
        links = sorted(p for folder in folders for p in folder.glob("*") if p.is_file())
        if not links:
            print("none")
        for link in links:
            windows = "C:\\users\\" + str(link.relative_to(users)).replace("/", "\\")
            print(f"  {link.stat().st_size:>8}  {windows}")
            target = shortcut_target(link.read_bytes())
            if target:
                print(f"            -> {target}")

    def show_launcher_start(self, directory: str, host: pathlib.Path, earlier: int) -> bool:
        heading("the launcher's start record")
        record = host / RECORD_NAME
        deadline = time.monotonic() + 30
        lines = []
        while time.monotonic() < deadline:
            if record.is_file():
                lines = [json.loads(line) for line in record.read_text().splitlines()[earlier:]
                         if line.strip()]
                if lines:
                    break
            time.sleep(0.1)
        if not lines:
            print(f"no start recorded in {record} within 30 s")
            return False
        start = lines[-1]
        print(f"{directory}\\{RECORD_NAME}, line {earlier + len(lines)}:")
        for name in ("image", "pid", "cwd", "commandLine"):
            print(f"  {name}: {start[name]}")
        print(f"  arguments: {json.dumps(start['arguments'], ensure_ascii=False)}")
        seen = start["tarnwickVariables"]
        print(f"  TARNWICK_* variables it inherited: {json.dumps(seen) if seen else 'none'}")
        reached = sorted(set(REMOVED_VARIABLES) & {name.upper() for name in seen})
        print("  handed-package variables that reached it: " + (", ".join(reached) or "none"))
        return not reached

    def setup_log(self) -> pathlib.Path:
        """setup.log in the download folder, %TEMP%\\tarnwick-setup."""
        temp = self.wine("cmd", "/c", "echo", "%TEMP%").stdout.decode("utf-8", "replace").strip()
        return self.host_path(temp) / "tarnwick-setup" / "setup.log"

    def show_setup_log(self, log: pathlib.Path, earlier: int) -> None:
        heading(f"The setup log of this run ({log})")
        data = log.read_bytes() if log.is_file() else b""
        # A log that reached its cap during the run started again.
        lines = (data[earlier:] if len(data) >= earlier else data).decode("utf-8", "replace")
        print(lines.rstrip() if lines.strip() else "(nothing logged)")

    def run(self) -> int:
        self.show_setup()
        self.query_words()
        metadata = self.publish()
        self.serve(metadata)
        directory = self.args.dir
        host = self.host_path(directory)
        record = host / RECORD_NAME
        earlier = len(record.read_text().splitlines()) if record.is_file() else 0
        log = self.setup_log()
        logged = log.stat().st_size if log.is_file() else 0
        if self.args.window:
            code = self.install_through_window(directory)
        else:
            code = self.install_silently(directory)
        self.show_requests()
        self.show_installation(directory, host)
        started = self.show_launcher_start(directory, host, earlier) if code == 0 else False
        self.show_setup_log(log, logged)
        if code != 0:
            raise DemoFailure(f"the setup exited with code {code}")
        if not started:
            raise DemoFailure("the launcher's start is not as it should be")
        return 0


def shortcut_target(data: bytes) -> str:
    """The target path of a shell link (.lnk), from its link information;
    empty when it has none."""
    try:
        if data[:4] != b"\x4c\0\0\0":
            return ""
        flags = struct.unpack_from("<I", data, 0x14)[0]
        offset = 0x4C
        if flags & 0x1:  # an item list comes first
            offset += 2 + struct.unpack_from("<H", data, offset)[0]
        if not flags & 0x2:
            return ""
        header_size, info_flags = struct.unpack_from("<II", data, offset + 4)
        if not info_flags & 0x1:  # no local path
            return ""
        if header_size >= 0x24:
            start = offset + struct.unpack_from("<I", data, offset + 0x1C)[0]
            end = start
            while data[end:end + 2] != b"\0\0":
                end += 2
            return data[start:end].decode("utf-16-le")
        start = offset + struct.unpack_from("<I", data, offset + 0x10)[0]
        return data[start:data.index(b"\0", start)].decode("cp1252")
    except (struct.error, ValueError, UnicodeDecodeError):
        return ""


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True, help="build tree (TARNWICK_DEMO=ON)")
    parser.add_argument("--key", required=True, help="release private key")
    parser.add_argument("--pubkey", help="its public key (default: KEY.pub)")
    parser.add_argument("--port", type=int, default=47543, help="primary API port")
    parser.add_argument("--fallback-port", type=int, default=47544, help="fallback API port")
    parser.add_argument("--pki", help="folder of the throwaway CA (default: BUILD/demo-pki)")
    parser.add_argument("--work", help="folder for the release files (default: BUILD/demo-run)")
    parser.add_argument("--dir", default="C:\\Games\\Tarnwick Launcher",
                        help="installation directory, a Windows path of the prefix")
    parser.add_argument("--window", metavar="DISPLAY",
                        help="run the setup with its window on this X display")
    return parser.parse_args(argv)


def main(argv=None) -> int:
    args = parse_arguments(argv)
    if not os.environ.get("WINEPREFIX"):
        print("demo: WINEPREFIX is not set (run scripts/run.sh)", file=sys.stderr)
        return 2
    # A stop request ends the run through the clean-up below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGHUP, lambda *_: sys.exit(129))
    demo = Demo(args)
    started = time.monotonic()
    try:
        code = demo.run()
        print(f"\ndemo: the setup installed and started the launcher "
              f"({time.monotonic() - started:.1f} s)")
        return code
    except DemoFailure as failure:
        print(f"\ndemo: FAILED: {failure}", flush=True)
        return 1
    finally:
        if demo.setup_process is not None and demo.setup_process.poll() is None:
            demo.setup_process.kill()
            demo.setup_process.wait()
        demo.stop_services()


if __name__ == "__main__":
    sys.exit(main())
