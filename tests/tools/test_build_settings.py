"""The settings of a dataset build as a user types them: a text where a list is expected, a wrong type, a name
the keys cannot hold or a pair of limits in the wrong order is refused naming the key and the value, by the
day's step that reads it and by the run before any day starts; the forms the settings allow pass and give the
same table. A "time" horizon that no row reaches is warned of, and a build without rows names the step that
left none."""
import copy
import functools
import warnings

import numpy as np
import pandas as pd
import pytest

from tests.fixtures.market_data import generate_market_data
from tests.label.oracle import default_params
from velmora._ext import data, feature, label, parallel, sampler, tools

DATE = "20240102"
SWAP = "Binance_LinearSwap"


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    """BTCUSDT and ETHUSDT traded, XRPUSDT delisted ("NULL" in the symbol map); the built day 20240102."""
    path = tmp_path_factory.mktemp("settings")
    generate_market_data(path, ["20240101", "20240102", "20240103"], ["BTCUSDT", "ETHUSDT", "XRPUSDT"], seed=5,
                         delisted={"XRPUSDT": "NULL"})
    return path


def params(tree):
    """The four mappings of a valid build, as a driver gives them (no "date")."""
    return {
        "data": {"data_dir": str(tree), "look_back_days": 1, "look_ahead_days": 1,
                 "static_symbols": ["BTCUSDT", "ETHUSDT"], "dynamic_symbols": {"rule": "", "count": 0},
                 "symbol_mode": "any",
                 "feeds": [{"exchange": "Binance", "market": "LinearSwap", "is_trade": True},
                           {"exchange": "Binance", "market": "Spot", "is_trade": False}],
                 "sources": ["primary"], "is_sources_combined": False, "mapping": "default"},
        "feature": {"features": {"rsi": [[1, 14, SWAP]], "volatility": [[6, 600, SWAP]]},
                    "selector": {"method": "drop", "patterns": ["std_norm"]}, "is_validating": False},
        "return": {k: v for k, v in default_params("time", pred_horizons=[60, 300], decay_multipliers=[2]).items()
                   if k != "date"},
        "sampler": {"recency_method": "", "recency_limit": 1, "is_move_shared": False, "trigger_mode": "any",
                    "min_time": 60, "min_move": 30},
    }


def dated(mapping):
    return dict(mapping, date=DATE)


@pytest.fixture(scope="module")
def day(tree):
    """The valid day's maps after each step: (data map, features map, labelled map)."""
    p = params(tree)
    raw, _ = data.read_data_to_features_map(dated(p["data"]))
    features, *_ = feature.add_features(raw, {}, dated(p["feature"]))
    labelled, _ = label.calculate_return(dict(features), {}, dated(p["return"]))
    return raw, features, labelled


def run_day_step(kind, mapping, day):
    """The day's step that first reads the mapping, called directly as a user can."""
    raw, features, labelled = day
    tools.Constants.set({"DATES": [DATE]})
    if kind == "data":
        return data.read_data_to_features_map(dated(mapping))
    if kind == "feature":
        return feature.add_features(raw, {}, dated(mapping))
    if kind == "return":
        return label.calculate_return(dict(features), {}, dated(mapping))
    return sampler.sample_data(dict(labelled), dated(mapping))


CALLS = []


def recording_day(*args):
    """A day task that records that it ran (the build runs its days in this process: n_jobs 1)."""
    CALLS.append(args[0])
    return parallel.prepare_daily_full_features_df(*args)


def build(mappings, task=parallel.prepare_daily_full_features_df):
    tools.Constants.set({"DATES": [DATE]})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = parallel.prepare_full_features_df(
            functools.partial(tools.set_constants, {"DATES": [DATE]}), task, mappings["data"], mappings["feature"],
            mappings["return"], mappings["sampler"], 1)
    return result, [w for w in caught if w.category is RuntimeWarning]


def changed(tree, kind, change):
    p = copy.deepcopy(params(tree))
    change(p[kind])
    return p


def feed(i, **names):
    def change(d):
        d["feeds"][i].update(names)
    return change


def put(**values):
    return lambda d: d.update(values)


