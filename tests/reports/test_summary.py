import os

import matplotlib.image as mpimg

from velmora._ext import model

from .record import make_record


def test_whole_tree_files_lines_and_pngs(tmp_path, capsys, figures):
    os.makedirs(tmp_path / "run" / "results" / "meta")
    record = make_record(labels=("ret-60",), symbols=("B", "A"), counts=(2, 0), signal_idxs=(0, 1), n_out=0)
    assert model.summarize_and_save_results(str(tmp_path), "run", record) is None
    out = capsys.readouterr().out.splitlines()
    pages = []
    for k in (2, 0):
        pages.append(f"save ret-60 ni{k} feature importance")
        for s in (0, 1):
            pages += [f"save ret-60 ni{k} s{s} {key} model performance" for key in ("overall", "B", "A")]
    models = [f"save ret-60 {key}{ni} model" for key in ("overall", "B", "A") for ni in ("", " ni2", " ni0")]
    assert out == ["save full features stats", "save X scaler stats", "save metric over iterations",
                   "save init score", "save feature importance", "save ret-60 raw model", "save ret-60 ni2 raw model",
                   "save ret-60 ni0 raw model", *models, "save ret-60 metric over iterations", *pages]
    base = tmp_path / "run" / "results"
    files = sorted(str(p.relative_to(base)) for p in base.rglob("*") if p.is_file())
    expected = ["meta/" + f for f in ("X_scaler_stats.json", "feature_importance.json", "full_features_stats.json",
                                      "init_score.json", "metric_over_iterations.json")]
    for key in ("overall", "B", "A"):
        expected += [f"ret-60/{key}/boosters/model{ni}.txt" for ni in ("", "_ni2", "_ni0")]
        expected += [f"ret-60/{key}/plots/model_performance_ni{k}_s{s}.png" for k in (2, 0) for s in (0, 1)]
    expected += [f"ret-60/overall/boosters/raw_model{ni}.txt" for ni in ("", "_ni2", "_ni0")]
    expected += ["ret-60/overall/plots/metric_over_iterations.png", "ret-60/overall/plots/feature_importance_ni2.png",
                 "ret-60/overall/plots/feature_importance_ni0.png"]
    assert files == sorted(expected)
    for f in files:
        if f.endswith(".png"):
            assert mpimg.imread(base / f).ndim == 3
    assert len(figures) == 1 + 2 * (1 + 2 * 3)
