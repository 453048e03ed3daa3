"""The tools' numeric rules written plainly with pandas and numpy."""
import numpy as np
import pandas as pd


def neutralize(data, method, align=False):
    if not method:
        return data.copy()
    ref = data.ffill() if align else data
    if method in ("mean", "mean_std"):
        centre = ref.mean(axis=1, skipna=False)
    else:
        centre = ref.median(axis=1, skipna=False)
    out = data.sub(centre, axis=0)
    if method.endswith("_std"):
        out = out.div(ref.std(axis=1, skipna=False), axis=0)
    if align:
        incomplete = ref.isna().any(axis=1).to_numpy()
        mask = ref.notna().to_numpy() & incomplete[:, None]
        arr = out.to_numpy(copy=True)
        arr[mask] = 0.0
        out = pd.DataFrame(arr, index=data.index, columns=data.columns)
    return out


def date_weight(dates, method, limit):
    n = len(dates)
    if not method:
        return pd.Series(np.ones(n), index=dates)
    i = np.arange(n)
    if method == "linear":
        w = 1 + (limit - 1) * i / max(n - 1, 1)
    else:
        w = limit ** (i / max(n - 1, 1))
    return pd.Series(w / w.mean(), index=dates)
