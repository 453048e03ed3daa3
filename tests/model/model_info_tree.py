"""A hand-built results tree, laid out as the evaluation reports and the run
records write it, and a plain-Python statement of what a narrowed copy of it
holds."""

import json
import os
import struct
import zlib
from dataclasses import dataclass

import lightgbm as lgb
import numpy as np

PLAN_BYTES = b"\x00engine plan\xff not json"  # the engine's own format, never parsed here


@dataclass(frozen=True)
class Run:
    """What a model run left behind: labels, evaluated symbols, iteration counts,
    signal indexes, and whether the final boosters are shared ("overall" and every
    symbol) or per symbol only."""

    labels: tuple = ("ret-60", "ret-300")
    symbols: tuple = ("BTCUSDT", "ETHUSDT")
    counts: tuple = (5, 50)
    signals: tuple = (0, 1, 11)
    shared: bool = True
    data_issues: bool = True
    scalers: bool = True
    n_values: int = 60  # length of every metric series


def png_bytes(seed):
    """A real 2x2 RGB PNG whose pixels depend on `seed`."""
    rng = np.random.default_rng(seed)
    rows = b"".join(b"\x00" + bytes(rng.integers(0, 256, 6, dtype=np.uint8)) for _ in range(2))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", 2, 2, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


def train_booster(seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(60, 3))
    y = x[:, 0] + 0.1 * rng.normal(size=60)
    params = {"objective": "regression", "num_leaves": 3, "min_data_in_leaf": 5, "verbose": -1, "seed": seed}
    return lgb.train(params, lgb.Dataset(x, y, feature_name=["f_a", "f_b", "f_c"]), num_boost_round=6)


def stats_files(run):
    """The six statistics mappings, label column first, as the reports write them."""
    rng = np.random.default_rng(7)
    files = {name: {} for name in ("full_features_stats", "X_scaler_stats", "y_scaler_stats",
                                   "metric_over_iterations", "init_score", "feature_importance")}
    for label in run.labels:
        tags = ["ni%d" % k for k in run.counts]
        files["feature_importance"][label] = {
            t: {f: {"gain": float(rng.random()), "split": int(rng.integers(9))} for f in ("f_a", "f_b")} for t in tags}
        files["full_features_stats"][label] = {
            "feature": {"f_a": {"mean": 0.1, "std": 1.0}},
            "label": {"count": 120, "mean": float("nan")},
            "prediction": {t: {"s%d" % s: {"ic": float(rng.random()), "count": 3} for s in run.signals} for t in tags},
        }
        train = rng.normal(size=run.n_values).tolist()
        train[3] = float("nan")
        files["metric_over_iterations"][label] = {
            "train": {"pnl": train, "l2": rng.random(run.n_values).tolist()},
            "test": {"pnl": rng.normal(size=run.n_values).tolist(), "l2": rng.random(run.n_values).tolist()},
        }
        files["init_score"][label] = {"overall": [0.25, float("inf")]}
        files["X_scaler_stats"][label] = {"lower": {"overall": [-1.0, -2.0]}, "upper": {"overall": [1.0, 2.0]}}
        files["y_scaler_stats"][label] = {"lower": {"overall": [-3.0]}, "upper": {"overall": [3.0]}}
    if not run.scalers:
        del files["X_scaler_stats"], files["y_scaler_stats"]
    return files


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def build_tree(model_dir, run=Run()):
    """Writes the results tree of `run` under `model_dir`; returns `model_dir` as text."""
    model_dir = str(model_dir)
    meta = model_dir + "/results/meta/"
    os.makedirs(meta)
    write(model_dir + "/scripts/sample_job.py", b"print('job')\n")
    write(model_dir + "/scripts/params/model.json", b'{"num_boost_round": 6}')
    write(model_dir + "/dump/full_features.feather", b"ARROW1 not copied")
    if run.data_issues:
        write(meta + "data_issues.json", json.dumps({"20240102": {"BTCUSDT": [[[0, 1, 0], "x"]]}}, indent=4).encode())
    write(meta + "task_runs.json", json.dumps({"overall": {"total": 1.5}}, indent=4).encode())
    write(meta + "feature_comparison.json", json.dumps({"price|x": {"corr": 1.0}}, indent=4).encode())
    write(meta + "feature_plan.json", PLAN_BYTES)
    write(meta + "log.txt", b"2024-01-02 00:00:00.000000 run\n")
    for name, data in stats_files(run).items():
        write(meta + name + ".json", json.dumps(data, indent=4).encode())

    seed = 0
    for label in run.labels:
        raw = train_booster(seed)
        for key in ("overall",) + run.symbols:
            os.makedirs("%s/results/%s/%s/boosters" % (model_dir, label, key))
            os.makedirs("%s/results/%s/%s/plots" % (model_dir, label, key))
        overall = "%s/results/%s/overall/" % (model_dir, label)
        raw.save_model(overall + "boosters/raw_model.txt")
        for k in run.counts:
            raw.save_model(overall + "boosters/raw_model_ni%d.txt" % k, num_iteration=k)
        for key in (("overall",) if run.shared else ()) + run.symbols:
            seed += 1
            final = train_booster(seed)
            boosters = "%s/results/%s/%s/boosters/" % (model_dir, label, key)
            final.save_model(boosters + "model.txt")
            for k in run.counts:
                final.save_model(boosters + "model_ni%d.txt" % k, num_iteration=k)
        write(overall + "plots/metric_over_iterations.png", png_bytes(seed))
        for k in run.counts:
            write(overall + "plots/feature_importance_ni%d.png" % k, png_bytes(seed + 100 + k))
            for s in run.signals:
                for key in ("overall",) + run.symbols:
                    seed += 1
                    write("%s/results/%s/%s/plots/model_performance_ni%d_s%d.png" % (model_dir, label, key, k, s),
                          png_bytes(seed))
    return model_dir