SYMBOLS = "only support a list of symbols for static_symbols, got 'BTCUSDT'"
REVERSED = "only support {} with the lower limit at most the upper one, got {}"
FEEDS = "only support a list of feeds (mappings with exchange, market and is_trade) for feeds, got "
ONE_FEED = pd.Series({"exchange": "Binance", "market": "LinearSwap", "is_trade": True})  # one feed's fields


def float_step(step):
    """A family's merge step given as a float: refused as a text is, with the note saying where."""
    return ("feature", put(features={"rsi": [[step, 14, SWAP]]}), TypeError,
            f"only support integer merge_step, got {step!r}",
            f"merge_step is {step!r} in the argument list [{step!r}, 14, 'Binance_LinearSwap'] of 'rsi'")


# kind, change, error, message, note
REFUSED = {
    "static symbols as one text": (
        "data", put(static_symbols="BTCUSDT"), TypeError, SYMBOLS, None),
    "sources as one text": (
        "data", put(sources="primary"), TypeError, "only support a list of source names for sources, got 'primary'",
        None),
    "feeds as one text": (
        "data", put(feeds="Binance"), TypeError,
        "only support a list of feeds (mappings with exchange, market and is_trade) for feeds, got 'Binance'", None),
    "one feed's fields as a pandas Series": ("data", put(feeds=ONE_FEED), TypeError, FEEDS + repr(ONE_FEED), None),
    "a dynamic count as text": (
        "data", put(dynamic_symbols={"rule": "top_turnover", "count": "2"}), TypeError,
        "only support integer dynamic_symbols['count'], got '2'", None),
    "a negative dynamic count": (
        "data", put(dynamic_symbols={"rule": "top_turnover", "count": -1}), ValueError,
        "only support a count of at least 0 for dynamic_symbols['count'], got -1", None),
    "an exchange name with '.'": (
        "data", feed(0, exchange="Bin.ance"), ValueError,
        "only support exchange names without '.', got 'Bin.ance': '.' ends the exchange and market name in the "
        "features map's keys (such as 'Binance_LinearSwap.price')", None),
    "a market name with '_'": (
        "data", feed(1, market="Spot_Margin"), ValueError,
        "only support market names without '_', got 'Spot_Margin': '_' joins the exchange and the market in the "
        "features map's keys (such as 'Binance_LinearSwap')", None),
    "a market name with '.'": (
        "data", feed(1, market="Spot.x"), ValueError,
        "only support market names without '.', got 'Spot.x': '.' ends the exchange and market name in the "
        "features map's keys (such as 'Binance_LinearSwap.price')", None),
    "a merge step as text": (
        "feature", put(features={"rsi": [["6", 14, SWAP]]}), TypeError, "only support integer merge_step, got '6'",
        "merge_step is '6' in the argument list ['6', 14, 'Binance_LinearSwap'] of 'rsi'"),
    "a whole-float merge step": float_step(6.0),
    "a numpy float merge step": float_step(np.float64(6)),
    "a fractional merge step": float_step(2.5),
    "one argument list without its list": (
        "feature", put(features={"rsi": [6, 14, SWAP]}), TypeError,
        "only support a list of argument lists for features['rsi'], got [6, 14, 'Binance_LinearSwap']", None),
    "book levels as one text": (
        "feature", put(features={"ob_volume": [[6, 600, "15", SWAP]]}), TypeError,
        "only support a list of book levels for levels, got '15'", None),
    "quantile levels as one number": (
        "feature", put(features={"high_low_quantile": [[6, 3600, 0.9, SWAP]]}), TypeError,
        "only support a list of quantile levels for quantiles, got 0.9", None),
    "selector patterns as one text": (
        "feature", put(selector={"method": "keep", "patterns": "rsi"}), TypeError,
        "only support a list of texts for selector['patterns'], got 'rsi'", None),
    "horizons as one number": (
        "return", put(pred_horizons=60), TypeError, "only support a list of horizons for pred_horizons, got 60", None),
    "horizons as texts": (
        "return", put(pred_horizons=["60"]), TypeError,
        "only support a list of horizons for pred_horizons, got ['60']", None),
    "decay multipliers as one text": (
        "return", put(decay_multipliers="2"), TypeError,
        "only support a list of multipliers for decay_multipliers, got '2'", None),
    "a range merge step as text": (
        "return", put(return_type="range", horizon_limits=[1, 2], pred_horizons=[20], merge_step="6"), TypeError,
        "only support integer merge_step, got '6'", None),
    "a whole-float range merge step": (
        "return", put(return_type="range", horizon_limits=[1, 2], pred_horizons=[20], merge_step=6.0), TypeError,
        "only support integer merge_step, got 6.0", None),
    "horizon limits as a 2-D array": (
        "return", put(return_type="range", pred_horizons=[20], horizon_limits=np.array([[1, 2]])), TypeError,
        "only support a list of two limits for horizon_limits, got array([[1, 2]])", None),
    "duration quantile limits as a 2-D array": (
        "return", put(duration_handling_method="clip", duration_qlimits=np.array([[0.1, 0.9]])), TypeError,
        "only support a list of two limits for duration_qlimits, got array([[0.1, 0.9]])", None),
    "n_multi as text": (
        "return", put(n_multi="2", multi_limits=[1, 2]), TypeError, "only support integer n_multi, got '2'", None),
    "half_life as text": (
        "return", put(half_life="30"), TypeError, "only support a number for half_life, got '30'", None),
    "reversed horizon limits": (
        "return", put(return_type="range", pred_horizons=[20], horizon_limits=[2, 1]), ValueError,
        REVERSED.format("horizon_limits", "[2, 1]"), None),
    "reversed duration value limits": (
        "return", put(duration_handling_method="drop", duration_vlimits=[2, 0.5]), ValueError,
        REVERSED.format("duration_vlimits", "[2, 0.5]"), None),
    "reversed duration quantile limits": (
        "return", put(duration_handling_method="clip", duration_qlimits=[0.9, 0.1]), ValueError,
        REVERSED.format("duration_qlimits", "[0.9, 0.1]"), None),
    "min_time as text": (
        "sampler", put(min_time="60"), TypeError, "only support a number for min_time, got '60'", None),
    "min_move as text": (
        "sampler", put(min_move="30"), TypeError, "only support a number for min_move, got '30'", None),
}


