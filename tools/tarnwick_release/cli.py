"""tarnwick-release: make release keys, sign launcher packages, publish the
release metadata (as one file, or as the static tree a web server serves),
verify what is published, serve it, and put Authenticode signatures on the
setup's executables.

Exit codes: 0 success; 1 refused (the package, the metadata or a signature
fails a check; the first line on standard error is the setup's own English
detail text where the setup has one); 2 wrong usage.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import logging
import pathlib
import signal
import sys
import tempfile
import threading
import urllib.parse
from typing import List, Optional, Tuple

from . import (authenticode, files, index as pkgindex, index2, keys, metadata as meta, patches,
               policy, release, tree, zipreader, zstd)

EXIT_OK = 0
EXIT_REFUSED = 1
EXIT_USAGE = 2
ARCHES = ("amd64", "arm64")
# Older releases of each architecture in the tree that publish --tree makes
# patches from.
DEFAULT_PATCH_RELEASES = 3


class Refused(Exception):
    """Ends the command with exit code 1; `detail` is the first line."""

    def __init__(self, detail: str, *context: str):
        super().__init__(detail)
        self.detail = detail
        self.context = [c for c in context if c]


def _say(*lines: str) -> None:
    for line in lines:
        print(line, file=sys.stderr)


def _refuse_package(outcome: policy.Outcome, package) -> None:
    where = {"open": "when the setup opens it", "validation": "by the entry policy",
             "extraction": "while the setup unpacks it"}.get(outcome.stage, "")
    raise Refused(outcome.detail, f"  package: {package}",
                  f"  entry: {outcome.entry}" if outcome.entry else "",
                  f"  refused {where} (setup code {outcome.code})")


def _check_package(package) -> policy.Outcome:
    """The setup's verdict; refuses unless it installs the package. The
    caller shows the outcome's warnings."""
    outcome = policy.check_package(package)
    if not outcome.ok:
        _refuse_package(outcome, package)
    return outcome


def _warn(outcome: policy.Outcome) -> None:
    for warning in outcome.warnings:
        _say(f"warning: {warning}")


def _version(text: str) -> str:
    version = release.normalize_version(text)
    if not release.valid_version(version):
        raise Refused(release.INVALID_VERSION,
                      f"  {text!r}: three numbers joined by full stops, such as 1.4.0")
    # "vv1.4.0" is still valid after one "v" is gone; the statement loses
    # the second one too, so the records carry the bare numbers.
    return version[1:] if version.startswith("v") else version


def _arch(text: str) -> str:
    arch = release.normalize_arch(text)
    if arch not in ARCHES:
        raise Refused("unsupported architecture",
                      f"  {text!r}: the setup installs amd64 (x64, x86_64) or arm64 (aarch64)")
    return arch


def _public_keys(values: List[str]) -> List[bytes]:
    try:
        return [keys.load_public(value) for value in values]
    except keys.KeyProblem as problem:
        raise Refused(str(problem)) from None


# ---- keygen -------------------------------------------------------------------------------

def command_keygen(args) -> int:
    try:
        text = keys.generate(args.out, force=args.force)
    except keys.KeyProblem as problem:
        raise Refused(str(problem)) from None
    except OSError as error:
        raise Refused(f"{args.out}: {error.strerror}") from None
    print(text)
    fingerprint = release.fingerprint(release.decode_public_key(text))
    _say(f"private key: {args.out} (keep it offline; never share it)",
         f"public key:  {args.out}.pub (build the setup with "
         f"-DTARNWICK_RELEASE_PUBKEY={text})",
         f"fingerprint: {fingerprint} (the setup's log names the key by it)")
    return EXIT_OK


# ---- sign ---------------------------------------------------------------------------------

def _private_keys(paths: List[str]) -> List:
    """The signing keys of --key, each once; the first signs "signature"."""
    try:
        private = [keys.load_private(path) for path in paths]
    except keys.KeyProblem as problem:
        raise Refused(str(problem)) from None
    texts = [keys.public_text(key) for key in private]
    for number, text in enumerate(texts):
        if text in texts[:number]:
            raise Refused("the same key given twice", f"  --key {paths[number]}: {text}")
    if len(private) > release.MAX_SIGNATURES:
        raise Refused(f"at most {release.MAX_SIGNATURES} keys",
                      f"  {len(private)} given; the setup reads at most "
                      f"{release.MAX_SIGNATURES} signatures of an artifact")
    return private


def _signatures(private: List, version: str, sha256: str, size: int,
                kind: str = "payload") -> List[str]:
    """One signature per key, each checked the way the setup checks it
    against the key's public half."""
    signatures = []
    for key in private:
        signature = release.encode_signature(
            key.sign(release.statement(version, sha256, size, kind)))
        public = release.decode_public_key(keys.public_text(key))
        problem = release.signature_problem(version, sha256, size, signature, [public], kind)
        if problem:
            raise Refused(problem, "  the fresh signature does not verify")
        signatures.append(signature)
    return signatures


