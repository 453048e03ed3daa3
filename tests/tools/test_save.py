import json
import os
import stat
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from tests.limits import HANG
from velmora._ext import tools


def test_none_data_does_nothing(tmp_path, capsys):
    tools.save_data(None, "something", "bogus", str(tmp_path / "x"))
    assert capsys.readouterr().out == "" and list(tmp_path.iterdir()) == []


def test_unsupported_kind_prints_first(tmp_path, capsys):
    with pytest.raises(ValueError, match="^only support copy, dataframe, figure, lightgbm, vorn and json$"):
        tools.save_data({}, "stuff", "JSON", str(tmp_path / "x.json"))
    assert capsys.readouterr().out == "save stuff\n" and list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("content, line", [("", ""), (5, "save 5\n"), ("full features", "save full features\n")])
def test_console_line(tmp_path, capsys, content, line):
    tools.save_data({}, content, "json", str(tmp_path / "x.json"))
    assert capsys.readouterr().out == line
    assert (tmp_path / "x.json").read_text() == "{}"


def test_json_text(tmp_path):
    data = {"b": [1, 2.5, (3, None)], "a": {"msg": "größe ✓", "x": float("nan"), "y": float("inf")}, "e": {}}
    path = tmp_path / "d.json"
    tools.save_data(data=data, content="", dtype="json", save_path=str(path))
    text = path.read_text(encoding="ascii")
    assert text == json.dumps(data, indent=4)
    assert "\\u00f6" in text and "NaN" in text and "Infinity" in text and not text.endswith("\n")
    back = json.loads(text)
    assert back["a"]["msg"] == "größe ✓" and list(back) == ["b", "a", "e"]


def test_json_encoding_failure_keeps_previous_file(tmp_path):
    # the file used to be truncated before the data was encoded
    path = tmp_path / "d.json"
    tools.save_data({"ok": 1}, "", "json", str(path))
    with pytest.raises(TypeError):
        tools.save_data({"bad": np.int64(3)}, "", "json", str(path))
    assert json.loads(path.read_text()) == {"ok": 1}


def test_missing_directory_fails_after_the_line(tmp_path, capsys):
    with pytest.raises(FileNotFoundError):
        tools.save_data([1], "x", "json", str(tmp_path / "no" / "x.json"))
    assert capsys.readouterr().out == "save x\n"


def test_copy_file_and_merging_tree(tmp_path):
    src = tmp_path / "src"
    (src / "sub").mkdir(parents=True)
    (src / "a.txt").write_text("new a")
    (src / "sub" / "b.txt").write_text("b")
    dst = tmp_path / "dst"
    dst.mkdir()
    (dst / "a.txt").write_text("old a")
    (dst / "only.txt").write_text("keep")
    tools.save_data(str(src), "", "copy", str(dst))
    assert (dst / "a.txt").read_text() == "new a" and (dst / "only.txt").read_text() == "keep"
    assert (dst / "sub" / "b.txt").read_text() == "b"
    with pytest.raises(FileNotFoundError):  # a file copy creates no directory
        tools.save_data(str(src / "a.txt"), "", "copy", str(tmp_path / "deep" / "er"))
    tools.save_data(str(src), "", "copy", str(tmp_path / "deep" / "er"))  # a tree copy does
    assert (tmp_path / "deep" / "er" / "sub" / "b.txt").exists()
    tools.save_data(str(src / "a.txt"), "", "copy", str(tmp_path / "c.txt"))
    assert (tmp_path / "c.txt").read_text() == "new a"
    with pytest.raises(FileNotFoundError):
        tools.save_data(str(tmp_path / "missing"), "", "copy", str(tmp_path / "m"))


def test_dataframe_is_feather(tmp_path):
    df = pd.DataFrame({"x": [1.0, 2.0], "y": [3, 4]})
    tools.save_data(df, "", "dataframe", str(tmp_path / "f.feather"))
    pd.testing.assert_frame_equal(pd.read_feather(tmp_path / "f.feather"), df)


