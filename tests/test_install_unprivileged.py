"""The README's systemd install, run as the units run it: by a user of no
privilege (nobody) who cannot reach any home directory (ProtectHome=yes). A
venv links its interpreter; one made from a Python under a home directory (a
pyenv in root's home) is "Permission denied" there, which the first test shows
this harness catching.

The README's install is slow (it builds the module): marked ``install``.
"""

import glob
import os
import pathlib
import shutil
import subprocess
import sys

import pytest
from burn_files import reachable_dir, unprivileged_user  # noqa: F401

REPO = pathlib.Path(__file__).resolve().parents[1]
HOMES = ("/root", "/home", "/run/user")
# The interpreters the README's recipe installs from, in its order: the
# distribution's, else pyenv's under /opt/pyenv.
SERVICE_PYTHONS = ["/usr/bin/python3.13", *sorted(glob.glob("/opt/pyenv/versions/3.13*/bin/python3.13"))]
# ProtectHome=yes, then the drop to nobody: every home an empty directory no
# one may enter, in a mount namespace of the command's own.
HIDE_HOMES = ('for d in "$@"; do [ "$d" = -- ] && break; [ -d "$d" ] && mount -t tmpfs -o mode=000,size=4k none "$d"; '
              'shift; done; shift; exec setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps=-all -- "$@"')


def _can_hide_homes() -> str | None:
    if os.geteuid() != 0:
        return "needs root to hide the home directories and become nobody"
    if unprivileged_user() is None:
        return "needs the user nobody"
    if not (shutil.which("unshare") and shutil.which("setpriv")):
        return "needs unshare and setpriv (util-linux)"
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"], capture_output=True)
    if probe.returncode != 0:
        return f"cannot make a mount namespace here: {probe.stderr.decode(errors='replace').strip()}"
    return None


pytestmark = pytest.mark.skipif(_can_hide_homes() is not None, reason=str(_can_hide_homes()))


def under_a_home(path: str) -> bool:
    resolved = os.path.realpath(path)
    return any(resolved == home or resolved.startswith(home + "/") for home in HOMES)


def as_the_service(argv, workdir, timeout):
    """``argv`` as nobody with the homes hidden, in ``workdir``, with a bare
    environment and a temporary directory of its own."""
    tmp = workdir / "tmp"
    tmp.mkdir(exist_ok=True)
    user = unprivileged_user()
    os.chown(tmp, user.pw_uid, user.pw_gid)
    env = {"PATH": "/usr/bin:/bin", "HOME": "/nonexistent", "TMPDIR": str(tmp), "LANG": "C.UTF-8"}
    return subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", HIDE_HOMES, "sh",
                           *HOMES, "--", *argv], cwd=workdir, env=env, capture_output=True, text=True,
                          timeout=timeout)


def test_a_venv_of_a_python_in_a_home_is_refused_there(reachable_dir):
    base = os.path.realpath(sys._base_executable)
    if not under_a_home(base):
        pytest.skip(f"this interpreter ({base}) lives outside the home directories: nothing to show")
    subprocess.run([base, "-m", "venv", "--without-pip", str(reachable_dir / "venv")], check=True, timeout=25)
    python = str(reachable_dir / "venv/bin/python")
    assert subprocess.run([python, "-c", "pass"], timeout=25).returncode == 0  # root reaches it
    done = as_the_service([python, "-c", "pass"], reachable_dir, timeout=25)
    # The interpreter the venv links to is out of reach (as under ProtectHome=yes; without
    # it, root's 0700 home gives "Permission denied"): the venv cannot even start.
    assert done.returncode in (126, 127) and done.stderr.endswith(
        ("Permission denied\n", "No such file or directory\n")), done.stderr


@pytest.mark.install
@pytest.mark.timeout(900)
def test_the_readme_install_runs_as_the_service_user(reachable_dir):
    python = next((p for p in SERVICE_PYTHONS if os.access(p, os.X_OK) and not under_a_home(p)), None)
    if python is None:
        pytest.skip("no python3.13 outside the home directories: install one as the README says "
                    "(the distribution's, or pyenv with PYENV_ROOT=/opt/pyenv)")
    venv = reachable_dir / "opt-orvane" / ".venv"
    # The README's command, "/opt/orvane" being this test's directory.
    subprocess.run(f"{python} -m venv {venv} && {venv}/bin/pip install -q '.[notify,web]'", shell=True, cwd=REPO,
                   check=True, timeout=840, capture_output=True)
    command = str(venv / "bin" / "orvane-watch")
    version = as_the_service([command, "--version"], reachable_dir, timeout=25)
    assert version.returncode == 0 and version.stdout.startswith("orvane-watch "), version.stderr
    demo = as_the_service([command, "--demo"], reachable_dir, timeout=60)
    assert demo.returncode == 0, demo.stderr[-2000:]
    assert "== Startup snapshot" in demo.stdout and "[burn] alert sent" in demo.stderr, demo.stdout[-2000:]
