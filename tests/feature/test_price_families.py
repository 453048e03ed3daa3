"""Price and bar families against their pandas transcription on random maps,
the output keys of a full plan, and the argument checks."""
import numpy as np
import pandas as pd
import pytest

from . import oracle_price as oracle
from velmora import _ext

SWAP, SPOT = "Binance_LinearSwap", "Binance_Spot"

# Outputs without a logarithm or exponential are the same operations in the
# same order as the transcription and must match it bit for bit. The window
# moments (price_trend, price_volume_corr, volatility) are summed in another
# order than the transcription's two passes.
EXACT = ("macd|", "price_move_range|", "high_low_time|high_time", "high_low_time|low_time")


def plan_calls(m, signal_time):
    return [
        ("macd", (m, 12, 26, 9, SWAP)),
        ("macd", (m, 1, 3, 2, SPOT)),
        ("rsi", (m, 14, SWAP)),
        ("price_move_range", (m, signal_time, SWAP)),
        ("price_trend", (m, signal_time, SWAP)),
        ("price_volume_corr", (m, signal_time, SWAP)),
        ("ohlcv", (m, signal_time, SWAP, SPOT)),
        ("ohlcv", (m, signal_time, SPOT)),
        ("high_low_quantile", (m, signal_time, [0.9, 0.7, 0.975], SWAP)),
        ("volatility", (m, signal_time, SWAP)),
        ("high_low_time", (m, signal_time, SWAP)),
    ]


def run(calls, fm, ours=True):
    calc = _ext.feature.PYFeatureCalculator()
    for family, args in calls:
        if ours:
            assert getattr(calc, f"add_{family}_features")(fm, *args) is fm
        else:
            oracle.FAMILIES[family](fm, *args)
    return fm


@pytest.mark.parametrize(
    "merge_step, signal_time, offset_rows",
    [(1, 150, 0), (6, 330, 0), (6, 300, 3)],
    ids=["step1", "step6", "step6-table-starts-inside-a-bar"],
)
def test_families_match_pandas_transcription(merge_step, signal_time, offset_rows):
    base = oracle.random_features_map(days=2, merge_steps=(merge_step,), seed=merge_step + offset_rows,
                                      offset_rows=offset_rows)
    inputs = {k: v.copy() for k, v in base.items()}
    ours = run(plan_calls(merge_step, signal_time), dict(base))
    ref = run(plan_calls(merge_step, signal_time), dict(base), ours=False)
    assert list(ours) == list(ref)
    for key in ref:
        if "|" not in key:
            continue
        got, want = ours[key], ref[key]
        pd.testing.assert_index_equal(got.index, want.index)
        pd.testing.assert_index_equal(got.columns, want.columns)
        assert got.dtypes.eq(np.float64).all()
        g, w = got.to_numpy(), want.to_numpy()
        assert np.array_equal(np.isnan(g), np.isnan(w)), key
        assert np.isfinite(w).any() or "price_move_range" in key, key
        if key.startswith(EXACT):
            assert np.array_equal(g, w, equal_nan=True), key
        else:
            # a logarithm may differ by one unit in the last place, a window
            # moment by a few (a correlation near 0 is held by atol)
            np.testing.assert_allclose(g, w, rtol=1e-9, atol=1e-10, equal_nan=True, err_msg=key)
    for key, table in inputs.items():  # inputs are left as they were
        pd.testing.assert_frame_equal(base[key], table)


