"""Refused loads and copies of a results tree: what is raised and what is left
behind, the source tree untouched."""

import os
import re
import shutil

import pytest

from velmora._ext import model

from .model_info_tree import Run, build_tree, snapshot

SMALL = Run(labels=("ret-60", "ret-300"), symbols=("BTCUSDT",), counts=(5,), signals=(0,))
OUTSIDE = "only support output_dir outside model_dir"


@pytest.fixture
def src(tmp_path):
    return build_tree(tmp_path / "runs" / "m1", SMALL)


# The output directory relative to the model directory.
INSIDE = ["{m}", "{m}/", "{m}/.", "{m}/results", "{m}/results/meta", "{m}/scripts/copy", "{m}/../m1/new",
          "{link}", "{link}/deep"]


@pytest.mark.parametrize("where", INSIDE)
def test_output_inside_model_dir_refused(src, tmp_path, capsys, where):
    os.symlink(src, tmp_path / "link")
    out = where.format(m=src, link=tmp_path / "link")
    before = snapshot(tmp_path)
    with pytest.raises(ValueError, match="^%s$" % OUTSIDE):
        model.load_and_save_model_info(src, 60, 5, 0, out)
    assert snapshot(tmp_path) == before and capsys.readouterr() == ("", "")
    assert not os.path.exists(src + "/scripts/copy") and not os.path.exists(src + "/m1")


@pytest.mark.parametrize("operation", ["save_all", "make_output_dirs", "save_scripts", "save_results", "save_meta",
                                       "save_init_score", "save_log", "save_overall", "save_evaluated_symbols"])
def test_every_writer_refuses_the_source(src, operation):
    info = model.load_and_save_model_info(src)
    before = snapshot(src)
    with pytest.raises(ValueError, match="^%s$" % OUTSIDE):
        getattr(info, operation)(src)
    assert snapshot(src) == before


def test_sibling_with_common_prefix_allowed(src):
    out = src + "_copy"  # shares the text prefix, lies outside
    model.load_and_save_model_info(src, 60, 5, 0, out)
    assert os.path.isfile(out + "/results/ret-60/overall/boosters/raw_model_ni5.txt")


@pytest.mark.parametrize("name", ["meta.json", "all.txt", "results.bak", "scripts.txt", "overall.json",
                                  "evaluated_symbols", "notes.txt", ".hidden", "save_log.txt"])
def test_stray_meta_file_refused(src, tmp_path, name):
    # stems naming other operations would re-enter the loading
    with open(src + "/results/meta/" + name, "w") as f:
        f.write("{}")
    before = snapshot(src)
    stem = name.split(".")[0]
    with pytest.raises(AttributeError) as err:
        model.load_and_save_model_info(src, output_dir=str(tmp_path / "out"))
    assert str(err.value) == "'ModelInfo' object has no attribute 'load_%s'" % stem
    assert err.value.name == "load_" + stem
    # the note names the file and lists the files a run's meta directory holds
    [note] = err.value.__notes__
    place, files = note.split(": the meta directory may hold only ")
    assert place == "cannot place %r" % (src + "/results/meta/" + name)
    assert sorted(re.split(", | and ", files)) == sorted(set(os.listdir(src + "/results/meta")) - {name})
    assert snapshot(src) == before and not (tmp_path / "out").exists()

    info = model.ModelInfo(src, None, None, None)
    info.initialize_info_dict()
    with pytest.raises(AttributeError):
        info.load_meta()
    assert info.info_dict["results"]["ret-60"]["overall"]["boosters"] == {}


def remove(path):
    shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)


def no_stats(src):
    for name in os.listdir(src + "/results/meta"):
        if name.endswith("stats.json") or name in ("feature_importance.json", "init_score.json",
                                                  "metric_over_iterations.json"):
            remove(src + "/results/meta/" + name)


