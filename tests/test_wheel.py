"""The wheel of tools/build-wheel.sh: repaired to a manylinux tag, it installs
and runs where there is no compiler, no CMake and no Python headers."""

import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[1]
BUILD_TOOLS = ("cc", "c++", "gcc", "g++", "clang", "clang++", "cmake", "ninja", "make")

pytestmark = [pytest.mark.install,
              pytest.mark.skipif(not (shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")),
                                 reason="building the wheel needs a C++ compiler")]


def build_wheel(out: pathlib.Path) -> pathlib.Path:
    done = subprocess.run(["bash", str(REPO / "tools" / "build-wheel.sh"), str(out)], capture_output=True,
                          text=True, timeout=400, env={**os.environ, "PYTHON": sys._base_executable})
    assert done.returncode == 0, done.stderr[-3000:]
    return pathlib.Path(done.stdout.strip().splitlines()[-1])


# One test: each build takes a while, and a fixture shared by two tests would
# be built once per test process.
@pytest.mark.timeout(600)
def test_the_repaired_wheel_installs_and_runs_without_a_compiler(tmp_path):
    wheel = build_wheel(tmp_path / "dist")
    assert re.fullmatch(r"bittensor_orvane-[\w.]+-cp313-cp313-manylinux_2_\d+_x86_64\.whl", wheel.name), wheel.name
    assert list(wheel.parent.iterdir()) == [wheel]  # the raw wheel and the tools stay in the script's own place

    venv = tmp_path / "venv"
    subprocess.run([sys._base_executable, "-m", "venv", str(venv)], check=True, timeout=60)
    # Only the venv on PATH: a build pip fell back to would find no compiler.
    env = {"PATH": str(venv / "bin"), "HOME": str(tmp_path), "TMPDIR": str(tmp_path), "LANG": "C.UTF-8",
           **{k: v for k, v in os.environ.items() if k.startswith("PIP_")}}
    assert [tool for tool in BUILD_TOOLS if shutil.which(tool, path=env["PATH"])] == []

    def run(*argv, timeout=60):
        return subprocess.run(argv, cwd=tmp_path, env=env, capture_output=True, text=True, timeout=timeout)

    installed = run(str(venv / "bin" / "pip"), "install", "-q", "--no-index", "--only-binary", ":all:", str(wheel),
                    timeout=120)
    assert installed.returncode == 0, installed.stderr[-3000:]
    version = run("orvane-watch", "--version")
    assert version.returncode == 0 and version.stdout.startswith("orvane-watch "), version.stderr
    assert "module orvane.cpython-313-x86_64-linux-gnu.so, sha256 " in version.stdout
    demo = run("orvane-watch", "--demo")
    assert demo.returncode == 0 and "== Startup snapshot" in demo.stdout, demo.stderr[-3000:]
    imported = run("python", "-c", "from bittensor_orvane import orvane; print(orvane.__file__)")
    assert imported.returncode == 0, imported.stderr
    assert pathlib.Path(imported.stdout.strip()).is_relative_to(venv)
