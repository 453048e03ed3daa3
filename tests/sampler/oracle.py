"""The sampling rules written with pandas/numpy, row by row, for comparison with the extension."""
import numpy as np
import pandas as pd


def check_is_triggered(trigger_mode, min_time, min_move, time, move):
    if trigger_mode == "any":
        return time >= min_time or move >= min_move
    if trigger_mode == "all":
        return time >= min_time and move >= min_move
    raise ValueError("only support any and all")


def cumulative_move(price):
    return np.log(price / price.ffill().shift(1)).abs().fillna(0).cumsum() * 10000


def sample_valid_data(price, is_valid, is_move_shared, trigger_mode, min_time, min_move):
    index, columns = price.index, price.columns
    time_cs = (index.to_numpy() - index.to_numpy()[0]) / 1e9 if len(index) else np.zeros(0)
    move_cs = cumulative_move(price).to_numpy()
    is_valid = np.asarray(is_valid, dtype=bool)
    if is_move_shared:
        is_valid = is_valid.all(axis=1, keepdims=True)
        move_cs = pd.DataFrame(move_cs).mean(axis=1).to_numpy()[:, None]
    is_sampled = np.zeros(is_valid.shape, dtype=bool)
    for s in range(is_valid.shape[1]):
        last_time = last_move = 0
        for i in range(len(index)):
            hit = check_is_triggered(trigger_mode, min_time, min_move, time_cs[i] - last_time, move_cs[i, s] - last_move)
            if is_valid[i, s] and hit:
                is_sampled[i, s] = True
                last_time, last_move = time_cs[i], move_cs[i, s]
    return pd.DataFrame(np.broadcast_to(is_sampled, price.shape).copy(), index=index, columns=columns)


def date_weight(recency_method, recency_limit, dates):
    if not recency_method:
        return pd.Series(1.0, index=dates)
    n = len(dates)
    if recency_method == "linear":
        w = np.linspace(1, recency_limit, n)
    else:
        w = np.exp(np.linspace(0, np.log(recency_limit), n))
    w = pd.Series(w, index=dates)
    return w / w.mean()


def sample_data(features_map, params, dates, interval=10):
    day = pd.to_datetime(params["date"])
    start, end = (day + pd.Timedelta(seconds=interval)).value, (day + pd.Timedelta("1d")).value
    for key in ("price", "move", "funding_rate", "funding_time"):
        t = features_map[key]
        features_map[key] = t[(t.index >= start) & (t.index <= end)]
    price = features_map["price"]
    w = date_weight(params["recency_method"], params["recency_limit"], dates)[params["date"]]
    min_time, min_move = params["min_time"] / w, params["min_move"] / w
    feature_cols = sorted(k for k in features_map if "|" in k)
    ret_cols = sorted((k for k in features_map if k.startswith("ret-")), key=lambda k: float(k[4:]))
    for ret_col in ret_cols:
        if not feature_cols:
            features_map[ret_col] = pd.DataFrame(np.nan, index=price.index, columns=price.columns)
            continue
        total = 0
        for col in feature_cols + [ret_col]:
            total = total + features_map[col]
        is_valid = np.isfinite(total.reindex(index=price.index, columns=price.columns)).to_numpy()
        mask = sample_valid_data(price, is_valid, params["is_move_shared"], params["trigger_mode"], min_time, min_move)
        label = features_map[ret_col]
        features_map[ret_col] = label.where(mask.reindex(index=label.index, columns=label.columns, fill_value=False))
    return features_map
