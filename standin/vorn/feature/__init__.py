"""Expressions, feature plans and the interval simulator."""
from . import expr, moments, rolling, window_extremes  # noqa: F401  (they register their operations)
from .plan import FeatureFactory, make_feature_plan
from .sim import run_interval_sim

__all__ = ["expr", "FeatureFactory", "make_feature_plan", "run_interval_sim"]
