"""Feature sets and feature plans."""
import json
import numbers

from .expr import Expr, flatten, to_text, unflatten


class FeatureSet:
    """Named expressions, in the order given."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return len(self.items)

    def __iter__(self):
        return iter(self.items)

    def __repr__(self):
        return f"FeatureSet({[name for name, _ in self.items]})"

    def __reduce__(self):
        # all expressions as one flat table: nodes they share stay shared, and no chain recurses
        table, roots = flatten([e for _, e in self.items])
        return _feature_set, ([name for name, _ in self.items], table, roots)


def _feature_set(names, table, roots):
    nodes = unflatten(table)
    return FeatureSet(zip(names, (nodes[r] for r in roots)))


class FeatureFactory:
    @staticmethod
    def exprs(exprs_map):
        """A feature set of a mapping from feature name to expression."""
        items = []
        for name, value in exprs_map.items():
            if not isinstance(name, str):
                raise TypeError(f"a feature name must be text, not {type(name).__name__}")
            if not isinstance(value, Expr):
                raise TypeError(f"feature {name!r}: not an expression ({type(value).__name__})")
            items.append((name, value))
        return FeatureSet(items)


def _whole(value, what, low):
    if isinstance(value, bool) or not isinstance(value, numbers.Real) or value != int(value) or value < low:
        raise ValueError(f"{what} must be a whole number of at least {low}, not {value!r}")
    return int(value)


class FeaturePlan:
    """What the simulator evaluates: the features, the base step, the markets (in the order of the
    simulator's input tables), the bar lengths in base steps and the history length in days."""

    def __init__(self, features, base_interval_secs, symbols, merge_steps, lookback_days):
        self.features = features
        self.base_interval_secs = base_interval_secs
        self.symbols = symbols
        self.merge_steps = merge_steps
        self.lookback_days = lookback_days

    def describe(self):
        return {
            "base_interval_secs": self.base_interval_secs,
            "symbols": list(self.symbols),
            "merge_steps": list(self.merge_steps),
            "lookback_days": self.lookback_days,
            "features": {name: to_text(e) for name, e in self.features},
        }

    def save_to_file(self, path):
        text = json.dumps(self.describe(), indent=4)
        with open(path, "w") as f:
            f.write(text)

    def __eq__(self, other):
        return isinstance(other, FeaturePlan) and self.describe() == other.describe()

    __hash__ = None

    def __repr__(self):
        return (f"FeaturePlan({len(self.features)} features, markets {list(self.symbols)}, "
                f"merge steps {list(self.merge_steps)}, {self.lookback_days} look-back days)")


def make_feature_plan(*, features, base_interval_secs, symbols, merge_steps, lookback_days):
    if not isinstance(features, FeatureSet):
        raise TypeError("features must be a feature set made by FeatureFactory")
    base = _whole(base_interval_secs, "base_interval_secs", 1)
    markets = list(symbols)
    for m in markets:
        if not isinstance(m, str):
            raise TypeError(f"a market name must be text, not {type(m).__name__}")
    steps = sorted({_whole(s, "a merge step", 1) for s in merge_steps})
    return FeaturePlan(features, base, markets, steps, _whole(lookback_days, "lookback_days", 0))
