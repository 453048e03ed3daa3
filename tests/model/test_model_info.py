"""Loading, narrowing and copying a results tree: the copy's files per narrowing,
the index the load builds, and the statistics loaders."""

import json
import os

import pytest

from velmora._ext import model

from .model_info_tree import (PLAN_BYTES, Run, build_tree, expected_copy, expected_dirs, narrowed_stats, snapshot,
                              stats_files)

STATS = ("feature_importance", "full_features_stats", "init_score", "metric_over_iterations", "X_scaler_stats",
         "y_scaler_stats")
PATH_ITEMS = ("data_issues.json", "feature_comparison.json", "feature_plan.json", "log.txt", "task_runs.json")


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    """The source tree of a run, built once per run kind."""
    built = {}

    def get(run):
        if run not in built:
            built[run] = build_tree(tmp_path_factory.mktemp("run") / "m1", run)
        return built[run]

    return get


NARROWINGS = [
    # run, pred_horizon, num_iteration, signal_idx
    (Run(), None, None, None),
    (Run(), None, 50, 1),  # a count or signal without a horizon narrows nothing
    (Run(), 60, None, 1),  # a signal without a count narrows nothing below the label
    (Run(), "300", 5, None),  # a horizon given as text
    (Run(), 60, 5, 1),  # s1 keeps neither s11 nor ni50's plots
    (Run(shared=False), 300, 50, 11),  # final boosters per symbol: none under "overall"
    (Run(shared=False), None, None, None),
    (Run(counts=(0, 5, 50)), 60, 0, 0),  # count 0: the boosters of all iterations, no plot
    (Run(counts=(0, 5, 50), shared=False), None, None, None),
    (Run(counts=()), 60, None, None),  # no counts: plain boosters and the metric plot only
    (Run(symbols=()), 60, 5, 0),  # "overall" alone
    (Run(data_issues=False, scalers=False), 300, 50, None),  # absent meta files stay absent
]


@pytest.mark.parametrize("run, horizon, count, signal", NARROWINGS)
def test_narrowed_copy(tree, tmp_path, capsys, run, horizon, count, signal):
    src = tree(run)
    before = snapshot(src)
    out = tmp_path / "not" / "yet" / "copy"
    info = model.load_and_save_model_info(src, horizon, count, signal, str(out))
    assert isinstance(info, model.ModelInfo)
    assert capsys.readouterr() == ("", "")

    copy = snapshot(out)
    assert set(copy) == expected_copy(run, horizon, count, signal)
    results = out / "results"
    dirs = {os.path.relpath(os.path.join(d, n), results) for d, names, _ in os.walk(results) for n in names}
    assert dirs == expected_dirs(run, horizon)
    stats = stats_files(run)
    for rel, data in copy.items():
        name = os.path.basename(rel)
        if rel.startswith("results/meta/") and name[: -len(".json")] in STATS:
            narrowed = narrowed_stats(name[: -len(".json")], stats[name[: -len(".json")]], horizon, count, signal)
            assert data.decode("ascii") == json.dumps(narrowed, indent=4), rel
        else:  # boosters, plots, scripts and the recorded meta files: byte for byte
            assert data == before[rel], rel

    info.save_all(out)
    assert snapshot(out) == copy
    assert capsys.readouterr() == ("", "")
    assert snapshot(src) == before


def test_narrowed_index(tree):
    src = tree(Run())
    info = model.load_and_save_model_info(model_dir=src, pred_horizon=60, num_iteration=50, signal_idx=1)
    d = info.info_dict
    assert list(d) == ["scripts", "results"] and d["scripts"] == src + "/scripts"
    assert list(d["results"]) == ["meta", "ret-60"]
    meta = d["results"]["meta"]
    assert list(meta) == ["data_issues", "feature_comparison", "feature_plan", "log", "task_runs", *STATS]
    assert meta["log"] == src + "/results/meta/log.txt" and meta["feature_plan"] == src + "/results/meta/feature_plan.json"
    assert list(meta["feature_importance"]["ret-60"]) == ["ni50"]
    assert list(meta["full_features_stats"]["ret-60"]["prediction"]["ni50"]) == ["s1"]
    assert len(meta["metric_over_iterations"]["ret-60"]["train"]["pnl"]) == 50

    b = src + "/results/ret-60/overall/boosters/"
    p = src + "/results/ret-60/overall/plots/"
    overall = d["results"]["ret-60"]["overall"]
    assert overall["boosters"] == {"raw_ni0": b + "raw_model.txt", "ni0": b + "model.txt",
                                   "raw_ni50": b + "raw_model_ni50.txt", "ni50": b + "model_ni50.txt"}
    assert list(overall["boosters"]) == ["raw_ni0", "ni0", "raw_ni50", "ni50"]
    assert overall["plots"] == {"metric_over_iterations": p + "metric_over_iterations.png",
                                "feature_importance": {"ni50": p + "feature_importance_ni50.png"},
                                "model_performance": {"ni50": [p + "model_performance_ni50_s1.png"]}}
    keys = list(d["results"]["ret-60"])
    assert keys[0] == "overall" and set(keys) == {"overall", "BTCUSDT", "ETHUSDT"}
    sym = d["results"]["ret-60"]["ETHUSDT"]
    sb = src + "/results/ret-60/ETHUSDT/"
    assert sym == {"boosters": {"ni0": sb + "boosters/model.txt", "ni50": sb + "boosters/model_ni50.txt"},
                   "plots": {"model_performance": {"ni50": [sb + "plots/model_performance_ni50_s1.png"]}}}


