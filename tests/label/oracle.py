"""The label rules written with numpy and pandas, independently of the module.

`label_day` is the whole label step of a day; the pieces below it follow the same
steps (prepared path, target times, returns) so a test can compare any of them.
Hitting times and path extremes are computed here directly (no heap, no queue).
Options are a plain dict with the calculator's option names.
"""
from types import SimpleNamespace

import numpy as np
import pandas as pd

DTI = 10
BASIC = ["price", "move", "funding_rate", "funding_time"]


# ---------------------------------------------------------------- prepared path

def effective_merge_step(return_type, is_inner_move, merge_step):
    if return_type in ("time", "barrier"):
        merge_step = 1
    elif return_type in ("range", "duration"):
        merge_step = 1 if is_inner_move else merge_step
    else:
        raise ValueError("only support time, barrier, range and duration")
    if (86400 / DTI) % merge_step != 0:
        raise ValueError("only support merged interval length dividing 86400")
    return merge_step


def range_clock(log_price, is_valid, boundary, interval_num, weighted):
    closing = log_price[boundary]
    raw_move = (closing.diff().abs() * 10000).fillna(0)
    if not weighted:
        cum = raw_move.cumsum().reindex(log_price.index).interpolate()
        return cum.where(is_valid).ffill().fillna(0)
    inner = (log_price.diff().abs() * 10000).fillna(0)
    weight = (inner / inner.groupby(interval_num).transform("sum")).fillna(0)
    bar_move = raw_move.reindex(log_price.index).bfill().fillna(0)
    return (weight * bar_move).cumsum()


def missing_segments(is_valid, boundary, return_type):
    out = {}
    for s in is_valid.columns:
        if return_type == "time":
            out[s] = []
            continue
        closing = is_valid[s][boundary]
        flags = np.concatenate([[0], (~closing.to_numpy()).astype(int), [0]])
        d = np.diff(flags)
        times = closing.index.to_numpy()
        starts, ends = times[np.flatnonzero(d == 1)], times[np.flatnonzero(d == -1) - 1]
        out[s] = [(int(a), int(b)) for a, b in zip(starts, ends)]
    return out


def prepare(return_type, is_inner_move, merge_step, is_internal_weighted, start_time, end_time, price, move,
            funding_rate, funding_time):
    merge_step = effective_merge_step(return_type, is_inner_move, merge_step)
    ts = price.index.to_numpy().astype(np.int64)
    s = ts / 1e9 / DTI
    boundary = (s % merge_step).astype(int) == 0
    interval_num = ((s - 1) / merge_step).astype(int)
    filled = price.groupby(interval_num).ffill()
    is_valid = pd.DataFrame(np.isfinite(filled.to_numpy()), index=price.index, columns=price.columns)
    log_price = np.log(filled).ffill().bfill()
    if return_type == "time":
        secs = (ts - ts[0]) / 1e9
        cs = pd.DataFrame(np.repeat(secs[:, None], price.shape[1], 1), index=price.index, columns=price.columns)
    elif return_type == "barrier":
        cs = 10000 * log_price
    elif is_inner_move:
        cs = (10000 * move).ffill().fillna(0)
    else:
        cs = range_clock(log_price, is_valid, boundary, interval_num, is_internal_weighted)
    segments = missing_segments(is_valid, boundary, return_type)
    funding = np.log(1 + funding_rate.where(funding_time == 0)).cumsum().ffill().fillna(0)
    cut = slice(start_time, None)
    return SimpleNamespace(
        return_type=return_type, merge_step=merge_step, start_time=start_time, end_time=end_time,
        boundary_idx=boundary, interval_num=interval_num,
        is_valid=is_valid.loc[cut], log_price=log_price.loc[cut], horizon_cs=cs.loc[cut], funding=funding.loc[cut],
        missing_value_segments={k: [p for p in v if p[0] >= start_time] for k, v in segments.items()})


# ---------------------------------------------------------------- path searches