def _key_lines(private: List) -> List[str]:
    lines = []
    for key in private:
        text = keys.public_text(key)
        lines.append(f"public key: {text} (fingerprint "
                     f"{release.fingerprint(release.decode_public_key(text))})")
    return lines


def _warn_loose(paths: Optional[List[str]]) -> None:
    for path in paths or []:
        if keys.loose_permissions(path):
            _say(f"warning: {path} is readable by others than its owner")


def command_sign(args) -> int:
    version = _version(args.version)
    arch = _arch(args.arch)
    if args.url is not None:
        problem = release.url_problem(args.url)
        if problem:
            raise Refused(problem, f"  --url {args.url!r}: the setup downloads only from "
                                   "absolute https addresses")
    private = _private_keys(args.key)
    outcome = _check_package(args.package)
    sha256, size = files.file_digest(args.package)
    if not 1 <= size <= release.MAX_PACKAGE_SIZE:
        raise Refused("package size outside 1 to 2147483648 bytes",
                      f"  {args.package}: {size} bytes; the setup skips such an artifact")
    signatures = _signatures(private, version, sha256, size)

    url = args.url if args.url is not None else pathlib.Path(args.package).name
    record = meta.artifact_record(version, arch, url, sha256, size, signatures)
    index_path = pathlib.Path(args.package).with_name(
        pkgindex.index_name(pathlib.Path(args.package).name))
    index_data = _index_of(args.package)
    files.write_file(index_path, index_data)
    record["index"] = _index_member(private, version, pkgindex.index_name(url),
                                    hashlib.sha256(index_data).hexdigest(), len(index_data))
    index2_data = _index2_of(args.package)
    if index2_data is not None:
        files.write_file(pathlib.Path(args.package).with_name(
            index2.index_name(pathlib.Path(args.package).name)), index2_data)
        record["index2"] = _index_member(private, version, index2.index_name(url),
                                         hashlib.sha256(index2_data).hexdigest(),
                                         len(index2_data), index2.KIND)
    text = json.dumps(record, indent=2) + "\n"
    if args.out:
        files.write_file(args.out, text.encode("utf-8"))
    else:
        sys.stdout.write(text)
    _say(f"signed {args.package}: version {version}, {arch}, {size} bytes, sha256 {sha256}",
         *_key_lines(private))
    _warn(outcome)
    _warn_loose(args.key)
    return EXIT_OK


def _index_member(private: List, version: str, url: str, sha256: str, size: int,
                  kind: str = pkgindex.KIND) -> dict:
    """An index's member, signed with every key that signs its package."""
    return pkgindex.member(url, sha256, size, _signatures(private, version, sha256, size, kind))


def _index_of(package) -> bytes:
    try:
        return pkgindex.encode(pkgindex.build(package))
    except (pkgindex.IndexProblem, zipreader.ReadFailure, OSError) as problem:
        raise Refused("package index cannot be built", f"  {package}: {problem}") from None


def _index2_of(package) -> Optional[bytes]:
    """The package's v2 index, compressed, without patches; None, said,
    for a package that cannot have one."""
    try:
        return index2.compress(index2.build(package))
    except index2.NoIndex2 as problem:
        _say(f"no v2 index for {package}: {problem} (setups update it with the v1 index)")
        return None
    except (pkgindex.IndexProblem, zipreader.ReadFailure, OSError) as problem:
        raise Refused("package index2 cannot be built", f"  {package}: {problem}") from None


# ---- publish ------------------------------------------------------------------------------

def _absolute_url(url: str, base: Optional[str]) -> str:
    if "://" in url:
        return url
    if not base:
        raise Refused(release.INVALID_URL,
                      f"  {url!r} is not an absolute address: sign with --url, or publish "
                      "with --base-url")
    return base.rstrip("/") + "/" + urllib.parse.quote(url)


def _report(back: meta.ReadBack) -> List[str]:
    lines = []
    for host, _ in meta.HOSTS:
        chosen = back.chosen[host]
        if chosen is None:
            lines.append(f"{host}: nothing ({meta.NO_PAYLOAD})")
        else:
            lines.append(f"{host}: artifact {chosen.index + 1}, {chosen.arch}, {chosen.url}")
    return lines


def _tree_package(path, record: dict, version: str, args) -> tree.Package:
    """The package an artifact record names, found in --packages and
    checked against the record; the record's address becomes the one the
    package has in the tree."""
    arch = meta.artifact_arch(record)
    if arch not in ARCHES:
        raise Refused("unsupported architecture", f"  {path}: {record['architecture']!r}")
    name = tree.package_name(version, arch)
    address = args.base_url.rstrip("/") + "/" + urllib.parse.quote(name)
    if "://" in record["url"] and record["url"] != address:
        raise Refused("artifact address is not the one in the tree",
                      f"  {path}: {record['url']!r}; in the tree it is {address!r}",
                      "  sign without --url for a tree: publish gives each package its address")
    from .serve import package_file_name
    folder = pathlib.Path(args.packages)
    source = folder / package_file_name(record["url"])
    if not source.is_file():
        raise Refused("package cannot be opened for SHA256",
                      f"  {path}: no file {source.name!r} in {folder}")
    sha256, size = files.file_digest(source)
    if size != record["size"] or sha256 != record["sha256"].lower():
        raise Refused("package size or SHA256 mismatch",
                      f"  {path}: {source} has {size} bytes, sha256 {sha256}; the record "
                      f"announces {record['size']} bytes, sha256 {record['sha256']}")
    _warn(_check_package(source))
    record["url"] = address
    return tree.Package(name, source, sha256, size)


