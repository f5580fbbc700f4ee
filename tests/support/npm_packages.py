"""Real releases from the npm registry for the end-to-end tests: package
tarballs that `npm pack` fetches once into a cache folder of the build tree
(build/test/npm-cache), so that a run that finds them there needs no
network.

The test processes run in network namespaces of their own (scripts/netns.sh),
where the registry cannot be reached: scripts/test.sh fills the cache
before it starts them (`python3 tests/support/npm_packages.py CACHE`), and
a test that still finds a tarball missing tries `npm pack` itself (which
works where the tests run without namespaces), then skips with the reason.

    /usr/bin/python3 tests/support/npm_packages.py build/test/npm-cache
"""

from __future__ import annotations

import io
import os
import pathlib
import shutil
import subprocess
import sys
import tarfile
import tempfile
from typing import Dict, Iterable, Optional

# What the tests take from the registry: three consecutive releases of a
# native tool (one 9.6 MB ELF binary, rebuilt in every release) and of a
# compiler (JS bundles of 1.7 to 9.1 MB with a few edits in each release,
# beside about a hundred files that stay the same).
PACKAGES = ("@esbuild/linux-x64@0.20.0", "@esbuild/linux-x64@0.20.1",
            "@esbuild/linux-x64@0.20.2", "typescript@5.4.3", "typescript@5.4.4",
            "typescript@5.4.5")
FETCH_TIMEOUT = 120


def file_name(spec: str) -> str:
    """The tarball's name as `npm pack` writes it: @scope/name@1.2.3 gives
    scope-name-1.2.3.tgz."""
    name, _, version = spec.rpartition("@")
    return f"{name.lstrip('@').replace('/', '-')}-{version}.tgz"


def fetch(spec: str, cache: pathlib.Path) -> Optional[str]:
    """Puts the tarball of `spec` into `cache` unless it is there; None when
    it is, else why it could not be had. A tarball goes in under its name
    only once whole."""
    cache = pathlib.Path(cache).resolve()
    target = cache / file_name(spec)
    if target.is_file():
        return None
    npm = shutil.which("npm")
    if npm is None:
        return "npm is not installed"
    cache.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=cache, prefix=".fetch-") as work:
        try:
            completed = subprocess.run(
                # One try, within a time-out: a registry that cannot be
                # reached must not hold up a test run for minutes.
                [npm, "pack", spec, "--pack-destination", work, "--loglevel=error",
                 "--fetch-retries=0", f"--fetch-timeout={FETCH_TIMEOUT * 1000 // 2}"],
                stdin=subprocess.DEVNULL, capture_output=True, text=True, cwd=work,
                timeout=FETCH_TIMEOUT)
        except subprocess.TimeoutExpired:
            return f"npm pack {spec} gave no answer in {FETCH_TIMEOUT} s"
        made = pathlib.Path(work) / file_name(spec)
        if completed.returncode != 0 or not made.is_file():
            return f"npm pack {spec} failed: {npm_error(completed)}"
        os.replace(made, target)
    return None


def npm_error(completed: subprocess.CompletedProcess) -> str:
    """The line of npm's error output that says what went wrong."""
    lines = [line.strip() for line in (completed.stderr or completed.stdout).splitlines()]
    told = [line[len("npm error "):] for line in lines if line.startswith("npm error ")]
    said = [line for line in told if line and not line.startswith(
        ("code ", "syscall ", "errno ", "at ", "A complete log", "If you are behind"))]
    return (said or told or lines or [f"exit code {completed.returncode}"])[0]


def fetch_all(cache: pathlib.Path, specs: Iterable[str] = PACKAGES) -> Dict[str, str]:
    """Fetches every package that is not in the cache; gives, for each that
    could not be had, why."""
    problems = {}
    for spec in specs:
        if problems and not (pathlib.Path(cache) / file_name(spec)).is_file():
            # The registry did not give the first one: asking again for each
            # of the others would only take longer.
            problems[spec] = "not asked for after " + next(iter(problems.values()))
            continue
        problem = fetch(spec, cache)
        if problem:
            problems[spec] = problem
    return problems


def files(spec: str, cache: pathlib.Path) -> Dict[str, bytes]:
    """The files of the cached tarball by their paths inside the package
    (without npm's leading "package/"), in the tarball's order."""
    data = (pathlib.Path(cache) / file_name(spec)).read_bytes()
    found = {}
    with tarfile.open(fileobj=io.BytesIO(data), mode="r:gz") as archive:
        for member in archive:
            if member.isfile():
                name = member.name.split("/", 1)[1]
                found[name] = archive.extractfile(member).read()
    return found


def main(arguments) -> int:
    if len(arguments) != 1:
        print("usage: npm_packages.py CACHE", file=sys.stderr)
        return 2
    problems = fetch_all(pathlib.Path(arguments[0]))
    for spec, problem in problems.items():
        # Not fatal: the tests that need it say why they skip.
        print(f"npm packages: {spec} not cached: {problem}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
