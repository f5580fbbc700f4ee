"""The Python packages under tools/ keep a direction: no module imports
another that imports it back, even by way of others or from inside a
function (a cycle that only a late import lets load is still one)."""

import ast
import pathlib
from typing import Dict, List, Set

import pytest

from paths import ROOT

PACKAGES = sorted(p.parent for p in (ROOT / "tools").glob("*/__init__.py"))


def imports_of(package: pathlib.Path) -> Dict[str, Set[str]]:
    """Each module of the package with the package's modules it imports,
    relatively or by the package's name, anywhere in its text."""
    modules = {path.stem for path in package.glob("*.py")}
    graph = {}
    for name in sorted(modules):
        tree = ast.parse((package / f"{name}.py").read_text(encoding="utf-8"))
        found = set()
        for node in ast.walk(tree):
            if isinstance(node, ast.ImportFrom):
                own = node.level == 1 or (node.level == 0 and node.module is not None and
                                          node.module.split(".")[0] == package.name)
                if not own:
                    continue
                inner = (node.module or "") if node.level else node.module.partition(".")[2]
                if inner:
                    found.add(inner.split(".")[0])
                else:
                    found.update(alias.name for alias in node.names)
            elif isinstance(node, ast.Import):
                for alias in node.names:
                    parts = alias.name.split(".")
                    if parts[0] == package.name and len(parts) > 1:
                        found.add(parts[1])
        graph[name] = (found & modules) - {name}
    return graph


def cycle_in(graph: Dict[str, Set[str]]) -> List[str]:
    """One cycle of the graph as the modules along it, or [] when none."""
    done: Set[str] = set()

    def visit(name: str, path: List[str]) -> List[str]:
        if name in path:
            return path[path.index(name):] + [name]
        if name in done:
            return []
        for imported in sorted(graph[name]):
            cycle = visit(imported, path + [name])
            if cycle:
                return cycle
        done.add(name)
        return []

    for name in sorted(graph):
        cycle = visit(name, [])
        if cycle:
            return cycle
    return []


def test_the_check_finds_a_cycle_through_a_late_import(tmp_path):
    package = tmp_path / "sample"
    package.mkdir()
    (package / "__init__.py").write_text("")
    (package / "a.py").write_text("from . import b, c\nimport os\n")
    (package / "b.py").write_text("def later():\n    from .a import thing\n")
    (package / "c.py").write_text("from sample.b import later\n")
    graph = imports_of(package)
    assert graph == {"__init__": set(), "a": {"b", "c"}, "b": {"a"}, "c": {"b"}}
    assert cycle_in(graph) == ["a", "b", "a"]
    (package / "b.py").write_text("import os\nimport sample\n")
    assert cycle_in(imports_of(package)) == []


@pytest.mark.parametrize("package", PACKAGES, ids=[p.name for p in PACKAGES])
def test_no_module_of_a_tool_package_imports_itself_back(package):
    graph = imports_of(package)
    assert graph, package
    cycle = cycle_in(graph)
    assert cycle == [], " -> ".join(cycle)