LOAD_FAILURES = [
    # change to the tree, narrowing, error, message
    (lambda s: remove(s + "/results"), (None, None, None), FileNotFoundError, "results"),
    (lambda s: [remove(s + "/results/" + n) for n in ("ret-60", "ret-300")], (None, None, None), ValueError,
     "^only support results holding a label column beginning with ret-$"),
    (lambda s: remove(s + "/results/meta"), (None, None, None), FileNotFoundError, "meta"),
    (lambda s: None, (900, None, None), KeyError, "ret-900"),
    (no_stats, (900, None, None), KeyError, "ret-900"),  # no label column left to index
    (no_stats, (900, 5, None), KeyError, "ret-900"),
    (lambda s: None, (60, 7, None), KeyError, "ni7"),
    (lambda s: open(s + "/results/ret-60/overall/boosters/raw_model_ni5_old.txt", "w").close(), (None, None, None),
     ValueError, "invalid literal for int"),
    (lambda s: remove(s + "/results/ret-300/overall/plots"), (None, None, None), FileNotFoundError, "plots"),
    (lambda s: remove(s + "/results/ret-300/BTCUSDT/boosters"), (None, None, None), FileNotFoundError, "boosters"),
]


@pytest.mark.parametrize("change, narrowing, error, message", LOAD_FAILURES)
def test_load_failures(src, tmp_path, change, narrowing, error, message):
    change(src)
    with pytest.raises(error, match=message):
        model.load_and_save_model_info(src, *narrowing, output_dir=str(tmp_path / "out"))
    assert not (tmp_path / "out").exists()


def test_no_counts_lists_no_plots_directory(tmp_path):
    src = build_tree(tmp_path / "m1", Run(counts=(), symbols=("BTCUSDT",)))
    for label in ("ret-60", "ret-300"):
        for key in ("overall", "BTCUSDT"):
            remove("%s/results/%s/%s/plots" % (src, label, key))
    info = model.load_and_save_model_info(src)
    assert info.info_dict["results"]["ret-60"]["BTCUSDT"]["plots"] == {"model_performance": {}}


def test_save_before_load(src, tmp_path):
    info = model.ModelInfo(src, 60, None, None)
    with pytest.raises(AttributeError, match="info_dict"):
        info.save_all(str(tmp_path / "out"))
    assert not (tmp_path / "out").exists()


def test_missing_scripts_stops_after_the_skeleton(src, tmp_path):
    remove(src + "/scripts")
    out = tmp_path / "out"
    info = model.load_and_save_model_info(src, 60)
    assert info.info_dict["scripts"] == src + "/scripts"
    with pytest.raises(FileNotFoundError):
        info.save_all(str(out))
    assert os.path.isdir(out / "results/ret-60/BTCUSDT/plots") and snapshot(out) == {}


def test_symbol_without_final_booster_fails_its_copy(src, tmp_path):
    os.remove(src + "/results/ret-60/BTCUSDT/boosters/model.txt")
    info = model.load_and_save_model_info(src, 60)
    path = src + "/results/ret-60/BTCUSDT/boosters/model.txt"
    assert info.info_dict["results"]["ret-60"]["BTCUSDT"]["boosters"]["ni0"] == path
    with pytest.raises(FileNotFoundError, match="model.txt"):
        info.save_all(str(tmp_path / "out"))
    assert os.path.isfile(tmp_path / "out/results/ret-60/overall/boosters/raw_model.txt")


def test_argument_errors(src):
    with pytest.raises(TypeError):
        model.load_and_save_model_info(src, 60, 5, 0, "out", "extra")
    with pytest.raises(TypeError):
        model.load_and_save_model_info(model_dir=src, horizon=60)
    with pytest.raises(TypeError):
        model.ModelInfo(src, 60, 5)
    info = model.load_and_save_model_info(src)
    with pytest.raises(TypeError):
        info.load_overall(60)
    with pytest.raises(TypeError):
        info.save_overall()


def test_undecodable_file_names_survive(src, tmp_path):
    # names that are not valid UTF-8 are indexed and copied under their own bytes
    name = b"model_performance_ni5_s0\xff.png"
    plots = os.fsencode(src) + b"/results/ret-60/overall/plots/"
    with open(plots + name, "wb") as f:
        f.write(b"odd")
    out = tmp_path / "out"
    info = model.load_and_save_model_info(src, 60, 5, None, str(out))
    assert os.fsdecode(plots + name) in info.info_dict["results"]["ret-60"]["overall"]["plots"]["model_performance"]["ni5"]
    with open(os.fsencode(str(out)) + b"/results/ret-60/overall/plots/" + name, "rb") as f:
        assert f.read() == b"odd"
    with open(src + "/results/meta/x\udcff.json", "w") as f:
        f.write("{}")
    with pytest.raises(AttributeError, match="load_x\udcff"):
        model.load_and_save_model_info(src)