_INDEX_WORDS = {pkgindex.KIND: "package index", index2.KIND: "package index2"}


def _tree_index(path, record: dict, package: tree.Package, args,
                key: str = pkgindex.KIND) -> tree.Package:
    """The index (`key`: "index" or "index2") a record names, found in
    --packages beside its package and checked against the record and the
    package; it goes into the tree beside the package, under the package's
    name with ".index" (".index2")."""
    from .serve import package_file_name
    member = record[key]
    words = _INDEX_WORDS[key]
    source = pathlib.Path(args.packages) / package_file_name(member["url"])
    if not source.is_file():
        raise Refused(f"{words} missing",
                      f"  {path}: no file {source.name!r} in {args.packages}",
                      "  sign writes it beside the package")
    sha256, size = files.file_digest(source)
    if size != member["size"] or sha256 != member["sha256"].lower():
        raise Refused(f"{words} size or SHA256 mismatch",
                      f"  {path}: {source} has {size} bytes, sha256 {sha256}")
    if key == index2.KIND:
        problem, read = index2.problem_with(source.read_bytes(), package.source)
        if not problem and read.sources:
            problem = "index2 names patches"
            hint = "  give the one sign wrote: publish --tree makes the patches"
        else:
            hint = ""
        name = index2.index_name(package.name)
    else:
        problem, hint = pkgindex.problem_with(source.read_bytes(), package.source), ""
        name = pkgindex.index_name(package.name)
    if problem:
        raise Refused(problem, f"  {source} for {package.source}", hint)
    member["url"] = args.base_url.rstrip("/") + "/" + urllib.parse.quote(name)
    return tree.Package(name, source, sha256, size, replace=key == index2.KIND)


def _check_index_member(path, record: dict, version: str, public, base: Optional[str],
                        key: str = pkgindex.KIND) -> None:
    member = record[key]
    member["url"] = _absolute_url(member["url"], base)
    problem = release.url_problem(member["url"])
    if problem:
        raise Refused(problem, f"  {path}: {key} url {member['url']!r}")
    problem = pkgindex.signature_problem(version, member, public, key)
    if problem:
        raise Refused(problem, f"  {path}: the {key} signature does not verify with the "
                               "given public key")


def _tree_patches(args, count: int, version: str, record: dict, package: tree.Package,
                  held: tree.Package, private: Optional[List], work: pathlib.Path
                  ) -> Tuple[tree.Package, List[tree.Package]]:
    """The patches of one package from the last `count` releases of its
    architecture in the tree, and its v2 index rewritten with them and
    signed again (which needs the private keys); gives the index's file for
    the tree and the patch files."""
    arch = meta.artifact_arch(record)
    older = patches.older_releases(tree.package_names(args.tree), arch, version, count)
    if not older:
        return held, []
    if not private:
        _say(f"no patches for {arch}: publish --tree signs the v2 index again with its "
             f"patches, which needs --key ({len(older)} older release"
             f"{'s' if len(older) > 1 else ''} in the tree)")
        return held, []
    folder = work / arch
    folder.mkdir()
    opener = lambda name: (lambda: tree.open_package(args.tree, name))  # noqa: E731
    try:
        index, made = patches.make(package.source, index2.build(package.source), package.name,
                                   [(v, opener(name)) for v, name in older], folder,
                                   lambda text: _say(f"{arch}: {text}"))
        data = index2.compress(index)
    except (patches.PatchProblem, pkgindex.IndexProblem, zipreader.ReadFailure,
            OSError) as problem:
        raise Refused("patches cannot be made", f"  {package.source}: {problem}") from None
    if not made:
        return held, []
    written = folder / held.name
    written.write_bytes(data)
    sha256 = hashlib.sha256(data).hexdigest()
    record[index2.KIND] = _index_member(private, version, record[index2.KIND]["url"], sha256,
                                        len(data), index2.KIND)
    for m in made:
        shared = f" ({m.shared} more as in a newer release)" if m.shared else ""
        print(f"patches for {arch} from {m.version}: {len(m.patches)} of {m.changed} changed "
              f"files{shared}, {m.size} bytes for {m.compressed} compressed bytes ({m.file})")
    patch_files = [tree.Package(m.file, m.path, *files.file_digest(m.path), replace=True)
                   for m in made]
    return tree.Package(held.name, written, sha256, len(data), replace=True), patch_files


def _newer_published(version: str, folder) -> Optional[str]:
    """The version the tree holds when it is newer than `version`."""
    published = tree.published_version(pathlib.Path(folder))
    if not published:
        return None
    published = release.normalize_version(published)
    if published != version and meta.satisfies(published, version):
        return published
    return None


