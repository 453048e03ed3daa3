"""The training losses written with numpy, formula by formula: the reference for tests and the benchmark."""
import numpy as np


def wmean(a, w):
    return np.average(a, weights=w)


def weighted_quantile(values, weight, quantile):
    order = np.argsort(values, kind="stable")
    sv, sw = np.asarray(values)[order], np.asarray(weight)[order]
    threshold = quantile * sw.sum()
    cum = np.cumsum(sw)
    pos = min(np.searchsorted(cum, threshold, side="left"), len(sv) - 1)
    if cum[pos] == threshold:
        if quantile < 0.5:
            return sv[min(pos + 1, len(sv) - 1)]
        if quantile > 0.5:
            return sv[pos]
        return (sv[pos] + sv[min(pos + 1, len(sv) - 1)]) / 2
    return sv[pos]


# --------------------------------------------------------------- per-row losses, gradients, hessians

def normal_parts(y, x):
    m1, m2 = y - x[:, 0], np.exp(x[:, 1])
    loss = (m1 ** 2 / m2 + np.log(m2)) / 2
    grad = np.hstack([(-m1 / m2).reshape(-1, 1), ((1 - m1 ** 2 / m2) / 2).reshape(-1, 1)])
    hess = np.hstack([(1 / m2).reshape(-1, 1), (m1 ** 2 / m2 / 2).reshape(-1, 1)])
    return loss, m1 ** 2, grad, hess


def t_parts(y, x, nu):
    m1, m2 = y - x[:, 0], np.exp(x[:, 1])
    d = m1 ** 2 + nu * m2
    loss = ((nu + 1) * np.log(m1 ** 2 + nu * m2) - nu * np.log(m2)) / 2
    grad1 = -(nu + 1) * m1 / d
    grad2 = nu * (m2 - m1 ** 2) / d / 2
    hess1 = (nu + 1) * (nu * m2 - m1 ** 2) / d ** 2
    hess2 = nu * (nu + 1) * m1 ** 2 * m2 / d ** 2 / 2
    grad = np.hstack([grad1.reshape(-1, 1), grad2.reshape(-1, 1)])
    hess = np.hstack([hess1.reshape(-1, 1), hess2.reshape(-1, 1)])
    return loss, m1 ** 2, grad, hess


def pnl_parts(y, x, fee):
    loss = -(y * x - fee * np.abs(x))
    grad = -(y - fee * np.sign(x))
    return loss, (y - x) ** 2, grad, np.ones_like(y)


def soft_pnl_parts(y, x, fee, s):
    p = np.tanh(s * x)
    loss = -(y * p - fee * np.abs(p))
    grad = -(y - fee * np.sign(p)) * (s * (1 - p ** 2))
    return loss, (y - x) ** 2, grad, np.ones_like(y)


def normalized_pnl_parts(y, x, fee, s):
    n = 1 + (s * x) ** 2
    loss = -(y * x - fee * np.abs(x)) / n
    grad = -((y - fee * np.sign(x)) / n - (y * x - fee * np.abs(x)) * 2 * s ** 2 * x / n ** 2)
    return loss, (y - x) ** 2, grad, np.ones_like(y)


PARTS = {
    "normal_nll": lambda y, x, p: normal_parts(y, x),
    "t_nll": lambda y, x, p: t_parts(y, x, p["dof"]),
    "pnl": lambda y, x, p: pnl_parts(y, x, p["fee"]),
    "soft_pnl": lambda y, x, p: soft_pnl_parts(y, x, p["fee"], p["sensitivity"]),
    "normalized_pnl": lambda y, x, p: normalized_pnl_parts(y, x, p["fee"], p["sensitivity"]),
}


def objective(name, params, y_pred, label):
    _, _, grad, hess = PARTS[name](label, y_pred, params)
    return grad, hess


def feval(name, params, y_pred, label, weight):
    loss, sq, _, _ = PARTS[name](label, y_pred, params)
    return [(name, wmean(loss, weight), False), ("l2", wmean(sq, weight), False)]


# --------------------------------------------------------------- analytical initial scores

def analytical(name, params, y, w):
    mu = wmean(y, w)
    if name in ("normal_nll", "t_nll"):
        var = wmean((y - mu) ** 2, w)
        if name == "normal_nll":
            return [mu, np.log(max(var, np.finfo(np.float32).tiny))]
        nu = params["dof"]
        if nu > 2:
            return [mu, np.log(max(var * (nu - 2) / nu, np.finfo(np.float32).tiny))]
        return [mu, 0]
    if not (mu > params["fee"] or mu < -params["fee"]):
        return [0]
    rho = mu / wmean(np.abs(y), w)
    if name == "pnl":
        return [rho]
    s = params["sensitivity"]
    if name == "soft_pnl":
        return [float(np.clip(np.arctanh(rho) / s, -5 / s, 5 / s))]
    return [rho / s]


BUILTIN_L2 = ("regression", "regression_l2", "l2", "mean_squared_error", "mse", "l2_root",
              "root_mean_squared_error", "rmse")
BUILTIN_L1 = ("regression_l1", "l1", "mean_absolute_error", "mae")


def builtin_loss(name, alpha, fair_c, y_pred, label, weight):
    r = label - y_pred
    if name in BUILTIN_L2:
        loss = r ** 2
    elif name == "huber":
        loss = np.where(np.abs(r) <= alpha, r ** 2 / 2, alpha * np.abs(r) - alpha ** 2 / 2)
    elif name == "fair":
        loss = fair_c ** 2 * (np.abs(r) / fair_c - np.log(1 + np.abs(r) / fair_c))
    elif name in BUILTIN_L1:
        loss = np.abs(r)
    else:
        loss = np.where(r <= 0, (alpha - 1) * r, alpha * r)
    return wmean(loss, weight)


def builtin_init(name, alpha, y, w):
    if name in BUILTIN_L1:
        return [weighted_quantile(y, np.ones_like(y) if w is None else w, 0.5)]
    if name == "quantile":
        return [weighted_quantile(y, np.ones_like(y) if w is None else w, alpha)]
    return [wmean(y, w)]
