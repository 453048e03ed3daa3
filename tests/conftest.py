import os
import signal
import subprocess
import sys
import textwrap

# Under pytest-xdist every core already runs a worker: the libraries' own OpenMP and BLAS thread pools
# (LightGBM, numpy) stay at one thread there instead of starting one thread per core in every worker, which
# oversubscribes the machine many times over. Set before those libraries load; an explicit setting wins.
if os.environ.get("PYTEST_XDIST_WORKER"):
    os.environ.setdefault("OMP_NUM_THREADS", "1")

# A session started with Ctrl-C ignored (a background job of a shell without job control, under nohup-like
# runners) passes that on to every interpreter it starts, and the cases that send Ctrl-C to a driver would wait
# in vain for it to act: the session and what it starts get Python's own handler back.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

import pytest

from tests.limits import HANG
from velmora._ext import tools


@pytest.fixture
def run_py():
    """Runs a snippet in a fresh interpreter and returns its stdout; fails the test on a non-zero exit."""

    def run(code, check=True):
        proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                              env={**os.environ, "PYTHONHASHSEED": "0"}, timeout=HANG)
        if check and proc.returncode != 0:
            raise AssertionError(f"subprocess failed:\n{proc.stdout}\n{proc.stderr}")
        return proc

    return run

_NAMES = [
    "INDEX_NAME", "RAW_TRADE_FEATURES", "RAW_BBO_FEATURES", "RAW_ORDERBOOK_FEATURES", "RAW_FUNDING_FEATURES",
    "RAW_INDEX_FEATURES", "PRICE_SOURCE", "MOVE_SOURCE", "FUNDING_TIME_SOURCE", "DUMP_TIME_INTERVAL",
    "ROLLING_WINDOW_NAN_LIMIT", "DATES",
]


@pytest.fixture(autouse=True)
def restore_constants():
    """Every test starts from and leaves the registry as loaded."""
    saved = {n: getattr(tools.Constants, n) for n in _NAMES}
    before = set(vars(tools.Constants))
    yield
    for n in set(vars(tools.Constants)) - before:
        delattr(tools.Constants, n)
    tools.Constants.set(saved)


STANDIN = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "standin")


@pytest.fixture
def vorn_engine(monkeypatch):
    """Makes the stand-in expression engine importable, in this process and in the worker processes it
    starts (PYTHONPATH), and yields `vorn.feature`; afterwards the engine is gone again."""
    monkeypatch.syspath_prepend(STANDIN)
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(p for p in (STANDIN, os.environ.get("PYTHONPATH")) if p))
    import vorn.feature
    yield vorn.feature
    for name in [n for n in sys.modules if n == "vorn" or n.startswith("vorn.")]:
        del sys.modules[name]


ROOT = os.path.dirname(STANDIN)


@pytest.hookimpl(tryfirst=True)  # before pytest-xdist reads the group marks
def pytest_collection_modifyitems(config, items):
    """Under pytest-xdist the tests that read the sample job's run go to one worker, so the job runs once."""
    for item in items:
        if "sample_run_dir" in getattr(item, "fixturenames", ()):
            item.add_marker(pytest.mark.xdist_group("sample_job"))


@pytest.fixture(scope="session")
def sample_run_dir(tmp_path_factory):
    """Runs the sample job (examples/sample_job.py) once per session (under pytest-xdist: once per worker
    that runs a test using it, in that worker's own temporary folder) and returns its output directory:
    the generated data under "data/", the run's results tree under "sample/" (results/meta, dump, scripts,
    boosters and plots). The job runs in a fresh interpreter, so its constants and plotting state stay out
    of this process; its console output is captured and shown only when it fails."""
    out = tmp_path_factory.mktemp("sample_job") / "out"
    proc = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "sample_job.py"), str(out)],
                          capture_output=True, text=True, cwd=str(out.parent),
                          env={**os.environ, "PYTHONHASHSEED": "0", "MPLBACKEND": "Agg"}, timeout=HANG)
    if proc.returncode != 0:
        raise AssertionError(f"the sample job failed:\n{proc.stdout[-4000:]}\n{proc.stderr[-4000:]}")
    return out
