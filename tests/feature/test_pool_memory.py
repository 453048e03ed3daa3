"""The core's thread pool near memory exhaustion and across a fork, each run in a
fresh interpreter with a time limit: a small day under a swept address-space
limit ends in MemoryError or succeeds, never by a signal or glibc's exit 127
(its threads used to start inside the call and abort on their first touch of
thread-local state), and a forked child starts with a pool of its own."""
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

from tests.limits import HANG

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

DAY = """
import hashlib, os, resource, sys
sys.path.insert(0, {root!r})
import numpy as np
from tests.parallel.test_day_threads import plan, DATE
from tests.label.oracle import default_params
from velmora._ext import data, feature, label, tools

def day():
    tools.Constants.set({{"DATES": [DATE]}})
    fm, issues = data.read_data_to_features_map({{
        "data_dir": {data!r}, "date": DATE, "look_back_days": 1, "look_ahead_days": 1,
        "static_symbols": ["BTCUSDT", "ETHUSDT"], "dynamic_symbols": {{"rule": "", "count": 0}}, "symbol_mode": "any",
        "feeds": [{{"exchange": "Binance", "market": "LinearSwap", "is_trade": True}},
                  {{"exchange": "Binance", "market": "Spot", "is_trade": False}}],
        "sources": ["primary"], "is_sources_combined": False, "mapping": "default"}})
    fm, _, _, issues = feature.add_features(fm, issues, plan())
    fm, issues = label.calculate_return(fm, issues, default_params("time", pred_horizons=[60, 300]))
    h = hashlib.sha256()
    for key in sorted(fm):
        h.update(key.encode() + np.ascontiguousarray(fm[key].to_numpy()).tobytes())
    return h.hexdigest()
"""

SWEPT = DAY + """
def vm_size():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))

resource.setrlimit(resource.RLIMIT_AS, (vm_size() + int(sys.argv[1]) * 2**20, resource.RLIM_INFINITY))
try:
    print("ok", day())
except MemoryError:
    print("MemoryError")
"""


@pytest.fixture(scope="module")
def data_dir(tmp_path_factory):
    from tests.fixtures.market_data import generate_market_data
    from tests.parallel.test_day_threads import DAYS

    path = tmp_path_factory.mktemp("pool_memory")
    generate_market_data(path, DAYS, ["BTCUSDT", "ETHUSDT"], seed=9)
    return str(path)


def run(code, *args, env=None, timeout=HANG):
    try:
        return subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True,
                              timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        pytest.fail("no end within %d s" % timeout)


def test_an_address_space_sweep_ends_in_memory_error_or_success(data_dir):
    # Eight pool threads; numpy's own BLAS threads are kept out of it, whose
    # start-up, not the pool's, could otherwise meet the limit.
    env = {**os.environ, "OMP_NUM_THREADS": "8", "OPENBLAS_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}
    code = SWEPT.format(root=ROOT, data=data_dir)
    whole = run(code, 1 << 20, env=env)
    assert whole.returncode == 0 and whole.stdout.startswith("ok"), whole.stderr
    limits = list(range(0, 800, 25))  # megabytes above what the imports take
    with ThreadPoolExecutor(4) as pool:
        results = dict(zip(limits, pool.map(lambda mb: run(code, mb, env=env), limits)))
    ends = {mb: (p.returncode, p.stdout.strip()) for mb, p in results.items()}
    crashed = {mb: (p.returncode, p.stderr[-300:]) for mb, p in results.items()
               if p.returncode != 0 or p.stdout.strip() not in ("MemoryError", whole.stdout.strip())}
    assert not crashed, crashed
    # the sweep covers both ends: too little to read the day, and enough for all of it
    assert ends[0][1] == "MemoryError" and ends[limits[-1]][1] == whole.stdout.strip()


FORKED = DAY + """
before = day()  # starts the pool's threads
pid = os.fork()
if pid == 0:
    os._exit(0 if day() == before else 3)  # the child's pool has threads of its own, or it would wait for ever
_, status = os.waitpid(pid, 0)
print(os.WEXITSTATUS(status) if os.WIFEXITED(status) else -os.WTERMSIG(status), day() == before)
"""


@pytest.mark.parametrize("threads", ["1", "4"])
def test_a_forked_child_computes_the_same_day_on_a_fresh_pool(data_dir, threads):
    env = {**os.environ, "OMP_NUM_THREADS": threads}
    proc = run(FORKED.format(root=ROOT, data=data_dir), env=env)
    assert proc.returncode == 0 and proc.stdout.split() == ["0", "True"], proc.stderr
