"""Labels of a generated day against the numpy/pandas transcription of the same rules, option by option."""
import numpy as np
import pandas as pd
import pytest

from tests.label import oracle
from velmora._ext import label

CASES = {
    "time": ("time", dict(pred_horizons=[60, 300], decay_multipliers=[0.5, 2])),
    "time backward limits": ("time", dict(direction="backward", horizon_limits=[0.5, 2])),
    "time multi half-life": ("time", dict(n_multi=3, multi_limits=[0.5, 1.5], half_life=120)),
    "time funding horizon": ("time", dict(pred_horizons=[600], is_funding_adjusting=True, is_horizon_adjusting=True)),
    "time discrete mean_std": ("time", dict(is_discrete=True, neutralization_method="mean_std")),
    "time median": ("time", dict(neutralization_method="median")),
    "barrier": ("barrier", dict(pred_horizons=[10, 30])),
    "barrier nearest dedup": ("barrier", dict(pred_horizons=[15], direction="nearest", deduplication_method="last")),
    "barrier clip vlimits": ("barrier", dict(pred_horizons=[10], duration_handling_method="clip",
                                             duration_vlimits=[0.5, 3])),
    "range merge 6": ("range", dict(pred_horizons=[20], merge_step=6, horizon_limits=[1, 3])),
    "range weighted nearest": ("range", dict(pred_horizons=[20], merge_step=6, is_internal_weighted=True,
                                             direction="nearest", horizon_limits=[0.5, 1.5])),
    "range backward dedup first": ("range", dict(pred_horizons=[25], direction="backward", horizon_limits=[0.8, 1],
                                                 deduplication_method="first")),
    "range drop qlimits": ("range", dict(pred_horizons=[20], merge_step=3, horizon_limits=[1, 3], duration_handling_method="drop",
                                         duration_qlimits=[0.1, 0.9])),
    "range clip shared qlimits": ("range", dict(pred_horizons=[20], horizon_limits=[1, 3], duration_handling_method="clip",
                                                duration_qlimits=[0.2, 0.8], is_duration_qlimits_shared=True)),
    "duration nearest": ("duration", dict(pred_horizons=[30], direction="nearest", horizon_limits=[0.5, 2])),
    "range inner move": ("range", dict(pred_horizons=[20], merge_step=6, is_inner_move=True, horizon_limits=[1, 3])),
    "duration inner move": ("duration", dict(pred_horizons=[30], is_inner_move=True, horizon_limits=[0.5, 2])),
    "duration multi": ("duration", dict(pred_horizons=[30], n_multi=2, multi_limits=[0.5, 1], half_life=600,
                                     horizon_limits=[1, 3])),
}
SELECTION = [(m, side) for m in ("hitting", "first", "last", "dominant", "endpoint")
             for side in ("", "valid", "invalid", "both")][::3]


def compare(day_map, params):
    exp, exp_issues = oracle.label_day({k: v.copy() for k, v in day_map.items()}, params)
    fmap, issues = label.calculate_return(day_map, {}, params)
    assert issues == exp_issues
    for key, table in exp.items():
        pd.testing.assert_frame_equal(fmap[key], table, check_dtype=False, check_names=False, check_exact=True)
    labels = {k for k in fmap if k.startswith("ret")}
    assert labels == set(exp)
    return fmap


@pytest.mark.parametrize("case", list(CASES))
def test_labels_equal_the_transcription(day_map, case):
    rule, kw = CASES[case]
    fmap = compare(day_map, oracle.default_params(rule, **kw))
    assert fmap[next(k for k in fmap if k.startswith("ret-"))].notna().any().all()


@pytest.mark.parametrize("method,side", SELECTION)
def test_selection_on_the_path_equals_the_transcription(day_map, method, side):
    params = oracle.default_params("range", pred_horizons=[40], horizon_limits=[1, 3], target_time_selection_method=method,
                                   candidate_significance=0.5, candidate_compression_side=side)
    compare(day_map, params)


def test_time_rule_is_the_log_price_change_to_row_plus_horizon(day_map):
    h = 300
    fmap, issues = label.calculate_return(day_map, {}, oracle.default_params("time", pred_horizons=[h]))
    price = day_map["price"]
    start, end = pd.Timestamp("20240102 00:00:10").value, pd.Timestamp("20240103").value
    ts = price.index.to_numpy()
    rows = np.flatnonzero((ts >= start) & (ts <= end))
    x = np.log(price.to_numpy())
    # a row without a price has no label; a target without one reads the last earlier price
    filled = pd.DataFrame(x).ffill().to_numpy()
    direct = 10000 * (filled[rows + h // 10] - x[rows])
    expected = pd.DataFrame(direct, index=price.index[rows], columns=price.columns)
    pd.testing.assert_frame_equal(fmap[f"ret-{h}"], expected, check_names=False, rtol=0, atol=1e-12)
    assert issues == {}


def label_bytes(fmap, issues):
    """Every label table's index, columns and values, bit for bit, and the issues."""
    out = {k: (v.index.to_numpy().tobytes(), list(v.columns), v.to_numpy().tobytes())
           for k, v in fmap.items() if k.startswith("ret")}
    return out, repr(issues)


@pytest.mark.parametrize("case", list(CASES) + [f"selection {m} {side}" for m, side in SELECTION])
def test_labels_do_not_depend_on_the_thread_count(generated_day, case, monkeypatch):
    if case.startswith("selection"):
        _, method, side = (case.split(" ") + [""])[:3]
        params = oracle.default_params("range", pred_horizons=[40], horizon_limits=[1, 3],
                                       target_time_selection_method=method, candidate_significance=0.5,
                                       candidate_compression_side=side)
    else:
        rule, kw = CASES[case]
        params = oracle.default_params(rule, **kw)
    results = []
    for threads in ("1", "2", "5"):
        monkeypatch.setenv("OMP_NUM_THREADS", threads)
        day_map = {k: v.copy() for k, v in generated_day.items()}
        results.append(label_bytes(*label.calculate_return(day_map, {}, params)))
    assert results[0][0] and results[1] == results[0] and results[2] == results[0]
