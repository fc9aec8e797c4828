"""The host's parts and the direction in which they may use each other, read
from the sources; and the wheel's contents."""

import ast
import importlib.metadata
import pathlib
import re
import shutil

import pytest

PACKAGE = pathlib.Path(__file__).resolve().parents[1] / "bittensor_orvane"
NAME = "bittensor_orvane"

# part: the parts it may use besides itself ("orvane" is the C++ module).
USES = {
    "orvane": set(),
    "shared": {"orvane"},
    "history": {"shared", "orvane"},
    "notify": {"shared", "orvane"},
    "watcher": {"notify", "history", "shared", "orvane"},
    "status": {"history", "shared", "orvane"},
    "bot": {"history", "shared", "orvane"},
}
# The command's entry points dispatch to every part.
ENTRY_POINTS = {"__main__.py", "watcher/cli.py"}
DOTTED = re.compile(rf"{NAME}(?:\.\w+)+")


def module_name(path: pathlib.Path, root: pathlib.Path) -> str:
    parts = path.relative_to(root).with_suffix("").parts
    return ".".join((NAME, *(parts[:-1] if parts[-1] == "__init__" else parts)))


def part_of(module: str) -> str | None:
    words = module.split(".")
    return words[1] if len(words) > 1 and words[1] in USES else None


def imported(path: pathlib.Path, root: pathlib.Path) -> set[str]:
    """Every module of the package that the file imports, anywhere in it
    (lazy imports included), or names as a text (a dispatch table)."""
    here = module_name(path, root)
    package = here if path.name == "__init__.py" else here.rpartition(".")[0]
    found: set[str] = set()
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                anchor = package.split(".")[: len(package.split(".")) - node.level + 1]
                base = ".".join([*anchor, base] if base else anchor)
            # `from pkg import name` imports the module pkg.name, or else pkg (resolved by the caller).
            found.update(f"{base}.{alias.name}" for alias in node.names)
        elif isinstance(node, ast.Constant) and isinstance(node.value, str):
            found.update(DOTTED.findall(node.value))
    return {name for name in found if name == NAME or name.startswith(NAME + ".")}


def problems(root: pathlib.Path) -> list[str]:
    files = {module_name(p, root): p for p in sorted(root.rglob("*.py"))}
    modules = set(files) | {f"{NAME}.orvane"}
    graph: dict[str, set[str]] = {}
    found = []
    for name, path in files.items():
        where = str(path.relative_to(root))
        targets = set()
        for target in imported(path, root):
            # `from pkg import name` where name is no module: the import is of pkg.
            while target not in modules and "." in target:
                target = target.rpartition(".")[0]
            if target in modules and target != name:
                targets.add(target)
        graph[name] = targets
        if where in ENTRY_POINTS:
            continue
        mine = part_of(name)
        for target in sorted(targets):
            theirs = part_of(target)
            if theirs is None or theirs == mine:
                continue
            if mine is None or theirs not in USES[mine]:
                shown = files[target].relative_to(root) if target in files else "orvane (the module)"
                found.append(f"{where} imports {shown}: {mine or 'the package root'} may not use {theirs}")
    # A cycle between files, lazy imports included: each edge named once.
    for name, targets in graph.items():
        for target in targets:
            if name < target and name in reachable(graph, target):
                found.append(f"{files[name].relative_to(root)} and {files[target].relative_to(root)} import each other")
    return found


def reachable(graph: dict[str, set[str]], start: str) -> set[str]:
    seen, todo = set(), [start]
    while todo:
        for nxt in graph.get(todo.pop(), ()):
            if nxt not in seen:
                seen.add(nxt)
                todo.append(nxt)
    return seen


def test_the_parts_use_each_other_in_one_direction():
    assert problems(PACKAGE) == []


def test_every_host_module_is_in_a_part():
    loose = [p.name for p in PACKAGE.glob("*.py") if p.name != "__main__.py"]
    assert loose == []
    for part in (p for p in PACKAGE.iterdir() if p.is_dir() and p.name != "__pycache__"):
        assert part.name in USES, f"{part.name} is not among the known parts"
        init = part / "__init__.py"
        assert init.is_file() and ast.get_docstring(ast.parse(init.read_text())), f"{part.name} has no docstring"


@pytest.mark.parametrize(("victim", "planted", "expected"), [
    ("shared/log.py", "from bittensor_orvane.watcher import cli\n",
     "shared/log.py imports watcher/cli.py: shared may not use watcher"),
    ("history/store.py", "from bittensor_orvane.status.pages import Pages\n",
     "history/store.py imports status/pages.py: history may not use status"),
    ("status/svg.py", "def later():\n    import bittensor_orvane.watcher.settings\n",
     "status/svg.py imports watcher/settings.py: status may not use watcher"),
    ("history/chart.py", 'WHERE = "bittensor_orvane.status.cli"\n',
     "history/chart.py imports status/cli.py: history may not use status"),
    ("shared/hooks.py", "from ..history import store\n",
     "shared/hooks.py imports history/store.py: shared may not use history"),
    ("history/store.py", "from bittensor_orvane.history import cli\n",
     "history/cli.py and history/store.py import each other"),
])
def test_a_planted_upward_import_or_cycle_is_named(tmp_path, victim, planted, expected):
    root = tmp_path / NAME
    shutil.copytree(PACKAGE, root, ignore=shutil.ignore_patterns("__pycache__", "*.so", "*.cpp", "*.hpp"))
    target = root / victim
    target.write_text(target.read_text() + "\n" + planted)
    assert expected in problems(root)


def test_the_installed_wheel_holds_every_host_file():
    """The distribution's record (the wheel's file list) against the source tree."""
    try:
        recorded = {str(f) for f in importlib.metadata.files("bittensor-orvane") or ()}
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("bittensor-orvane is not installed in this environment")
    wanted = {f"{NAME}/{p.relative_to(PACKAGE)}" for p in PACKAGE.rglob("*")
              if p.is_file() and p.suffix in {".py", ".pyi", ".html", ".css", ".js", ".typed"}
              and "__pycache__" not in p.parts}
    assert wanted - recorded == set(), "missing from the installed wheel (after adding a file: pip install '.[test]')"
    assert any(re.fullmatch(rf"{NAME}/orvane\..*\.so", f) for f in recorded)
