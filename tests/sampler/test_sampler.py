"""Event sampling: the trigger test, the event scan and the day's sampling against the pandas transcription."""
import numpy as np
import pandas as pd
import pytest

from tests.sampler import oracle
from velmora._ext import sampler, tools

DAY = "20240102"
NS = 10**9


def grid(day, n, start_row=1):
    return pd.Index(pd.Timestamp(day).value + (np.arange(n) + start_row) * 10 * NS, name="ts")


def price_table(n, symbols=("A", "B", "C"), seed=0, gaps=0.0, day=DAY, start_row=1):
    rng = np.random.default_rng(seed)
    x = 100 * np.exp(np.cumsum(rng.normal(0, 4e-4, (n, len(symbols))), axis=0))
    x[rng.random(x.shape) < gaps] = np.nan
    return pd.DataFrame(x, index=grid(day, n, start_row), columns=pd.Index(list(symbols), name="symbol"))


@pytest.mark.parametrize("mode,time,move,expected", [
    ("any", 60, 0, True), ("any", 59.9, 30, True), ("any", 59.9, 29.9, False),
    ("all", 60, 30, True), ("all", 60, 29.9, False), ("all", 59.9, 30, False),
])
def test_trigger_test_includes_equality(mode, time, move, expected):
    assert sampler.check_is_triggered(mode, 60, 30, time, move) is expected
    assert sampler.check_is_triggered(trigger_mode=mode, min_time=60, min_move=30, time=time, move=move) is expected


def test_unsupported_trigger_mode_fails_at_the_first_test_only():
    with pytest.raises(ValueError, match="^only support any and all\ntrigger_mode is 'some'$"):
        sampler.check_is_triggered("some", 1, 1, 0, 0)
    price = price_table(5)
    with pytest.raises(ValueError, match="^only support any and all\ntrigger_mode is 'some'$"):
        sampler.sample_valid_data(price, np.zeros(price.shape, bool), False, "some", 60, 30)
    empty = price.iloc[:0]
    assert sampler.sample_valid_data(empty, np.zeros((0, 3), bool), False, "some", 60, 30).shape == (0, 3)
    no_symbols = price.iloc[:, :0]
    assert sampler.sample_valid_data(no_symbols, np.zeros((5, 0), bool), True, "some", 60, 30).shape == (5, 0)


@pytest.mark.parametrize("shared", [False, True])
@pytest.mark.parametrize("mode,min_time,min_move", [("any", 120, 25), ("all", 60, 10), ("any", 0, 1e9),
                                                     ("all", -1, 0), ("any", 1e9, 8)])
def test_event_scan_equals_the_transcription(shared, mode, min_time, min_move):
    price = price_table(2000, symbols=list("ABCDEFGHIJ"), seed=1, gaps=0.05)
    valid = np.random.default_rng(2).random(price.shape) > 0.1
    got = sampler.sample_valid_data(price, valid, shared, mode, min_time, min_move)
    expected = oracle.sample_valid_data(price, valid, shared, mode, min_time, min_move)
    pd.testing.assert_frame_equal(got, expected)
    assert got.to_numpy().any()


def test_worked_example_events_every_60_seconds():
    price = price_table(40, symbols=["A", "B"])
    valid = np.ones(price.shape, bool)
    valid[6, 1] = False
    got = sampler.sample_valid_data(price, valid, False, "any", 60, 1e9)
    assert list(np.flatnonzero(got["A"])) == [6, 12, 18, 24, 30, 36]
    assert list(np.flatnonzero(got["B"])) == [7, 13, 19, 25, 31, 37]
    # a zero threshold samples every valid row, the first one included
    every = sampler.sample_valid_data(price, valid, False, "any", 0, 1e9)
    np.testing.assert_array_equal(every.to_numpy(), valid)
    # shared mode: one stream, invalid where any symbol is invalid
    shared = sampler.sample_valid_data(price, valid, True, "any", 60, 1e9)
    assert list(np.flatnonzero(shared["A"])) == list(np.flatnonzero(shared["B"])) == [7, 13, 19, 25, 31, 37]