def as_sets(value):
    """The index with its listing-ordered lists turned into sets."""
    if isinstance(value, dict):
        return {k: as_sets(v) for k, v in value.items()}
    return set(value) if isinstance(value, list) else value


def test_whole_index_and_reload(tree):
    run = Run(shared=False)
    src = tree(run)
    info = model.ModelInfo(src, None, 5, 1)
    info.load_all()
    first = as_sets(info.info_dict)
    info.load_all()
    assert as_sets(info.info_dict) == first
    results = first["results"]
    assert set(results) == {"meta", *run.labels}
    for label in run.labels:
        assert set(results[label]) == {"overall", *run.symbols}
        b = "%s/results/%s/overall/boosters/" % (src, label)
        p = "%s/results/%s/overall/plots/" % (src, label)
        overall = results[label]["overall"]
        # per-symbol final boosters: no "ni" keys under "overall"
        assert overall["boosters"] == {"raw_ni0": b + "raw_model.txt", "raw_ni5": b + "raw_model_ni5.txt",
                                       "raw_ni50": b + "raw_model_ni50.txt"}
        assert list(info.info_dict["results"][label]["overall"]["boosters"])[0] == "raw_ni0"
        assert overall["plots"]["feature_importance"] == {"ni%d" % k: p + "feature_importance_ni%d.png" % k
                                                          for k in (5, 50)}
        for k in (5, 50):  # "_ni5_" does not match the plots of ni50
            assert overall["plots"]["model_performance"]["ni%d" % k] == {
                p + "model_performance_ni%d_s%d.png" % (k, s) for s in run.signals}
        for sym in run.symbols:
            sb = "%s/results/%s/%s/boosters/" % (src, label, sym)
            assert results[label][sym]["boosters"] == {"ni0": sb + "model.txt", "ni5": sb + "model_ni5.txt",
                                                       "ni50": sb + "model_ni50.txt"}
    for name in STATS:  # nothing narrowed without a horizon
        assert json.dumps(info.info_dict["results"]["meta"][name]) == json.dumps(stats_files(run)[name])


def test_meta_file_dispatched_by_stem(tree, tmp_path):
    # a stray file with an item's stem reloads that item from its own file
    src = build_tree(tmp_path / "m1", Run(labels=("ret-60",), counts=(5,)))
    with open(src + "/results/meta/feature_importance.old.json", "w") as f:
        f.write("not json")
    info = model.load_and_save_model_info(src, 60, output_dir=str(tmp_path / "out"))
    assert info.info_dict["results"]["meta"]["feature_importance"] == stats_files(Run(labels=("ret-60",), counts=(5,)))[
        "feature_importance"]
    assert not (tmp_path / "out/results/meta/feature_importance.old.json").exists()


def test_engine_plan_copied_unread(tree, tmp_path):
    out = tmp_path / "out"
    model.load_and_save_model_info(tree(Run()), 60, 5, 0, out)  # a path object as output directory
    assert (out / "results/meta/feature_plan.json").read_bytes() == PLAN_BYTES


def test_no_output_dir_writes_nothing(tree, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    before = snapshot(tree(Run()))
    for output_dir in (None, ""):
        info = model.load_and_save_model_info(tree(Run()), 60, 5, 0, output_dir)
        assert list(info.info_dict["results"]) == ["meta", "ret-60"]
    assert list(tmp_path.iterdir()) == [] and snapshot(tree(Run())) == before


@pytest.mark.parametrize("count, kept", [(20, 20), (800, 60), (0, 0)])
def test_metric_series_cut(tree, count, kept):
    src = tree(Run())
    info = model.ModelInfo(src, 300, count, None)
    info.initialize_info_dict()
    info.load_metric_over_iterations()
    column = info.info_dict["results"]["meta"]["metric_over_iterations"]["ret-300"]
    full = stats_files(Run())["metric_over_iterations"]["ret-300"]
    assert list(column) == ["train", "test"] and list(column["train"]) == ["pnl", "l2"]
    for ds in column:
        for m in column[ds]:
            assert json.dumps(column[ds][m]) == json.dumps(full[ds][m][:kept])
    assert info.info_dict["results"]["meta"]["init_score"] is None  # only its own entry is set


def test_text_count_fails_only_the_cut(tree):
    info = model.ModelInfo(tree(Run()), 60, "5", None)
    info.initialize_info_dict()
    info.load_feature_importance()
    assert list(info.info_dict["results"]["meta"]["feature_importance"]["ret-60"]) == ["ni5"]
    with pytest.raises(TypeError):
        info.load_metric_over_iterations()
    assert info.info_dict["results"]["meta"]["metric_over_iterations"] is None
