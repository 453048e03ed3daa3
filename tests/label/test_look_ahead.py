"""A label reads nothing of its own symbol's path after its target: perturbing the prices after a row's
target leaves that row's label unchanged (time and barrier rules, range and duration at merge step 1,
forward or backward, no selection, no neutralization)."""
import numpy as np
import pytest

from tests.label import oracle
from velmora._ext import label

CASES = [("time", 300, "forward"), ("time", 300, "backward"), ("barrier", 15, "forward"),
         ("range", 20, "forward"), ("range", 20, "backward"), ("duration", 20, "forward"),
         ("duration", 20, "backward")]


@pytest.fixture(scope="module")
def path():
    return oracle.generated_day(["BTCUSDT", "ETHUSDT"], look_back_rows=60, look_ahead_days=1, seed=9)


def labels_and_targets(fm, params):
    fmap, _ = label.calculate_return({k: v.copy() for k, v in fm.items()}, {}, params)
    day = params["date"]
    start, end = (oracle.pd.Timestamp(day) + oracle.pd.Timedelta("10s")).value, (
        oracle.pd.Timestamp(day) + oracle.pd.Timedelta("1d")).value
    p = label.ReturnPreparedData(params["return_type"], False, 1, False, start, end,
                                 *(fm[k] for k in oracle.BASIC))
    p.prepare_all()
    c = label.ReturnCalculator(*[params[k] for k in oracle.OPTIONS])
    c.update_horizon_limits(p)
    target, _, _, _ = c.calculate_target_time(p, params["pred_horizons"][0])
    return fmap[f"ret-{params['pred_horizons'][0]}"], target


@pytest.mark.parametrize("rule,h,direction", CASES)
def test_prices_after_the_target_do_not_change_the_label(path, rule, h, direction):
    params = oracle.default_params(rule, pred_horizons=[h], direction=direction,
                                   horizon_limits=[1, 1] if direction == "forward" and rule in ("time", "barrier")
                                   else ([1, 3] if direction == "forward" else [0.3, 1]))
    ret, target = labels_and_targets(path, params)
    rng = np.random.default_rng(1)
    index = path["price"].index
    checked = 0
    for symbol in ret.columns:
        valid_rows = np.flatnonzero(ret[symbol].notna().to_numpy())
        for row in rng.choice(valid_rows, 4, replace=False):
            t = ret.index[row]
            after = index > target[symbol].loc[t]
            fm = {k: v.copy() for k, v in path.items()}
            noise = np.exp(rng.normal(0, 0.01, after.sum()))
            fm["price"].loc[after, symbol] = fm["price"].loc[after, symbol].to_numpy() * noise
            fm["move"].loc[after, symbol] = fm["move"].loc[after, symbol].to_numpy() + 0.5
            changed, _ = labels_and_targets(fm, params)
            assert changed[symbol].loc[t] == ret[symbol].loc[t]
            checked += 1
    assert checked == 4 * len(ret.columns)