def _metadata_body(version: str, records: List[dict], public) -> Tuple[bytes, meta.ReadBack]:
    """The metadata and the setup's reading of it. The indexes come after
    every payload, the v2 indexes last: a setup that knows no index meets
    the payloads where it always did."""
    body = meta.encode(meta.metadata_document(
        version, records + [pkgindex.artifact(r) for r in records if pkgindex.KIND in r]
        + [pkgindex.artifact(r, index2.KIND) for r in records if index2.KIND in r]))
    try:
        back = meta.read_back(body, public)
    except meta.MetadataProblem as problem:
        raise Refused(problem.detail, f"  {problem.explanation}") from None
    if back.problems:
        raise Refused(back.problems[0].rsplit(": ", 1)[-1], *("  " + p for p in back.problems))
    return body, back


def command_publish(args) -> int:
    if (args.out is None) == (args.tree is None):
        raise _Usage("give --out FILE or --tree DIR (one of them)")
    if args.tree is not None and not (args.base_url and args.packages):
        raise _Usage("--tree needs --base-url (the https address of the tree's packages/ "
                     "folder) and --packages (the folder of the signed package files)")
    if args.tree is None and args.packages:
        raise _Usage("--packages goes with --tree")
    if args.tree is None and args.patches is not None:
        raise _Usage("--patches goes with --tree")
    if args.patches is not None and args.patches < 0:
        raise _Usage("--patches takes a count of releases, 0 for none")
    public = _public_keys(args.pubkey)
    records = []
    for path in args.artifacts:
        try:
            records.append(meta.load_artifact(path))
        except meta.ArtifactProblem as problem:
            raise Refused(str(problem)) from None

    versions = {release.normalize_version(r["version"]) for r in records}
    if len(versions) != 1:
        raise Refused("artifacts of more than one version",
                      "  " + ", ".join(sorted(versions)) + ": one release has one version")
    version = _version(versions.pop())
    packages = [_tree_package(path, record, version, args)
                for path, record in zip(args.artifacts, records)] if args.tree else []
    indexes, index2s = [], {}
    if args.tree:
        indexes = [_tree_index(path, record, package, args)
                   for path, record, package in zip(args.artifacts, records, packages)
                   if pkgindex.KIND in record]
        index2s = {number: _tree_index(path, record, package, args, index2.KIND)
                   for number, (path, record, package)
                   in enumerate(zip(args.artifacts, records, packages))
                   if index2.KIND in record}
    seen = {}
    for path, record in zip(args.artifacts, records):
        record["url"] = _absolute_url(record["url"], args.base_url)
        problem = release.url_problem(record["url"])
        if problem:
            raise Refused(problem, f"  {path}: url {record['url']!r}")
        arch = meta.artifact_arch(record)
        if arch in seen:
            raise Refused("two artifacts for one architecture",
                          f"  {seen[arch]} and {path} are both {arch}; the setup would only "
                          "ever take the first")
        seen[arch] = path
        problem = release.signature_problem(version, record["sha256"], record["size"],
                                            meta.record_signatures(record), public)
        if problem:
            raise Refused(problem, f"  {path}: its signature does not verify with the given "
                                   "public key")
        for key in (pkgindex.KIND, index2.KIND):
            if key in record:
                _check_index_member(path, record, version, public, args.base_url, key)
    private = _private_keys(args.key) if args.key else None
    if private:
        # Only records (and indexes) that already verify are signed again,
        # so a record whose digest or size was changed never gets a good
        # signature.
        for record in records:
            signatures = _signatures(private, version, record["sha256"], record["size"])
            record["signature"], record["signatures"] = signatures[0], signatures
            for key in (pkgindex.KIND, index2.KIND):
                if key in record:
                    member = record[key]
                    record[key] = _index_member(private, version, member["url"],
                                                member["sha256"], member["size"], key)

    body, back = _metadata_body(version, records, public)
    for number, record in enumerate(records):
        if not any(c is not None and c.index == number for c in back.chosen.values()):
            reason = meta.skip_reason(record, meta.artifact_arch(record))
            raise Refused(meta.NO_PAYLOAD, f"  {args.artifacts[number]}: no host takes it"
                                           + (f" ({reason})" if reason else ""))
    _warn_loose(args.key)
    if args.tree is None:
        files.write_file(args.out, body)
        print(f"published {version} in {args.out}")
        for line in _report(back):
            print("  " + line)
        return EXIT_OK

    newer = _newer_published(version, args.tree)
    if newer:
        _say(f"warning: the tree held release {newer}; a setup that asks for at least "
             f"{newer} refuses {version}")
    count = DEFAULT_PATCH_RELEASES if args.patches is None else args.patches
    with tempfile.TemporaryDirectory(prefix="tarnwick-patches-") as work:
        patch_files = []
        if count:
            for number in sorted(index2s):
                index2s[number], made = _tree_patches(args, count, version, records[number],
                                                      packages[number], index2s[number],
                                                      private, pathlib.Path(work))
                patch_files += made
            body, back = _metadata_body(version, records, public)
        try:
            order = tree.write(args.tree, packages + indexes + patch_files
                               + [index2s[n] for n in sorted(index2s)], body)
        except tree.TreeProblem as problem:
            raise Refused(problem.detail, *problem.context) from None
    print(f"published {version} in {args.tree} (updates/latest and packages/)")
    for line in _report(back):
        print("  " + line)
    print(f"upload in this order ({pathlib.Path(args.tree) / tree.ORDER_NOTE}):")
    for line in order:
        print("  " + line)
    return EXIT_OK


