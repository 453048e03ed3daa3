"""The results tree of a real model run: the sample job's (trained through
run_model, written through summarize_and_save_results)."""

import json

import pandas as pd
import pytest
from PIL import Image

LABELS = ["ret-60", "ret-300"]  # the job's two horizons, in label order
META = ["full_features_stats", "X_scaler_stats", "y_scaler_stats", "metric_over_iterations", "init_score",
        "feature_importance"]


def test_sample_job_tree(sample_run_dir, monkeypatch):
    run = sample_run_dir / "sample"
    base = run / "results"
    # every symbol of the generated table trades in sample, so each is evaluated
    symbols = sorted(set(pd.read_feather(run / "full_features_df.feather", columns=["symbol"])["symbol"]))
    expected = ["meta/task_runs.json"] + [f"meta/{m}.json" for m in META]
    for label in LABELS:
        expected += [f"{label}/overall/boosters/raw_model{ni}.txt" for ni in ("", "_ni0")]
        expected += [f"{label}/overall/plots/{p}.png" for p in ("metric_over_iterations", "feature_importance_ni0")]
        for key in ["overall", *symbols]:
            expected += [f"{label}/{key}/boosters/model{ni}.txt" for ni in ("", "_ni0")]
            expected.append(f"{label}/{key}/plots/model_performance_ni0_s0.png")
    files = sorted(str(p.relative_to(base)) for p in base.rglob("*") if p.is_file())
    assert files == sorted(expected)

    for m in META:
        assert list(json.loads((base / "meta" / f"{m}.json").read_text())) == LABELS
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", None)  # a page is about 6000 x 17000 pixels
    for f in files:
        if f.endswith(".png"):
            with Image.open(base / f) as im:
                assert im.format == "PNG" and im.mode == "RGBA"
                assert im.info["dpi"] == pytest.approx((300, 300), abs=0.01)
                if "model_performance" not in f:
                    im.load()  # the smaller plots are decoded whole
                else:
                    im.verify()  # the pages are checked chunk by chunk
