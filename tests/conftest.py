import os
import subprocess
import sys
import textwrap

import pytest


@pytest.fixture
def run_py():
    """Runs a snippet in a fresh interpreter and returns its stdout; fails the test on a non-zero exit."""

    def run(code, check=True):
        proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                              env={**os.environ, "PYTHONHASHSEED": "0"})
        if check and proc.returncode != 0:
            raise AssertionError(f"subprocess failed:\n{proc.stdout}\n{proc.stderr}")
        return proc

    return run
