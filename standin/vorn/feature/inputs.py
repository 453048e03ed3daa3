"""The input columns an expression reads, derived from one trade symbol's raw recordings.

The simulator is given one table per market of the plan, in the plan's market order: the time
column first, then the market's raw columns named "<market>_<symbol>.<raw name>_<base>s". From
them it derives, on first use:

- "<market>.price", ".funding_rate", ".index_price": the mid close, funding rate and index price
  carried forward over missing rows;
- "<market>.funding_time": hours until the next funding (the carried-forward next-funding time
  in epoch seconds minus the row time), negative values missing;
- "<market>.<raw>_<N>s": the raw column over the last complete bar of N seconds, and
  "<market>.c<raw>_<N>s" its running value over the open bar, for N the base step (the raw
  values themselves) or the base step times one of the plan's merge steps.

Bars are aligned to whole multiples of their length since the epoch and labelled by their end.
"""
import re

import numpy as np
import pandas as pd

_FIRST = {"open", "mopen"}
_MAX = {"high", "mhigh"}
_MIN = {"low", "mlow"}
_SUM = {"bc", "sc", "bq", "sq", "bpq", "spq", "bid_idq", "ask_idq", "mc", "bbo_mid_move"}
_LEVELS = {"price": "mclose", "funding_rate": "funding_rate", "index_price": "index_price"}
_BAR_KEY = re.compile(r"^(?P<name>.+)_(?P<secs>\d+)s$")


def aggregation(raw_name):
    """How a raw column is merged into bars."""
    for agg, names in (("first", _FIRST), ("max", _MAX), ("min", _MIN), ("sum", _SUM)):
        if raw_name in names:
            return agg
    return "last"


def merge_bars(values, rows, merge_step, agg):
    """(last complete bar, open bar) of one raw series over bars of `merge_step` rows.
    `rows` are the row numbers since the epoch (row n ends n base steps after it)."""
    s = pd.Series(values)
    bar = (rows - 1) // merge_step
    groups = s.groupby(bar)
    if agg == "sum":
        per_bar = groups.sum(min_count=1)
    else:
        per_bar = getattr(groups, agg)()
    complete = per_bar.reindex(rows // merge_step - 1).to_numpy()
    if agg == "first":
        seen = s.notna().groupby(bar).cumsum() > 0
        running = groups.transform("first").where(seen)
    elif agg in ("max", "min"):
        running = getattr(groups, "cum" + agg)().groupby(bar).ffill()
    elif agg == "last":
        running = groups.ffill()
    else:
        running = groups.cumsum()  # missing where the row itself is missing
    running = running.to_numpy(dtype=np.float64, copy=True)
    closing = rows % merge_step == 0
    running[closing] = complete[closing]
    return complete.astype(np.float64), running


class SymbolInputs:
    """The inputs of one trade symbol, derived on demand and kept."""

    def __init__(self, plan, data):
        if not plan.symbols:
            raise ValueError("the plan names no market to read")
        if not isinstance(data, (list, tuple)) or len(data) != len(plan.symbols):
            raise ValueError(f"the simulator needs one table per market of the plan ({len(plan.symbols)}), "
                             f"in the plan's order")
        self.base = plan.base_interval_secs
        self.merge_steps = set(plan.merge_steps)
        first = data[0]
        self.time_name = first.columns[0]
        ts = first[self.time_name].to_numpy()
        if ts.dtype != np.int64:
            raise TypeError(f"the time column {self.time_name!r} must hold 64-bit integer nanoseconds")
        if len(ts) > 1 and not (np.diff(ts) > 0).all():
            raise ValueError("the time column must increase strictly")
        self.index = pd.Index(ts, name=self.time_name)
        self.rows = ts // (self.base * 10**9)
        self.raw = {}
        for market, table in zip(plan.symbols, data):
            if table.columns[0] != self.time_name or not np.array_equal(table[self.time_name].to_numpy(), ts):
                raise ValueError(f"the table of {market} does not share the first table's times")
            columns = {}
            for name in table.columns[1:]:
                owner, dot, piece = str(name).rpartition(".")
                if not dot or not owner.startswith(market + "_"):
                    raise ValueError(f"column {name!r} is not a raw column of {market}")
                columns[piece] = table[name].to_numpy(dtype=np.float64)
            self.raw[market] = columns
        self.cache = {}

    def column(self, key):
        if key == "ts" or key == self.time_name:
            return pd.Series(self.index.to_numpy(), index=self.index)
        if key not in self.cache:
            self.cache.update(self._derive(key))
        return pd.Series(self.cache[key], index=self.index, copy=False)

    def _raw(self, market, piece, key):
        try:
            return self.raw[market][piece]
        except KeyError:
            raise KeyError(f"input {key!r}: no raw column {piece!r} for {market}") from None

    def _derive(self, key):
        market, dot, rest = key.partition(".")
        if not dot or market not in self.raw:
            raise KeyError(f"input {key!r}: not a market of the plan")
        suffix = f"_{self.base}s"
        if rest in _LEVELS:
            return {key: pd.Series(self._raw(market, _LEVELS[rest] + suffix, key)).ffill().to_numpy()}
        if rest == "funding_time":
            nxt = pd.Series(self._raw(market, "funding_time_sec" + suffix, key)).ffill().to_numpy()
            hours = (nxt - self.index.to_numpy() / 1e9) / 3600
            hours[hours < 0] = np.nan
            return {key: hours}
        match = _BAR_KEY.match(rest)
        if not match:
            raise KeyError(f"input {key!r}: unknown input")
        name, secs = match["name"], int(match["secs"])
        if name + suffix not in self.raw[market] and name.startswith("c"):
            name = name[1:]
        values = self._raw(market, name + suffix, key)
        if secs % self.base or (secs // self.base != 1 and secs // self.base not in self.merge_steps):
            raise KeyError(f"input {key!r}: a bar of {secs}s is not one of the plan's bar lengths")
        step = secs // self.base
        full, current = f"{market}.{name}_{secs}s", f"{market}.c{name}_{secs}s"
        if step == 1:
            return {full: values, current: values}
        complete, running = merge_bars(values, self.rows, step, aggregation(name))
        return {full: complete, current: running}
