"""A results tree as a killed run leaves it, and the notes of the errors that say
what a tree cannot give: the writer's temporary files are skipped, any other
file the store cannot place is named, and a horizon, count or signal the tree
does not hold names what it holds."""

import os
import re
import signal
import subprocess
import sys

import pytest

from tests.limits import HANG
from velmora._ext import model

from .model_info_tree import Run, build_tree, expected_copy, snapshot

SMALL = Run(labels=("ret-60", "ret-300"), symbols=("BTCUSDT",), counts=(5,), signals=(0,))

# Each write is killed in a forked child while its temporary file holds half
# of it, as a run stopped by SIGKILL or SIGTERM leaves it.
KILLED_WRITES = """
import os, signal, sys
from velmora._ext import tools

class Killed:
    def to_feather(self, path):
        with open(path, "wb") as f:
            f.write(b"half")
        os.kill(os.getpid(), int(sys.argv[1]))

for path in sys.argv[2:]:
    pid = os.fork()
    if pid == 0:
        tools.save_data(Killed(), "", "dataframe", path)
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == int(sys.argv[1]), status
"""

LEFTOVER_PLACES = [
    "results/meta/feature_importance.json",  # used to fail the dispatch: no attribute 'load_'
    "results/ret-60/overall/boosters/raw_model_ni5.txt",  # used to fail: invalid literal for int() ''
    "results/ret-60/overall/boosters/model_ni5.txt",
    "results/ret-300/BTCUSDT/boosters/model_ni5.txt",
    "results/ret-60/overall/plots/model_performance_ni5_s0.png",
    "results/ret-60/BTCUSDT/plots/model_performance_ni5_s0.png",
]


def leave_temporaries(root, places, sig):
    proc = subprocess.run([sys.executable, "-c", KILLED_WRITES, str(int(sig))] + [root + "/" + p for p in places],
                          capture_output=True, text=True, timeout=HANG)
    assert proc.returncode == 0, proc.stderr
    left = [os.path.join(d, n) for d, _, names in os.walk(root) for n in names if n.endswith(
        ("-tmp.json", "-tmp.txt", "-tmp.png"))]
    assert len(left) == len(places) and all(os.path.basename(p).startswith(".") for p in left)
    return left


@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGTERM])
@pytest.mark.parametrize("narrowing", [(None, None, None), (60, 5, 0)])
def test_a_tree_with_leftover_temporary_files_loads_and_copies_as_a_whole_one(tmp_path, sig, narrowing):
    src = build_tree(tmp_path / "m1", SMALL)
    clean = model.load_and_save_model_info(src, *narrowing).info_dict
    leave_temporaries(src, LEFTOVER_PLACES, sig)
    out = tmp_path / "out"
    info = model.load_and_save_model_info(src, *narrowing, str(out))
    assert info.info_dict == clean
    assert set(snapshot(out)) == expected_copy(SMALL, *narrowing)


# A file the store cannot place keeps the error the tree gives, and a note names it.
META_FILES = ("the meta directory may hold only data_issues.json, feature_comparison.json, feature_plan.json, "
              "log.txt, task_runs.json, feature_importance.json, full_features_stats.json, init_score.json, "
              "metric_over_iterations.json, X_scaler_stats.json and y_scaler_stats.json")
UNPLACEABLE = [
    ("results/meta/notes.txt", AttributeError, "'ModelInfo' object has no attribute 'load_notes'", META_FILES),
    ("results/meta/.x-1-0123456789abcdeg-tmp.json", AttributeError, "'ModelInfo' object has no attribute 'load_'",
     META_FILES),  # not the writer's name: g is no hex
    ("results/ret-60/overall/boosters/raw_model_ni5_old.txt", ValueError,
     "invalid literal for int() with base 10: 'd'", "a booster file name ends in _ni followed by its iteration count"),
    ("results/ret-60/overall/boosters/.raw_model_ni5.txt.swp", ValueError, "invalid literal for int() with base 10: ''",
     "a booster file name ends in _ni followed by its iteration count"),
    ("results/ret-300/BTCUSDT/boosters/model_ni5_bak.txt", ValueError, "invalid literal for int() with base 10: 'k'",
     "a booster file name ends in _ni followed by its iteration count"),
]


