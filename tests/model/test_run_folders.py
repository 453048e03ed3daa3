"""The run's folders as a user meets them: a run into a results folder that already holds files keeps them and
warns once, naming the folder; the template stops before its build when it cannot write its output folder."""
import os
import shutil
import subprocess
import sys
import warnings

import pytest

from tests.limits import HANG
from tests.reports.record import make_record
from velmora._ext import model, tools

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
JOB = os.path.join(ROOT, "examples", "sample_job.py")
ENV = {**os.environ, "PYTHONHASHSEED": "0", "MPLBACKEND": "Agg"}


def run_job(out, timeout=HANG):
    return subprocess.run([sys.executable, JOB, str(out)], capture_output=True, text=True, timeout=timeout, env=ENV)


def earlier_files_warning(folder, count):
    return (f"the results folder {folder} already holds {count} files of an earlier run: nothing is deleted, files "
            "of the same names are overwritten and the others stay beside the new ones (and are read with them); "
            "remove the folder or choose another model name to start clean")


def test_a_second_run_of_the_template_into_its_folder_warns_once(tmp_path):
    out = tmp_path / "out"
    first = run_job(out)
    assert first.returncode == 0, first.stdout[-3000:] + first.stderr[-3000:]
    assert first.stderr == ""  # a first run: no warning at all
    results = out / "sample" / "results"
    before = sorted(p for p in results.rglob("*") if p.is_file())
    stale = results / "ret-900" / "overall" / "boosters" / "model.txt"  # a horizon the template no longer has
    stale.parent.mkdir(parents=True)
    stale.write_text("an earlier run's booster")

    second = run_job(out)
    assert second.returncode == 0, second.stdout[-3000:] + second.stderr[-3000:]
    warned = [line for line in second.stderr.splitlines() if "RuntimeWarning" in line]
    assert len(warned) == 1
    assert warned[0].endswith("RuntimeWarning: " + earlier_files_warning(results, len(before) + 1))
    assert stale.read_text() == "an earlier run's booster"  # nothing is deleted
    assert sorted(p for p in results.rglob("*") if p.is_file()) == sorted(before + [stale])


@pytest.fixture
def unwritable(tmp_path):
    """A folder its writers cannot write in, also as root: made immutable (chattr +i), or without write
    permission for another user; skipped where neither holds."""
    folder = tmp_path / "locked"
    folder.mkdir()
    locked = shutil.which("chattr") and subprocess.run(["chattr", "+i", str(folder)], capture_output=True).returncode == 0
    if not locked:
        if os.geteuid() == 0:
            pytest.skip("no way to make a folder unwritable for root here")
        folder.chmod(0o555)
    yield folder
    if locked:
        subprocess.run(["chattr", "-i", str(folder)], check=True)
    folder.chmod(0o755)


@pytest.mark.parametrize("where", ["a folder that refuses writes", "below a file"])
def test_the_template_refuses_an_output_folder_it_cannot_write_before_it_builds(tmp_path, unwritable, where):
    if where == "below a file":
        (tmp_path / "a_file").write_text("")
        out = tmp_path / "a_file" / "out"
    else:
        out = unwritable / "out"
    proc = run_job(out)
    assert proc.returncode == 1
    assert proc.stderr.startswith(f"cannot write the output folder {out / 'sample'}: ")
    assert proc.stdout == ""  # neither the data nor the build started
    assert not os.path.exists(out)


def test_the_first_writer_of_each_run_warns_of_files_already_in_the_folder(tmp_path):
    """In one process: the run records and the report writer of one run warn once between them, on the second run
    only; a run of the report writer alone warns as well; the driver's own log is no earlier run's file."""
    meta = tmp_path / "run" / "results" / "meta"
    meta.mkdir(parents=True)
    (meta / "log.txt").write_text("the driver's log, written as the run starts")
    record = make_record(labels=(), counts=())
    folder = os.path.abspath(tmp_path / "run" / "results")

    def run(with_records=True):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            if with_records:
                tools.save_data_issues_and_task_runs(str(tmp_path), "run", {"20240102": {"A": []}}, {"overall": {}})
            model.summarize_and_save_results(str(tmp_path), "run", record)
        return [(w.category, str(w.message)) for w in caught]

    assert run() == []
    assert run() == [(RuntimeWarning, earlier_files_warning(folder, 6))]
    assert run(with_records=False) == [(RuntimeWarning, earlier_files_warning(folder, 6))]
    shutil.rmtree(tmp_path / "run" / "results")
    meta.mkdir(parents=True)
    assert run() == []  # an empty folder: a first run
