"""The copy of a results tree and the files it touches: links standing in the
output directory or in the run's scripts, and paths that hold something other
than a regular file. The source tree is never changed."""

import json
import os
import subprocess
import sys

import pytest

from tests.limits import HANG
from velmora._ext import model

from .model_info_tree import Run, build_tree, expected_copy, narrowed_stats, stats_files

SMALL = Run(labels=("ret-60", "ret-300"), symbols=("BTCUSDT",), counts=(5,), signals=(0,))
NARROWING = (60, 5, 0)


@pytest.fixture
def src(tmp_path):
    (tmp_path / "outside").mkdir()
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "elsewhere" / "big.bin").write_bytes(b"x" * 1000)
    return build_tree(tmp_path / "runs" / "m1", SMALL)


def listing(root):
    """Every entry below `root` by its relative path, links not followed: a link
    as ("link", its target text), a file as its bytes, a folder as None."""
    entries = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            if os.path.islink(path):
                entries[rel] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                entries[rel] = None
            else:
                with open(path, "rb") as f:
                    entries[rel] = f.read()
    return entries


def copied_files(out):
    """The relative paths of the copy's regular files, through folder links."""
    return {os.path.relpath(os.path.join(d, n), out) for d, _, names in os.walk(out, followlinks=True) for n in names
            if not os.path.islink(os.path.join(d, n))}


# Links standing in the output directory before the copy (path in the output:
# target), and whether the copy is refused.
LINKS_IN_OUTPUT = [
    ({"results": "{src}/results"}, True),  # the statistics used to be overwritten through it
    ({"results/meta": "{src}/results/meta"}, True),
    ({"results/ret-60/BTCUSDT/plots": "{src}/results/ret-60/BTCUSDT/plots"}, True),
    ({"scripts": "{src}/scripts"}, True),
    ({"scripts/params": "{src}/scripts/params"}, True),
    ({"results/meta/init_score.json": "{src}/results/meta/init_score.json",  # file links are replaced
      "results/meta/log.txt": "{src}/results/meta/log.txt",
      "results/ret-60/overall/boosters/raw_model_ni5.txt": "{src}/results/ret-60/overall/boosters/raw_model_ni5.txt",
      "scripts/sample_job.py": "{src}/scripts/sample_job.py"}, False),
]


@pytest.mark.parametrize("links, refused", LINKS_IN_OUTPUT)
def test_links_in_the_output_never_write_into_the_source(src, tmp_path, links, refused):
    out = tmp_path / "out"
    for rel, target in links.items():
        (out / rel).parent.mkdir(parents=True, exist_ok=True)
        os.symlink(target.format(src=src, tmp=tmp_path), out / rel)
    source, before = listing(src), listing(out)
    if refused:
        with pytest.raises(ValueError, match="^only support output_dir outside model_dir$"):
            model.load_and_save_model_info(src, *NARROWING, str(out))
        assert listing(out) == before  # nothing made or written
    else:
        model.load_and_save_model_info(src, *NARROWING, str(out))
        assert copied_files(out) == expected_copy(SMALL, *NARROWING)
        assert [rel for rel, entry in listing(out).items() if isinstance(entry, tuple)] == []
        with open(out / "results/meta/init_score.json") as f:
            assert json.load(f) == narrowed_stats("init_score", stats_files(SMALL)["init_score"], *NARROWING)
    assert listing(src) == source


# A folder of the copy with a link to an outside folder standing at it, and the
# writer that runs on its own into the made skeleton (None: the whole copy, the
# link planted before it).
FOLDER_LINKS = [
    ("scripts", None),
    ("results", None),
    ("results/meta", None),
    ("results/ret-60", None),
    ("results/ret-60/overall", None),
    ("results/ret-60/overall/boosters", None),
    ("results/ret-60/overall/plots", None),
    ("results/ret-60/BTCUSDT/boosters", None),
    ("scripts", "save_scripts"),
    ("results/meta", "save_meta"),
    ("results/meta", "save_init_score"),
    ("results/ret-60/overall/boosters", "save_overall"),
    ("results/ret-60/BTCUSDT/plots", "save_evaluated_symbols"),
]


@pytest.mark.parametrize("place, writer", FOLDER_LINKS)
def test_a_folder_link_in_the_output_is_replaced_not_written_through(src, tmp_path, place, writer):
    # every destination used to be written through: the files landed in the outside folder
    outside = tmp_path / "outside"
    (outside / "keep.txt").write_bytes(b"keep")
    kept = listing(outside)
    info = model.load_and_save_model_info(src, *NARROWING)

    def copy(out, link):
        if writer is not None:
            info.make_output_dirs(str(out))
        if link:
            (out / place).parent.mkdir(parents=True, exist_ok=True)
            if (out / place).exists():
                os.rmdir(out / place)  # the empty folder the skeleton made
            os.symlink(outside, out / place)
        if writer is None:
            info.save_all(str(out))
        else:
            getattr(info, writer)(str(out))

    copy(tmp_path / "clean", False)
    copy(tmp_path / "out", True)
    assert listing(outside) == kept
    # the link is gone: a real folder holds what the copy writes without one
    assert listing(tmp_path / "out") == listing(tmp_path / "clean")


# Links inside the run's scripts folder: name and target text.
SCRIPT_LINKS = [
    ("outside", "{tmp}/elsewhere"),  # a folder outside the run: used to be copied whole
    ("self", "."),  # used to be followed about 40 levels deep, then fail the copy
    ("gone", "missing.py"),  # dangling: used to fail the copy
    ("job.py", "sample_job.py"),
    ("params_link", "params"),
]


@pytest.mark.parametrize("name, target", SCRIPT_LINKS)
def test_links_in_the_scripts_copied_as_links(src, tmp_path, name, target):
    target = target.format(tmp=tmp_path)
    os.symlink(target, src + "/scripts/" + name)
    source = listing(src)
    out = tmp_path / "out"
    for _ in range(2):  # a second copy into the same output replaces the link
        model.load_and_save_model_info(src, *NARROWING, str(out))
        copy = listing(out)
        assert copy["scripts/" + name] == ("link", target)
        assert {rel for rel, entry in copy.items() if isinstance(entry, bytes)} == expected_copy(SMALL, *NARROWING)
    assert listing(src) == source


# Loads and copies in a child process that may not use more than 4 GiB.
CHILD = """
import resource, sys
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
from velmora._ext import model
try:
    model.load_and_save_model_info(sys.argv[1], 60, 5, 0, sys.argv[2])
except Exception as e:
    print(type(e).__name__ + ": " + str(e))
"""


@pytest.mark.parametrize("rel, kind", [
    ("results/meta/init_score.json", "fifo"),  # a read used to block for ever
    ("results/meta/init_score.json", "/dev/zero"),  # a read used to exhaust memory
    ("results/meta/log.txt", "fifo"),  # copied unread
    ("results/ret-60/overall/boosters/raw_model_ni5.txt", "/dev/zero"),
])
def test_only_regular_files_are_read_or_copied(src, tmp_path, rel, kind):
    path = os.path.join(src, rel)
    os.remove(path)
    os.mkfifo(path) if kind == "fifo" else os.symlink(kind, path)
    proc = subprocess.run([sys.executable, "-c", CHILD, src, str(tmp_path / "out")], capture_output=True, text=True,
                          timeout=HANG)
    what = "a named pipe" if kind == "fifo" else "a character device"
    assert proc.stdout == "SpecialFileError: `%s` is %s\n" % (path, what), proc.stderr
