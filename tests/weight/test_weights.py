import numpy as np
import pandas as pd
import pytest

from tests.weight import oracle
from velmora._ext import tools, weight

DAY = 86_400 * 10 ** 9
DATES = ["20240101", "20240102", "20240103", "20240104"]
T0 = int(pd.Timestamp("2024-01-01").value)


def settings(**over):
    s = {"recency_method": None, "recency_limit": 2, "max_min_ratio": 1, "vlimits": None, "qlimits": None,
         "is_qlimits_shared": True, "is_clipped": False, "is_sign_balanced": False, "is_scale_adjusting": False,
         "is_pos_neg_shared": True}
    s.update(over)
    return s


@pytest.fixture
def rows():
    tools.set_constants({"DATES": DATES})
    rng = np.random.default_rng(11)
    n = 300
    y = rng.normal(0.02, 1.0, size=n)
    ts = pd.Index(T0 + 10 ** 10 * np.sort(rng.integers(1, 3 * 8640 + 1, size=n)), name="ts")
    symbol = pd.Index(rng.choice(["b", "a", "c"], size=n), name="symbol")
    return y, ts, symbol


CASES = [
    settings(),
    settings(recency_method="linear", recency_limit=3),
    settings(recency_method="exponential", recency_limit=0.5),
    settings(max_min_ratio=3, vlimits=[0.2, 1.5], is_clipped=True),
    settings(max_min_ratio=3, vlimits=[0.2, 1.5], qlimits=[0.0, 1.0]),
    settings(max_min_ratio=4, qlimits=[0.1, 0.9], is_clipped=True),
    settings(max_min_ratio=4, qlimits=[0.1, 0.9], is_qlimits_shared=False, is_clipped=True),
    settings(max_min_ratio=4, qlimits=[0.2, 0.7], is_qlimits_shared=False),
    settings(is_sign_balanced=True),
    settings(is_sign_balanced=True, is_scale_adjusting=True, is_pos_neg_shared=False),
    settings(recency_method="linear", max_min_ratio=2, qlimits=[0.3, 0.8], is_clipped=True, is_sign_balanced=True,
             is_scale_adjusting=True, is_pos_neg_shared=False, is_qlimits_shared=False),
]


@pytest.mark.parametrize("s", CASES)
def test_weights_match_pandas(rows, s):
    y, ts, symbol = rows
    got = weight.setup_weight(s)(y, ts, symbol)
    np.testing.assert_allclose(got, oracle.weight(y, ts, symbol, DATES, s), rtol=1e-12)
    assert got.mean() == pytest.approx(1.0)


def test_all_factors_off_gives_ones(rows):
    y, ts, symbol = rows
    np.testing.assert_array_equal(weight.setup_weight(settings())(y, ts, symbol), np.ones(len(y)))


def test_sign_balance_worked_values():
    calc = weight.WeightCalculator(None, 2, 1, None, None, True, False, True, False, False)
    got = calc.calculate_sign_balanced_weight(np.array([1.0, 1.0, 1.0, -1.0]), pd.Index(list("ssss")))
    np.testing.assert_allclose(got, [2 / 3, 2 / 3, 2 / 3, 2])
    zero = calc.calculate_sign_balanced_weight(np.array([2.0, 0.0, -1.0]), pd.Index(list("sss")))
    assert zero[1] == pytest.approx(np.sqrt(1 * 1) * 2 / 2)


@pytest.mark.parametrize("clipped,want", [(True, [0.5, 0.5, 1, 1.5, 1.5]), (False, [0, 0.5, 1, 1.5, 2.5])])
def test_magnitude_worked_values(clipped, want):
    calc = weight.WeightCalculator(None, 2, 3, [1, 2], None, True, clipped, False, False, True)
    got = calc.calculate_max_min_weight(np.array([0.5, -1, 1.5, 2, -3]), pd.Index(list("sssss")))
    np.testing.assert_allclose(got, want)


def test_magnitude_factor_is_floored_at_zero():
    calc = weight.WeightCalculator(None, 2, 3, [1, 2], None, True, False, False, False, True)
    assert calc.calculate_max_min_weight(np.array([0.1]), pd.Index(["s"]))[0] == 0.0


def test_one_signed_labels_get_factor_one_or_the_mean_of_the_others():
    calc = weight.WeightCalculator(None, 2, 1, None, None, True, False, True, False, True)
    np.testing.assert_array_equal(calc.calculate_sign_balanced_weight(np.array([1.0, 2.0, 0.0]), list("sss")), 1.0)
    per_symbol = weight.WeightCalculator(None, 2, 1, None, None, True, False, True, True, False)
    got = per_symbol.calculate_sign_balanced_weight(np.array([1.0, 1.0, -2.0, 3.0, 2.0]), np.array(list("aaabb")))
    np.testing.assert_allclose(got, [4 / 3] * 5)


def test_linear_recency_over_three_dates():
    tools.set_constants({"DATES": DATES[:3]})
    calc = weight.WeightCalculator("linear", 2, 1, None, None, True, False, False, False, True)
    ts = np.array([T0 + 10 ** 10, T0 + DAY, T0 + 2 * DAY + 5])  # midnight carries the next day's date
    np.testing.assert_allclose(calc.calculate_recency_weight(ts), [2 / 3, 1, 4 / 3])


def test_factors_are_called_through_the_object(rows):
    y, ts, symbol = rows

    class Custom(weight.WeightCalculator):
        def calculate_recency_weight(self, ts):
            return np.arange(1.0, len(ts) + 1)

        def calculate_max_min_weight(self, y, symbol):
            return np.full(len(y), 2.0)

        def calculate_sign_balanced_weight(self, y, symbol):
            return np.full(len(y), 3.0)

    got = Custom(*settings().values()).calculate_weight(y, ts, symbol)
    np.testing.assert_allclose(got, np.arange(1.0, len(y) + 1) / np.arange(1.0, len(y) + 1).mean())


def test_weight_errors(rows):
    y, ts, symbol = rows
    with pytest.raises(KeyError):
        weight.setup_weight({k: v for k, v in settings().items() if k != "is_pos_neg_shared"})
    with pytest.raises(ValueError, match="^only support linear and exponential$"):
        weight.setup_weight(settings(recency_method="square"))(y, ts, symbol)
    tools.set_constants({"DATES": DATES[1:]})
    with pytest.raises(KeyError):
        weight.setup_weight(settings())(y, ts, symbol)
    tools.set_constants({"DATES": DATES})
    with pytest.raises(ValueError, match="^only support"):
        weight.setup_weight(settings(max_min_ratio=2))(y, ts, symbol)
    with pytest.raises(TypeError):
        weight.setup_weight(settings(max_min_ratio="2"))(y, ts, symbol)
    with pytest.raises(ValueError, match="^only support"):
        weight.setup_weight(settings(max_min_ratio=3, vlimits=[5, 6]))(np.full(3, 0.1), ts[:3], symbol[:3])
