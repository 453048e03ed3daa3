"""The label entry and the per-horizon label: keys, decay copies, sub-horizons, adjustments, weights and
data-issue records."""
import numpy as np
import pandas as pd
import pytest

from tests.label import oracle
from velmora._ext import label

MESSAGE = "DataInsufficientWarning: Target time exceeds current samples for (pred_horizon={}, sub_horizon={})"


@pytest.fixture(scope="module")
def short_day():
    """Two symbols, no look-ahead day: the day's last rows run out of data."""
    return oracle.generated_day(["BTCUSDT", "ETHUSDT"], look_back_rows=0, look_ahead_days=0)


def run(fm, **kw):
    fm = {k: v.copy() for k, v in fm.items()}
    return label.calculate_return(fm, {}, oracle.default_params(**kw))


def labels(fmap):
    return sorted(k for k in fmap if k.startswith("ret"))


@pytest.fixture
def counting(monkeypatch):
    """Counts the horizons the calculator is asked for (the entry finds the class through its submodule)."""
    asked = []

    class Counting(label.ReturnCalculator):
        def calculate_return(self, features_map, data_issues, prepared_data, pred_horizon):
            asked.append(pred_horizon)
            return super().calculate_return(features_map, data_issues, prepared_data, pred_horizon)

    monkeypatch.setattr(label, "ReturnCalculator", Counting)
    return asked


@pytest.mark.parametrize("horizons,multipliers,computed,keys", [
    ([60], [], [60], ["ret-60", "ret_decay-60,1"]),
    ([60], [0.5, 2], [30, 60, 120], ["ret-60", "ret_decay-60,0.5", "ret_decay-60,1", "ret_decay-60,2"]),
    ([60, 120], [2], [60, 120, 240], ["ret-120", "ret-60", "ret_decay-120,1", "ret_decay-120,2",
                                      "ret_decay-60,1", "ret_decay-60,2"]),
    ([60], [1.0, 2], [60, 120], ["ret-60", "ret_decay-60,1", "ret_decay-60,2"]),
    ([45], [0.5, 1.5], [22, 45, 67], ["ret-45", "ret_decay-45,0.5", "ret_decay-45,1", "ret_decay-45,1.5"]),
    ([100], [0.29], [28, 100], ["ret-100", "ret_decay-100,0.29", "ret_decay-100,1"]),
    ([60.0], [2], [60, 120], ["ret-60", "ret_decay-60.0,1", "ret_decay-60.0,2"]),
    ([], [2], [], []),
])
def test_label_keys_and_computation_horizons(day_map, counting, horizons, multipliers, computed, keys):
    fmap, _ = run(day_map, pred_horizons=horizons, decay_multipliers=multipliers)
    assert counting == computed and labels(fmap) == keys
    for key in keys:
        if key.startswith("ret_decay-"):
            h, m = key[len("ret_decay-"):].split(",")
            pd.testing.assert_frame_equal(fmap[key], run(day_map, pred_horizons=[int(float(h) * float(m))])[0][
                f"ret-{int(float(h) * float(m))}"])


def test_decay_labels_are_copies_and_the_basic_tables_come_back(day_map):
    basic = {k: day_map[k] for k in oracle.BASIC}
    fmap, _ = label.calculate_return(day_map, {}, oracle.default_params(decay_multipliers=[2]))
    assert fmap is day_map and all(fmap[k] is basic[k] for k in basic)
    fmap["ret-60"].iloc[:, :] = 0.0
    assert fmap["ret_decay-60,1"].abs().sum().sum() > 0


def test_data_issues_of_requested_and_auxiliary_horizons(short_day):
    issues = {"BTCUSDT": [["earlier", "record"]]}
    fm = {k: v.copy() for k, v in short_day.items()}
    fmap, out = label.calculate_return(fm, issues, oracle.default_params(pred_horizons=[60], decay_multipliers=[2]))
    assert out is issues and "ret-120" not in fmap
    assert out["BTCUSDT"][0] == ["earlier", "record"]
    assert out["BTCUSDT"][1:] == [[(2, 60, 60), MESSAGE.format(60, 60)], [(2, 120, 120), MESSAGE.format(120, 120)]]
    assert list(out) == ["BTCUSDT", "ETHUSDT"]
    # the last rows of the day have no label: their targets lie beyond the data
    assert fmap["ret-60"].iloc[-6:].isna().all().all() and fmap["ret-60"].iloc[-7].notna().all()