def test_output_keys_and_order_of_full_plan():
    fm = run(plan_calls(6, 300), oracle.random_features_map(days=1, merge_steps=(6,)))
    keys = [k for k in fm if "|" in k]
    assert keys == [
        "macd|macd0|6-12-26-9-Bi_Sw", "macd|macd1|6-12-26-9-Bi_Sw", "macd|macd2|6-12-26-9-Bi_Sw",
        "macd|macd0|6-1-3-2-Bi_Sp", "macd|macd1|6-1-3-2-Bi_Sp", "macd|macd2|6-1-3-2-Bi_Sp",
        "rsi|rsi0|6-14-Bi_Sw", "rsi|rsi1|6-14-Bi_Sw",
        "price_move_range|range0|6-300-Bi_Sw", "price_move_range|range1|6-300-Bi_Sw",
        "price_trend|slope|6-300-Bi_Sw", "price_trend|r2|6-300-Bi_Sw", "price_trend|prediction|6-300-Bi_Sw",
        "price_volume_corr|corr0|6-300-Bi_Sw", "price_volume_corr|corr1|6-300-Bi_Sw",
        "ohlcv|open|6-300-Bi_Sw", "ohlcv|high|6-300-Bi_Sw", "ohlcv|low|6-300-Bi_Sw", "ohlcv|vwap|6-300-Bi_Sw",
        "ohlcv|vwap|6-300-Bi_Sp", "ohlcv|vwap_diff|6-300-Bi_Sw-Bi_Sp",
        # the Spot entry overwrites its own vwap key in place and adds the rest
        "ohlcv|open|6-300-Bi_Sp", "ohlcv|high|6-300-Bi_Sp", "ohlcv|low|6-300-Bi_Sp",
        "high_low_quantile|high_0.9|6-300-Bi_Sw", "high_low_quantile|low_0.1|6-300-Bi_Sw",
        "high_low_quantile|high_0.7|6-300-Bi_Sw", "high_low_quantile|low_0.3|6-300-Bi_Sw",
        "high_low_quantile|high_0.975|6-300-Bi_Sw", "high_low_quantile|low_0.025|6-300-Bi_Sw",
        "volatility|ret_std|6-300-Bi_Sw", "volatility|std_norm_high|6-300-Bi_Sw",
        "volatility|std_norm_low|6-300-Bi_Sw",
        "high_low_time|high_time0|6-300-Bi_Sw", "high_low_time|low_time0|6-300-Bi_Sw",
        "high_low_time|high_low_time_diff|6-300-Bi_Sw", "high_low_time|high_time1|6-300-Bi_Sw",
        "high_low_time|low_time1|6-300-Bi_Sw",
    ]


def test_key_pieces_are_the_arguments_str():
    fm = oracle.random_features_map(days=1, merge_steps=(6,))
    calc = _ext.feature.PYFeatureCalculator()
    calc.add_rsi_features(fm, np.int64(6), np.int64(14), SWAP)
    calc.add_volatility_features(fm, 6, np.int64(300), SWAP)
    assert "rsi|rsi0|6-14-Bi_Sw" in fm and "volatility|ret_std|6-300-Bi_Sw" in fm


@pytest.mark.parametrize(
    "family, args",
    [
        ("price_move_range", (6, 59, SWAP)),
        ("price_trend", (6, 0, SWAP)),
        ("price_volume_corr", (6, -60, SWAP)),
        ("ohlcv", (6, 30, SWAP, SPOT)),
        ("high_low_quantile", (6, 30, [0.9], SWAP)),
        ("volatility", (1, 9, SWAP)),
        ("high_low_time", (6, 59, SWAP)),
        ("macd", (6, 0, 26, 9, SWAP)),
        ("macd", (6, 12, 26, 0, SWAP)),
        ("rsi", (6, 0, SWAP)),
        # merge steps below one bar and beyond 64 bits
        ("rsi", (0, 14, SWAP)),
        ("macd", (-6, 12, 26, 9, SWAP)),
        ("price_trend", (0, 300, SWAP)),
        ("volatility", (2**70, 300, SWAP)),
    ],
)
def test_windows_shorter_than_one_bar_are_refused_before_any_lookup(family, args):
    fm = {}  # any lookup would raise KeyError
    with pytest.raises(ValueError, match="^only support "):
        getattr(_ext.feature.PYFeatureCalculator(), f"add_{family}_features")(fm, *args)
    assert fm == {}


@pytest.mark.parametrize("levels", [[0.9, 1.5], [0.9, 1], [0.9, 0.0], [0.9, 1e-05], [0.9, float("nan")], [0.9, True]])
def test_bad_quantile_levels_are_refused_before_anything_is_stored(levels):
    fm = oracle.random_features_map(days=1, merge_steps=(6,))
    before = list(fm)
    with pytest.raises(ValueError, match="^only support "):
        _ext.feature.PYFeatureCalculator().add_high_low_quantile_features(fm, 6, 300, levels, SWAP)
    assert list(fm) == before
    with pytest.raises(ValueError, match="^only support "):  # checked before the tables are read
        _ext.feature.PYFeatureCalculator().add_high_low_quantile_features({}, 6, 300, levels, SWAP)


def test_quantile_level_that_is_no_number_fails_before_storing():
    fm = oracle.random_features_map(days=1, merge_steps=(6,))
    before = list(fm)
    with pytest.raises(TypeError):
        _ext.feature.PYFeatureCalculator().add_high_low_quantile_features(fm, 6, 300, [0.9, "0.1"], SWAP)
    assert list(fm) == before