@pytest.mark.parametrize("case", list(REFUSED))
def test_a_setting_of_a_wrong_form_is_refused_naming_it_by_its_step_and_before_the_run(tree, day, case):
    kind, change, error, message, note = REFUSED[case]
    mappings = changed(tree, kind, change)
    with pytest.raises(error) as info:
        run_day_step(kind, mappings[kind], day)
    assert str(info.value) == message and getattr(info.value, "__notes__", [None])[0] == note
    CALLS.clear()
    with pytest.raises(error) as info:
        build(mappings, recording_day)
    assert str(info.value) == message and CALLS == []  # no day started


def test_the_forms_the_settings_allow_give_the_same_table(tree):
    """Tuples for lists, numpy numbers for numbers, and the settings the chosen options leave unread (a merge
    step or reversed limits under "time", a count without a rule) pass."""
    (full, *_), caught = build(params(tree))
    assert caught == [] and len(full) > 0
    p = params(tree)
    p["data"].update(static_symbols=("ETHUSDT", np.str_("BTCUSDT")), sources=("primary",),
                     feeds=tuple(p["data"]["feeds"]), dynamic_symbols={"rule": "", "count": "any"})
    p["feature"].update(features={"rsi": ((np.int64(1), 14, SWAP),), "volatility": [[np.int64(6), 600, SWAP]]},
                        selector={"method": "drop", "patterns": ("std_norm",)})
    p["return"].update(pred_horizons=(np.int64(60), np.int32(300)), decay_multipliers=[np.int64(2)], merge_step="6",
                       horizon_limits=[2, 1], n_multi=np.int64(1), half_life=0.0, duration_vlimits=[2, 1])
    p["sampler"].update(min_time=np.float64(60), min_move=np.int32(30))
    (same, *_), caught = build(p)
    assert caught == []
    pd.testing.assert_frame_equal(same, full, check_exact=True)