@pytest.fixture
def subs(monkeypatch):
    """The horizons the calculator computes raw returns for, in order."""
    asked = []

    class Recording(label.ReturnCalculator):
        def calculate_raw_return(self, prepared_data, pred_horizon):
            asked.append(pred_horizon)
            return super().calculate_raw_return(prepared_data, pred_horizon)

    monkeypatch.setattr(label, "ReturnCalculator", Recording)
    return asked


def test_sub_horizons_weights_and_records(short_day, subs):
    fmap, issues = run(short_day, pred_horizons=[5], n_multi=3, multi_limits=[0.5, 1.5])
    assert subs == [2, 5, 8]
    subs.clear()
    fmap, issues = run(short_day, pred_horizons=[60], n_multi=2, multi_limits=[1, 1])
    assert subs == [60, 60] and issues["BTCUSDT"] == [[(2, 60, 60), MESSAGE.format(60, 60)]] * 2
    single, _ = run(short_day, pred_horizons=[60])
    pd.testing.assert_frame_equal(fmap["ret-60"], single["ret-60"])


@pytest.mark.parametrize("limits,expected", [
    ([0.35, 1.45], [31, 81, 130]),
    # a float32 array's multiples stay float32: 0.35f * 90 rounds to 32, 0.35 * 90 to 31
    (np.array([0.35, 1.45], dtype=np.float32), [32, 81, 130]),
    (pd.Series(np.array([0.35, 1.45], dtype=np.float32)), [32, 81, 130]),
    (pd.Series([1.45, 0.35], index=[1, 0]), [130, 81, 31]),  # by position, as the setting is checked
])
def test_sub_horizons_of_each_written_form(short_day, subs, limits, expected):
    run(short_day, pred_horizons=[90], n_multi=3, multi_limits=limits)
    assert subs == expected


def test_duration_labels_and_discrete_labels(day_map):
    fmap, _ = run(day_map, return_type="duration", pred_horizons=[20], horizon_limits=[1, 3],
                  neutralization_method="mean", is_discrete=True, is_funding_adjusting=True)
    seconds = fmap["ret-20"] * 20
    assert np.allclose(seconds.stack() % 10, 0) and (seconds.stack() > 0).all()
    fmap, _ = run(day_map, pred_horizons=[60], is_discrete=True)
    assert set(np.unique(fmap["ret-60"].stack())) <= {-1.0, 0.0, 1.0}
    fmap, _ = run(day_map, pred_horizons=[60], is_discrete=True, n_multi=2, multi_limits=[1, 2], horizon_limits=[1, 2])
    assert fmap["ret-60"].index[-1] == pd.Timestamp("20240103").value


def test_half_life_weights():
    calc = label.ReturnCalculator(*[oracle.default_params(half_life=30)[k] for k in oracle.OPTIONS])
    duration = pd.DataFrame({"A": [0.0, 30.0, np.nan]})
    assert calc.calculate_weight(duration)["A"].tolist()[:2] == [1.0, 0.5] and np.isnan(
        calc.calculate_weight(duration)["A"].iloc[2])
    flat = label.ReturnCalculator(*[oracle.default_params()[k] for k in oracle.OPTIONS]).calculate_weight(duration)
    assert flat["A"].tolist() == [1, 1, 1] and flat["A"].dtype == np.int64


