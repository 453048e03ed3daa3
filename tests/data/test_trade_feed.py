"""A Spot market as the trade feed: the basic keys it cannot give keep their KeyError, with what to do."""
import pytest

from velmora._ext import data


def test_spot_trade_feed_says_the_trade_feed_must_be_a_linear_swap_market(params):
    params["feeds"] = [{"exchange": "Binance", "market": "Spot", "is_trade": True},
                       {"exchange": "Binance", "market": "LinearSwap", "is_trade": False}]
    with pytest.raises(KeyError) as info:
        data.read_data_to_features_map(params)
    assert info.value.args == ("Binance_Spot.funding_rate_10s",)
    assert info.value.__notes__ == ["the trade feed must be a LinearSwap market: Binance_Spot records no funding_rate"]
