"""Plans that cannot run on the day's map: each error keeps its type and its key, and a note says what to do."""
import pytest

from velmora._ext import feature

from . import entry_day
from .entry_day import SPOT, SWAP

FAMILIES = ["basis", "bbo_count", "bbo_idq", "bbo_move", "count_volume", "directional_volume", "fixedstart",
            "funding_rate", "funding_time", "high_low_quantile", "high_low_time", "index", "kline_engulfing", "macd",
            "ob_center", "ob_volume", "ohlcv", "price_hl_volume", "price_move_range", "price_trend",
            "price_volume_corr", "rsi", "spread", "time", "volatility", "volume", "volume_spike_ohlcv"]
SPOT_NOTE = ("{} reads {}, which a Spot feed does not record: the funding and index families need a LinearSwap "
             "market")
MARKET_FORM = "an exchange (Binance, Bybit, Okex) and a market (LinearSwap, Spot) joined by '_'"


@pytest.mark.parametrize("plan,error,key,note", [
    ({"ob_volume": [[6, 60, [1, 2], SWAP]]}, KeyError, "Binance_LinearSwap.bid_l2_pq_60s",
     "book level 2 is not held for Binance_LinearSwap: readable levels are 1, 5, 15 and 25"),
    ({"funding_rate": [[6, 60, SPOT]]}, KeyError, "Binance_Spot.funding_rate",
     SPOT_NOTE.format("funding_rate", "Binance_Spot.funding_rate")),
    ({"funding_time": [[SPOT]]}, KeyError, "Binance_Spot.funding_time",
     SPOT_NOTE.format("funding_time", "Binance_Spot.funding_time")),
    ({"index": [[6, 60, SPOT]]}, KeyError, "Binance_Spot.index_price",
     SPOT_NOTE.format("index", "Binance_Spot.index_price")),
    ({"basis": [[6, 60, "Bybit_LinearSwap", SPOT]]}, KeyError, "Bybit_LinearSwap.price",
     "Bybit_LinearSwap is not among the day's feeds (Binance_LinearSwap and Binance_Spot)"),
    ({"volume": [[6, 60, SWAP, "Okex_Spot"]]}, KeyError, "Okex_Spot.bpq_60s",
     "Okex_Spot is not among the day's feeds (Binance_LinearSwap and Binance_Spot)"),
    ({"basis": [[6, 60, SWAP, ""]]}, ValueError, "not enough values to unpack (expected 2, got 1)",
     "ref_exchange_market of basis is empty: name a feed of the day, " + MARKET_FORM),
    ({"rsi": [[6, 60, "Kraken_Spot"]]}, KeyError, "Kraken",
     "exchange_market of rsi is 'Kraken_Spot', not " + MARKET_FORM),
    ({"foo": [[6, 60, SWAP]]}, AttributeError, "'PYFeatureCalculator' object has no attribute 'add_foo_features'",
     "known families: " + ", ".join(FAMILIES)),
    ({"rsi": [[6, 60, SWAP], [0, 60, SWAP]]}, ValueError, "only support merged interval length dividing 86400",
     "merge_step is 0 in the argument list [0, 60, 'Binance_LinearSwap'] of 'rsi'"),
])
def test_error_keeps_type_and_key_and_says_what_to_do(plan, error, key, note):
    with pytest.raises(error) as info:
        feature.add_features(*entry_day.day(), entry_day.params(plan))
    assert (info.value.args[0] if error is KeyError else str(info.value)) == key
    assert info.value.__notes__ == [note]


def test_a_subclass_family_is_known_and_the_look_back_side_names_its_own():
    class Extra(feature.PYFeatureCalculator):
        def add_extra_features(self, features_map):
            return features_map

    with pytest.raises(AttributeError) as info:
        Extra().process_features({}, {"foo": [[]]}, entry_day.ALL)
    assert "extra, fixedstart" in info.value.__notes__[0]
    with pytest.raises(AttributeError, match="add_foo_look_back") as info:
        feature.LookBackCalculator(0).process_features({}, {"foo": [[]]}, entry_day.ALL)
    assert info.value.__notes__[0].startswith("known families: basis, bbo_count")
