"""Families walk their columns in blocks side by side, and a call's columns are
split into pieces over the core's threads: on a table wider than a block,
stored by rows, every symbol gets the result it gets alone, on any number of
threads."""
import numpy as np
import pytest

from . import oracle_price
from velmora._ext import feature

SWAP, SPOT = "Binance_LinearSwap", "Binance_Spot"
SYMBOLS = tuple(f"S{j:02d}USDT" for j in range(19))
# the first and last column of blocks of 3, 8 and 16 columns, and the tail
PROBED = [SYMBOLS[j] for j in (0, 2, 3, 7, 8, 15, 16, 18)]


def window(m):
    return 40 * 10 * m


FAMILIES = [
    ("macd", lambda m: (m, 12, 26, 9, SWAP)),
    ("rsi", lambda m: (m, 14, SWAP)),
    ("price_move_range", lambda m: (m, window(m), SWAP)),
    ("price_trend", lambda m: (m, window(m), SWAP)),
    ("price_volume_corr", lambda m: (m, window(m), SWAP)),
    ("ohlcv", lambda m: (m, window(m), SWAP, SPOT)),
    ("high_low_quantile", lambda m: (m, window(m), [0.9], SWAP)),
    ("volatility", lambda m: (m, window(m), SWAP)),
    ("high_low_time", lambda m: (m, window(m), SWAP)),
    ("volume", lambda m: (m, window(m), SWAP, SPOT)),
    ("directional_volume", lambda m: (m, window(m), SWAP, SPOT)),
    ("count_volume", lambda m: (m, window(m), SWAP, SPOT)),
    ("price_hl_volume", lambda m: (m, window(m), SWAP, SPOT)),
    ("volume_spike_ohlcv", lambda m: (m, window(m), SWAP, SPOT)),
    ("kline_engulfing", lambda m: (m, 5, 30, SWAP)),
]


@pytest.fixture(scope="module")
def wide_map():
    fm = oracle_price.random_features_map(days=1, symbols=SYMBOLS, merge_steps=(6,), seed=11,
                                          other_columns=("bc", "sc"))
    for em in (SWAP, SPOT):
        for name in ("bc", "sc"):
            df, cdf = feature.MergedIntervalFeatureCalculator("sum", 6).calculate(fm[f"{em}.{name}_10s"])
            fm[f"{em}.{name}_60s"], fm[f"{em}.c{name}_60s"] = df, cdf
    assert not fm[f"{SWAP}.mclose_10s"]["S00USDT"].to_numpy().flags.c_contiguous  # columns read with a stride
    return fm


@pytest.mark.parametrize("m", [1, 6])
@pytest.mark.parametrize("family, args_of", FAMILIES, ids=[f for f, _ in FAMILIES])
def test_wide_table_gives_each_symbol_its_own_result(monkeypatch, wide_map, family, args_of, m):
    method = getattr(feature.PYFeatureCalculator(), f"add_{family}_features")
    # one thread: the call whole; two and eight: pieces of 3 columns and of 1
    wholes = {}
    for threads in ("1", "2", "8"):
        monkeypatch.setenv("OMP_NUM_THREADS", threads)
        wholes[threads] = method(dict(wide_map), *args_of(m))
    keys = [k for k in wholes["1"] if "|" in k]
    assert keys
    for symbol in PROBED:
        alone = method({k: v[[symbol]] for k, v in wide_map.items()}, *args_of(m))
        for key in keys:
            for threads, whole in wholes.items():
                np.testing.assert_array_equal(whole[key][symbol].to_numpy(), alone[key][symbol].to_numpy(),
                                              err_msg=f"{key} {symbol} on {threads} threads")
