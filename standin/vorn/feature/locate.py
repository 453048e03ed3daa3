"""Located values: the value of one series at the row where another, the key, is highest
(`merge_loc_max`) or lowest (`merge_loc_min`) over the last n merged bars.

On a bar's closing row the key's extreme is that of the n closed bars (the earliest of equal ones)
and the value is the one of the closed bar holding it. With the interpolation flag the open bar
competes from row to row with its running extreme of the open-bar key ckey: from the row at which it
goes strictly past the closed bars' extreme, and on every row at which it moves again, the extreme
sits on that row, whose open-bar value cvalue is read; until then the open-bar value on the closing
row of the bar holding the extreme is read. The extreme's time is `window_extremes.extreme_at`.
"""
import numpy as np
import pandas as pd

from .expr import Ops, operation
from .rolling import _closes, _series
from .window_extremes import extreme_at


def _locate(stat):
    def merge_loc(inputs, key, m, n, interpolate=False, value=None, ckey=None, cvalue=None):
        key = _series(inputs, key)
        value = key if value is None else _series(inputs, value)
        ckey = key if ckey is None else _series(inputs, ckey)
        cvalue = value if cvalue is None else _series(inputs, cvalue)
        ts = pd.Series(inputs.index.to_numpy(), index=inputs.index)
        when = extreme_at(inputs, key, m, n, interpolate, ts, ckey, stat).to_numpy()
        found = ~np.isnan(when)
        rows = inputs.index.get_indexer(when[found].astype(np.int64))
        read = value.to_numpy()[rows]
        if interpolate:  # inside a bar the open-bar value of the extreme's row
            read = np.where(_closes(inputs, m)[found], read, cvalue.to_numpy()[rows])
        out = np.full(len(when), np.nan)
        out[found] = read
        return pd.Series(out, index=inputs.index)

    merge_loc.__name__ = f"merge_loc_{stat}"
    return merge_loc


Ops.merge_loc_max = operation("merge_loc_max", _locate("max"))
Ops.merge_loc_min = operation("merge_loc_min", _locate("min"))
