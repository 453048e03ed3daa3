"""Expressions, feature plans and the interval simulator."""
from . import expr, locate, rolling  # noqa: F401  (rolling and locate register their operations)
from .plan import FeatureFactory, make_feature_plan
from .sim import run_interval_sim

__all__ = ["expr", "FeatureFactory", "make_feature_plan", "run_interval_sim"]
