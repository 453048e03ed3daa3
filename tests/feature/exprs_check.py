"""The engine form of a plan against its direct form on the generated day: the same feature keys, and
values equal within a relative 1e-9 (missing where the other is missing)."""
import numpy as np

from velmora._ext import feature

from . import entry_day

BASIC = {"price", "move", "funding_rate", "funding_time"}


def both_forms(plan):
    fm, issues = entry_day.day()
    direct, engine, _, _ = feature.add_features(fm, issues, entry_day.params(plan, True))
    return ({k: v for k, v in direct.items() if k not in BASIC},
            {k: v for k, v in engine.items() if k not in BASIC})


def relative_gap(d, e):
    """Largest |d - e| / max(|d|, 1e-4 of the table's largest |d|) over the cells (a rolling sum's
    rounding left where its terms cancel is measured against the terms' size); inf where one side
    alone is missing."""
    d = d.reindex(index=e.index, columns=e.columns).to_numpy(dtype=float)
    e = e.to_numpy(dtype=float)
    if (np.isnan(d) != np.isnan(e)).any():
        return np.inf
    ok = ~np.isnan(d) & ~(np.isinf(d) & (d == e))
    if not ok.any():
        return 0.0
    floor = max(1e-4 * float(np.max(np.abs(d[ok]))), 1e-300)
    return float(np.max(np.abs(d[ok] - e[ok]) / np.maximum(np.abs(d[ok]), floor)))


def assert_same(plan, tolerance=1e-9):
    direct, engine = both_forms(plan)
    assert sorted(engine) == sorted(direct)
    gaps = {k: relative_gap(direct[k], engine[k]) for k in direct}
    assert all(g <= tolerance for g in gaps.values()), {k: g for k, g in gaps.items() if g > tolerance}
    return direct, engine