# ---- verify -------------------------------------------------------------------------------

def _key_report(version: str, sha256: str, size: int, signatures: List[str],
                public: List[bytes], names: List[str]) -> List[str]:
    """Which of the given keys verify the signatures: a setup built with
    any of those that do installs the package."""
    verified = release.verifying_keys(version, sha256, size, signatures, public)
    return [f"key {release.fingerprint(key)} ({name}): "
            + ("verifies" if key in verified else "verifies none of the signatures")
            for key, name in zip(public, names)]


def _verify_package(args, public: List[bytes]) -> int:
    version = _version(args.version)
    arch = _arch(args.arch)
    sha256, size = files.file_digest(args.package)
    problem = release.signature_problem(version, sha256, size, args.signature, public)
    if problem:
        raise Refused(problem, f"  {args.package}: version {version}, {size} bytes, "
                               f"sha256 {sha256}")
    _warn(_check_package(args.package))
    print(f"ok: {args.package} is release {version} for {arch}, signed, and passes the "
          "setup's package checks")
    for line in _key_report(version, sha256, size, args.signature, public, args.pubkey):
        print("  " + line)
    if args.index:
        _verify_index(pathlib.Path(args.index), args.package, version, args.index_signature,
                      public)
        print(f"ok: {args.index} is the index of {args.package}"
              + (", signed" if args.index_signature else ""))
    if args.index2:
        index = _verify_index2(pathlib.Path(args.index2), args.package, version, arch,
                               args.index2_signature, public)
        print(f"ok: {args.index2} is the v2 index of {args.package}"
              + (", signed" if args.index2_signature else "") + _patch_report(index))
    return EXIT_OK


def _patch_report(index: index2.Index2) -> str:
    if not index.sources:
        return ""
    return (f"; its {len(index.patches)} patches from "
            f"{', '.join(s.version for s in index.sources)} apply and give their entries")


def _verify_index2(path: pathlib.Path, package, version: str, arch: str,
                   signatures: Optional[List[str]], public: List[bytes],
                   expected: Optional[dict] = None) -> index2.Index2:
    """The v2 index against its package (every line of the package, the
    directory and the entries as the central directory and the local
    headers say), its signatures when given, and every patch it names
    applied: the patch files beside the index, the older releases'
    packages beside the package under their names in a tree."""
    try:
        data = path.read_bytes()
    except OSError as error:
        raise Refused(f"{path}: {error.strerror}") from None
    sha256, size = hashlib.sha256(data).hexdigest(), len(data)
    if expected and (expected["size"], expected["sha256"].lower()) != (size, sha256):
        raise Refused("package index2 size or SHA256 mismatch",
                      f"  {path} has {size} bytes, sha256 {sha256}")
    if signatures is not None:
        problem = release.signature_problem(version, sha256, size, signatures, public,
                                            index2.KIND)
        if problem:
            raise Refused(problem, f"  {path}: the index2 signature")
    problem, index = index2.problem_with(data, package)
    if problem:
        raise Refused(problem, f"  {path} for {package}")
    folder = pathlib.Path(package).parent

    def open_source(source_version: str):
        try:
            return open(folder / tree.package_name(source_version, arch), "rb")
        except OSError:
            return None

    with tempfile.TemporaryDirectory(prefix="tarnwick-verify-") as work:
        try:
            patches.check(index, path.parent, open_source, pathlib.Path(work))
        except patches.Mismatch as mismatch:
            raise Refused(mismatch.detail, f"  {path}: {mismatch.where}") from None
        except zstd.ZstdProblem as problem:
            raise Refused(str(problem)) from None
    return index


def _verify_index(path: pathlib.Path, package, version: str,
                  signatures: Optional[List[str]], public: List[bytes],
                  expected: Optional[dict] = None) -> None:
    """The index against its package, and its signatures when given (any
    one that verifies is enough); `expected` is its metadata element, whose
    size and digest it must have."""
    try:
        data = path.read_bytes()
    except OSError as error:
        raise Refused(f"{path}: {error.strerror}") from None
    item = {"sha256": hashlib.sha256(data).hexdigest(), "size": len(data)}
    if expected and (expected["size"], expected["sha256"].lower()) != (item["size"],
                                                                        item["sha256"]):
        raise Refused("package index size or SHA256 mismatch",
                      f"  {path} has {item['size']} bytes, sha256 {item['sha256']}")
    if signatures is not None:
        problem = release.signature_problem(version, item["sha256"], item["size"], signatures,
                                            public, pkgindex.KIND)
        if problem:
            raise Refused(problem, f"  {path}: the index signature")
    problem = pkgindex.problem_with(data, package)
    if problem:
        raise Refused(problem, f"  {path} for {package}")