@pytest.mark.parametrize("family, args, missing", [
    ("macd", (6, 12, 26, 9, SWAP), SWAP + ".cmclose_60s"),
    ("volatility", (6, 300, SWAP), SWAP + ".cclose_60s"),
    ("high_low_quantile", (6, 300, [], SWAP), SWAP + ".clow_60s"),
])
def test_missing_input_raises_before_anything_is_stored(family, args, missing):
    fm = oracle.random_features_map(days=1, merge_steps=(6,))
    del fm[missing]
    before = list(fm)
    with pytest.raises(KeyError, match=missing.replace(".", r"\.")):
        getattr(_ext.feature.PYFeatureCalculator(), f"add_{family}_features")(fm, *args)
    assert list(fm) == before


@pytest.mark.parametrize("family, args", [
    ("price_volume_corr", (6, 300, SWAP)),
    ("ohlcv", (6, 300, SWAP, SPOT)),
])
def test_open_bar_rescaling_needs_a_first_row(family, args):
    # the rescaling origin is the first row of the market's tables: none, no features
    fm = {k: v.iloc[:0] for k, v in oracle.random_features_map(days=1, merge_steps=(6,)).items()}
    before = list(fm)
    with pytest.raises(IndexError):
        getattr(_ext.feature.PYFeatureCalculator(), f"add_{family}_features")(fm, *args)
    with pytest.raises(IndexError):
        oracle.FAMILIES[family](dict(fm), *args)
    assert list(fm) == before


def test_ohlcv_missing_reference_input_keeps_trade_outputs():
    fm = oracle.random_features_map(days=1, merge_steps=(6,))
    del fm[SPOT + ".cspq_60s"]
    with pytest.raises(KeyError):
        _ext.feature.PYFeatureCalculator().add_ohlcv_features(fm, 6, 300, SWAP, SPOT)
    assert [k for k in fm if "|" in k] == [f"ohlcv|{n}|6-300-Bi_Sw" for n in ("open", "high", "low", "vwap")]


def assert_match_transcription(ours, ref, base, exact=()):
    """The keys the transcription adds, in its order, on its axes, with its values."""
    new = [k for k in ref if k not in base]
    assert [k for k in ours if k not in base] == new
    for key in new:
        got, want = ours[key], ref[key]
        pd.testing.assert_index_equal(got.index, want.index)
        pd.testing.assert_index_equal(got.columns, want.columns)
        g, w = got.to_numpy(), want.to_numpy()
        assert np.array_equal(np.isnan(g), np.isnan(w)), key
        assert np.isfinite(w).any(), key
        if key.startswith(exact):
            assert np.array_equal(g, w, equal_nan=True), key
        else:
            np.testing.assert_allclose(g, w, rtol=1e-9, atol=1e-10, equal_nan=True, err_msg=key)
    return new


def reshaped_feed(fm, market, change):
    return {k: (change(v) if k.startswith(market + ".") else v) for k, v in fm.items()}


@pytest.fixture(scope="module")
def small_map():
    return oracle.random_features_map(days=1, merge_steps=(6,), seed=5)


# A delisted reference symbol has no column in the reference feed's keys; a
# reference feed may also list a symbol the trade feed lacks.
@pytest.mark.parametrize("change, missing", [
    (lambda t: t.drop(columns="BUSDT"), "BUSDT"),
    (lambda t: t.assign(BBUSDT=t["AUSDT"] * 1.01).sort_index(axis=1), None),
], ids=["reference-lacks-a-trade-symbol", "reference-has-an-extra-symbol"])
def test_ohlcv_reference_on_other_symbols_aligns_like_pandas(small_map, change, missing):
    base = reshaped_feed(small_map, SPOT, change)
    calls = [("ohlcv", (6, 300, SWAP, SPOT))]
    ours = run(calls, dict(base))
    new = assert_match_transcription(ours, run(calls, dict(base), ours=False), base)
    ref_columns = base[SPOT + ".price"].columns
    for key in new:  # trade outputs keep the trade symbols, the others cover both feeds
        want = small_map[SWAP + ".price"].columns
        if not key.endswith("-Bi_Sw"):
            want = want.union(ref_columns)
        assert list(ours[key].columns) == list(want), key
    if missing:
        assert ours["ohlcv|vwap|6-300-Bi_Sp"][missing].isna().all()
        assert ours["ohlcv|vwap_diff|6-300-Bi_Sw-Bi_Sp"][missing].isna().all()
        assert ours["ohlcv|vwap|6-300-Bi_Sw"][missing].notna().any()


@pytest.mark.parametrize("family, args, exact, cut_first, cut_last", [
    ("macd", (6, 12, 26, 9, SWAP), ("macd|",), ".price", ".cmclose_60s"),
    ("ohlcv", (6, 300, SWAP, SPOT), (), ".price", ".cbq_60s"),
])
def test_tables_on_other_rows_are_aligned_like_pandas(small_map, family, args, exact, cut_first, cut_last):
    # the first table (whose first row fixes the open-bar rescaling) lacks the
    # first rows, another table the last ones: computed on the union of rows
    base = dict(small_map)
    base[SWAP + cut_first] = base[SWAP + cut_first].iloc[7:]
    base[SWAP + cut_last] = base[SWAP + cut_last].iloc[:-5]
    calls = [(family, args)]
    ours = run(calls, dict(base))
    new = assert_match_transcription(ours, run(calls, dict(base), ours=False), base, exact)
    assert all(ours[k].index.equals(small_map[SWAP + ".price"].index) for k in new)