def hitting_time(ts, log_price, threshold, sign):
    """First time at or after each row at which sign * (x[j] - x[i]) >= threshold, else the last time:
    offsets tried one after the other, only for the cells still waiting."""
    x = np.asarray(log_price, dtype=float)
    n, m = x.shape
    out = np.full((n, m), ts[-1], dtype=np.int64)
    rows, cols = np.meshgrid(np.arange(n), np.arange(m), indexing="ij")
    rows, cols = rows.ravel(), cols.ravel()
    start = x[rows, cols]
    # cells that can never move by the threshold (against the extreme of the rest of the path) keep the last time
    rest = np.maximum.accumulate(sign * x[::-1], axis=0)[::-1]
    can = rest[rows, cols] - sign * start >= threshold
    rows, cols, start = rows[can], cols[can], start[can]
    for k in range(n):
        if rows.size == 0:
            break
        keep = rows + k < n
        rows, cols, start = rows[keep], cols[keep], start[keep]
        hit = sign * (x[rows + k, cols] - start) >= threshold
        out[rows[hit], cols[hit]] = ts[rows[hit] + k]
        rows, cols, start = rows[~hit], cols[~hit], start[~hit]
    return out


def extreme_time(ts, target, log_price, sign):
    """Time of the first highest sign * log price from each row to the furthest target row seen so far."""
    target_idx = ((target - ts[0]) / 1e9 / DTI).astype(int)
    reach = np.maximum.accumulate(target_idx)
    out = ts.copy()
    for i in range(len(ts)):
        if reach[i] >= i:
            out[i] = ts[i + int(np.argmax(sign * log_price[i:reach[i] + 1]))]
    return out


def at_target(table, target):
    """Each symbol's column of `table` looked up by label at the symbol's target times."""
    return pd.DataFrame({s: table[s].loc[target[s].to_numpy()].to_numpy() for s in target.columns},
                        index=target.index, columns=target.columns)


def valid_times(cs_col):
    t = pd.Series(cs_col.index.to_numpy(), index=cs_col.index)
    return t.mask(cs_col.duplicated()).dropna().astype(np.int64).to_numpy()


# ---------------------------------------------------------------- target steps

def horizon_limits(o, return_type):
    if return_type == "time":
        return [1, 1]
    if return_type == "barrier":
        return [1, float("inf")]
    lower, upper = o["horizon_limits"][0], o["horizon_limits"][1]
    d = o["direction"]
    if d == "forward":
        return [1, upper]
    if d == "backward":
        return [lower, 1]
    if d == "nearest":
        return [min(lower, 1), max(upper, 1)]
    raise ValueError("only support forward, backward and nearest")


def initial_targets(p, o, h):
    ts = p.horizon_cs.index.to_numpy().astype(np.int64)
    if p.return_type == "barrier":
        lp = p.log_price.to_numpy()
        t = np.minimum(hitting_time(ts, lp, h / 10000, 1), hitting_time(ts, lp, h / 10000, -1))
        return pd.DataFrame(t, index=p.horizon_cs.index, columns=p.horizon_cs.columns)
    out = {}
    for s in p.horizon_cs.columns:
        v = p.horizon_cs[s].to_numpy()
        q = pd.DataFrame({"ts": ts, "v": v + h})
        c = pd.DataFrame({"ts_target": ts, "v": v}).drop_duplicates("v")
        m = pd.merge_asof(q, c, on="v", direction=o["direction"], allow_exact_matches=True)
        out[s] = m["ts_target"].ffill().to_numpy()
    t = pd.DataFrame(out, index=p.horizon_cs.index).fillna(ts[-1])
    return t.astype(np.int64)


def covered(p, target):
    return (at_target(p.horizon_cs, target) - p.horizon_cs).abs()


