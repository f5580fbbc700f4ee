"""Publisher tooling of the Tarnwick Launcher: release keys, package
signing, release metadata, verification, and the reference release service.
The command line is `tools/tarnwick-release` (see `cli`); the checks follow
the setup's own rules (`policy` for packages, `release` for versions,
statements and signatures, `metadata` for the release document)."""