def _verify_metadata(args, public: List[bytes]) -> int:
    try:
        body = pathlib.Path(args.metadata).read_bytes()
    except OSError as error:
        raise Refused(f"{args.metadata}: {error.strerror}") from None
    try:
        back = meta.read_back(body, public)
    except meta.MetadataProblem as problem:
        raise Refused(problem.detail, f"  {problem.explanation}") from None
    if back.problems:
        raise Refused(back.problems[0].rsplit(": ", 1)[-1], *("  " + p for p in back.problems))
    if not any(back.chosen.values()):
        raise Refused(meta.NO_PAYLOAD, "  no host finds an artifact in it")
    notes: List[str] = []
    if args.packages:
        from .serve import package_file_name
        folder = pathlib.Path(args.packages)
        for number, item in enumerate(back.release.artifacts, 1):
            if meta.skip_reason(item, meta.artifact_arch(item) if isinstance(item, dict)
                                else "") is not None:
                continue
            name = package_file_name(item["url"])
            path = folder / name
            if not path.is_file():
                raise Refused("package cannot be opened for SHA256",
                              f"  artifact {number}: no file {name!r} in {folder}")
            sha256, size = files.file_digest(path)
            if size != item["size"] or sha256 != item["sha256"].lower():
                raise Refused("package size or SHA256 mismatch",
                              f"  artifact {number}: {path} has {size} bytes, sha256 {sha256}")
            problem = release.signature_problem(back.release.version, sha256, size,
                                                _item_signatures(item), public)
            if problem:
                raise Refused(problem, f"  artifact {number}: {path}")
            _warn(_check_package(path))
            notes += _verify_published_index(back, item, path, folder, public)
    print(f"ok: {args.metadata} is release {back.release.version}")
    for line in _report(back):
        print("  " + line)
    chosen = {c.index: c for c in back.chosen.values() if c is not None}
    for index in sorted(chosen):
        c = chosen[index]
        for line in _key_report(c.version, c.sha256, c.size, meta.chosen_signatures(c),
                                public, args.pubkey):
            print(f"  artifact {index + 1} ({c.arch}): {line}")
    for line in notes:
        print("  " + line)
    return EXIT_OK


def _item_signatures(item: dict) -> List[str]:
    """The signatures the setup tries for an element it takes (its list
    has passed the checks of read_back)."""
    return [item.get("signature", ""), *(release.signature_list(item.get("signatures")) or [])]


def _verify_published_index(back: meta.ReadBack, payload: dict, package, folder,
                            public) -> List[str]:
    """The index and v2 index elements of the payload's architecture, if
    the release has them: their files in the folder, their signatures, and
    their package (and the v2 index's patches); gives what to report."""
    from .serve import package_file_name
    arch = meta.artifact_arch(payload)
    notes = []
    for kind in (pkgindex.KIND, index2.KIND):
        for item in back.release.artifacts:
            if (isinstance(item, dict) and item.get("kind") == kind
                    and isinstance(item.get("url"), str) and meta.artifact_arch(item) == arch):
                path = pathlib.Path(folder) / package_file_name(item["url"])
                if not path.is_file():
                    raise Refused(f"{_INDEX_WORDS[kind]} missing",
                                  f"  no file {path.name!r} in {folder}")
                signatures = [str(text) for text in _item_signatures(item)]
                if kind == pkgindex.KIND:
                    _verify_index(path, package, back.release.version, signatures, public,
                                  item)
                else:
                    index = _verify_index2(path, package, back.release.version, arch,
                                           signatures, public, item)
                    notes.append(f"{path.name}: the v2 index of {pathlib.Path(package).name}"
                                 + _patch_report(index))
                break
    return notes


def command_verify(args) -> int:
    public = _public_keys(args.pubkey)
    if args.metadata:
        if any(v is not None for v in (args.package, args.version, args.arch, args.signature,
                                        args.index, args.index_signature, args.index2,
                                        args.index2_signature)):
            raise _Usage("--metadata does not go with --package, --version, --arch, "
                         "--signature, --index or --index2")
        return _verify_metadata(args, public)
    missing = [name for name, value in (("--package", args.package),
                                        ("--version", args.version), ("--arch", args.arch),
                                        ("--signature", args.signature)) if value is None]
    if missing:
        raise _Usage("give --metadata, or --package with --version, --arch and --signature "
                     f"(missing: {' '.join(missing)})")
    if args.packages:
        raise _Usage("--packages goes with --metadata")
    if args.index_signature is not None and args.index is None:
        raise _Usage("--index-signature goes with --index")
    if args.index2_signature is not None and args.index2 is None:
        raise _Usage("--index2-signature goes with --index2")
    return _verify_package(args, public)


# ---- sign-exe and verify-exe ----------------------------------------------------------------