def test_figure_png(tmp_path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=(2, 1))
    ax.plot([0, 1], [0, 1])
    tools.save_data(fig, "plot", "figure", str(tmp_path / "p.png"))
    assert (tmp_path / "p.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert plt.fignum_exists(fig.number)  # left open for the caller
    plt.close(fig)


@pytest.fixture(scope="module")
def booster():
    import lightgbm as lgb
    rng = np.random.default_rng(0)
    x = rng.normal(size=(200, 3))
    y = x[:, 0] + rng.normal(scale=0.1, size=200)
    return lgb.train({"objective": "regression", "verbose": -1, "num_leaves": 4},
                     lgb.Dataset(x, y), num_boost_round=5)


@pytest.mark.parametrize("kwargs, trees", [({}, 5), ({"ni": 0}, 5), ({"ni": -1}, 5), ({"ni": 2}, 2)])
def test_lightgbm_model_text(tmp_path, booster, kwargs, trees):
    import lightgbm as lgb
    path = str(tmp_path / "m.txt")
    tools.save_data(booster, "", "lightgbm", path, **kwargs)
    assert lgb.Booster(model_file=path).num_trees() == trees


def test_vorn_uses_the_plans_own_save(tmp_path, capsys):
    class Plan:
        def save_to_file(self, path):
            with open(path, "w") as f:
                f.write("plan")
            return "ignored"

    assert tools.save_data(Plan(), "feature plan", "vorn", str(tmp_path / "plan")) is None
    assert (tmp_path / "plan").read_text() == "plan" and capsys.readouterr().out == "save feature plan\n"


def test_run_records(tmp_path, capsys):
    meta = tmp_path / "run" / "results" / "meta"
    meta.mkdir(parents=True)
    tools.save_data_issues_and_task_runs(str(tmp_path), "run", {}, {"overall": {"N": 1}})
    assert capsys.readouterr().out == "save task runs\n"
    assert sorted(os.listdir(meta)) == ["task_runs.json"]
    issues = {"20240101": {"BTC": ["SymbolDelistedWarning: x"]}}
    tools.save_data_issues_and_task_runs(output_dir=tmp_path, model_name="run", data_issues=issues, task_runs={})
    assert capsys.readouterr().out == "save data issues\nsave task runs\n"
    assert json.loads((meta / "data_issues.json").read_text()) == issues
    assert (meta / "task_runs.json").read_text() == "{}"


def test_file_copy_onto_a_directory_writes_that_exact_path(tmp_path):
    # the copy used to land inside the directory under the file's own name
    (tmp_path / "a.txt").write_text("a")
    (tmp_path / "dst").mkdir()
    with pytest.raises(IsADirectoryError, match="dst"):
        tools.save_data(str(tmp_path / "a.txt"), "", "copy", str(tmp_path / "dst"))
    assert list((tmp_path / "dst").iterdir()) == []


def test_rewrite_keeps_the_mode_and_never_follows_a_link(tmp_path):
    dest = tmp_path / "d.json"
    dest.write_text("old")
    dest.chmod(0o600)
    tools.save_data({"a": 1}, "", "json", str(dest))
    assert dest.read_text() == json.dumps({"a": 1}, indent=4) and stat.S_IMODE(dest.stat().st_mode) == 0o600
    other = tmp_path / "other.txt"
    other.write_text("keep")
    link = tmp_path / "link.json"
    link.symlink_to(other)
    tools.save_data([1], "", "json", str(link))
    assert other.read_text() == "keep" and not link.is_symlink() and link.read_text() == "[\n    1\n]"


def test_interrupted_write_leaves_the_old_file_and_no_temporary(tmp_path):
    seen = []

    class Plan:
        def save_to_file(self, path):
            seen.append(path)
            with open(path, "w") as f:
                f.write("half")
            raise KeyboardInterrupt

    dest = tmp_path / "plan.json"
    dest.write_text("old")
    for _ in range(2):
        with pytest.raises(KeyboardInterrupt):
            tools.save_data(Plan(), "", "vorn", str(dest))
    assert dest.read_text() == "old" and os.listdir(tmp_path) == ["plan.json"]
    # written beside the destination under distinct names that carry the
    # process id and the destination's extension
    assert [os.path.dirname(p) for p in seen] == [str(tmp_path)] * 2 and seen[0] != seen[1]
    assert all(str(os.getpid()) in os.path.basename(p) and p.endswith(".json") for p in seen)


# A child process whose files may not grow beyond LIMIT bytes (SIGXFSZ ignored,
# so a write past it fails with EFBIG, as on a full disk) writes one file
# larger than that with every kind, into a fresh folder and over an existing
# file, and reports what each folder holds afterwards.
FILE_SIZE_CHILD = r"""
import json, os, resource, signal, sys
import numpy as np, pandas as pd, lightgbm as lgb
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
from velmora._ext import tools

root, LIMIT = sys.argv[1], 20000
rng = np.random.default_rng(0)
x = rng.normal(size=(400, 3))
booster = lgb.train({"objective": "regression", "verbose": -1, "num_leaves": 15}, lgb.Dataset(x, x[:, 0]),
                    num_boost_round=40)
fig, ax = plt.subplots()
ax.plot(rng.normal(size=2000))


class Plan:
    def save_to_file(self, path):
        with open(path, "w") as f:
            f.write("p" * 3 * LIMIT)


src = os.path.join(root, "src")
os.makedirs(os.path.join(src, "tree", "sub"))
for name in ("file.bin", "tree/sub/big.bin"):
    with open(os.path.join(src, name), "wb") as f:
        f.write(os.urandom(3 * LIMIT))
writes = {  # kind: (data, dtype, save path, file finally written, both below the kind's folder)
    "copy": (src + "/file.bin", "copy", "out.bin", "out.bin"),
    "copy tree": (src + "/tree", "copy", "out", "out/sub/big.bin"),
    "dataframe": (pd.DataFrame({"a": rng.normal(size=3 * LIMIT)}), "dataframe", "out.feather", "out.feather"),
    "figure": (fig, "figure", "out.png", "out.png"),
    "lightgbm": (booster, "lightgbm", "out.txt", "out.txt"),
    "vorn": (Plan(), "vorn", "plan.json", "plan.json"),
    "json": (list(range(3 * LIMIT)), "json", "out.json", "out.json"),
}
for kind, (data, dtype, path, final) in writes.items():
    for state in ("fresh", "existing"):
        os.makedirs(os.path.dirname(os.path.join(root, kind, state, final)), exist_ok=True)
    with open(os.path.join(root, kind, "existing", final), "wb") as f:
        f.write(b"old")

signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (LIMIT, LIMIT))
report = {}
for kind, (data, dtype, path, final) in writes.items():
    for state in ("fresh", "existing"):
        folder = os.path.join(root, kind, state)
        try:
            tools.save_data(data, "", dtype, os.path.join(folder, path))
            error = None
        except Exception as e:
            error = type(e).__name__ + ": " + str(e)
        files = {}
        for dirpath, _, names in os.walk(folder):
            for name in names:
                with open(os.path.join(dirpath, name), "rb") as f:
                    files[os.path.relpath(os.path.join(dirpath, name), folder)] = f.read(10).decode("latin-1")
        report[kind + "/" + state] = {"error": error, "files": files, "final": final}
print(json.dumps(report))
"""


@pytest.fixture(scope="module")
def file_size_limited(tmp_path_factory):
    root = tmp_path_factory.mktemp("limited")
    proc = subprocess.run([sys.executable, "-c", FILE_SIZE_CHILD, str(root)], capture_output=True, text=True,
                          timeout=HANG)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


@pytest.mark.parametrize("kind", ["copy", "copy tree", "dataframe", "figure", "lightgbm", "vorn", "json"])
def test_write_cut_short_leaves_no_partial_file(file_size_limited, kind):
    fresh, existing = file_size_limited[kind + "/fresh"], file_size_limited[kind + "/existing"]
    assert "File too large" in fresh["error"] and "File too large" in existing["error"]
    assert "-tmp" not in fresh["error"] + existing["error"]  # the errors never name the writer's own file
    assert fresh["files"] == {}  # nothing under the final name, no temporary file
    assert existing["files"] == {existing["final"]: "old"}  # the previous file whole


# What stands, before a tree copy, at a folder's destination inside the output:
# its place and what it points to.
FOLDER_DESTINATION_LINKS = [
    ("sub", "outside folder"),  # used to be written through: the copy landed in the outside folder
    ("sub/deeper", "outside folder"),
    ("sub", "outside file"),  # used to fail the copy of the folder
    ("sub", "nothing"),
]


@pytest.mark.parametrize("place, target", FOLDER_DESTINATION_LINKS)
def test_tree_copy_never_writes_through_a_link_at_a_destination(tmp_path, place, target):
    src = tmp_path / "src"
    (src / "sub" / "deeper").mkdir(parents=True)
    (src / "sub" / "g.txt").write_text("g")
    (src / "sub" / "deeper" / "f.txt").write_text("f")
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "keep.txt").write_text("keep")
    points_to = {"outside folder": outside, "outside file": outside / "keep.txt", "nothing": tmp_path / "gone"}[target]
    out = tmp_path / "out"
    (out / place).parent.mkdir(parents=True, exist_ok=True)
    os.symlink(points_to, out / place)
    tools.save_data(str(src), "", "copy", str(out))
    assert sorted(os.listdir(outside)) == ["keep.txt"] and (outside / "keep.txt").read_text() == "keep"
    assert not os.path.islink(out / place) and (out / place).is_dir()
    assert (out / "sub" / "g.txt").read_text() == "g" and (out / "sub" / "deeper" / "f.txt").read_text() == "f"