@pytest.mark.parametrize("kw,error,message", [
    (dict(return_type="ranged"), ValueError, "^only support time, barrier, range and duration$"),
    (dict(return_type="ranged", pred_horizons=[]), ValueError, "^only support time, barrier, range and duration$"),
    (dict(return_type="range", merge_step=7), ValueError, "^only support merged interval length dividing 86400\n"),
    (dict(return_type="range", direction="both"), ValueError, "^only support forward, backward and nearest$"),
    (dict(neutralization_method="mode"), ValueError, "^only support mean, median, mean_std and median_std$"),
    (dict(duration_handling_method="trim", duration_vlimits=[1, 2]), ValueError, "^only support clip and drop$"),
    (dict(target_time_selection_method="middle"), ValueError,
     "^only support hitting, first, last, dominant and endpoint$"),
    (dict(target_time_selection_method="first", candidate_compression_side="x"), ValueError,
     "^only support valid, invalid and both$"),
    (dict(n_multi=0), ZeroDivisionError, "division by zero"),
    (dict(multi_limits=[1]), IndexError, None),
    (dict(decay_multipliers=(2,)), TypeError, "can only concatenate list"),
])
def test_option_errors(day_map, kw, error, message):
    with pytest.raises(error, match=message):
        run(day_map, **kw)


def test_neutralization_needs_several_symbols_and_parameters_are_required(day_map):
    one = {k: v[["BTCUSDT"]] for k, v in day_map.items()}
    with pytest.raises(ValueError, match="^only support multiple symbols$"):
        run(one, neutralization_method="mean")
    params = oracle.default_params()
    del params["half_life"]
    with pytest.raises(KeyError, match="half_life"):
        label.calculate_return(day_map, {}, params)
    with pytest.raises(KeyError, match="funding_time"):
        label.calculate_return({k: day_map[k] for k in oracle.BASIC[:3]}, {}, oracle.default_params())
    with pytest.raises(TypeError, match="calculate_return"):
        label.calculate_return(day_map, {})


def test_tables_of_text_fail_with_the_array_library_error():
    from tests.label.helpers import table

    price = table([1.0, 2.0, 3.0]).astype(object)
    price.iloc[1, 0] = "x"
    p = label.ReturnPreparedData("time", False, 1, False, int(price.index[0]), int(price.index[-1]), price,
                                 price, price, price)
    with pytest.raises(ValueError, match="could not convert string to float"):
        p.prepare_all()
    with pytest.raises(ValueError, match="invalid literal"):
        label.ReturnCalculator.find_extreme_time(["a"], [1], [1.0], 1)


@pytest.fixture
def searching(monkeypatch):
    """Records every target search the calculator starts (the entry finds the class through its submodule)."""
    searched = []

    class Searching(label.ReturnCalculator):
        def initialize_target_time(self, prepared_data, pred_horizon):
            searched.append(pred_horizon)
            return super().initialize_target_time(prepared_data, pred_horizon)

    monkeypatch.setattr(label, "ReturnCalculator", Searching)
    return searched


DIRECTION = "^only support forward, backward and nearest$"


@pytest.mark.parametrize("kw,error,message,notes", [
    (dict(return_type="time", direction="foo"), ValueError, DIRECTION, []),
    (dict(return_type="barrier", direction="foo"), ValueError, DIRECTION, []),
    (dict(return_type="range", direction="foo"), ValueError, DIRECTION, []),
    (dict(return_type="duration", direction=None), ValueError, DIRECTION, []),
    (dict(deduplication_method="foo"), ValueError,
     "^only support first and last for deduplication_method, got 'foo'$", []),
    (dict(return_type="barrier", deduplication_method=True), ValueError,
     "^only support first and last for deduplication_method, got True$", []),
    (dict(return_type="range", merge_step=0), ValueError, "^only support merged interval length dividing 86400\n",
     ["merge_step is 0"]),
    (dict(n_multi=0), ZeroDivisionError, "division by zero", ["n_multi must be at least 1, got 0"]),
    (dict(n_multi=-2), ValueError, None, ["n_multi must be at least 1, got -2"]),
])
def test_unsupported_values_say_what_is_supported_before_any_target_search(short_day, searching, kw, error,
                                                                           message, notes):
    fm = {k: v.copy() for k, v in short_day.items()}
    with pytest.raises(error, match=message) as info:
        label.calculate_return(fm, {}, oracle.default_params(pred_horizons=[30, 60], **kw))
    assert getattr(info.value, "__notes__", []) == notes
    assert searching == [] and labels(fm) == []


def test_merge_step_0_is_no_error_where_the_rule_uses_single_rows(short_day):
    fmap, _ = run(short_day, return_type="time", merge_step=0, pred_horizons=[30])
    assert labels(fmap) == ["ret-30", "ret_decay-30,1"]
