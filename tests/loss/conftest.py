import lightgbm as lgb
import numpy as np
import pytest

from velmora._ext import loss

PARAMS = {"dof": 3.0, "fee": 0.05, "sensitivity": 2.0}


def make_loss(name, init_method="analytical", shared=True, **over):
    p = {**PARAMS, **over}
    if name == "normal_nll":
        return loss.NormalDistributionNLLLoss(name, init_method, shared)
    if name == "t_nll":
        return loss.TDistributionNLLLoss(name, init_method, shared, p["dof"])
    if name == "pnl":
        return loss.PNLLoss(name, init_method, shared, p["fee"])
    cls = loss.SoftPNLLoss if name == "soft_pnl" else loss.NormalizedPNLLoss
    return cls(name, init_method, shared, p["fee"], p["sensitivity"])


CUSTOM = ["normal_nll", "t_nll", "pnl", "soft_pnl", "normalized_pnl"]
TWO_OUTPUTS = {"normal_nll", "t_nll"}


def holder(label, weight=None):
    return lgb.Dataset(None, label=label, weight=weight)


@pytest.fixture
def rng():
    return np.random.default_rng(7)