# A child process that may not write into a read-only folder (run as an
# unprivileged user when the tests run as root, whom no mode bit stops) tries
# every kind there and reports each error.
READ_ONLY_CHILD = r"""
import json, os, shutil, stat, sys
import pandas as pd, lightgbm as lgb, numpy as np
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
import pyarrow.feather
from velmora._ext import tools

root = sys.argv[1]
x = np.random.default_rng(0).normal(size=(60, 2))
booster = lgb.train({"objective": "regression", "verbose": -1}, lgb.Dataset(x, x[:, 0]), num_boost_round=2)


class Plan:
    def save_to_file(self, path):
        with open(path, "w") as f:
            f.write("plan")


def writes(model):  # kind: the call, the final file it names
    meta = root + "/" + model + "/results/meta"
    return {
        "json": (lambda: tools.save_data_issues_and_task_runs(root, model, {"d": 1}, {}), meta + "/data_issues.json"),
        "copy": (lambda: tools.save_data(root + "/log.txt", "", "copy", meta + "/log.txt"), meta + "/log.txt"),
        "dataframe": (lambda: tools.save_data(pd.DataFrame({"a": [1.0]}), "", "dataframe", meta + "/d.feather"),
                      meta + "/d.feather"),
        "figure": (lambda: tools.save_data(plt.figure(), "", "figure", meta + "/f.png"), meta + "/f.png"),
        "lightgbm": (lambda: tools.save_data(booster, "", "lightgbm", meta + "/b.txt"), meta + "/b.txt"),
        "vorn": (lambda: tools.save_data(Plan(), "", "vorn", meta + "/feature_plan.json"), meta + "/feature_plan.json"),
    }


# Every write runs once into a writable folder first, so each has imported all
# it uses before the child gives up root: the unprivileged user may not be able
# to read the environment the modules come from (a clone in a private folder).
os.makedirs(root + "/warm/results/meta")
for write, _ in writes("warm").values():
    write()
meta = root + "/m/results/meta"
if os.getuid() == 0:
    os.setgid(65534)
    os.setuid(65534)
report = {}
for kind, (write, final) in writes("m").items():
    try:
        write()
        report[kind] = None
    except Exception as e:
        report[kind] = [type(e).__name__, getattr(e, "filename", None), str(e), final, os.listdir(meta)]
print(json.dumps(report))
"""


@pytest.fixture(scope="module")
def read_only_errors():
    import shutil
    import tempfile

    root = tempfile.mkdtemp(prefix="velmora-read-only-")  # below /tmp, so that an unprivileged user reaches it
    try:
        os.chmod(root, 0o755)
        os.makedirs(root + "/m/results/meta")
        os.chmod(root + "/m/results/meta", 0o555)
        with open(root + "/log.txt", "w") as f:
            f.write("log")
        proc = subprocess.run([sys.executable, "-c", READ_ONLY_CHILD, root], capture_output=True, text=True,
                              timeout=HANG, cwd=root)
        assert proc.returncode == 0, proc.stderr
        return json.loads(proc.stdout.splitlines()[-1])  # after the "save data issues" line
    finally:
        shutil.rmtree(root)


@pytest.mark.parametrize("kind", ["json", "copy", "dataframe", "figure", "lightgbm", "vorn"])
def test_a_read_only_folder_error_names_the_final_file(read_only_errors, kind):
    # it used to name the writer's own temporary file, which is gone once the error is raised
    name, filename, text, final, left = read_only_errors[kind]
    assert name == "PermissionError" and final in text and "-tmp" not in text and left == []
    assert filename in (final, None)
