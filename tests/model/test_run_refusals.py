"""Settings a model run refuses before anything trains, with a message naming the value: a date repeated in DATES
when the recency weights read it, a split date the time index cannot hold."""
import re

import pytest

from tests.model.run_table import DATES, make_params, make_table
from velmora._ext import model, tools

LINEAR = {"recency_method": "linear", "recency_limit": 3}


@pytest.fixture(autouse=True)
def dates():
    tools.set_constants({"DATES": DATES})


@pytest.mark.parametrize("dates, params, error, message", [
    (DATES[:2] + DATES[1:], {"weight": LINEAR}, ValueError,
     "only support DATES with each date once, got '20240102' twice (at positions 1 and 2): each date is one day "
     "of the build and one step of the recency weights"),
    (DATES, {"sample_split_date": "March"}, ValueError,
     "only support a sample_split_date between 1677-09-22 and 2262-04-11, a date text such as '2024-01-04' or "
     "'2024-01-04 12:00', got 'March', read as 0001-03-01 00:00:00"),
], ids=["repeated date, linear recency weights", "split date a month name"])
def test_refused_before_anything_trains(capsys, dates, params, error, message):
    tools.set_constants({"DATES": dates})
    df = make_table(rows_per_day=8)
    run_params = make_params(**{k: v for k, v in params.items() if k != "weight"})
    run_params["weight_sub_params"].update(params.get("weight", {}))
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        model.run_model("/x", "m", False, df, run_params)
    assert capsys.readouterr().out == "" and not any(c.startswith("y_pred") for c in df.columns)


def test_a_repeated_date_the_weights_do_not_read_trains_as_before():
    """Without recency weights every date weighs 1: the repeated date changes nothing and is not refused."""
    runs = []
    for dates in (DATES, DATES[:2] + DATES[1:]):
        tools.set_constants({"DATES": dates})
        df = make_table(rows_per_day=8)
        model.run_model("/x", "m", False, df, make_params(num_boost_round=5))
        runs.append(df.filter(like="y_pred"))
    assert runs[0].shape[1] > 0 and runs[0].equals(runs[1])
