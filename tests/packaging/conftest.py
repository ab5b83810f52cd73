import glob
import os
import shutil
import subprocess

import pytest

import lab as lablib

pytest_plugins = ["labfixtures"]

PACKAGES = ("horologd", "keyward", "vigild")


@pytest.fixture(scope="session")
def debs():
    """The three packages, built from the tree under test into the build directory."""
    for tool in ("dpkg-buildpackage", "dh", "dpkg-checkbuilddeps"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed (scripts/setup installs the packaging tools)")
    if subprocess.run(["dpkg-checkbuilddeps"], cwd=lablib.source_path("."), capture_output=True).returncode:
        pytest.skip("the build dependencies of debian/control are not installed")
    out = lablib.build_path("packaging-debs")
    argv = [lablib.source_path("scripts/package")]
    if os.environ.get("LAB_PACKAGE_REVISION"):
        argv += ["-r", os.environ["LAB_PACKAGE_REVISION"]]
    r = subprocess.run(argv + [out], env=dict(os.environ, PACKAGE_JOBS="2"),
                       capture_output=True, text=True, timeout=400)
    assert r.returncode == 0, r.stdout + r.stderr
    found = {p: glob.glob(os.path.join(out, f"{p}_*.deb")) for p in PACKAGES}
    assert all(len(v) == 1 for v in found.values()), found
    return {p: v[0] for p, v in found.items()}