@pytest.mark.parametrize("rel, error, message, why", UNPLACEABLE)
def test_a_file_the_store_cannot_place_is_named(tmp_path, rel, error, message, why):
    src = build_tree(tmp_path / "m1", SMALL)
    with open(os.path.join(src, rel), "w") as f:
        f.write("{}")
    with pytest.raises(error) as err:
        model.load_and_save_model_info(src, output_dir=str(tmp_path / "out"))
    assert str(err.value) == message
    assert err.value.__notes__ == ["cannot place %r: %s" % (src + "/" + rel, why)]
    assert not (tmp_path / "out").exists()


def no_stats(src):
    for name in ("feature_importance", "full_features_stats", "init_score", "metric_over_iterations",
                 "X_scaler_stats", "y_scaler_stats"):
        os.remove("%s/results/meta/%s.json" % (src, name))


def symbol_without_count(src):
    for name in ("model_ni5.txt", "model_ni50.txt"):
        os.rename("%s/results/ret-60/BTCUSDT/boosters/%s" % (src, name), "%s/results/ret-60/BTCUSDT/boosters/%s.old"
                  % (src, name.replace("_ni", "-ni")))


# A value the tree does not hold: change to the tree, narrowing, the missing key,
# where the note says the value was looked for, and what it holds there.
MISSING = [
    (None, (61, None, None), "ret-61", r"in {src}/results/meta/\w+\.json", {"'ret-60'", "'ret-300'"}),
    (no_stats, (61, None, None), "ret-61", "in {src}/results", {"'ret-60'", "'ret-300'"}),
    (no_stats, (61, 5, None), "ret-61", "in {src}/results", {"'ret-60'", "'ret-300'"}),
    (None, (60, 7, None), "ni7",
     r"under 'ret-60' in {src}/results/meta/feature_importance\.json|"
     r"under 'ret-60' / 'prediction' in {src}/results/meta/full_features_stats\.json", {"'ni5'", "'ni50'"}),
    (no_stats, (60, 7, None), "ni7", "in {src}/results/ret-60/overall/boosters", {"'ni5'", "'ni50'"}),
    (None, (60, 5, 3), "s3",
     r"under 'ret-60' / 'prediction' / 'ni5' in {src}/results/meta/full_features_stats\.json", {"'s0'", "'s1'"}),
    (symbol_without_count, (60, 5, None), "ni5", "in {src}/results/ret-60/BTCUSDT/boosters", {"nothing"}),
]


@pytest.mark.parametrize("change, narrowing, key, where, held", MISSING)
def test_a_value_the_tree_does_not_hold_names_what_it_holds(tmp_path, change, narrowing, key, where, held):
    src = build_tree(tmp_path / "m1", Run(symbols=("BTCUSDT",), counts=(5, 50), signals=(0, 1)))
    if change:
        change(src)
    with pytest.raises(KeyError) as err:
        model.load_and_save_model_info(src, *narrowing, str(tmp_path / "out"))
    assert err.value.args == (key,)
    [note] = err.value.__notes__
    place, listed = note.split(": ", 1)
    assert re.fullmatch("available (%s)" % where.format(src=re.escape(src)), place), note
    assert set(listed.split(", ")) == held
    assert not (tmp_path / "out").exists()


def test_a_folder_link_in_the_scripts_destination_is_replaced(tmp_path):
    src = build_tree(tmp_path / "m1", SMALL)
    outside = tmp_path / "outside"
    outside.mkdir()
    out = tmp_path / "out"
    (out / "scripts").mkdir(parents=True)
    os.symlink(outside, out / "scripts" / "params")
    model.load_and_save_model_info(src, 60, 5, 0, str(out))
    assert list(outside.iterdir()) == []
    assert not os.path.islink(out / "scripts" / "params")
    assert (out / "scripts" / "params" / "model.json").read_bytes() == b'{"num_boost_round": 6}'


def test_a_horizon_changed_after_loading_names_the_kept_label_column(tmp_path):
    info = model.load_and_save_model_info(build_tree(tmp_path / "m1", SMALL), 60)
    info.pred_horizon = 61
    with pytest.raises(KeyError) as err:
        info.save_all(str(tmp_path / "out"))
    assert err.value.args == ("ret-61",)
    assert err.value.__notes__ == ["available among the label columns of the index: 'ret-60'"]
    assert not (tmp_path / "out").exists()