def test_first_price_after_a_gap_carries_the_whole_move():
    p = np.array([100.0, np.nan, np.nan, 101.0, 101.0])
    price = pd.DataFrame({"A": p}, index=grid(DAY, 5))
    # a move of ln(1.01) = 99.5 bp at row 3 only
    got = sampler.sample_valid_data(price, np.ones((5, 1), bool), False, "any", 1e9, 99)
    assert list(np.flatnonzero(got["A"])) == [3]
    got = sampler.sample_valid_data(price, np.ones((5, 1), bool), False, "any", 1e9, 100)
    assert not got["A"].any()


def day_map(seed=0, symbols=("A", "B", "C")):
    """A labelled day: basic tables over the day before, the day and the day after; features and labels over
    the day window, with missing cells; a decay label."""
    rng = np.random.default_rng(seed)
    full = price_table(3 * 8640, symbols, seed=seed, gaps=0.02, day="20240101", start_row=0)
    window = (full.index > pd.Timestamp(DAY).value) & (full.index <= pd.Timestamp("20240103").value)
    idx, cols = full.index[window], full.columns

    def table(nan_share, scale=1.0):
        t = pd.DataFrame(rng.normal(0, scale, (len(idx), len(cols))), index=idx, columns=cols)
        return t.mask(rng.random(t.shape) < nan_share)

    fmap = {"price": full, "move": full.diff().cumsum(), "funding_rate": full * 0 + 1e-4, "funding_time": full * 0 + 4}
    fmap["rsi|1|14"] = table(0.01)
    fmap["volatility|1|600"] = table(0.0)
    fmap["volatility|1|600"].iloc[100:110, 1] = np.inf
    fmap["volatility|1|600"].iloc[:50, 0] = np.nan
    fmap["ret-60"] = table(0.02, 10)
    late = table(0.0, 10)
    late.iloc[-30:] = np.nan
    fmap["ret-300"] = late
    fmap["ret_decay-60,1"] = fmap["ret-60"].copy()
    return fmap


PARAMS = dict(recency_method="", recency_limit=1, is_move_shared=False, trigger_mode="any", min_time=120, min_move=20,
              date=DAY)


@pytest.mark.parametrize("changes", [{}, {"is_move_shared": True}, {"trigger_mode": "all", "min_time": 30},
                                     {"recency_method": "linear", "recency_limit": 3},
                                     {"recency_method": "exponential", "recency_limit": 0.5}])
def test_sampled_day_equals_the_transcription(changes):
    dates = ["20240101", DAY, "20240103"]
    tools.Constants.set({"DATES": dates})
    params = {**PARAMS, **changes}
    fmap = day_map()
    given = dict(fmap)
    expected = oracle.sample_data(dict(fmap), params, dates)
    got = sampler.sample_data(fmap, params)
    assert got is fmap and list(got) == list(expected)
    for key in expected:
        pd.testing.assert_frame_equal(got[key], expected[key])
    # tables handed in are never changed; untouched entries stay the same objects
    for key in ("rsi|1|14", "volatility|1|600", "ret_decay-60,1"):
        assert got[key] is given[key]
    assert given["ret-60"].notna().sum().sum() > got["ret-60"].notna().sum().sum() > 0
    assert len(got["price"]) == 8640 and got["funding_time"].index.equals(got["price"].index)
    # the two horizons keep different rows
    assert not got["ret-60"].notna().equals(got["ret-300"].notna())


def test_date_weight_scales_the_thresholds():
    dates = ["20240101", DAY]
    tools.Constants.set({"DATES": dates})
    # linear weights 1, 3 divided by their mean 2: the day weighs 1.5
    weighted = sampler.sample_data(day_map(), {**PARAMS, "recency_method": "linear", "recency_limit": 3})
    plain = sampler.sample_data(day_map(), {**PARAMS, "min_time": 80, "min_move": 20 / 1.5})
    pd.testing.assert_frame_equal(weighted["ret-60"], plain["ret-60"])