def command_sign_exe(args) -> int:
    if args.password_env is not None and args.password_file is not None:
        raise _Usage("give --password-env or --password-file, not both")
    pem = args.cert is not None or args.key is not None
    if (args.pkcs12 is not None) == pem or (pem and (args.cert is None or args.key is None)):
        raise _Usage("give --pkcs12 FILE, or --cert CHAIN.pem with --key KEY.pem")
    if args.out is not None and len(args.exe) != 1:
        raise _Usage("--out goes with one executable")
    try:
        credentials = authenticode.Credentials(
            pkcs12=args.pkcs12 and pathlib.Path(args.pkcs12),
            certs=args.cert and pathlib.Path(args.cert),
            key=args.key and pathlib.Path(args.key),
            password=authenticode.read_password(args.password_env, args.password_file))
        for exe in args.exe:
            signed = authenticode.sign(exe, credentials, out=args.out,
                                       description=args.description, url=args.url,
                                       timestamp_url=args.timestamp_url,
                                       hide_variable=args.password_env)
            stamp = f", timestamped by {args.timestamp_url}" if args.timestamp_url else ""
            print(f"signed {signed}: Authenticode, SHA-256{stamp}, "
                  f"{signed.stat().st_size} bytes")
    except authenticode.SigningProblem as problem:
        raise Refused(problem.detail, *problem.context) from None
    if args.password_file and keys.loose_permissions(args.password_file):
        _say(f"warning: {args.password_file} is readable by others than its owner")
    return EXIT_OK


def command_verify_exe(args) -> int:
    try:
        for exe in args.exe:
            verified = authenticode.verify(exe, args.ca_file, args.tsa_ca_file)
            stamp = f", timestamped {verified.timestamp}" if verified.timestamp else \
                ", not timestamped"
            print(f"ok: {exe} is signed by {verified.signer}{stamp}")
    except authenticode.SigningProblem as problem:
        raise Refused(problem.detail, *problem.context) from None
    return EXIT_OK


# ---- serve --------------------------------------------------------------------------------

def command_serve(args) -> int:
    from .serve import ServeProblem, build_service

    if args.plain_http:
        if args.cert or args.key:
            raise _Usage("--plain-http does not go with --cert and --key")
        if args.host not in ("127.0.0.1", "::1", "localhost"):
            raise _Usage("--plain-http serves only on a loopback address, for a web server "
                         "in front on the same machine")
        tls = None
    else:
        if not (args.cert and args.key):
            raise _Usage("give --cert and --key (or --plain-http behind a local web server)")
        tls = (args.cert, args.key)
    public = _public_keys(args.pubkey) if args.pubkey else None
    logging.basicConfig(level=logging.WARNING if args.quiet else logging.INFO,
                        format="%(asctime)s %(message)s", stream=sys.stderr)
    try:
        service = build_service(args.metadata, args.packages, host=args.host, port=args.port,
                                tls=tls, public_keys=public)
    except ServeProblem as problem:
        raise Refused(str(problem)) from None
    except OSError as error:
        raise Refused(f"cannot serve: {error}") from None

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    try:
        service.start()
    except OSError as error:
        raise Refused(f"cannot listen on {args.host}:{args.port}: {error.strerror}") from None
    try:
        name = "localhost" if args.host in ("127.0.0.1", "::1", "localhost") else args.host
        print(f"serving {service.base_url(name)}", flush=True)
        stop.wait()
    finally:
        service.stop()
    return EXIT_OK


# ---- the command line ---------------------------------------------------------------------

