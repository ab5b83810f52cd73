"""pytest fixtures for lab scenarios: add `pytest_plugins = ["labfixtures"]` to a conftest.py."""

import os
import signal

import pytest

import lab as lablib


def _interrupt(signum, frame):
    # ctest's time-out sends SIGTERM: unwind through the fixtures so the lab is torn down.
    raise KeyboardInterrupt(f"signal {signum}")


def pytest_configure(config):
    signal.signal(signal.SIGTERM, _interrupt)
    if os.geteuid() != 0:
        raise pytest.UsageError("lab scenarios need root (namespaces, bridges, mounts)")


@pytest.fixture
def lab():
    """A fresh lab, torn down after the test whatever its outcome."""
    with lablib.Lab() as L:
        yield L