def limit_horizon(p, o, h, target):
    if o["direction"] != "nearest":
        return target
    lo, up = o["horizon_limits"]
    adjust = np.sign((lo + up) / 2 - 1)
    cov = covered(p, target)
    out = target.copy()
    for s in target.columns:
        vt = valid_times(p.horizon_cs[s])
        t = target[s].to_numpy()
        if adjust >= 0:
            pos = np.searchsorted(vt, t, side="right")
            nb = vt[np.minimum(pos, len(vt) - 1)]
            move = (cov[s] == 0) | (cov[s] < lo * h)
        else:
            pos = np.searchsorted(vt, t, side="left") - 1
            nb = vt[np.maximum(pos, 0)]
            move = cov[s] > up * h
        out[s] = np.where(move.to_numpy(), nb, t)
    return out


def pull_back_missing(p, target):
    ts = target.index.to_numpy()
    for s in target.columns:
        cur = pd.Series(np.where(~p.horizon_cs[s].duplicated(), ts, np.nan), index=target.index).ffill()
        col = target[s].to_numpy().copy()
        for i1, i2 in p.missing_value_segments[s]:
            i0 = int(cur.loc[i1])
            col[(ts < i1) & (col > i2)] = i0
        target[s] = col
    return target


def validity(p, o, h, target):
    lo, up = o["horizon_limits"]
    cov = covered(p, target)
    in_day = pd.Series(target.index.to_numpy() <= p.end_time, index=target.index)
    valid = p.is_valid & (cov > 0) & (cov >= lo * h) & (cov <= up * h)
    valid = valid.mul(in_day, axis=0).astype(bool)
    if o["deduplication_method"]:
        dup = target.where(valid).apply(lambda c: c.duplicated(keep=o["deduplication_method"]))
        valid = valid & ~dup
    last = target.iloc[-1]
    issue = (target == last) & (cov < h)
    issue = issue.mul(in_day, axis=0).astype(bool)
    return valid, issue


def duration_of(target):
    return target.sub(target.index.to_numpy(), axis=0) / 1e9


def duration_limits(p, o, h, target, valid):
    dur = duration_of(target)
    method = o["duration_handling_method"]
    if not method:
        return target, valid
    if o["duration_vlimits"]:
        pw = 2 if p.return_type == "barrier" else 1
        base = p.merge_step ** 0.5 * h ** pw
        lower = pd.Series(np.ceil(o["duration_vlimits"][0] * base / DTI) * DTI, index=target.columns)
        upper = pd.Series(np.floor(o["duration_vlimits"][1] * base / DTI) * DTI, index=target.columns)
    else:
        q0, q1 = o["duration_qlimits"][0], o["duration_qlimits"][1]
        vd = dur.where(valid)
        if o["is_duration_qlimits_shared"]:
            pool = vd.stack()
            lower = pd.Series(pool.quantile(q0, interpolation="lower"), index=target.columns)
            upper = pd.Series(pool.quantile(q1, interpolation="higher"), index=target.columns)
        else:
            lower = vd.quantile(q0, interpolation="lower")
            upper = vd.quantile(q1, interpolation="higher")
    if method == "clip":
        if ((lower > upper) & lower.notna() & upper.notna()).any():
            raise ValueError("only support duration limits with lower at most upper")
        clipped = dur.clip(lower, upper, axis=1)
        new = (clipped * 1e9).round().astype(np.int64).add(target.index.to_numpy(), axis=0)
        return new.clip(upper=int(target.index[-1])), valid
    if method == "drop":
        keep = dur.ge(lower, axis=1) & dur.le(upper, axis=1)
        return target, valid & keep
    raise ValueError("only support clip and drop")


def compressor_of(side, min_ret):
    if not side:
        return lambda x: x
    if side == "valid":
        return lambda x: x.clip(-min_ret, min_ret)
    if side == "invalid":
        return lambda x: x.mask(x.abs() < min_ret, 0.0)
    if side == "both":
        return lambda x: x.clip(-min_ret, min_ret).mask(x.abs() < min_ret, 0.0)
    raise ValueError("only support valid, invalid and both")