def snapshot(root):
    """Every file under `root` by its relative path, with its bytes."""
    files = {}
    for dirpath, _, names in os.walk(root):
        for name in names:
            path = os.path.join(dirpath, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, root)] = f.read()
    return files


def expected_dirs(run, horizon=None):
    """The relative directories of the copy's results directory."""
    labels = run.labels if horizon is None else ["ret-%s" % horizon]
    dirs = {"meta"} | set(labels)
    for label in labels:
        for key in ("overall",) + run.symbols:
            dirs |= {label + "/" + key + sub for sub in ("", "/boosters", "/plots")}
    return dirs


def narrowed_stats(name, data, horizon, count, signal):
    """A statistics mapping narrowed as the store keeps it."""
    if horizon is None:
        return data
    label = "ret-%s" % horizon
    column = data[label]
    if count is not None:
        it = "ni%s" % count
        if name == "feature_importance":
            column = {it: column[it]}
        elif name == "full_features_stats":
            prediction = column["prediction"][it]
            if signal is not None:
                prediction = {"s%s" % signal: prediction["s%s" % signal]}
            column = dict(column, prediction={it: prediction})
        elif name == "metric_over_iterations":
            column = {ds: {m: values[:count] for m, values in metrics.items()} for ds, metrics in column.items()}
    return {label: column}


def expected_copy(run, horizon=None, count=None, signal=None):
    """The relative paths of the files a copy holds for a narrowing."""
    files = {"scripts/sample_job.py", "scripts/params/model.json"}
    meta = ["task_runs.json", "feature_comparison.json", "feature_plan.json", "log.txt",
            "feature_importance.json", "full_features_stats.json", "init_score.json", "metric_over_iterations.json"]
    meta += ["data_issues.json"] if run.data_issues else []
    meta += ["X_scaler_stats.json", "y_scaler_stats.json"] if run.scalers else []
    files |= {"results/meta/" + m for m in meta}
    labels = run.labels if horizon is None else ["ret-%s" % horizon]
    counts = list(run.counts)
    if horizon is not None and count is not None:
        counts = [k for k in counts if k in (0, count)]
    signals = run.signals if horizon is None or count is None or signal is None else [
        s for s in run.signals if str(s) == str(signal)]
    all_name = lambda stem: stem + ("_ni0" if 0 in run.counts else "") + ".txt"
    for label in labels:
        overall = "results/%s/overall/" % label
        files |= {overall + "plots/metric_over_iterations.png", overall + "boosters/" + all_name("raw_model")}
        files |= {overall + "boosters/raw_model_ni%d.txt" % k for k in counts}
        owners = (("overall",) if run.shared else ()) + run.symbols
        for key in owners:
            files.add("results/%s/%s/boosters/%s" % (label, key, all_name("model")))
            files |= {"results/%s/%s/boosters/model_ni%d.txt" % (label, key, k) for k in counts}
        for k in counts:
            if k == 0:
                continue
            files.add(overall + "plots/feature_importance_ni%d.png" % k)
            for key in ("overall",) + run.symbols:
                files |= {"results/%s/%s/plots/model_performance_ni%d_s%d.png" % (label, key, k, s) for s in signals}
    return files
