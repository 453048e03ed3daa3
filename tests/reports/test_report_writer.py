import json
import math
import os
import re

import pytest

from velmora._ext import model

from .record import make_record


@pytest.fixture
def run_dir(tmp_path):
    os.makedirs(tmp_path / "run" / "results" / "meta")
    return tmp_path


def evaluator(root):
    return model.ModelEvaluator(str(root), "run")


def tree(root):
    base = root / "run" / "results"
    return sorted(str(p.relative_to(base)) for p in base.rglob("*"))


def lines(capsys):
    return capsys.readouterr().out.splitlines()


def test_directories_for_every_label_and_key(run_dir):
    record = make_record(symbols=("B", "A"))
    ev = evaluator(run_dir)
    ev.make_results_dirs(record)
    ev.make_results_dirs(record)  # existing directories are accepted
    expected = ["meta"]
    for label in ("ret-60", "ret-300"):
        expected.append(label)
        for key in ("overall", "B", "A"):
            expected += [f"{label}/{key}", f"{label}/{key}/boosters", f"{label}/{key}/plots"]
    assert tree(run_dir) == sorted(expected)
    assert ev.output_dir == str(run_dir) and ev.model_name == "run"


def test_meta_files_in_label_order_with_skipped_scalers(run_dir, capsys):
    record = make_record(labels=("ret-60", "ret-300"))
    record["details"] = dict(reversed(list(record["details"].items())))  # ret_cols order wins
    record["details"]["ret-300"]["X_scaler_stats"] = {}
    evaluator(run_dir).save_meta(record)
    assert lines(capsys) == ["save full features stats", "save X scaler stats", "save metric over iterations",
                             "save init score", "save feature importance"]
    meta = run_dir / "run" / "results" / "meta"
    assert sorted(os.listdir(meta)) == ["X_scaler_stats.json", "feature_importance.json", "full_features_stats.json",
                                        "init_score.json", "metric_over_iterations.json"]
    x = json.loads((meta / "X_scaler_stats.json").read_text())
    assert list(x) == ["ret-60", "ret-300"] and x["ret-300"] == {}
    full = json.loads((meta / "full_features_stats.json").read_text())
    assert math.isnan(full["ret-60"]["label"]["overall"]["insample"]["mean"])
    imp = json.loads((meta / "feature_importance.json").read_text())
    assert imp == {l: record["details"][l]["importance"] for l in ("ret-60", "ret-300")}
    assert (meta / "init_score.json").read_text().startswith('{\n    "ret-60"')


def test_no_labels_writes_four_empty_meta_files(run_dir, capsys):
    record = make_record(labels=())
    ev = evaluator(run_dir)
    ev.make_results_dirs(record)
    ev.save_meta(record)
    ev.save_raw_model(record)
    ev.save_models(record)
    assert len(lines(capsys)) == 4
    meta = run_dir / "run" / "results" / "meta"
    assert sorted(os.listdir(meta)) == ["feature_importance.json", "full_features_stats.json", "init_score.json",
                                        "metric_over_iterations.json"]
    assert all(json.loads((meta / f).read_text()) == {} for f in os.listdir(meta))
    assert tree(run_dir) == ["meta"] + ["meta/" + f for f in sorted(os.listdir(meta))]


def test_missing_meta_directory_raises(tmp_path):
    with pytest.raises(FileNotFoundError):
        evaluator(tmp_path).save_meta(make_record())


@pytest.mark.parametrize("shared", [True, False])
def test_booster_files_and_lines(run_dir, capsys, shared):
    record = make_record(labels=("ret-60",), symbols=("B", "A"), counts=(2, 0), shared=shared)
    ev = evaluator(run_dir)
    ev.make_results_dirs(record)
    ev.save_raw_model(record)
    ev.save_models(record)
    keys = ["overall", "B", "A"] if shared else ["B", "A"]
    expected = ["save ret-60 raw model", "save ret-60 ni2 raw model", "save ret-60 ni0 raw model"]
    for key in keys:
        expected += [f"save ret-60 {key} model", f"save ret-60 {key} ni2 model", f"save ret-60 {key} ni0 model"]
    assert lines(capsys) == expected
    base = run_dir / "run" / "results" / "ret-60"
    overall = sorted(os.listdir(base / "overall" / "boosters"))
    raw = ["raw_model.txt", "raw_model_ni0.txt", "raw_model_ni2.txt"]
    mine = ["model.txt", "model_ni0.txt", "model_ni2.txt"]
    assert overall == sorted(raw + (mine if shared else []))
    assert sorted(os.listdir(base / "A" / "boosters")) == mine
    text = lambda p: (base / p).read_text()
    assert text("overall/boosters/raw_model_ni0.txt") == text("overall/boosters/raw_model.txt")
    assert text("overall/boosters/raw_model_ni2.txt").count("Tree=") == 2
    assert text("A/boosters/model.txt").count("Tree=") == 6


def test_empty_counts_and_missing_key(run_dir, capsys):
    record = make_record(labels=("ret-60",), symbols=(), counts=())
    ev = evaluator(run_dir)
    ev.make_results_dirs(record)
    ev.save_raw_model(record)
    ev.save_models(record)
    assert lines(capsys) == ["save ret-60 raw model", "save ret-60 overall model"]
    del record["details"]["ret-60"]["model"]
    with pytest.raises(KeyError):
        ev.save_models(record)


def escaped_symbol(record):
    record["basic"]["evaluated_symbols"] = ["../../escaped"]


def pooled_symbol(record):
    record["basic"]["evaluated_symbols"] = ["overall"]


def escaped_model_key(record):
    models = record["details"]["ret-60"]["model"]
    models["../../escaped"] = models.pop("B")


@pytest.mark.parametrize("edit,named", [(escaped_symbol, "'../../escaped'"), (pooled_symbol, "'overall'"),
                                        (escaped_model_key, "'../../escaped'")])
def test_unsafe_or_pooled_symbol_is_refused_before_anything_is_written(tmp_path, capsys, edit, named):
    root = tmp_path / "a" / "b"
    os.makedirs(root / "run" / "results" / "meta")
    record = make_record(labels=("ret-60",), symbols=("B",), counts=(0,), shared=False)
    edit(record)
    with pytest.raises(ValueError, match=re.escape(named)):
        model.summarize_and_save_results(str(root), "run", record)
    assert capsys.readouterr().out == ""
    assert sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*")) == \
        ["a", "a/b", "a/b/run", "a/b/run/results", "a/b/run/results/meta"]
