"""Located values: the value of one series at the row where another, the key, is highest
(`merge_loc_max`) or lowest (`merge_loc_min`) over the last n merged bars.

On a bar's closing row the key's extreme is that of the n closed bars (the earliest of equal ones,
at least ceil(n * (1 - NAN_LIMIT)) keys present) and the value is the one of the closed bar holding
it. With the interpolation flag the open bar competes from row to row with its running extreme of
the open-bar key ckey: from the row at which it goes strictly past the closed bars' extreme, and on
every row at which it moves again, the extreme sits on that row, whose open-bar value cvalue is
read; until then the closed bar's value as of its closing row is read (cvalue on that row).
"""
import numpy as np
import pandas as pd

from .expr import Ops, operation
from .rolling import _closes, _extreme, _min_periods, _series, _spread


def _extreme_positions(keys, n, stat):
    """Per closed bar, the position among the closed bars of the highest ("max") or lowest ("min")
    key of its window, the earliest of equal keys; -1 where too few keys are present."""
    keys = np.asarray(keys, dtype=np.float64)
    out = np.full(len(keys), -1, dtype=np.int64)
    if n < 1 or not len(keys):
        return out
    best = getattr(pd.Series(keys).rolling(n, min_periods=_min_periods(n)), stat)().to_numpy()
    found = ~np.isnan(best)
    if not found.any():
        return out
    # the first position at or after the window's start holding the extreme: search the present
    # keys sorted by (key, position) for (extreme, start)
    present = np.flatnonzero(~np.isnan(keys))
    distinct, rank = np.unique(keys[present], return_inverse=True)
    span = len(keys) + 1
    sorted_at = np.sort(rank.astype(np.int64) * span + present)
    j = np.flatnonzero(found)
    start = np.maximum(j - n + 1, 0)
    wanted = np.searchsorted(distinct, best[j]).astype(np.int64) * span + start
    out[j] = sorted_at[np.searchsorted(sorted_at, wanted)] % span
    return out


def _extreme_time(inputs, key, m, n, interpolate, ckey, stat):
    """Row time (ns, float) at which the key reached its rolling extreme, carried forward."""
    closes = _closes(inputs, m)
    key = _series(inputs, key)
    times = inputs.index.to_numpy().astype(np.float64)
    closing_times = times[closes]
    pos = _extreme_positions(key[closes].to_numpy(), n, stat)
    plain = _spread(np.where(pos >= 0, closing_times[np.maximum(pos, 0)], np.nan), closes, m, inputs.index)
    if not interpolate:
        return plain
    running = _extreme(stat)(inputs, key, m, n, True, ckey)
    # a row keeps its own time where the extreme moved (or has no earlier value)
    out = pd.Series(times, index=inputs.index).mask(running.ffill().diff() == 0)
    out[closes] = plain[closes]
    return out.ffill().mask(running.isna())


def _locate(stat):
    def merge_loc(inputs, key, m, n, interpolate=False, value=None, ckey=None, cvalue=None):
        key = _series(inputs, key)
        value = key if value is None else _series(inputs, value)
        ckey = key if ckey is None else _series(inputs, ckey)
        cvalue = value if cvalue is None else _series(inputs, cvalue)
        when = _extreme_time(inputs, key, m, n, interpolate, ckey, stat)
        found = when.notna().to_numpy()
        rows = inputs.index.get_indexer(when.to_numpy()[found].astype(np.int64))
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