def select_on_path(p, o, h, target):
    method = o["target_time_selection_method"]
    if not method:
        return target, (lambda x: x)
    min_ret = o["candidate_significance"] * p.merge_step ** 0.25 * h ** 0.5 / 10000
    endpoint = target.copy()
    comp = compressor_of(o["candidate_compression_side"], min_ret)
    ts = target.index.to_numpy().astype(np.int64)
    lp = p.log_price
    if method == "hitting":
        x = lp.to_numpy()
        hit = np.minimum(hitting_time(ts, x, min_ret, 1), hitting_time(ts, x, min_ret, -1))
        ok = hit <= target.to_numpy()
        return pd.DataFrame(np.where(ok, hit, endpoint.to_numpy()), index=target.index, columns=target.columns), comp
    if method not in ("first", "last", "dominant", "endpoint"):
        raise ValueError("only support hitting, first, last, dominant and endpoint")
    high = pd.DataFrame({s: extreme_time(ts, endpoint[s].to_numpy(), lp[s].to_numpy(), 1) for s in target.columns},
                        index=target.index)
    low = pd.DataFrame({s: extreme_time(ts, endpoint[s].to_numpy(), lp[s].to_numpy(), -1) for s in target.columns},
                       index=target.index)
    high_ret, low_ret = at_target(lp, high) - lp, at_target(lp, low) - lp
    hv = (high_ret > 0) & (high_ret >= min_ret)
    lv = (low_ret < 0) & (low_ret <= -min_ret)
    if method == "first":
        choice = high.where(high < low, low)
    elif method == "last":
        choice = high.where(high > low, low)
    elif method == "dominant":
        choice = endpoint.where(~(high_ret.abs() < low_ret.abs()), low).where(~(high_ret.abs() > low_ret.abs()), high)
    else:
        d = np.sign(at_target(lp, endpoint) - lp)
        choice = endpoint.where(d != -1, low).where(d != 1, high)
    out = endpoint.where(~lv, low).where(~hv, high).where(~(hv & lv), choice)
    return out.astype(np.int64), comp


def target_times(p, o, h):
    t = initial_targets(p, o, h)
    t = limit_horizon(p, o, h, t)
    t = pull_back_missing(p, t)
    valid, issue = validity(p, o, h, t)
    t, valid = duration_limits(p, o, h, t, valid)
    t, comp = select_on_path(p, o, h, t)
    return t, valid, issue, comp


# ---------------------------------------------------------------- returns

def raw_return(p, o, h):
    t, valid, issue, comp = target_times(p, o, h)
    raw = comp(at_target(p.log_price, t) - p.log_price).where(valid)
    fr = (at_target(p.funding, t) - p.funding).where(valid)
    hz = (at_target(p.horizon_cs, t) - p.horizon_cs).abs().where(valid)
    dur = duration_of(t).where(valid)
    return raw, fr, hz, dur, issue


def adjust(p, o, h, raw, fr, hz, dur):
    if p.return_type == "duration":
        return dur / h
    ret = raw
    if o["is_horizon_adjusting"]:
        ret = ret / hz * h
    if o["is_funding_adjusting"]:
        ret = ret - fr
    ret = np.sign(ret) if o["is_discrete"] else ret * 10000
    method = o["neutralization_method"]
    if not method:
        return ret.copy()
    centre = ret.mean(axis=1, skipna=False) if method.startswith("mean") else ret.median(axis=1, skipna=False)
    out = ret.sub(centre, axis=0)
    if method.endswith("_std"):
        out = out.div(ret.std(axis=1, skipna=False), axis=0)
    return out


def label(p, o, h, data_issues):
    """One horizon's label and its data-issue records."""
    o = dict(o, horizon_limits=horizon_limits(o, p.return_type))
    subs = np.round(np.linspace(o["multi_limits"][0], o["multi_limits"][1], o["n_multi"]) * h).astype(int)
    total, weights = 0, 0
    for sh in subs:
        sh = int(sh)
        raw, fr, hz, dur, issue = raw_return(p, o, sh)
        for s in issue.columns[issue.any().to_numpy()]:
            data_issues.setdefault(s, []).append(
                [(2, h, sh), f"DataInsufficientWarning: Target time exceeds current samples for "
                             f"(pred_horizon={h}, sub_horizon={sh})"])
        cut = slice(None, p.end_time)
        raw, fr, hz, dur = raw.loc[cut], fr.loc[cut], hz.loc[cut], dur.loc[cut]
        ret = adjust(p, o, sh, raw, fr, hz, dur)
        w = 2 ** (-dur / o["half_life"]) if o["half_life"] else pd.DataFrame(1, index=dur.index, columns=dur.columns)
        total = total + ret * w
        weights = weights + w
    return total / weights


