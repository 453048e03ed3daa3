"""The round trip on a real results tree: the tree the sample job writes (its
scripts folder included) loaded, narrowed and copied."""

import json
import os
import re

import pytest

from velmora._ext import model

from .model_info_tree import Run, expected_copy, expected_dirs, narrowed_stats, snapshot

STATS = ("feature_importance", "full_features_stats", "init_score", "metric_over_iterations", "X_scaler_stats",
         "y_scaler_stats")


def describe(src):
    """The run the tree holds, read from its directory and file names: labels,
    symbols, iteration counts, signal indexes and whether the final boosters are shared."""
    labels = tuple(n for n in os.listdir(src + "/results") if n.startswith("ret-"))
    overall = "%s/results/%s/overall/" % (src, labels[0])
    symbols = tuple(n for n in os.listdir("%s/results/%s" % (src, labels[0])) if n != "overall")
    counts = tuple(sorted(int(m[1]) for n in os.listdir(overall + "boosters")
                          if (m := re.fullmatch(r"raw_model_ni(\d+)\.txt", n))))
    signals = tuple(sorted({int(m[1]) for n in os.listdir(overall + "plots")
                            if (m := re.fullmatch(r"model_performance_ni\d+_s(\d+)\.png", n))}))
    return Run(labels=labels, symbols=symbols, counts=counts, signals=signals,
               shared=os.path.exists(overall + "boosters/model.txt"))


@pytest.fixture(scope="module")
def sample(sample_run_dir):
    """The sample job's results tree, what it holds, and its files with their bytes."""
    src = str(sample_run_dir / "sample")
    run = describe(src)
    # the job trains on two labels over its evaluated symbols, with the boosters of all iterations
    assert {"ret-60", "ret-300"} <= set(run.labels) and run.symbols and run.shared
    assert 0 in run.counts and run.signals
    return src, run, snapshot(src)


NARROWINGS = [
    # pred_horizon, num_iteration, signal_idx
    (None, None, None),
    (None, 0, 0),  # a count and a signal without a horizon narrow nothing
    (60, None, None),  # one label column, every count and signal
    (60, None, 0),  # a signal without a count narrows nothing below the label
    ("300", 0, None),  # the horizon as text; count 0 empties the metric series
    (300, 0, 0),
]


@pytest.mark.parametrize("horizon, count, signal", NARROWINGS)
def test_sample_tree_round_trip(sample, tmp_path, capsys, horizon, count, signal):
    src, run, before = sample
    out = tmp_path / "copy"
    info = model.load_and_save_model_info(src, horizon, count, signal, str(out))
    assert capsys.readouterr() == ("", "")

    labels = [label for label in run.labels if horizon is None or label == "ret-%s" % horizon]
    assert list(info.info_dict["results"]) == ["meta", *labels]
    for label in labels:
        assert set(info.info_dict["results"][label]) == {"overall", *run.symbols}

    # the recorded meta files and the scripts folder are whatever the job left; the rest follows the narrowing
    copy = snapshot(out)
    kept = {rel for rel in before if rel.startswith(("scripts/", "results/meta/"))}
    assert kept >= {"scripts/sample_job.py", "results/meta/task_runs.json"}
    expected = {rel for rel in expected_copy(run, horizon, count, signal)
                if not rel.startswith(("scripts/", "results/meta/"))} | kept
    assert set(copy) == expected
    assert sorted(os.listdir(out)) == ["results", "scripts"]  # the dump is not copied
    results = out / "results"
    dirs = {os.path.relpath(os.path.join(d, n), results) for d, names, _ in os.walk(results) for n in names}
    assert dirs == expected_dirs(run, horizon)

    for rel, data in copy.items():
        stem = os.path.basename(rel).split(".")[0]
        if rel.startswith("results/meta/") and stem in STATS:
            narrowed = narrowed_stats(stem, json.loads(before[rel]), horizon, count, signal)
            assert data.decode("ascii") == json.dumps(narrowed, indent=4), rel
            if horizon is None:  # written back by the same writer: unchanged
                assert data == before[rel], rel
        else:  # boosters, plots, the scripts folder and the recorded meta files
            assert data == before[rel], rel

    info.save_all(out)
    assert snapshot(out) == copy
    assert capsys.readouterr() == ("", "")
    assert snapshot(src) == before