@pytest.mark.parametrize("held", [
    lambda feeds: pd.Series(feeds, index=[1, 0]), pd.Index, lambda feeds: np.array(feeds, dtype=object), tuple,
], ids=["Series", "Index", "array", "tuple"])
def test_feeds_held_in_a_series_index_array_or_tuple_are_read_as_the_list(tree, day, held):
    """Each of the readers of feeds takes the feeds it holds, by position; a Series of feeds, which has keys, is
    no single feed."""
    p = params(tree)["data"]
    feeds = held(p["feeds"])
    assert data.get_trade_exchange_market(feeds) == ("Binance", "LinearSwap")
    raw, _ = data.read_data_to_features_map(dated({**p, "feeds": feeds}))
    assert list(raw) == list(day[0])
    for key, table in day[0].items():
        pd.testing.assert_frame_equal(raw[key], table, check_exact=True)


HORIZON_65 = ("under return_type 'time' a row gets a label only where another row lies exactly the horizon ahead, "
              "whatever the direction, and rows are 10 s apart (DUMP_TIME_INTERVAL): the horizon 65 s (ret-65, "
              "ret_decay-65,1) is no multiple of 10 s, so its labels are empty on every row")


@pytest.mark.parametrize("direction", ["forward", "backward", "nearest"])
def test_a_time_horizon_off_the_rows_is_warned_of_and_leaves_the_other_labels_alone(day, direction):
    _, features, _ = day
    rparams = default_params("time", pred_horizons=[60, 65], direction=direction)
    with pytest.warns(RuntimeWarning) as caught:
        labelled, _ = label.calculate_return(dict(features), {}, rparams)
    assert [str(w.message) for w in caught] == [HORIZON_65]
    assert labelled["ret-65"].isna().all().all()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        alone, _ = label.calculate_return(dict(features), {}, default_params("time", pred_horizons=[60]))
    pd.testing.assert_frame_equal(labelled["ret-60"], alone["ret-60"], check_exact=True)


def test_a_run_warns_once_of_a_time_horizon_off_the_rows_and_of_decay_horizons(tree):
    p = params(tree)
    p["return"].update(pred_horizons=[60, 65])
    (full, *_), caught = build(p)
    assert [str(w.message) for w in caught] == [HORIZON_65]
    assert full["ret-65"].isna().all() and full["ret-60"].notna().any()

    p["return"].update(pred_horizons=[60], decay_multipliers=[0.25, 2])
    _, caught = build(p)
    assert [str(w.message) for w in caught] == [
        "under return_type 'time' a row gets a label only where another row lies exactly the horizon ahead, "
        "whatever the direction, and rows are 10 s apart (DUMP_TIME_INTERVAL): the horizon 15 s "
        "(ret_decay-60,0.25) is no multiple of 10 s, so its labels are empty on every row"]


@pytest.mark.parametrize("change", [put(features={}), put(selector={"method": "keep", "patterns": ["nothing"]})],
                         ids=["an empty plan", "a selector keeping none"])
def test_a_build_without_any_feature_names_the_feature_step(tree, change):
    (full, *_), caught = build(changed(tree, "feature", change))
    assert len(full) == 0
    [warning] = caught
    assert str(warning.message).startswith(
        "no date of the run gave a row (1 date): no feature row on 20240102 (no feature key: the plan gives none, "
        "or its selector keeps none)")


def test_a_delisted_static_symbol_is_said_to_be_delisted(tree):
    (full, *_), caught = build(changed(tree, "data", put(static_symbols=["XRPUSDT"])))
    assert len(full) == 0
    [warning] = caught
    assert str(warning.message).startswith(
        "no date of the run gave a row (1 date): no data read on 20240102 (its trade symbols are delisted: 'XRPUSDT' "
        "('NULL' in the symbol map))")

    (full, *_), caught = build(changed(tree, "data", put(static_symbols=["BTCUSDT", "ETHUSDT", "XRPUSDT"])))
    assert set(full.index.get_level_values("symbol")) == {"BTCUSDT", "ETHUSDT"}
    [warning] = caught
    assert str(warning.message) == (
        "a static symbol gave no row on any date of the run (1 date); the table holds the other symbols:\n"
        "  'XRPUSDT': no data read on 20240102 (delisted: 'NULL' in the symbol map); its first data issue: "
        "20240102: SymbolDelistedWarning: Trade symbol is delisted")
