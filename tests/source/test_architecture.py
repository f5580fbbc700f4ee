"""The source tree keeps the shape that docs/architecture.md draws: no two
modules under native/ depend on each other through their includes, even by
way of others, and the committed module graph is the one the includes give."""

import subprocess

from paths import ROOT


def test_modules_form_no_circle_and_the_committed_graph_is_current():
    completed = subprocess.run(["/usr/bin/python3", str(ROOT / "scripts" / "architecture.py"),
                                "--check"], capture_output=True, text=True, timeout=60)
    assert completed.returncode == 0, completed.stderr
