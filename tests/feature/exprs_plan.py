"""A plan with every feature family: reference markets, several quantile levels and depth levels, one-row
and merged bars. Used by the key check and the end-to-end validation run."""
SWAP, SPOT = "Binance_LinearSwap", "Binance_Spot"

PLAN = {
    "time": [[]],
    "macd": [[6, 12, 26, 9, SWAP], [1, 3, 7, 2, SPOT]],
    "rsi": [[6, 14, SWAP], [1, 5, SPOT]],
    "price_move_range": [[6, 300, SWAP]],
    "price_trend": [[6, 3600, SWAP]],
    "price_volume_corr": [[6, 600, SWAP], [1, 100, SPOT]],
    "ohlcv": [[6, 300, SWAP, SPOT], [1, 60, SPOT]],
    "high_low_quantile": [[6, 600, [0.9, 0.95, 0.5, 0.75], SWAP], [1, 100, [0.99], SPOT]],
    "volatility": [[6, 600, SWAP], [1, 100, SPOT]],
    "high_low_time": [[6, 600, SWAP], [1, 100, SPOT]],
    "volume": [[6, 300, SWAP, SPOT], [1, 60, SWAP]],
    "directional_volume": [[6, 300, SWAP, SPOT], [30, 1800, SWAP]],
    "count_volume": [[6, 300, SWAP, SPOT], [1, 60, SWAP, ""]],
    "kline_engulfing": [[6, 3, 12, SWAP], [1, 2, 5, SPOT]],
    "spread": [[6, 300, SWAP], [1, 60, SPOT]],
    "bbo_idq": [[6, 300, SWAP]],
    "bbo_count": [[6, 300, SWAP]],
    "bbo_move": [[6, 300, SWAP], [1, 60, SPOT]],
    "ob_volume": [[6, 300, [1, 5, 15, 25], SWAP]],
    "ob_center": [[6, 300, [1, 5, 25], SPOT]],
    "basis": [[6, 300, SWAP, SPOT]],
    "fixedstart": [[6, SWAP]],
    "funding_rate": [[6, 3600, SWAP]],
    "funding_time": [[SWAP]],
    "index": [[6, 300, SWAP]],
}

# funding time has no engine form: the selector drops it from both forms
NO_FUNDING_TIME = {"method": "drop", "patterns": ["funding_time|"]}
