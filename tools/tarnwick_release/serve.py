"""The reference release service: the published metadata and the package
folder behind the tested `release_service.ReleaseService`.

- GET /updates/latest?platform=P&architecture=A[&version=V] answers the
  published metadata file byte for byte (200, application/json) when P is
  "windows" (after trimming, in any letter case); another platform gets 404
  with {"status": false}; a query without platform or architecture gets 400.
  Every artifact is in the answer whatever A names: a Windows 11 on Arm host
  asks for "arm64" but takes an "amd64" artifact when there is no Arm one.
  V is not used to pick anything: the service has one release, and the
  setup itself refuses a release older than the one it asked for.
- GET /packages/NAME serves the file NAME of the package folder, with
  single byte ranges (206, 416): resumed downloads, and an update's ranges
  of the package, its indexes and its patch files (publish --tree's
  packages/ folder is the one to serve).

The metadata file is checked when the service starts (strict JSON, the
setup's selection, each chosen artifact's signature when a public key is
given, and every package it names present in the folder with its size and
SHA-256). It is read again whenever it changes on disk; a new version that
fails the same checks is not taken, and the last good one stays answered.
Publish a new release by replacing the file in one rename (`publish --out`
does that).
"""

from __future__ import annotations

import logging
import os
import pathlib
import threading
import urllib.parse
from dataclasses import dataclass
from typing import List, Optional, Tuple

from release_service import MetadataReply, ReleaseService

from . import files, metadata as meta

log = logging.getLogger("tarnwick_release.serve")


class ServeProblem(Exception):
    pass


def package_file_name(url: str) -> str:
    """The package folder's file for an artifact address: the last segment
    of its path, percent-decoded."""
    path = urllib.parse.urlsplit(url).path
    return urllib.parse.unquote(path.rsplit("/", 1)[-1])

def check_packages(rel: meta.Release, packages: pathlib.Path) -> List[str]:
    """Problems with the package files that the release's artifacts name."""
    problems = []
    for number, item in enumerate(rel.artifacts, 1):
        if not isinstance(item, dict) or not isinstance(item.get("url"), str):
            continue
        name = package_file_name(item["url"])
        path = packages / name
        if not name or not path.is_file():
            problems.append(f"artifact {number}: no package {name!r} in {packages}")
            continue
        digest, size = files.file_digest(path)
        if size != item.get("size") or digest != str(item.get("sha256", "")).strip().lower():
            problems.append(f"artifact {number}: {name}: package size or SHA256 mismatch")
    return problems


@dataclass
class _Published:
    body: bytes
    stamp: Tuple[int, int, int]


class PublishedMetadata:
    """The metadata file as answered: loaded and checked, reloaded when the
    file changes, the last good version kept when a new one fails."""

    def __init__(self, path, packages, public_keys: Optional[List[bytes]] = None):
        self.path = pathlib.Path(path)
        self.packages = pathlib.Path(packages)
        self.public_keys = public_keys
        self._lock = threading.Lock()
        self._refused: Optional[Tuple[int, int, int]] = None
        self._current = self._load()

    def _stamp(self) -> Tuple[int, int, int]:
        info = os.stat(self.path)
        return info.st_ino, info.st_mtime_ns, info.st_size

    def _load(self) -> _Published:
        try:
            stamp = self._stamp()
            body = self.path.read_bytes()
        except OSError as error:
            raise ServeProblem(f"{self.path}: {error.strerror}") from None
        try:
            back = meta.read_back(body, self.public_keys or [])
        except meta.MetadataProblem as problem:
            raise ServeProblem(f"{self.path}: {problem}") from None
        problems = list(back.problems) if self.public_keys else [
            p for p in back.problems if "signature" not in p]
        if not any(back.chosen.values()):
            problems.append(f"no host would find an artifact: {meta.NO_PAYLOAD}")
        problems += check_packages(back.release, self.packages)
        if problems:
            raise ServeProblem(f"{self.path}: " + "; ".join(problems))
        return _Published(body, stamp)

    def body(self) -> bytes:
        with self._lock:
            try:
                stamp = self._stamp()
            except OSError:
                return self._current.body
            if stamp != self._current.stamp and stamp != self._refused:
                try:
                    self._current = self._load()
                    log.warning("serving the new metadata of %s", self.path)
                except ServeProblem as problem:
                    self._refused = stamp
                    log.error("keeping the metadata served so far: %s", problem)
            return self._current.body


def answer(published: PublishedMetadata):
    """The /updates/latest builder for ReleaseService.set_metadata."""

    def build(request):
        platform = request.query.get("platform", "").strip(" \t\r\n").lower()
        if platform != meta.PLATFORM:
            return MetadataReply(404, {"status": False, "error": "no release for this platform"})
        return MetadataReply(200, raw=published.body())

    return build


def build_service(metadata_path, packages, host: str = "127.0.0.1", port: int = 0,
                  tls: Optional[Tuple[str, str]] = None,
                  public_keys: Optional[List[bytes]] = None) -> ReleaseService:
    """The service, not yet started. `tls` is (certificate, key) in PEM;
    None serves plain HTTP (for a web server in front on the same machine).
    Faults of release_service.faults can be added to it, for tests."""
    packages = pathlib.Path(packages)
    if not packages.is_dir():
        raise ServeProblem(f"{packages} is not a folder")
    published = PublishedMetadata(metadata_path, packages, public_keys)
    service = ReleaseService(packages, host=host, port=port, tls=tls)
    service.set_metadata(answer(published))
    return service