OPTIONS = ["direction", "horizon_limits", "n_multi", "multi_limits", "half_life", "duration_handling_method",
           "duration_vlimits", "duration_qlimits", "is_duration_qlimits_shared", "target_time_selection_method",
           "candidate_significance", "candidate_compression_side", "deduplication_method", "is_funding_adjusting",
           "is_horizon_adjusting", "is_discrete", "neutralization_method"]


def label_day(features_map, params):
    """Labels of a day: {"ret-<h>": table, "ret_decay-<h>,<m>": table} and the data issues."""
    mults = sorted(set([1] + list(params["decay_multipliers"])))
    horizons = sorted({int(h * m) for h in params["pred_horizons"] for m in mults})
    day = pd.to_datetime(params["date"])
    start, end = (day + pd.Timedelta(f"{DTI}s")).value, (day + pd.Timedelta("1d")).value
    p = prepare(params["return_type"], params["is_inner_move"], params["merge_step"], params["is_internal_weighted"],
                start, end, *(features_map[k] for k in BASIC))
    o = {k: params[k] for k in OPTIONS}
    issues, labels = {}, {}
    for h in horizons:
        labels[h] = label(p, o, h, issues)
    out = {}
    for h in params["pred_horizons"]:
        out[f"ret-{int(h)}"] = labels[int(h)]
    for h in params["pred_horizons"]:
        for m in mults:
            out[f"ret_decay-{h},{m}"] = labels[int(h * m)]
    return out, issues


def default_params(return_type="time", **kw):
    params = dict(pred_horizons=[60], decay_multipliers=[], return_type=return_type, is_inner_move=False, merge_step=1,
                  is_internal_weighted=False, direction="forward", horizon_limits=[1, 1], n_multi=1,
                  multi_limits=[1, 1], half_life=0, duration_handling_method="", duration_vlimits=None,
                  duration_qlimits=[0, 1], is_duration_qlimits_shared=False, target_time_selection_method="",
                  candidate_significance=1, candidate_compression_side="", deduplication_method="",
                  is_funding_adjusting=False, is_horizon_adjusting=False, is_discrete=False,
                  neutralization_method="", date="20240102")
    params.update(kw)
    return params


def generated_day(symbols, date="20240102", look_back_rows=360, look_ahead_days=1, seed=3):
    """Basic tables of a day from the market-data generator: `look_back_rows` rows of the day before, the
    day and `look_ahead_days` days after it. price is the forward-filled mid close, move the running sum of
    the mid moves, funding_rate forward filled, funding_time the hours to the next funding."""
    from tests.fixtures.market_data import day_grid, simulate_feed

    day = pd.Timestamp(date)
    days = [(day + pd.Timedelta(days=k)).strftime("%Y%m%d") for k in range(-1, look_ahead_days + 1)]
    grid = np.concatenate([day_grid(d, DTI) for d in days])[8640 - look_back_rows:]
    feeds = [simulate_feed(s, "LinearSwap", grid, seed) for s in symbols]
    index = pd.Index(grid, name="ts")
    columns = pd.Index(list(symbols), name="symbol")

    def table(name):
        return pd.DataFrame(np.column_stack([f[name] for f in feeds]), index=index, columns=columns)

    funding_at = table("funding_time_sec").ffill()
    hours = funding_at.sub(grid // 10**9, axis=0) / 3600
    return {"price": table("mclose").ffill(), "move": table("bbo_mid_move").cumsum(),
            "funding_rate": table("funding_rate").ffill(), "funding_time": hours.mask(hours < 0)}
