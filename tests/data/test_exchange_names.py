"""Exchange names are joined to the market with "_" in every key and name the overall meta file: a name holding
"_" is refused before any file is read, naming the value, whichever feed it is on."""
import re

import pytest

from velmora._ext import data

from .conftest import FEEDS, day_params

MESSAGE = ("only support exchange names without '_', got 'Bin_ance': '_' joins the exchange and the market in the "
           "features map's keys (such as 'Binance_LinearSwap')")


@pytest.mark.parametrize("feed", [0, 1], ids=["trade feed", "reference feed"])
def test_an_exchange_name_with_an_underscore_is_refused(two_sources, feed):
    feeds = [dict(f) for f in FEEDS]
    feeds[feed]["exchange"] = "Bin_ance"
    with pytest.raises(ValueError, match=f"^{re.escape(MESSAGE)}$"):
        data.read_data_to_features_map(day_params(two_sources, feeds=feeds))