def test_full_plan_through_add_features():
    names = _ext.tools.Constants.get_interval_features("LinearSwap")
    raw = oracle.random_features_map(days=2, merge_steps=(), other_columns=names, seed=11)
    plan = {
        "macd": [[6, 12, 26, 9, SWAP], [1, 5, 10, 3, SWAP]],
        "rsi": [[6, 14, SWAP]],
        "price_move_range": [[6, 300, SWAP]],
        "price_trend": [[1, 300, SWAP]],
        "price_volume_corr": [[6, 300, SWAP]],
        "ohlcv": [[6, 300, SWAP, SPOT]],
        "high_low_quantile": [[6, 300, [0.9, 0.95], SWAP]],
        "volatility": [[6, 300, SWAP]],
        "high_low_time": [[6, 3600, SWAP]],
    }
    day = pd.Timestamp("2024-03-02").value
    start, end = day + 10 * 10**9, day + 86400 * 10**9
    result = _ext.feature.PYFeatureCalculator().add_features(raw, plan, {"method": "", "patterns": []}, start, end)
    tail = "6-300-Bi_Sw"
    assert list(result) == [
        "macd|macd0|6-12-26-9-Bi_Sw", "macd|macd1|6-12-26-9-Bi_Sw", "macd|macd2|6-12-26-9-Bi_Sw",
        "macd|macd0|1-5-10-3-Bi_Sw", "macd|macd1|1-5-10-3-Bi_Sw", "macd|macd2|1-5-10-3-Bi_Sw",
        "rsi|rsi0|6-14-Bi_Sw", "rsi|rsi1|6-14-Bi_Sw",
        f"price_move_range|range0|{tail}", f"price_move_range|range1|{tail}",
        "price_trend|slope|1-300-Bi_Sw", "price_trend|r2|1-300-Bi_Sw", "price_trend|prediction|1-300-Bi_Sw",
        f"price_volume_corr|corr0|{tail}", f"price_volume_corr|corr1|{tail}",
        f"ohlcv|open|{tail}", f"ohlcv|high|{tail}", f"ohlcv|low|{tail}", f"ohlcv|vwap|{tail}",
        "ohlcv|vwap|6-300-Bi_Sp", f"ohlcv|vwap_diff|{tail}-Bi_Sp",
        f"high_low_quantile|high_0.9|{tail}", f"high_low_quantile|low_0.1|{tail}",
        f"high_low_quantile|high_0.95|{tail}", f"high_low_quantile|low_0.05|{tail}",
        f"volatility|ret_std|{tail}", f"volatility|std_norm_high|{tail}", f"volatility|std_norm_low|{tail}",
        "high_low_time|high_time0|6-3600-Bi_Sw", "high_low_time|low_time0|6-3600-Bi_Sw",
        "high_low_time|high_low_time_diff|6-3600-Bi_Sw", "high_low_time|high_time1|6-3600-Bi_Sw",
        "high_low_time|low_time1|6-3600-Bi_Sw",
        "price", "move", "funding_rate", "funding_time",
    ]
    # the same features from the transcription on the map cut at the day's end
    ref = {k: v.loc[:end] for k, v in oracle.random_features_map(days=2, merge_steps=(6,), seed=11).items()}
    for family, arg_lists in plan.items():
        for args in arg_lists:
            oracle.FAMILIES[family](ref, *args)
    for key, table in result.items():
        if "|" in key:
            want = ref[key].loc[start:]
            assert table.index[0] == start and table.index[-1] == end
            np.testing.assert_allclose(table.to_numpy(), want.to_numpy(), rtol=1e-9, atol=1e-10, err_msg=key)


@pytest.mark.parametrize("market, error", [("Kraken_Spot", KeyError), ("Binance", ValueError),
                                           ("Binance_Linear_Swap", ValueError)])
def test_bad_market_name_fails_before_any_lookup(market, error):
    fm = {}
    with pytest.raises(error):
        _ext.feature.PYFeatureCalculator().add_volatility_features(fm, 6, 300, market)
    with pytest.raises(error):
        _ext.feature.PYFeatureCalculator().add_ohlcv_features(fm, 6, 300, market, SPOT)
    assert fm == {}