class _Usage(Exception):
    pass


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(
        prog="tarnwick-release",
        description="Sign, publish, verify and serve Tarnwick Launcher releases.",
        epilog="Exit codes: 0 success, 1 refused (first line on standard error: the reason), "
               "2 usage.")
    commands = top.add_subparsers(dest="command", required=True, metavar="COMMAND")

    keygen = commands.add_parser("keygen", help="make an Ed25519 release key pair")
    keygen.add_argument("--out", required=True, metavar="NAME",
                        help="private key file (PEM, mode 0600); the public key goes to NAME.pub")
    keygen.add_argument("--force", action="store_true", help="replace existing key files")
    keygen.set_defaults(run=command_keygen)

    sign = commands.add_parser("sign", help="check and sign a launcher package")
    sign.add_argument("--key", required=True, action="append",
                      help="private key file; repeatable: the package is signed with each "
                           "key, the first one's signature also as \"signature\" for setups "
                           "that read only that")
    sign.add_argument("--version", required=True, help="release version, such as 1.4.0")
    sign.add_argument("--arch", required=True, help="amd64 or arm64 (x64, x86_64, aarch64)")
    sign.add_argument("--url", help="https address the package will be downloaded from "
                                    "(default: its file name, completed by publish --base-url)")
    sign.add_argument("--out", help="artifact record to write (default: standard output)")
    sign.add_argument("package", metavar="PACKAGE.zip")
    sign.set_defaults(run=command_sign)

    publish = commands.add_parser("publish", help="assemble signed artifacts into metadata")
    publish.add_argument("--out", help="metadata file to write")
    publish.add_argument("--tree", metavar="DIR",
                         help="write the static release tree instead: DIR/updates/latest, "
                              "the packages in DIR/packages/, the upload order in "
                              "DIR/upload-order.txt")
    publish.add_argument("--packages", metavar="FOLDER",
                         help="with --tree: the folder of the signed package files")
    publish.add_argument("--pubkey", required=True, action="append",
                         help="release public key (Base64 text or a .pub file); repeatable")
    publish.add_argument("--base-url", help="https address of the package folder, for "
                                            "artifacts signed without --url")
    publish.add_argument("--key", action="append",
                         help="sign the artifacts again with this private key instead of "
                              "their own signatures (they must verify with --pubkey first); "
                              "repeatable, like sign --key")
    publish.add_argument("--patches", type=int, metavar="COUNT",
                         help="with --tree: make patches from the last COUNT releases of each "
                              "architecture in the tree, by version (default "
                              f"{DEFAULT_PATCH_RELEASES}; 0: none); needs --key, which signs "
                              "the v2 index again with them")
    publish.add_argument("artifacts", nargs="+", metavar="artifact.json")
    publish.set_defaults(run=command_publish)

    verify = commands.add_parser("verify", help="check a package or a metadata file")
    verify.add_argument("--pubkey", required=True, action="append",
                        help="release public key (Base64 text or a .pub file); repeatable")
    verify.add_argument("--package", help="package file")
    verify.add_argument("--version", help="its release version")
    verify.add_argument("--arch", help="its architecture")
    verify.add_argument("--signature", action="append",
                        help="its signature text; repeatable, for the signatures of "
                             "several keys")
    verify.add_argument("--index", help="the package's index file, checked against it")
    verify.add_argument("--index-signature", action="append",
                        help="the index's signature text; repeatable, like --signature")
    verify.add_argument("--index2", help="the package's v2 index file (.index2), checked "
                                         "against it, with every patch it names applied "
                                         "(patch files beside it, older packages beside "
                                         "the package)")
    verify.add_argument("--index2-signature", action="append",
                        help="the v2 index's signature text; repeatable, like --signature")
    verify.add_argument("--metadata", help="metadata file")
    verify.add_argument("--packages", help="folder of the packages the metadata names")
    verify.set_defaults(run=command_verify)

    sign_exe = commands.add_parser("sign-exe", help="put an Authenticode signature on a "
                                                    "Windows executable (osslsigncode)")
    sign_exe.add_argument("--pkcs12", help="certificate, chain and key in one PKCS#12 file")
    sign_exe.add_argument("--cert", help="PEM certificate chain, the signing certificate first")
    sign_exe.add_argument("--key", help="PEM private key of the signing certificate")
    sign_exe.add_argument("--password-env", metavar="VARIABLE",
                          help="environment variable that holds the password of the "
                               "PKCS#12 file or key")
    sign_exe.add_argument("--password-file", metavar="FILE",
                          help="file that holds that password (one line)")
    sign_exe.add_argument("--timestamp-url", metavar="URL",
                          help="RFC 3161 time-stamp authority")
    sign_exe.add_argument("--description", help="the signature's description field")
    sign_exe.add_argument("--url", help="the signature's URL field (the publisher's site)")
    sign_exe.add_argument("--out", help="signed file to write (default: replace EXE)")
    sign_exe.add_argument("exe", nargs="+", metavar="EXE")
    sign_exe.set_defaults(run=command_sign_exe)

    verify_exe = commands.add_parser("verify-exe", help="check the Authenticode signature of "
                                                        "a Windows executable")
    verify_exe.add_argument("--ca-file", required=True,
                            help="PEM certificates to trust as the signature's root")
    verify_exe.add_argument("--tsa-ca-file",
                            help="PEM certificates to trust for the timestamp (default: the "
                                 "system's)")
    verify_exe.add_argument("exe", nargs="+", metavar="EXE")
    verify_exe.set_defaults(run=command_verify_exe)

    serve = commands.add_parser("serve", help="serve the metadata and packages over HTTPS")
    serve.add_argument("--metadata", required=True, help="metadata file (re-read on change)")
    serve.add_argument("--packages", required=True, help="package folder, served as /packages/")
    serve.add_argument("--host", default="127.0.0.1", help="address to listen on")
    serve.add_argument("--port", type=int, default=8443, help="port (0: any free port)")
    serve.add_argument("--cert", help="server certificate chain (PEM)")
    serve.add_argument("--key", help="its private key (PEM)")
    serve.add_argument("--plain-http", action="store_true",
                       help="plain HTTP on a loopback address, behind a local web server "
                            "that does the TLS")
    serve.add_argument("--pubkey", action="append",
                       help="also check the signatures with this public key")
    serve.add_argument("--quiet", action="store_true", help="do not log each request")
    serve.set_defaults(run=command_serve)
    return top


def main(argv=None) -> int:
    top = parser()
    args = top.parse_args(argv)
    try:
        return args.run(args)
    except Refused as refused:
        _say(refused.detail, *refused.context)
        return EXIT_REFUSED
    except _Usage as usage:
        top.print_usage(sys.stderr)
        _say(f"tarnwick-release {args.command}: {usage}")
        return EXIT_USAGE
    except OSError as error:
        _say(f"{error.filename or ''}: {error.strerror}".lstrip(": "))
        return EXIT_REFUSED