def test_map_without_features_blanks_its_labels_without_a_scan():
    tools.Constants.set({"DATES": [DAY]})
    fmap = {k: v for k, v in day_map().items() if "|" not in k}
    got = sampler.sample_data(fmap, {**PARAMS, "trigger_mode": "unsupported"})
    for key in ("ret-60", "ret-300"):
        assert got[key].isna().all().all() and got[key].index.equals(got["price"].index)
    assert got["ret_decay-60,1"].notna().any().any()


@pytest.mark.parametrize("dates,params,error", [
    ([DAY], {k: v for k, v in PARAMS.items() if k != "min_move"}, KeyError),
    (["20240101"], PARAMS, KeyError),
    ([], PARAMS, KeyError),
    ([DAY], {**PARAMS, "recency_method": "cubic"}, ValueError),
    ([DAY], {**PARAMS, "trigger_mode": "some"}, ValueError),
])
def test_errors(dates, params, error):
    tools.Constants.set({"DATES": dates})
    with pytest.raises(error):
        sampler.sample_data(day_map(), params)


def test_missing_basic_entry_is_a_key_error():
    tools.Constants.set({"DATES": [DAY]})
    fmap = day_map()
    del fmap["funding_time"]
    with pytest.raises(KeyError):
        sampler.sample_data(fmap, PARAMS)


@pytest.mark.parametrize("key", ["recency_method", "recency_limit"])
def test_missing_key_names_the_sampler_mapping(key):
    with pytest.raises(KeyError) as info:
        sampler.sample_data(day_map(), {k: v for k, v in PARAMS.items() if k != key})
    assert info.value.args == (key,) and info.value.__notes__ == ["in sampler_params_dict"]


def with_features(kind):
    """The labelled day with feature tables the aligned sum treats apart: an int64 table, sums that overflow
    or meet opposite infinities, and tables whose rows or columns differ from the others'."""
    fmap = day_map()
    base = fmap["rsi|1|14"]
    if kind == "int64 table":
        # -1 read as float64 bits would be a NaN
        days = np.random.default_rng(5).integers(-1, 7, base.shape)
        fmap["time|day_of_week"] = pd.DataFrame(days, index=base.index, columns=base.columns)
    elif kind == "overflow":
        big = base.copy()
        big.iloc[:200] = 1.5e308
        big.iloc[200:400] = -1.5e308
        other = big.copy()
        other.iloc[300:400] = 1.5e308
        # rows 0-299 overflow, rows 300-399 cancel
        fmap["a|big"], fmap["b|big"] = big, other
        fmap["c|inf"] = base.mask(base > 1.5, np.inf).mask(base < -1.5, -np.inf)
        fmap["d|inf"] = base.mask(base < -1.5, np.inf)
    elif kind == "reordered columns":
        fmap["a|reordered"] = base[base.columns[::-1]] * 2
    elif kind == "fewer rows":
        fmap["a|fewer"] = base.iloc[100:]
    elif kind == "float32 table":
        fmap["a|f32"] = base.astype(np.float32)
    return fmap


@pytest.mark.parametrize("kind", ["int64 table", "overflow", "reordered columns", "fewer rows", "float32 table"])
def test_sampled_day_with_unusual_feature_tables_for_any_thread_count(kind, monkeypatch):
    tools.Constants.set({"DATES": [DAY]})
    expected = oracle.sample_data(with_features(kind), PARAMS, [DAY])
    for threads in ("1", "3"):
        monkeypatch.setenv("OMP_NUM_THREADS", threads)
        got = sampler.sample_data(with_features(kind), PARAMS)
        for key in ("ret-60", "ret-300"):
            pd.testing.assert_frame_equal(got[key], expected[key])
