"""The interval simulator: a plan evaluated over one trade symbol's raw recordings."""
import numpy as np
import pandas as pd

from .expr import evaluate_all
from .inputs import SymbolInputs
from .plan import FeaturePlan


class SimResult:
    """The time column and one float column per planned feature."""

    def __init__(self, time_name, index, columns):
        self.time_name = time_name
        self.index = index
        self.columns = columns

    def to_df(self):
        table = {self.time_name: self.index.to_numpy()}
        table.update(self.columns)
        return pd.DataFrame(table)


def _as_column(value, n):
    if isinstance(value, (pd.Series, np.ndarray)):
        return np.asarray(value, dtype=np.float64)
    return np.full(n, float(value))


def run_interval_sim(*, feature_plan, data):
    if not isinstance(feature_plan, FeaturePlan):
        raise TypeError("feature_plan must be a plan made by make_feature_plan")
    inputs = SymbolInputs(feature_plan, data)
    n = len(inputs.index)
    names = [name for name, _ in feature_plan.features]
    columns = dict.fromkeys(names)
    for i, value in evaluate_all([e for _, e in feature_plan.features], inputs):
        columns[names[i]] = _as_column(value, n)
    return SimResult(inputs.time_name, inputs.index, list(columns.items()))
