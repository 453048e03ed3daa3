"""The scalers written with pandas/numpy: limits records, expanded per-row limits, clip and tanh."""
import numpy as np
import pandas as pd


def as_table(data):
    return data.to_frame() if isinstance(data, pd.Series) else data


def stats(data, vlimits, qlimits, shared):
    t = as_table(data)
    keys = ["overall"] if shared else sorted(t.index.get_level_values(1).unique())
    if vlimits:
        return {side: {k: {c: float(v) for c in t.columns} for k in keys}
                for side, v in zip(("lower", "upper"), vlimits)}
    out = {}
    for side, q, method in (("lower", qlimits[0], "lower"), ("upper", qlimits[1], "higher")):
        if shared:
            out[side] = {"overall": t.quantile(q, interpolation=method).to_dict()}
        else:
            out[side] = t.groupby(level=1).quantile(q, interpolation=method).to_dict(orient="index")
    return out


def expand(record, data):
    symbols = as_table(data).index.get_level_values(1)
    return tuple(pd.DataFrame.from_dict(record[s], orient="index").loc[symbols].to_numpy() for s in ("lower", "upper"))


def transform(kind, record, data, inner=None, outer=None):
    t = as_table(data)
    lower, upper = expand(record, t)
    x = t.to_numpy(dtype=float)
    if kind == "clip":
        out = np.where(x < lower, lower, x)
        out = np.where(out > upper, upper, out)
    else:
        width = upper - lower
        scaled = inner * x
        with np.errstate(divide="ignore", invalid="ignore"):
            out = outer * np.tanh(scaled / width)
        out = np.where((width == 0) & (scaled == 0), 0.0, out)
    out = pd.DataFrame(out, index=t.index, columns=t.columns)
    return out.iloc[:, 0].rename(data.name) if isinstance(data, pd.Series) else out
