import numpy as np
import pytest

from tests.label import oracle

SYMBOLS = ["BTCUSDT", "ETHUSDT", "SOLUSDT"]


@pytest.fixture(scope="session")
def generated_day():
    """A generated day (six look-back hours, the day, one look-ahead day) of three symbols, with missing
    prices planted: a run inside the day, a short gap, and one in the look-back rows."""
    fm = oracle.generated_day(SYMBOLS, look_back_rows=2160)
    price = fm["price"]
    price.iloc[2500:2530, 0] = np.nan
    price.iloc[6001:6004, 1] = np.nan
    price.iloc[2100:2200, 2] = np.nan
    return fm


@pytest.fixture
def day_map(generated_day):
    """A fresh copy of the generated day's map for each test."""
    return {k: v.copy() for k, v in generated_day.items()}
