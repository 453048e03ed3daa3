"""kline_engulfing's engine form at long steps, validated by the stand-in engine on a 10-second day of one
symbol: each case runs in a child process whose address space is capped at 1 GiB above what the imports and
the day's data use, with a timeout, so an evaluation whose memory or depth follows the step fails the case."""
import json
import subprocess
import sys
import textwrap

import pytest

from tests.conftest import ROOT, STANDIN
from tests.limits import HANG

CHILD = """
import json, pickle, resource, sys, tempfile, time
sys.path.insert(0, {standin!r})
import numpy as np
from velmora._ext import data, feature
from tests.fixtures.market_data import generate_market_data

def vm_size():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

DATE, SWAP = "20240103", "Binance_LinearSwap"
folder = tempfile.mkdtemp()
generate_market_data(folder, [DATE], ["BTCUSDT"], seed=11, markets=("LinearSwap",))
params = {{"data_dir": folder, "look_back_days": 0, "look_ahead_days": 0, "static_symbols": ["BTCUSDT"],
          "dynamic_symbols": {{"rule": "", "count": 0}}, "symbol_mode": "any",
          "feeds": [{{"exchange": "Binance", "market": "LinearSwap", "is_trade": True}}],
          "sources": ["primary"], "is_sources_combined": False, "mapping": "default", "date": DATE}}
features_map, _ = data.read_data_to_features_map(params)
import vorn.feature  # noqa: F401  (loaded before the cap, as the engine calculator would load it)
resource.setrlimit(resource.RLIMIT_AS, (vm_size() + (1 << 30), resource.RLIM_INFINITY))
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

merge_step, kline_step = {merge_step}, {kline_step}
plan = {{"features": {{"kline_engulfing": [[merge_step, kline_step, 3, SWAP]]}},
        "selector": {{"method": "", "patterns": []}}, "is_validating": True, "date": DATE}}
start = time.monotonic()
direct, engine, vorn_plan, issues = feature.add_features(features_map, {{}}, plan)
seconds = time.monotonic() - start
out = {{"seconds": seconds, "grown_mb": (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024}}
for name in ("oc_imbalance", "hl_imbalance"):
    key = f"kline_engulfing|{{name}}|{{merge_step}}-{{kline_step}}-3-Bi_Sw"
    d, e = direct[key]["BTCUSDT"].to_numpy(), engine[key]["BTCUSDT"].to_numpy()
    both = ~np.isnan(d) & ~np.isnan(e)
    out[name] = {{"rows": len(e), "present": int(both.sum()), "same_missing": bool((np.isnan(d) == np.isnan(e)).all()),
                 "max_abs_diff": float(np.abs(d - e)[both].max()) if both.any() else 0.0}}
back = pickle.loads(pickle.dumps(vorn_plan))  # as a worker process hands it to the driver
out["plan_pickles"] = back == vorn_plan
vorn_plan.save_to_file(tempfile.mktemp(suffix=".json"))
print(json.dumps(out))
"""


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("merge_step, kline_step, present", [
    (6, 1000, True),     # beyond the interpreter's recursion limit; the day's later rows have every pass
    (360, 8784, False),  # the engine form's bound: a leap year's hourly bars, none of them in one day
])
def test_the_stand_in_validates_long_steps_in_bounded_memory(merge_step, kline_step, present):
    code = textwrap.dedent(CHILD.format(standin=STANDIN, merge_step=merge_step, kline_step=kline_step))
    proc = subprocess.run([sys.executable, "-c", code], cwd=ROOT, capture_output=True, text=True, timeout=HANG)
    assert proc.returncode == 0, proc.stderr[-3000:]
    got = json.loads(proc.stdout.splitlines()[-1])
    for name in ("oc_imbalance", "hl_imbalance"):
        result = got[name]
        assert result["rows"] == 8640 and result["same_missing"], result
        assert (result["present"] > 1000) == present, result
        assert result["max_abs_diff"] < 1e-9, result
    assert got["plan_pickles"]
    # the values held at a time do not follow the step (they once grew by 4.7 MB a step)
    assert got["grown_mb"] < 600, got
