import re
import time

import pytest

from velmora._ext import tools

NAMES = ["ret-60", "b|x|1-Bi_Sw", "ret_decay-30,2", "price", "ret-5", "a|y|", "ret_decay-30,1", "ret-30"]


@pytest.mark.parametrize("ctype, expected", [
    ("feature", ["a|y|", "b|x|1-Bi_Sw"]),
    ("label", ["ret-5", "ret-30", "ret-60"]),
    ("label_decay", ["ret_decay-30,1", "ret_decay-30,2"]),
    ("", ["a|y|", "b|x|1-Bi_Sw", "ret-5", "ret-30", "ret-60", "ret_decay-30,1", "ret_decay-30,2"]),
    (None, ["a|y|", "b|x|1-Bi_Sw", "ret-5", "ret-30", "ret-60", "ret_decay-30,1", "ret_decay-30,2"]),
])
def test_required_cols_worked_example(ctype, expected):
    assert tools.get_required_cols(NAMES, ctype) == expected


def test_required_cols_default_kind_and_other_iterables():
    import pandas as pd
    mapping = dict.fromkeys(NAMES)
    assert tools.get_required_cols(mapping) == tools.get_required_cols(pd.Index(NAMES), ctype="")
    assert tools.get_required_cols(mapping, "feature") == ["a|y|", "b|x|1-Bi_Sw"]


@pytest.mark.parametrize("names, ctype, expected", [
    (["ret_decay-30,10", "ret_decay-60,1", "ret_decay-30,2", "ret_decay-30"], "label_decay",
     ["ret_decay-30", "ret_decay-30,2", "ret_decay-30,10", "ret_decay-60,1"]),
    (["ret-30.0", "ret-30", "ret-5"], "label", ["ret-5", "ret-30.0", "ret-30"]),  # equal keys keep input order
    (["ret-30", "ret-30.0"], "label", ["ret-30", "ret-30.0"]),
    (["z|a", "B|x", "a|b", "ret|x"], "feature", ["B|x", "a|b", "ret|x", "z|a"]),
])
def test_required_cols_ordering(names, ctype, expected):
    assert tools.get_required_cols(names, ctype) == expected


def test_required_cols_name_of_two_kinds_and_empty_input():
    assert tools.get_required_cols(["ret-5-|x"]) == ["ret-5-|x", "ret-5-|x"]
    for ctype in ("", "feature", "label", "label_decay"):
        assert tools.get_required_cols([], ctype) == []


def test_required_cols_errors():
    with pytest.raises(ValueError, match="^only support feature, label and label_decay$"):
        tools.get_required_cols(NAMES, "Feature")
    with pytest.raises(ValueError, match="could not convert string to float: 'abc'"):
        tools.get_required_cols(["ret-abc"], "label")


def test_current_time():
    text = tools.get_current_time()
    assert len(text) == 26 and len(tools.get_current_time(True)) == 26
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}", text)
    a = tools.get_current_time(is_log=False)
    b = tools.get_current_time(False)
    assert isinstance(a, float) and b >= a
    assert abs((b - a) - 0) < 1 and abs(a - time.perf_counter()) < 1


@pytest.mark.parametrize("step", [1, 2, 3, 4, 5, 6, 8, 9, 10, 12, 15, 16, 18, 20, 360, 8640, True])
def test_merge_step_dividing_a_day(step):
    assert tools.check_merge_step(step) is None


@pytest.mark.parametrize("step", [7, 11, 17280, -6, -1, 2.5, 6.0])
def test_merge_step_rejected(step):
    # negative and fractional steps used to pass a floating modulo check
    with pytest.raises(ValueError, match="^only support merged interval length dividing 86400$"):
        tools.check_merge_step(merge_step=step)


def test_merge_step_numpy_integer_and_zero():
    import numpy as np
    tools.check_merge_step(np.int64(6))
    with pytest.raises(ZeroDivisionError):
        tools.check_merge_step(0)


def test_merge_step_reads_interval_at_call_time():
    tools.set_constants({"DUMP_TIME_INTERVAL": 7})
    for step in (1, 2, 3):
        with pytest.raises(ValueError):
            tools.check_merge_step(step)
    tools.set_constants({"DUMP_TIME_INTERVAL": 60})
    tools.check_merge_step(1440)
    with pytest.raises(ValueError):
        tools.check_merge_step(8640)
