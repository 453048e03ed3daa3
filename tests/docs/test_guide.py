"""docs/guide.md against the code: its worked example runs as written, its family list, parameter tables,
constants table and file examples are what the code does, and its links resolve."""
import ast
import functools
import io
import json
import os
import re
import runpy
import shutil
import subprocess
import sys
import types
import warnings

import numpy as np
import pandas as pd
import pyarrow.feather
import pytest
import zstandard

from tests.fixtures.market_data import generate_market_data
from tests.limits import HANG
from tests.reports.record import make_record
from velmora._ext import data, feature, label, model, parallel, sampler, tools

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GUIDE_PATH = os.path.join(ROOT, "docs", "guide.md")
with open(GUIDE_PATH, encoding="utf-8") as _f:
    GUIDE = _f.read()


def section(title):
    """The text of the section under the heading `title`, up to the next heading of the same or a higher level."""
    m = re.search(rf"^(#+) {re.escape(title)}\n", GUIDE, re.M)
    assert m, f"no section {title!r}"
    level = len(m.group(1))
    end = re.compile(rf"^#{{1,{level}}} ", re.M).search(GUIDE, m.end())
    return GUIDE[m.end(): end.start() if end else len(GUIDE)]


def blocks(text, lang):
    return re.findall(rf"^```{lang}\n(.*?)^```$", text, re.M | re.S)


def table_keys(text):
    """The backticked names in the first column of the first table of `text`."""
    rows = [line for line in text.splitlines() if line.startswith("| `")]
    assert rows, "no table"
    first = text.index(rows[0])
    keys = []
    for line in text[first:].splitlines():
        if not line.startswith("|"):
            break
        keys += re.findall(r"`([^`]+)`", line.split("|")[1])
    return keys


# The worked example runs once per module, on one worker: the tests below that read its data folder, its
# results tree or its functions share that run.
example_group = pytest.mark.xdist_group("guide_example")


@pytest.fixture(scope="module")
def example_script(tmp_path_factory):
    """The worked example's blocks, one after another, as a script in a folder of its own."""
    folder = tmp_path_factory.mktemp("guide_example")
    (folder / "own_data.py").write_text("\n\n".join(blocks(section("Worked example: your own data"), "python")))
    return folder / "own_data.py"


@pytest.fixture(scope="module")
def worked_example(example_script):
    """Runs the worked example as written; returns its folder (my_data/, my_runs/) and its console output."""
    proc = subprocess.run([sys.executable, example_script.name], cwd=example_script.parent, capture_output=True,
                          text=True, env={**os.environ, "MPLBACKEND": "Agg"}, timeout=HANG)
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    return example_script.parent, proc.stdout


@pytest.fixture(scope="module")
def guide(example_script):
    """The worked example's names (its mappings and functions), without running its main()."""
    return types.SimpleNamespace(**runpy.run_path(str(example_script), run_name="guide_example"))


@example_group
def test_worked_example_runs_as_written(worked_example):
    """The example's blocks, one after another, are a driver that builds, trains, deploys (reproducing the
    run's own predictions, plain and neutralized, from the saved files) and copies a narrowed tree, without any
    data issue."""
    tmp_path, stdout = worked_example
    assert "data issues: none" in stdout
    assert "the deployed boosters give the run's own predictions" in stdout
    assert "neutralizing the deployed signals gives the run's neutralized predictions" in stdout
    copy = tmp_path / "my_runs" / "first_ni10" / "results"
    assert sorted(os.listdir(copy / "ret-60" / "overall" / "boosters")) == ["raw_model.txt", "raw_model_ni10.txt"]
    assert sorted(os.listdir(copy / "ret-60" / "BTCUSDT" / "boosters")) == ["model.txt", "model_ni10.txt"]


def test_other_python_blocks_compile():
    for code in blocks(GUIDE, "python"):
        ast.parse(code)


FAMILY_ITEM = re.compile(r"^- `(\w+)` \((.*?)\): .*\n  Example `(.*?)` writes (.*)\.$", re.M)


@pytest.fixture(scope="module")
def two_feed_day(tmp_path_factory):
    out = tmp_path_factory.mktemp("guide_data")
    generate_market_data(out, ["20240101", "20240102"], ["BTCUSDT"], seed=3)
    params = {"data_dir": str(out), "look_back_days": 1, "look_ahead_days": 0, "static_symbols": ["BTCUSDT"],
              "dynamic_symbols": {"rule": "", "count": 0}, "symbol_mode": "any",
              "feeds": [{"exchange": "Binance", "market": "LinearSwap", "is_trade": True},
                        {"exchange": "Binance", "market": "Spot", "is_trade": False}],
              "sources": ["primary"], "is_sources_combined": False, "mapping": "default", "date": "20240102"}
    features_map, _ = data.read_data_to_features_map(params)
    return features_map


def test_family_list_names_every_family_and_the_keys_it_writes(two_feed_day):
    items = FAMILY_ITEM.findall(section("Feature parameters (`feature_params`)"))
    listed = [name for name, *_ in items]
    methods = {m[len("add_"):-len("_features")] for m in dir(feature.PYFeatureCalculator)
               if m.startswith("add_") and m.endswith("_features")} - {"merged_interval", ""}
    assert sorted(listed) == sorted(methods) and len(listed) == len(set(listed))
    for name, _, example, keys in items:
        plan = {"features": {name: [json.loads(example)]}, "selector": {"method": "", "patterns": []},
                "is_validating": False, "date": "20240102"}
        result, _, _, _ = feature.add_features(two_feed_day, {}, plan)
        assert [k for k in result if "|" in k] == re.findall(r"`([^`]+)`", keys), name


def load_sample_job(monkeypatch):
    """The sample job's top-level names (its mappings), without running it."""
    monkeypatch.syspath_prepend(os.path.join(ROOT, "examples"))
    return types.SimpleNamespace(**runpy.run_path(os.path.join(ROOT, "examples", "sample_job.py"),
                                                  run_name="sample_job_for_guide"))


def test_parameter_tables_name_every_key(monkeypatch):
    """Each mapping's table lists exactly the keys the sample job's mapping holds (the mappings have no
    defaults, so the sample job's are complete)."""
    job = load_sample_job(monkeypatch)
    model_section = section("Model parameters (`model_params`)")
    tables = {
        "Data parameters (`data_params`)": job.DATA_PARAMS,
        "Feature parameters (`feature_params`)": job.FEATURE_PARAMS,
        "Return (label) parameters (`return_params`)": job.RETURN_PARAMS,
        "Sampler parameters (`sampler_params`)": job.SAMPLER_PARAMS,
        "Model parameters (`model_params`)": job.MODEL_PARAMS,
    }
    for title, mapping in tables.items():
        assert table_keys(section(title)) == list(mapping), title
    for intro, sub in (("**Scaler keys**", "X_scaler_sub_params"), ("**Loss keys**", "loss_sub_params"),
                       ("**Weight keys**", "weight_sub_params")):
        text = model_section[model_section.index(intro):]
        assert table_keys(text) == list(job.MODEL_PARAMS[sub]), sub
    training = model_section[model_section.index("**Training keys**"):]
    for key in job.MODEL_PARAMS["training_sub_params"]:
        assert f"`{key}`" in training, key


def test_constants_table_matches_the_registry():
    text = section("The run: constants and where to set them")
    rows = [line.split("|")[1:3] for line in text.splitlines() if line.startswith("| `")]
    listed, at_load = [], {}
    for names, value in rows:
        found = re.findall(r"`([A-Z_]+)`", names)
        listed += found
        if len(found) == 1:
            at_load[found[0]] = value.strip().strip("`")
    registry = [n for n in vars(tools.Constants) if n.isupper()]
    assert sorted(listed) == sorted(registry)
    for name, shown in at_load.items():
        assert ast.literal_eval(shown) == getattr(tools.Constants, name), name


def test_file_examples_read_as_documented(tmp_path):
    """The guide's example files, written where the guide says, read back through the data routines."""
    folder = section("The data folder")
    csvs = blocks(folder, "csv")
    metas = [json.loads(b) for b in blocks(folder, "json")]
    assert len(csvs) == 2 and len(metas) == 2
    day = "20240302"
    for text, market in zip(csvs, ("LinearSwap", "Spot")):
        lines = text.splitlines()
        assert len(lines) == 10
        header = lines[0].split(",")
        assert header == ["ts"] + [f"Binance_{market}_BTCUSDT.{n}" for n in tools.Constants.get_raw_features(market)]
        path = (f"{tmp_path}/primary/binance/{market.lower()}_rkvd/10s/{day}/"
                f"Binance_{market}_BTCUSDT_{day}.csv.zst")
        os.makedirs(os.path.dirname(path))
        with open(path, "wb") as f:
            f.write(zstandard.ZstdCompressor().compress(text.encode()))
        raw, issues = data.read_raw_features(str(tmp_path), ["primary"], False, "Binance", market, "BTCUSDT", [day], {})
        assert issues == {} and list(raw) == header[1:]
        table = pd.read_csv(io.StringIO(text))
        start = pd.Timestamp(day).value + 10 * 10**9
        # the day's grid, its first nine rows from the file, the rows the example leaves out empty
        assert list(raw[header[1]].index) == list(range(start, start + 8640 * 10 * 10**9, 10 * 10**9))
        for name in header[1:]:
            np.testing.assert_array_equal(raw[name].to_numpy()[:9], table[name].to_numpy(dtype=float))
            assert raw[name].iloc[9:].isna().all()
        assert (raw[f"Binance_{market}_BTCUSDT.bbo_mid_move_10s"].dropna() >= 0).all()
    overall, daily = metas
    os.makedirs(tmp_path / "meta_info" / "overall")
    (tmp_path / "meta_info" / "overall" / "Binance_overall.json").write_text(json.dumps(overall))
    os.makedirs(tmp_path / "meta_info" / day)
    (tmp_path / "meta_info" / day / f"Binance_{day}.json").write_text(json.dumps(daily))
    symbol_map = data.read_symbol_names_map(str(tmp_path), "Binance", "default")
    issues = {}
    assert [data.get_symbol(s, False, symbol_map, issues)[:2] for s in ("BTCUSDT", "1000PEPEUSDT", "XRPUSDT")] == \
        [("BTCUSDT", 1), ("PEPEUSDT", 1000), (None, 1)]
    assert issues == {"XRPUSDT": [[(0, 1, 0), "SymbolDelistedWarning: Ref symbol is delisted"]]}
    # the daily file of a day is the one read when building the next day
    top, issues = data.get_dynamic_symbols({"rule": "top_turnover", "count": 2}, str(tmp_path), "20240303",
                                           "Binance", "LinearSwap")
    assert top == ["BTCUSDT", "1000PEPEUSDT"] and issues == {}


def slug(heading):
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def test_links_resolve():
    anchors = {slug(h) for h in re.findall(r"^#+ (.*)$", GUIDE, re.M)}
    for target in re.findall(r"\]\(([^)]+)\)", GUIDE):
        if target.startswith("#"):
            assert target[1:] in anchors, target
        else:
            assert os.path.exists(os.path.join(ROOT, "docs", target)), target
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        assert "(docs/guide.md)" in f.read()


# ---- the guide's statements about edges, each checked on the worked example's data where it can be

def raw_path(data_dir, symbol, day):
    return f"{data_dir}/primary/binance/linearswap_rkvd/10s/{day}/Binance_LinearSwap_{symbol}_{day}.csv.zst"


def rewrite_raw_day(data_dir, symbol, day, change):
    """Reads one raw day file of the example's feed, applies `change` to its table and writes it back."""
    path = raw_path(data_dir, symbol, day)
    with open(path, "rb") as f:
        table = pd.read_csv(io.BytesIO(zstandard.ZstdDecompressor().stream_reader(f).read()))
    with open(path, "wb") as f:
        f.write(zstandard.ZstdCompressor().compress(change(table).to_csv(index=False).encode()))


@pytest.fixture
def own_data(worked_example, tmp_path):
    """A copy of the worked example's data folder, to change."""
    copy = tmp_path / "my_data"
    shutil.copytree(worked_example[0] / "my_data", copy)
    return str(copy)


def build_day(guide, data_dir, day, **changes):
    """The per-day task's work for one day of the example, in this process: its table and data issues.
    `changes` replace entries of the example's mappings, by mapping name (data, feature, label, sampler)."""
    tools.set_constants({"DATES": guide.DATES})
    params = [{**base, **changes.get(name, {}), "date": day} for name, base in
              (("data", {**guide.DATA_PARAMS, "data_dir": data_dir}), ("feature", guide.FEATURE_PARAMS),
               ("label", guide.RETURN_PARAMS), ("sampler", guide.SAMPLER_PARAMS))]
    table, _, _, issues, _ = parallel.prepare_daily_full_features_df_impl(*params)
    return table, issues


def day_rows(index, day):
    """Which rows of a time index belong to `day` (D 00:00:10 to D+1 00:00:00)."""
    start = pd.Timestamp(day).value
    return (index > start) & (index <= start + 86400 * 10**9)


@example_group
def test_column_left_out_of_one_day_is_read_as_missing(guide, own_data):
    """Data folder: a raw column missing from one day's file is all missing on that day, with no error and no
    data issue; without `mclose` the symbol gets no rows that day."""
    day = "20240302"
    dropped = ["bid_l5_q", "mclose"]
    rewrite_raw_day(own_data, "BTCUSDT", day,
                    lambda t: t.drop(columns=[f"Binance_LinearSwap_BTCUSDT.{n}_10s" for n in dropped]))
    features_map, issues = data.read_data_to_features_map({**guide.DATA_PARAMS, "data_dir": own_data, "date": day})
    assert issues == {}
    for name in dropped:
        values = features_map[f"Binance_LinearSwap.{name}_10s"]
        on_day = day_rows(values.index, day)
        assert values.loc[on_day, "BTCUSDT"].isna().all() and values.loc[~on_day, "BTCUSDT"].notna().all()
        assert values["ETHUSDT"].notna().all()
    table, issues = build_day(guide, own_data, day)
    assert issues == {} and sorted(set(table.index.get_level_values("symbol"))) == ["ETHUSDT"]


@example_group
def test_column_left_out_of_every_loaded_day_stops_the_day(guide, own_data):
    name = "Binance_LinearSwap_BTCUSDT.bid_l5_q_10s"
    for day in ("20240301", "20240302", "20240303"):  # the loaded days of 20240302
        rewrite_raw_day(own_data, "BTCUSDT", day, lambda t: t.drop(columns=[name]))
    with pytest.raises(KeyError, match=re.escape(repr(name))):
        data.read_data_to_features_map({**guide.DATA_PARAMS, "data_dir": own_data, "date": "20240302"})


@pytest.fixture
def dumped_table(worked_example):
    """The worked example's table as its model run dumped it, without the prediction column."""
    table = pd.read_feather(worked_example[0] / "my_runs" / "first" / "dump" / "full_features.feather")
    return table.drop(columns=[c for c in table.columns if c.startswith("y_pred_")])


@example_group
def test_dump_keeps_ts_and_symbol_as_the_index(worked_example):
    path = worked_example[0] / "my_runs" / "first" / "dump" / "full_features.feather"
    assert pd.read_feather(path).index.names == ["ts", "symbol"]
    assert pyarrow.feather.read_table(path).column_names[-2:] == ["ts", "symbol"]


@example_group
@pytest.mark.parametrize("split, midnight_row, next_day, error", [
    ("2024-03-03", False, False, None),            # the ordinary split: the extra day is not needed
    ("2024-03-03", True, False, None),             # the midnight row out of sample: not looked up
    ("2024-03-04", True, False, "['20240304'] not in index"),  # the midnight row trains
    ("2024-03-04", True, True, None),
])
def test_model_dates_need_the_next_day_only_for_a_training_row_on_it(guide, dumped_table, split, midnight_row,
                                                                     next_day, error):
    table = dumped_table
    if midnight_row:  # the last built day's last row, stamped at the next midnight (kept when the sampler keeps it)
        row = table.xs("BTCUSDT", level="symbol", drop_level=False).iloc[[-1]]
        row.index = pd.MultiIndex.from_tuples([(pd.Timestamp("20240304").value, "BTCUSDT")], names=["ts", "symbol"])
        table = pd.concat([table, row]).sort_index()
    tools.set_constants({"DATES": guide.DATES + ["20240304"] * next_day})
    params = {**guide.MODEL_PARAMS, "sample_split_date": split}
    if error is None:
        model.run_model("unused", "unused", False, table, params)
    else:
        with pytest.raises(KeyError, match=re.escape(error)):
            model.run_model("unused", "unused", False, table, params)


def assert_quoted(message, start):
    """The guide's quotation that begins with `start` is the message, where the guide leaves out a part ("...")
    any text."""
    m = re.search(rf'"({re.escape(start)}[^"]*)"', GUIDE)
    assert m, f"the guide quotes no {start!r}"
    pattern = ".*".join(re.escape(piece) for piece in m.group(1).split("..."))
    assert re.fullmatch(pattern, message, re.S), (m.group(1), message)


@example_group
@pytest.mark.parametrize("case", ["build", "model run", "exchange name", "split date"])
def test_refusals_read_as_the_guide_quotes_them(guide, dumped_table, case):
    dates = ["20240302", "20240303", "20240302"]
    tools.set_constants({"DATES": dates if case in ("build", "model run") else guide.DATES})
    with pytest.raises(ValueError) as info:
        if case == "build":
            parallel.prepare_full_features_df(None, parallel.prepare_daily_full_features_df, guide.DATA_PARAMS,
                                              guide.FEATURE_PARAMS, guide.RETURN_PARAMS, guide.SAMPLER_PARAMS, 1)
        elif case == "model run":
            weights = {**guide.MODEL_PARAMS["weight_sub_params"], "recency_method": "linear"}
            model.run_model("unused", "unused", False, dumped_table,
                            {**guide.MODEL_PARAMS, "weight_sub_params": weights})
        elif case == "exchange name":
            feeds = [{**guide.DATA_PARAMS["feeds"][0], "exchange": "Bin_ance"}]
            data.read_data_to_features_map({**guide.DATA_PARAMS, "feeds": feeds, "date": "20240302"})
        else:
            model.run_model("unused", "unused", False, dumped_table, {**guide.MODEL_PARAMS, "sample_split_date": "March"})
    start = {"build": "only support DATES", "model run": "only support DATES", "exchange name": "only support exchange",
             "split date": "only support a sample_split_date"}[case]
    assert_quoted(str(info.value), start)


SETTING_REFUSALS = {
    "a date with dashes": ("build", ["2024-03-02"], {}, "only support DATES of date texts"),
    "dates newest first": ("build", ["20240303", "20240302"], {"recency_method": "linear"},
                           "only support DATES in increasing order"),
    "split date a number": ("model", None, {"sample_split_date": 20240104}, "only support a sample_split_date that"),
    "percentiles a tuple": ("model", None, {"stats_percentiles": (0.5,)}, "only support a list of percentiles"),
    "rounds a text": ("model", None, {"num_boost_round": "40"}, "only support an integer for num_boost_round"),
    "log period a text": ("model", None, {"log_evaluation_period": "20"}, "only support a number for log_"),
    "counts a number": ("model", None, {"num_iterations": 0}, "only support a list of iteration counts"),
    "a count a fraction": ("model", None, {"num_iterations": [5.0]}, "only support an integer for each"),
    "signals a number": ("model", None, {"signal_idxs": 1}, "only support a list of signal indexes"),
    "scaler quantiles reversed": ("model", None, {"X_scaler_sub_params": {"qlimits": [0.99, 0.01]}},
                                  "only support qlimits with the lower limit"),
    "scaler quantiles a 2-D array": ("model", None, {"X_scaler_sub_params": {"qlimits": np.array([[0.01, 0.99]])}},
                                     "only support a list of two limits for qlimits"),
    "weight limits reversed": ("model", None, {"weight_sub_params": {"max_min_ratio": 3, "vlimits": [2, 1]}},
                               "only support vlimits with the lower limit"),
}


@example_group
@pytest.mark.parametrize("case", list(SETTING_REFUSALS))
def test_setting_refusals_read_as_the_guide_quotes_them(guide, dumped_table, capsys, case):
    """Each before any process starts (the build) or before anything trains (the model run), as the guide
    quotes it; the notes of the scaler and weight refusals name the mapping as the guide does."""
    entry, dates, change, start = SETTING_REFUSALS[case]
    tools.set_constants({"DATES": dates or guide.DATES})
    with pytest.raises((TypeError, ValueError)) as info:
        if entry == "build":
            parallel.prepare_full_features_df(None, parallel.prepare_daily_full_features_df, guide.DATA_PARAMS,
                                              guide.FEATURE_PARAMS, guide.RETURN_PARAMS,
                                              {**guide.SAMPLER_PARAMS, **change}, 1)
        else:
            params = {**guide.MODEL_PARAMS}
            for key, value in change.items():
                params[key] = {**params[key], **value} if isinstance(value, dict) else value
            model.run_model("unused", "unused", False, dumped_table, params)
    assert_quoted(str(info.value), start)
    for note in getattr(info.value, "__notes__", []):
        assert f'note "{note}"' in GUIDE
    assert capsys.readouterr().out == ""


def test_the_results_folder_warning_reads_as_the_guide_quotes_it(tmp_path):
    """A first run into an empty results folder warns of nothing; the second, as the guide quotes it."""
    os.makedirs(tmp_path / "MODEL" / "results" / "meta")
    record = make_record(labels=(), counts=())
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for _ in range(2):
            tools.save_data_issues_and_task_runs(str(tmp_path), "MODEL", {}, {"overall": {}})
            model.summarize_and_save_results(str(tmp_path), "MODEL", record)
    [message] = [str(w.message) for w in caught]  # the second run's first writer
    folder = os.path.abspath(tmp_path / "MODEL" / "results")
    assert_quoted(message.replace(folder, "OUTPUT/MODEL/results").replace(" 5 files ", " 30 files "),
                  "the results folder")


def test_the_template_stops_at_once_on_an_output_folder_it_cannot_write(tmp_path):
    (tmp_path / "a_file").write_text("")
    out = tmp_path / "a_file" / "out"
    proc = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "sample_job.py"), str(out)],
                          capture_output=True, text=True, timeout=HANG)
    assert proc.returncode == 1 and proc.stdout == ""  # before the data and the build
    assert_quoted(proc.stderr.strip(), "cannot write the output folder")


@example_group
def test_a_build_without_rows_names_the_labels_that_left_none(guide, worked_example):
    """Range labels whose travelled horizon must be exactly H: no row has a label, and the warning says so."""
    day = ["20240302"]
    tools.set_constants({"DATES": day})
    labels = {**guide.RETURN_PARAMS, "pred_horizons": [60, 300], "return_type": "range", "horizon_limits": [1, 1]}
    with pytest.warns(RuntimeWarning) as caught:
        full, *_ = parallel.prepare_full_features_df(
            functools.partial(tools.set_constants, {"DATES": day}), parallel.prepare_daily_full_features_df,
            {**guide.DATA_PARAMS, "data_dir": str(worked_example[0] / "my_data")}, guide.FEATURE_PARAMS, labels,
            guide.SAMPLER_PARAMS, 1)
    assert len(full) == 0
    [message] = [str(w.message) for w in caught]
    example = re.search(r"\"no label\": the labels, such as `([^`]*)`", GUIDE.replace("\n  ", " ")).group(1)
    assert message == f"no date of the run gave a row (1 date): no label on 20240302 ({example})"


@example_group
@pytest.mark.parametrize("loss, objective, missing", [
    (None, "regression", "alpha"), (None, "regression", "fair_c"), (None, "l1", "alpha"), (None, "l1", "fair_c"),
    ("pnl", "regression", "alpha"), ("pnl", "regression", "fair_c"), ("pnl", "regression", "objective"),
])
def test_training_keys_required_by_every_objective(guide, dumped_table, loss, objective, missing):
    training = {**guide.MODEL_PARAMS["training_sub_params"], "objective": objective}
    del training[missing]
    params = {**guide.MODEL_PARAMS, "training_sub_params": training,
              "loss_sub_params": {**guide.MODEL_PARAMS["loss_sub_params"], "name": loss}}
    tools.set_constants({"DATES": guide.DATES})
    with pytest.raises(KeyError, match=repr(missing)):
        model.run_model("unused", "unused", False, dumped_table, params)


@pytest.mark.parametrize("method", ["linear", "exponential"])
@pytest.mark.parametrize("dates", [["20240302", "20240303"], ["20240301", "20240302", "20240303", "20240304"]])
def test_recency_weights_average_one_in_the_ratio_of_the_limit(method, dates):
    tools.set_constants({"DATES": dates})
    weights = tools.calculate_date_weight(method, 2).to_numpy()
    assert weights.mean() == pytest.approx(1) and weights[-1] / weights[0] == pytest.approx(2)
    assert (np.diff(weights) > 0).all()
    if len(dates) == 2:
        np.testing.assert_allclose(weights, [2 / 3, 4 / 3])  # the guide's example, for either method


@example_group
def test_high_low_time_outputs(guide, worked_example):
    """The `…0` outputs are shares of the window, the difference is that of their exponential decays, and the
    `…1` outputs, measured against their own mean, exceed 1 (above 6 on the example's day)."""
    day = "20240302"
    features_map, _ = data.read_data_to_features_map(
        {**guide.DATA_PARAMS, "data_dir": str(worked_example[0] / "my_data"), "date": day})
    plan = {"features": {"high_low_time": [[6, 3600, guide.FEED]]}, "selector": {"method": "", "patterns": []},
            "is_validating": False, "date": day}
    result, _, _, _ = feature.add_features(features_map, {}, plan)
    out = {key.split("|")[1]: result[key].to_numpy() for key in result if key.startswith("high_low_time|")}
    for name in ("high_time0", "low_time0"):
        assert np.nanmin(out[name]) >= 0 and np.nanmax(out[name]) <= 1
    np.testing.assert_allclose(out["high_low_time_diff"], np.exp(-out["high_time0"]) - np.exp(-out["low_time0"]))
    assert max(np.nanmax(out["high_time1"]), np.nanmax(out["low_time1"])) > 6


def test_column_table_bar_rules_are_the_registry_rules():
    """Every raw column of the data folder's table, with the rule by which bars combine it."""
    text = section("The data folder")
    table = text[text.index("| column |"):]
    listed = []
    for line in table.splitlines()[2:]:
        if not line.startswith("|"):
            break
        cells = [c.strip() for c in line.split("|")[1:-1]]
        names, rules = re.findall(r"`([^`]+)`", cells[0]), cells[-1].split(", ")
        for name, rule in zip(names, rules * len(names) if len(rules) == 1 else rules, strict=True):
            assert rule == tools.Constants.get_agg_type(name), name
        listed += names
    assert listed == [n[: -len("_10s")] for n in tools.Constants.get_raw_features("LinearSwap")]


@example_group
def test_label_neutralization_drops_a_time_for_every_symbol(guide, own_data):
    """A half-hour gap in one symbol's data empties the neutralized labels of every symbol there."""
    day = "20240302"
    start = pd.Timestamp(day).value + 12 * 3600 * 10**9
    gap = (start, start + 1800 * 10**9)

    def blank(t):
        t.loc[(t["ts"] > gap[0]) & (t["ts"] <= gap[1]), t.columns[1:]] = np.nan
        return t
    rewrite_raw_day(own_data, "ETHUSDT", day, blank)
    tools.set_constants({"DATES": guide.DATES})
    labels = {}
    for method in ("", "mean"):
        features_map, issues = data.read_data_to_features_map({**guide.DATA_PARAMS, "data_dir": own_data, "date": day})
        features_map, _ = label.calculate_return(features_map, issues,
                                                 {**guide.RETURN_PARAMS, "neutralization_method": method, "date": day})
        labels[method] = features_map["ret-60"]
    ts = labels[""].index
    in_gap = (ts > gap[0]) & (ts <= gap[1])
    assert list(labels[""]["ETHUSDT"].isna()) == list(in_gap) and labels[""]["BTCUSDT"].notna().all()
    assert list(labels["mean"]["BTCUSDT"].isna()) == list(in_gap)


@example_group
def test_funding_time_share_waits_for_the_first_funding_instant(guide, worked_example):
    """Without a look-back day the rows before the day's first funding instant (08:00) have no
    `funding_time|time1`, so the sampler leaves them out; no data issue says so. One look-back day covers it."""
    data_dir = str(worked_example[0] / "my_data")
    first = {}
    for look_back in (0, 1):
        table, issues = build_day(guide, data_dir, "20240302", data={"look_back_days": look_back},
                                  feature={"features": {"funding_time": [[guide.FEED]]}})
        assert issues == {}
        first[look_back] = pd.Timestamp(table.index.get_level_values("ts").min())
    assert first[0] == pd.Timestamp("2024-03-02 08:00:10")
    assert first[1] < pd.Timestamp("2024-03-02 01:00")


@pytest.mark.parametrize("family, args, missing", [
    ("funding_rate", [6, 3600, "Binance_Spot"], "Binance_Spot.funding_rate"),
    ("funding_time", ["Binance_Spot"], "Binance_Spot.funding_time"),
    ("index", [6, 600, "Binance_Spot"], "Binance_Spot.index_price"),
])
def test_funding_and_index_families_need_a_linear_swap_market(two_feed_day, family, args, missing):
    plan = {"features": {family: [args]}, "selector": {"method": "", "patterns": []}, "is_validating": False,
            "date": "20240102"}
    with pytest.raises(KeyError, match=re.escape(repr(missing))):
        feature.add_features(two_feed_day, {}, plan)


@example_group
@pytest.mark.parametrize("num_iteration, name", [(0, "model.txt"), (10, "model_ni10.txt")])
def test_booster_path_of_a_run_without_count_0(guide, worked_example, num_iteration, name):
    """The example's run evaluated 10 rounds only: all rounds are model.txt."""
    run_dir = str(worked_example[0] / "my_runs" / "first")
    for key in ("BTCUSDT", "ETHUSDT"):
        assert guide.booster_path(run_dir, "ret-60", key, num_iteration).endswith(f"/{key}/boosters/{name}")
    assert guide.booster_path(run_dir, "ret-60", "overall", num_iteration) is None  # per-symbol initial scores


def test_narrowed_copy_of_a_run_with_count_0(guide, sample_run_dir, tmp_path):
    """The sample job evaluated count 0 (all rounds): narrowed to it, the copy's metric series are empty lists,
    its boosters are model_ni0.txt (the run's model.txt) without a plain model.txt, and the guide's `predict`
    finds them."""
    run_dir, copy = str(sample_run_dir / "sample"), str(tmp_path / "copy")
    model.load_and_save_model_info(run_dir, 60, 0, 0, copy)
    with open(f"{copy}/results/meta/metric_over_iterations.json") as f:
        series = json.load(f)["ret-60"]
    assert series and all(values == [] for side in series.values() for values in side.values())
    for key in ["overall", "BTCUSDT"]:
        folder = f"{copy}/results/ret-60/{key}/boosters"
        assert "model_ni0.txt" in os.listdir(folder) and "model.txt" not in os.listdir(folder)
        assert guide.booster_path(copy, "ret-60", key, 0) == f"{folder}/model_ni0.txt"
        with open(f"{folder}/model_ni0.txt", "rb") as a, open(f"{run_dir}/results/ret-60/{key}/boosters/model.txt",
                                                               "rb") as b:
            assert a.read() == b.read()
    table = pd.read_feather(f"{run_dir}/full_features_df.feather").set_index(["ts", "symbol"])
    X = table[[c for c in table.columns if "|" in c]].iloc[:200]
    np.testing.assert_array_equal(guide.predict(copy, "ret-60", X), guide.predict(run_dir, "ret-60", X))


def test_template_runs_on_your_data_folder_as_the_readme_says(sample_run_dir, tmp_path):
    """The README's steps, literally: copy the template alone, drop its data generation, point
    DATA_PARAMS["data_dir"] at a data folder apart from the output folder (the sample's data, already
    written), run it: the same table and results tree as the sample job's own run."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        readme = " ".join(f.read().split())
    assert ("copy it, drop the data generation (the function `generate_sample_data` and the two lines of `main` "
            "that call it), point `DATA_PARAMS[\"data_dir\"]` at your data folder") in readme
    with open(os.path.join(ROOT, "examples", "sample_job.py"), encoding="utf-8") as f:
        lines = f.read().splitlines(keepends=True)
    tree = ast.parse("".join(lines))
    generation = next(n for n in tree.body if isinstance(n, ast.FunctionDef) and n.name == "generate_sample_data")
    main = next(n for n in tree.body if isinstance(n, ast.FunctionDef) and n.name == "main")
    caller = next(n for n in main.body if "generate_sample_data" in ast.unparse(n))
    assert caller.end_lineno - caller.lineno == 1  # the two lines of main
    for node in sorted((generation, caller), key=lambda n: n.lineno, reverse=True):
        del lines[node.lineno - 1:node.end_lineno]
    job = "".join(lines)
    data_dir = str(sample_run_dir / "data")
    assert job.count('"data_dir": None,') == 1 and "market_data" not in job
    job = job.replace('"data_dir": None,', f'"data_dir": {data_dir!r},')
    (tmp_path / "job").mkdir()
    (tmp_path / "job" / "my_job.py").write_text(job)

    out = tmp_path / "out"
    proc = subprocess.run([sys.executable, "my_job.py", str(out)], cwd=tmp_path / "job", capture_output=True,
                          text=True, timeout=HANG, env={**os.environ, "PYTHONHASHSEED": "0", "MPLBACKEND": "Agg"})
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    assert sorted(os.listdir(out)) == ["sample"]  # nothing generated
    mine, sample = out / "sample", sample_run_dir / "sample"

    def files(run):
        return sorted(str(p.relative_to(run)) for p in (run / "results").rglob("*") if p.is_file())
    assert files(mine) == files(sample) and "results/meta/task_runs.json" in files(mine)
    table = pd.read_feather(mine / "full_features_df.feather")
    assert list(table.columns[:2]) == ["ts", "symbol"]  # the sample job's saved table: ts and symbol first
    pd.testing.assert_frame_equal(table, pd.read_feather(sample / "full_features_df.feather"))


# ---- the raw file's one form: the grid check

def guide_box(title):
    """The text of the guide's box that begins with `title`, its "> " marks taken off."""
    start = GUIDE.index(f"> **{title}")
    lines = []
    for line in GUIDE[start:].splitlines():
        if not line.startswith(">"):
            break
        lines.append(line[2:])
    return "\n".join(lines)


DAY_GRID = "8640 times every 10 s from 1709337610000000000 to 1709424000000000000, each at most once and in time order"


@pytest.fixture(scope="module")
def example_day(guide, worked_example):
    """The features map of the worked example's day 20240302, read from its data as written."""
    features_map, issues = data.read_data_to_features_map(
        {**guide.DATA_PARAMS, "data_dir": str(worked_example[0] / "my_data"), "date": "20240302"})
    assert issues == {}
    return features_map


@example_group
@pytest.mark.parametrize("change, got", [
    (lambda t: t.assign(ts=t["ts"] // 10**6), "1709337610000 at row 0"),                # milliseconds
    (lambda t: t.assign(ts=t["ts"] // 10**9), "1709337610 at row 0"),                   # seconds
    (lambda t: t.assign(ts=t["ts"] - 10 * 10**9), "1709337600000000000 at row 0"),      # interval starts
    (lambda t: t.iloc[::-1], "1709423990000000000 at row 1"),                            # reversed
    (lambda t: pd.concat([t.iloc[:5], t.iloc[4:]]), "1709337650000000000 at row 5"),     # a row repeated
], ids=["milliseconds", "seconds", "interval-starts", "reversed", "repeated"])
def test_a_file_off_the_day_grid_is_a_data_issue_and_the_next_source_is_read(guide, example_day, own_data, change,
                                                                             got):
    """The file is recorded under its symbol with the grid and the first stamp off it, and its symbol's day is
    missing; the other symbol keeps every value; a backup source with the good file gives the day as written.
    The guide quotes the message of the file in milliseconds."""
    day = "20240302"
    shutil.copytree(f"{own_data}/primary", f"{own_data}/backup")
    rewrite_raw_day(own_data, "BTCUSDT", day, change)
    params = {**guide.DATA_PARAMS, "data_dir": own_data, "date": day}
    features_map, issues = data.read_data_to_features_map(params)
    path = raw_path(own_data, "BTCUSDT", day)
    message = f"ValueError: only support rows on the day's grid in {path!r}: {DAY_GRID}; got {got}"
    assert issues == {"BTCUSDT": [[(0, 2, 20240302), message]]}
    if got == "1709337610000 at row 0":
        assert message.replace(own_data, "DATA_DIR") in guide_box("The one form of a raw file the reader takes")
    on_day = day_rows(example_day["price"].index, day)
    for key, table in example_day.items():
        pd.testing.assert_series_equal(features_map[key]["ETHUSDT"], table["ETHUSDT"])
        if key == "price" or key.endswith("_10s"):
            assert features_map[key].loc[on_day, "BTCUSDT"].isna().all(), key
    backup, _ = data.read_data_to_features_map({**params, "sources": ["primary", "backup"]})
    for key, table in example_day.items():
        pd.testing.assert_frame_equal(backup[key], table)


@example_group
@pytest.mark.parametrize("symbols", [["BTCUSDT"], ["BTCUSDT", "ETHUSDT"]])
def test_rows_left_out_are_no_data_issue_and_read_as_empty_rows(guide, own_data, tmp_path, symbols):
    """Left out of one symbol's file or of every symbol's, the rows read as the empty rows the file could have
    written: every table equal, the carried-forward levels carried over them."""
    day, rows = "20240302", list(range(100, 200))
    empty = str(tmp_path / "empty_rows")
    shutil.copytree(own_data, empty)
    for symbol in symbols:
        rewrite_raw_day(own_data, symbol, day, lambda t: t.drop(index=rows))
        rewrite_raw_day(empty, symbol, day,
                        lambda t: t.assign(**{c: t[c].mask(t.index.isin(rows)) for c in t.columns[1:]}))
    (left_out, issues), (blank, _) = [data.read_data_to_features_map({**guide.DATA_PARAMS, "data_dir": d, "date": day})
                                      for d in (own_data, empty)]
    assert issues == {}
    assert list(left_out) == list(blank)
    for key, table in blank.items():
        pd.testing.assert_frame_equal(left_out[key], table, check_exact=True, obj=key)
    gone = pd.Index(pd.Timestamp(day).value + (np.array(rows) + 1) * 10 * 10**9)
    assert left_out["Binance_LinearSwap.price"].loc[gone, "BTCUSDT"].notna().all()


# ---- where features are missing

@pytest.fixture(scope="module")
def gap_day(guide, worked_example, tmp_path_factory):
    """The example's day 20240302 with BTCUSDT's rows after 12:00 left empty for `minutes` (and, when
    `traded`, a trade in every other row): (features map, the gap's end in ns), read once per case."""
    maps = {}

    def read(minutes, traded=False):
        if (minutes, traded) not in maps:
            folder = tmp_path_factory.mktemp(f"gap{minutes}") / "my_data"
            shutil.copytree(worked_example[0] / "my_data", folder)
            start = pd.Timestamp("2024-03-02 12:00").value
            end = start + minutes * 60 * 10**9

            def blank(t):
                if traded:
                    column = "Binance_LinearSwap_BTCUSDT.{}_10s".format
                    for name in ("open", "high", "low", "close"):
                        t[column(name)] = t[column(name)].fillna(t[column("mclose")])
                t.loc[(t["ts"] > start) & (t["ts"] <= end), t.columns[1:]] = np.nan
                return t
            rewrite_raw_day(str(folder), "BTCUSDT", "20240302", blank)
            features_map, _ = data.read_data_to_features_map(
                {**guide.DATA_PARAMS, "data_dir": str(folder), "date": "20240302"})
            maps[minutes, traded] = features_map, end
        return maps[minutes, traded]
    return read


def clock(ns):
    return pd.Timestamp(ns).strftime("%H:%M:%S")


@example_group
@pytest.mark.parametrize("family, head, output, minutes, first, every_row, between", [
    ("volume", [6, 3600], "imbalance", 30, "13:24:00", "13:30:00", 30),   # bar ends first, 5 rows in 6 missing
    ("volume", [1, 3600], "imbalance", 30, "13:24:00", "13:24:00", 0),    # every row closes a bar
    ("volume_spike_ohlcv", [6, 3600], "vwap", 30, "13:24:00", "13:24:00", 0),  # the window's extreme bar
    ("volatility", [6, 3600], "ret_std", 30, "13:25:00", "13:31:00", 30),  # a return needs the bar before
    ("volatility", [1, 3600], "ret_std", 30, "13:24:10", "13:24:10", 0),
    ("macd", [6, 12, 26, 9], "macd0", 30, "12:30:10", "12:30:10", 0),     # exponential means: no limit
    ("price_trend", [6, 3600], "slope", 30, "14:17:00", "14:23:00", 30),  # a window over a window
    ("volume", [60, 7200], "imbalance", 10, "12:10:10", "14:10:00", 59),  # one bar, within the limit
])
def test_a_windowed_feature_returns_after_a_gap_first_on_bar_ends(guide, gap_day, family, head, output, minutes,
                                                                  first, every_row, between):
    """After the gap: the first row with a value, the row from which every row has one, and how many rows
    are missing between them (within three hours)."""
    # volatility reads trade prices: on a day where every row trades (rows without one are the next item's)
    features_map, end = gap_day(minutes, family == "volatility")
    plan = {"features": {family: [head + [guide.FEED]]}, "selector": {"method": "", "patterns": []},
            "is_validating": False, "date": "20240302"}
    result, _, _, _ = feature.add_features(features_map, {}, plan)
    series = next(result[k]["BTCUSDT"] for k in result if k.startswith(f"{family}|{output}|"))
    after = series[(series.index > end) & (series.index <= end + 3 * 3600 * 10**9)]
    present = after.notna().to_numpy()
    first_at = after.index[present][0]
    missing = after.index[~present & (after.index > first_at)]
    every_row_at = missing[-1] + 10 * 10**9 if len(missing) else first_at
    assert (clock(first_at), clock(every_row_at), len(missing)) == (first, every_row, between)


def no_trade_yet(features_map, day, merge_step):
    """Which rows of the day (by symbol) lie in a bar that has had no trade up to and including the row."""
    close = features_map["Binance_LinearSwap.close_10s"]
    close = close[day_rows(close.index, day)]
    bars = (close.index.to_numpy() // (10 * 10**9) - 1) // merge_step
    return ~close.notna().astype(int).groupby(bars).cummax().astype(bool)


@example_group
@pytest.mark.parametrize("family, head, outputs", [
    ("volatility", [6, 3600], None),
    ("high_low_time", [6, 3600], None),
    ("high_low_quantile", [6, 3600, [0.9]], None),
    ("price_hl_volume", [6, 1800], None),
    ("ohlcv", [6, 1800], ["open", "high", "low"]),
    ("fixedstart", [6], ["open1", "high1", "low1", "imbalance1"]),
])
def test_trade_price_outputs_are_missing_until_the_bar_has_a_trade(guide, example_day, family, head, outputs):
    """The outputs read the trade prices: missing exactly where the bar in progress has had no trade yet (a few
    dozen rows of each symbol in the example); the family's other outputs are present on every row."""
    plan = {"features": {family: [head + [guide.FEED]]}, "selector": {"method": "", "patterns": []},
            "is_validating": False, "date": "20240302"}
    result, _, _, _ = feature.add_features(example_day, {}, plan)
    quiet = no_trade_yet(example_day, "20240302", 6)
    assert (quiet.sum() > 20).all()
    keys = [k for k in result if k.startswith(f"{family}|")]
    for key in keys:
        missing = result[key].isna()
        if outputs is None or key.split("|")[1] in outputs:
            pd.testing.assert_frame_equal(missing, quiet, check_names=False, obj=key)
        else:
            assert not missing.any().any(), key
    assert outputs is None or len([k for k in keys if k.split("|")[1] in outputs]) == len(outputs)


@example_group
def test_the_sampler_drops_the_rows_of_a_bar_without_a_trade_yet(guide, worked_example, example_day):
    """With an event every 10 seconds, the example's table keeps every row of the day but the first, except
    those where the bar in progress has had no trade yet (its plan holds `volatility`)."""
    day = "20240302"
    table, _ = build_day(guide, str(worked_example[0] / "my_data"), day, sampler={"min_time": 10})
    quiet = no_trade_yet(example_day, day, 6)
    for symbol in ("BTCUSDT", "ETHUSDT"):
        kept = table.xs(symbol, level="symbol").index
        assert list(kept) == list(quiet.index[~quiet[symbol].to_numpy()][1:]), symbol


@example_group
@pytest.mark.parametrize("trade_share, missing_share", [(0.5, (0.15, 0.3)), (0.3, (0.85, 0.95))])
def test_a_thinly_traded_symbol_loses_most_rows(guide, own_data, trade_share, missing_share):
    """`volatility|ret_std` on one-minute bars over 30 minutes, for a symbol trading in a share of its rows:
    missing on about a fifth of them at one half, on about nine in ten at three in ten."""
    rng = np.random.default_rng(11)
    names = {n: f"Binance_LinearSwap_BTCUSDT.{n}_10s" for n in ("open", "high", "low", "close", "bc", "sc", "bq", "sq",
                                                                   "bpq", "spq")}

    def thin(t):
        quiet = rng.random(len(t)) >= trade_share
        for name, column in names.items():
            t.loc[quiet, column] = np.nan if name in ("open", "high", "low", "close") else 0.0
        return t
    for day in ("20240301", "20240302", "20240303"):
        rewrite_raw_day(own_data, "BTCUSDT", day, thin)
    features_map, _ = data.read_data_to_features_map({**guide.DATA_PARAMS, "data_dir": own_data, "date": "20240302"})
    plan = {"features": {"volatility": [[6, 1800, guide.FEED]]}, "selector": {"method": "", "patterns": []},
            "is_validating": False, "date": "20240302"}
    result, _, _, _ = feature.add_features(features_map, {}, plan)
    share = result["volatility|ret_std|6-1800-Bi_Sw"]["BTCUSDT"].isna().mean()
    assert missing_share[0] < share < missing_share[1]


# ---- when the values of the mappings are checked

@pytest.fixture(scope="module")
def generated_data(tmp_path_factory):
    """A data folder of the market-data generator with the worked example's feed, symbols and days."""
    out = tmp_path_factory.mktemp("guide_generated")
    generate_market_data(out, ["20240301", "20240302", "20240303"], ["BTCUSDT", "ETHUSDT"], seed=5,
                         markets=("LinearSwap",))
    return str(out)


@pytest.fixture
def started(monkeypatch):
    """The steps a day's task starts, in order: the data unit's meta and raw reads, the feature, label and
    sampler entries, and the families `macd` and `volume`. Replacing read_raw_features sends the day's read
    the general way, file by file through it."""
    steps = []

    def record(unit, name):
        original = getattr(unit, name)

        def step(*args, **kwargs):
            steps.append(name)
            return original(*args, **kwargs)
        monkeypatch.setattr(unit, name, step)
    for unit, name in ((data, "read_symbol_names_map"), (data, "get_dynamic_symbols"), (data, "read_raw_features"),
                       (feature, "add_features"), (label, "calculate_return"), (sampler, "sample_data")):
        record(unit, name)

    class Calculator(feature.PYFeatureCalculator):
        def add_macd_features(self, *args):
            steps.append("macd")
            return super().add_macd_features(*args)

        def add_volume_features(self, *args):
            steps.append("volume")
            return super().add_volume_features(*args)
    monkeypatch.setattr(feature, "PYFeatureCalculator", Calculator)
    return steps


FEED = "Binance_LinearSwap"
READ = ["read_symbol_names_map", "get_dynamic_symbols", "read_raw_features", "read_raw_features"]
FEATURES = READ + ["add_features", "macd", "volume"]


@pytest.mark.parametrize("mapping, change, error, steps", [
    ("data", {"sources": []}, "only support at least one source in sources, got []", []),
    ("data", {"dynamic_symbols": {"rule": "top_volume", "count": 2}}, "only support top_turnover",
     READ[:2]),
    ("data", {"symbol_mode": "every"}, "only support any and all", READ[:2]),
    ("feature", {"features": {"macd": [[6, 12, 26, 9, FEED]], "volume": [[7, 600, FEED]]}},
     "only support merged interval length dividing 86400", READ + ["add_features"]),
    ("feature", {"features": {"macd": [[6, 12, 26, 9, FEED]], "volume": [[6, 0, FEED]]}},
     "only support signal_time of at least one merged bar", FEATURES),
    ("feature", {"selector": {"method": "remove", "patterns": []}}, "only support keep and drop", FEATURES),
    ("label", {"return_type": "price"}, "only support time, barrier, range and duration",
     FEATURES + ["calculate_return"]),
    ("sampler", {"trigger_mode": "either"}, "only support any and all",
     FEATURES + ["calculate_return", "sample_data"]),
], ids=["sources", "dynamic-rule", "symbol-mode", "merge-step", "signal-time", "selector", "return-type",
        "trigger-mode"])
def test_dataset_values_are_checked_when_their_step_starts(guide, generated_data, started, mapping, change, error,
                                                          steps):
    """Inside the day's task: the data values before any raw file is read (the rule and the mode after the
    meta files), a merge step before any family, another argument at its family's turn, the selector after
    every family, the label and sampler values when their steps start."""
    changes = {mapping: change}
    if mapping != "feature":
        changes["feature"] = {"features": {"macd": [[6, 12, 26, 9, FEED]], "volume": [[6, 600, FEED]]}}
    with pytest.raises(ValueError, match=re.escape(error)):
        build_day(guide, generated_data, "20240302", **changes)
    assert started == steps


@example_group
@pytest.mark.parametrize("change, error, last_line", [
    ({"X_scaler_sub_params": {"name": "robust"}}, "only support clip and tanh", None),
    ({"loss_sub_params": {"name": "huber_nll"}}, "only support normal_nll, t_nll, pnl, soft_pnl and normalized_pnl",
     None),
    ({"loss_sub_params": {"name": "pnl", "init_method": "guess"}}, "only support analytical and numerical",
     "train ret-60 model"),
    ({"weight_sub_params": {"recency_method": "quadratic"}}, "only support linear and exponential",
     "train ret-60 model"),
    ({"training_sub_params": {"objective": "poisson2"}}, "only support regression, ", "train ret-60 model"),
    ({"neutralization_method": "zscore"}, "only support mean, median, mean_std and median_std",
     "evaluate ret-60 ni10"),
], ids=["scaler", "loss", "init-method", "weight-recency", "objective", "neutralization"])
def test_model_values_are_checked_when_their_step_starts(guide, dumped_table, capsys, change, error, last_line):
    """The scaler and loss names before anything is printed; the initial score's method, the weights'
    recency and the objective once the first label's model starts training; the neutralization once it has
    been evaluated."""
    params = {**guide.MODEL_PARAMS}
    for key, value in change.items():
        params[key] = {**params[key], **value} if isinstance(value, dict) else value
    tools.set_constants({"DATES": guide.DATES})
    capsys.readouterr()
    with pytest.raises(ValueError, match=re.escape(error)):
        model.run_model("unused", "unused", False, dumped_table, params)
    printed = capsys.readouterr().out.splitlines()
    assert (printed[-1] if printed else None) == last_line


# ---- threads of a day

POOL_SCRIPT = """
import json, os, sys
from velmora._ext import data
params, cpus = json.loads(sys.argv[1]), json.loads(sys.argv[2])
if cpus:
    os.sched_setaffinity(0, cpus)
before = len(os.listdir("/proc/self/task"))
data.read_data_to_features_map(params)
print(len(os.listdir("/proc/self/task")) - before)
"""


@pytest.mark.skipif(not os.path.isdir("/proc/self/task") or len(os.sched_getaffinity(0)) < 2,
                    reason="counts the threads of a process on two or more cores")
@pytest.mark.parametrize("omp, cores, helpers", [
    ("3", None, 2), ("1", None, 0), ("2,4", None, 1),  # a list: its first entry
    (None, 2, 1),                                       # unset: the cores the process may run on
    ("3", 2, 2),                                        # the variable over the cores
])
def test_a_day_runs_on_omp_num_threads_else_on_the_cores_it_may_use(guide, generated_data, tmp_path, omp, cores,
                                                                   helpers):
    """The threads a process gains when it reads a day: the pool's helpers beside the calling thread."""
    script = tmp_path / "pool.py"
    script.write_text(POOL_SCRIPT)
    params = {**guide.DATA_PARAMS, "data_dir": generated_data, "date": "20240302"}
    cpus = sorted(os.sched_getaffinity(0))[:cores] if cores else []
    env = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
    if omp is not None:
        env["OMP_NUM_THREADS"] = omp
    proc = subprocess.run([sys.executable, str(script), json.dumps(params), json.dumps(cpus)], capture_output=True,
                          text=True, env=env, timeout=HANG)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert int(proc.stdout.split()[-1]) == helpers


RUNNER_SCRIPT = """
import functools, json, os, runpy, sys
import joblib
from velmora._ext import parallel, tools

example, data_dir, n_jobs = sys.argv[1], sys.argv[2], int(sys.argv[3])


def day(date, *args):
    result = parallel.prepare_daily_full_features_df(date, *args)
    print(json.dumps({"pid": os.getpid(), "omp": os.environ.get("OMP_NUM_THREADS")}), file=sys.stderr)
    return result


if __name__ == "__main__":
    guide = runpy.run_path(example, run_name="guide_example")
    constants = {"DATES": ["20240302"]}
    tools.set_constants(constants)
    parallel.prepare_full_features_df(functools.partial(tools.set_constants, constants), day,
                                      {**guide["DATA_PARAMS"], "data_dir": data_dir}, guide["FEATURE_PARAMS"],
                                      guide["RETURN_PARAMS"], guide["SAMPLER_PARAMS"], n_jobs)
    print(json.dumps({"pid": os.getpid(), "cores": joblib.cpu_count()}))
"""


@pytest.mark.parametrize("n_jobs, omp", [(2, None), (2, "3"), (1, None)])
def test_the_runner_gives_each_worker_process_its_share_of_the_cores(example_script, generated_data, tmp_path, n_jobs,
                                                                     omp):
    """Under joblib's default backend a worker process's day runs with OMP_NUM_THREADS set to the driver's
    value, else to the cores divided by n_jobs; n_jobs 1 runs the day in the driver, the variable as it was."""
    script = tmp_path / "runner.py"
    script.write_text(RUNNER_SCRIPT)
    env = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
    if omp is not None:
        env["OMP_NUM_THREADS"] = omp
    proc = subprocess.run([sys.executable, str(script), str(example_script), generated_data, str(n_jobs)],
                          capture_output=True, text=True, env=env, timeout=HANG)
    assert proc.returncode == 0, proc.stderr[-3000:]
    driver = json.loads(proc.stdout.splitlines()[-1])
    days = [json.loads(line) for line in proc.stderr.splitlines() if line.startswith('{"pid"')]
    assert len(days) == 1
    if n_jobs == 1:
        assert days[0] == {"pid": driver["pid"], "omp": omp}
    else:
        assert days[0]["pid"] != driver["pid"]
        assert days[0]["omp"] == (omp or str(max(driver["cores"] // n_jobs, 1)))


def test_meta_file_bounds_are_the_ones_the_guide_states(tmp_path):
    """The densest real list and a small compact map, beyond 12 times their size as objects, are read; a list of
    empty records beyond the stated memory is refused, naming both bounds."""
    text = " ".join(section("Daily meta files: the symbols of a day").split())
    assert "more than 64 MiB is unreadable" in text
    floor, ratio = (int(v) for v in re.search(
        r"may take at most 512 MiB \((\d+) bytes\) of memory or (\d+) times the file's size, whichever is more",
        text).groups())
    assert floor == 512 * 2**20
    os.makedirs(tmp_path / "meta_info" / "20240101")
    os.makedirs(tmp_path / "meta_info" / "overall")
    symbols = [f"{a}{b}{c}USD" for a in "ABCDEFGHIJ" for b in "ABCDEFGHIJ" for c in "ABC"]  # 300 of them
    (tmp_path / "meta_info" / "overall" / "Binance_overall.json").write_text(
        json.dumps({"default_symbol_map": {s: s for s in symbols}}, separators=(",", ":")))
    assert data.read_symbol_names_map(str(tmp_path), "Binance", "default") == {s: s for s in symbols}
    path = tmp_path / "meta_info" / "20240101" / "Binance_20240101.json"
    for records, read in [([{"symbol": f"S{k}", "turnover": k % 7} for k in range(50_000)], True),
                          ([{}] * 7_500_000, False)]:  # 22 MiB, some 25 times that as objects, above the floor
        path.write_text(json.dumps({"symbols_info": {"LinearSwap": records}}, separators=(",", ":")))
        table, issues = data.read_meta_info(str(tmp_path), "20240102", "Binance", "LinearSwap")
        if read:
            assert issues == {} and table.index.tolist() == [r["symbol"] for r in records]
        else:
            assert table is None and (f"at most {floor} bytes in memory or {ratio} times the file's size, "
                                      "whichever is more") in issues["dynamic_symbols"][0][1]


def test_raw_file_bounds_are_the_readers(tmp_path):
    """The bounds the guide states for a raw file, each just crossed: the file is recorded with that number,
    and a file of a header alone is recorded as having no data rows."""
    text = " ".join(section("Raw files: one per source, exchange, market, symbol and day").split())
    header_bytes, field_bytes, values, columns = (int(re.search(p, text).group(1)) for p in (
        r"header line holds at most 1 MiB \((\d+) bytes\)", r"a field at most (\d+) bytes",
        r"holds at most (\d+) values or as many values as the file's header and rows hold bytes",
        r"a file of few rows names at 10 seconds up to (\d+) columns"))
    assert columns == values // 8640
    path = os.path.join(tmp_path, "s", "binance", "spot_rkvd", "10s", "20240101", "Binance_Spot_X_20240101.csv.zst")
    os.makedirs(os.path.dirname(path))
    t = 1704067210 * 10**9
    wide = ",".join(["ts"] + [f"c{i}" for i in range(columns - 1)]) + f"\n{t}" + ",1" * (columns - 1) + "\n"
    files = {
        f"a header of at most {header_bytes} bytes": "ts," + "c" * header_bytes + f"\n{t},1\n",
        f"fields of at most {field_bytes} bytes": "ts,c\n" + f"{t}," + "1".rjust(field_bytes + 1, "0") + "\n",
        None: wide,  # the columns the guide states: read
        f"day tables of at most {values} values": wide.replace(",c0,", ",c0,c,", 1).replace(",1\n", ",1,1\n"),
        "raw files of at least one data row: no data rows": "ts,c\n",
    }
    for bound, payload in files.items():
        header, rows = payload.split("\n", 1)
        quoted = ",".join(f'"{n}"' for n in header.split(",")) + "\n" + rows  # read and bounded as plain names
        for text in (payload, quoted):
            with open(path, "wb") as f:
                f.write(zstandard.ZstdCompressor().compress(text.encode()))
            raw, issues = data.read_raw_features(str(tmp_path), ["s"], False, "Binance", "Spot", "X", ["20240101"],
                                                 {})
            if bound is None:
                assert issues == {} and len(raw) == columns - 1
            else:
                assert issues["X"][0][1].startswith(f"ValueError: only support {bound}"), bound


def test_raw_file_text_bound_is_the_readers(tmp_path):
    """The bound on a raw file's text: what the guide says it leaves a row of a day in characters a value holds
    for the columns it names, and a day of every row padded with blank lines to that many bytes is read, one
    byte more recorded with that number."""
    text = " ".join(section("Raw files: one per source, exchange, market, symbol and day").split())
    cap = int(re.search(r"holds at most 1 GiB \((\d+) bytes\)", text).group(1))
    assert cap == 2**30
    room = dict((int(rows), int(b)) for b, rows in re.findall(r"(\d+) bytes a row at \d+ seconds? \((\d+) rows\)",
                                                              text))
    assert room == {8640: cap // 8640, 86400: cap // 86400}
    examples = re.search(r"298 columns of values of up to (\d+) characters or 7000 columns of up to (\d+) characters "
                         r"at 10 seconds, and 298 columns of up to (\d+) characters at 1 second", text).groups()
    for columns, chars, rows in zip((298, 7000, 298), map(int, examples), (8640, 8640, 86400)):
        row = lambda width: 19 + columns * (width + 1) + 1  # ts, a comma before each value, the line break
        assert row(chars) <= room[rows] < row(chars + 1), (columns, rows)
    path = os.path.join(tmp_path, "s", "binance", "spot_rkvd", "10s", "20240101", "Binance_Spot_X_20240101.csv.zst")
    os.makedirs(os.path.dirname(path))
    day = "ts,c\n" + "".join(f"{(1704067200 + 10 * i) * 10**9},1.5\n" for i in range(1, 8641))
    for extra, recorded in ((0, False), (1, True)):
        blank = cap - len(day) + extra
        c = zstandard.ZstdCompressor(level=1).compressobj()
        with open(path, "wb") as f:
            f.write(c.compress(day.encode()))
            for _ in range(blank // 2**20):
                f.write(c.compress(b"\n" * 2**20))
            f.write(c.compress(b"\n" * (blank % 2**20)) + c.flush())
        raw, issues = data.read_raw_features(str(tmp_path), ["s"], False, "Binance", "Spot", "X", ["20240101"], {})
        if recorded:
            assert issues["X"][0][1].startswith(f"ValueError: only support raw files of at most {cap} bytes of text")
        else:
            assert issues == {} and raw["c"].eq(1.5).all()


# ---- the data issues in memory

def test_a_days_data_issues_are_code_and_message_pairs_by_key(tmp_path):
    """The form the guide gives for the day's entries, with the codes of a missing look-back file, a delisted
    symbol and a window longer than the loaded history; the feature entry appends to the mapping it is given."""
    generate_market_data(tmp_path, ["20240102", "20240103"], ["BTCUSDT", "ETHUSDT", "XRPUSDT"], seed=1,
                         markets=("LinearSwap",), missing_files=[("primary", "LinearSwap", "ETHUSDT", "20240102")],
                         delisted={"XRPUSDT": "NULL"})
    params = {"data_dir": str(tmp_path), "look_back_days": 1, "look_ahead_days": 0,
              "static_symbols": ["BTCUSDT", "ETHUSDT", "XRPUSDT"], "dynamic_symbols": {"rule": "", "count": 0},
              "symbol_mode": "any", "feeds": [{"exchange": "Binance", "market": "LinearSwap", "is_trade": True}],
              "sources": ["primary"], "is_sources_combined": False, "mapping": "default", "date": "20240103"}
    features_map, issues = data.read_data_to_features_map(params)
    assert list(issues) == ["ETHUSDT", "XRPUSDT"]
    [[code, message]] = issues["ETHUSDT"]
    assert code == (0, 2, 20240102) and message.startswith("FileNotFoundError: [Errno 2] No such file or directory")
    assert message.endswith("/Binance_LinearSwap_ETHUSDT_20240102.csv.zst'")
    assert issues["XRPUSDT"] == [[(0, 1, 0), "SymbolDelistedWarning: Trade symbol is delisted"]]
    plan = {"features": {"volume": [[6, 2 * 86400, "Binance_LinearSwap"]]}, "selector": {"method": "", "patterns": []},
            "is_validating": False, "date": "20240103"}
    result = feature.add_features(features_map, issues, plan)
    assert len(result) == 4 and result[3] is issues and list(issues) == ["ETHUSDT", "XRPUSDT", "all_symbols"]
    shortfall = "DataInsufficientWarning: Feature volume|imbalance|6-172800-Bi_Sw requires look_back_days >= 2"
    assert issues["all_symbols"] == [[(1, 0, 0), shortfall]]
    text = section("Data issues and task runs")
    assert f'"all_symbols": [[(1, 0, 0), "{shortfall}"]]' in text
    assert "{key: [[code, message], ...]}" in text and "{day: {key: [message, ...]}}" in text


# ---- keeping the run's own predictions

def test_the_template_keeps_no_predictions_and_the_table_given_to_run_model_gains_them(sample_run_dir, tmp_path):
    """The sample job saves its table before run_model and does not dump: no file holds a prediction. run_model
    adds its prediction columns to the table object it is given (saving that table afterwards keeps them), and
    with is_dumping it writes that table to dump/full_features.feather."""
    sys.path.insert(0, ROOT)
    try:
        from examples import sample_job as job
    finally:
        sys.path.remove(ROOT)
    run_dir = sample_run_dir / "sample"
    saved = pd.read_feather(run_dir / "full_features_df.feather")
    assert not [c for c in saved.columns if c.startswith("y_pred_")] and os.listdir(run_dir / "dump") == []
    table = saved.set_index(["ts", "symbol"])
    for sub in ("results/meta", "dump"):
        os.makedirs(tmp_path / "again" / sub)
    tools.set_constants({"DATES": job.DATES + [job.NEXT_DAY]})
    model.run_model(str(tmp_path), "again", True, table, job.MODEL_PARAMS)
    predictions = [c for c in table.columns if c.startswith("y_pred_")]
    assert "y_pred_ret-60_ni0_s0" in predictions and table["y_pred_ret-60_ni0_s0"].notna().any()
    dumped = pd.read_feather(tmp_path / "again" / "dump" / "full_features.feather")
    pd.testing.assert_frame_equal(dumped, table)


# ---- horizon limits of the travel labels

@pytest.mark.parametrize("return_type, direction, limits, labelled", [
    ("range", "forward", [1, 1], False),      # the travel at the first row reaching H overshoots it
    ("duration", "forward", [1, 1], False),
    ("range", "nearest", [1, 1], False),
    ("range", "forward", [1, 2], True),
    ("range", "forward", [0, 2], True),       # forward: the lower limit is 1 whatever is given
    ("range", "backward", [1, 2], False),     # backward: the upper limit is 1, so this is [1, 1]
    ("range", "backward", [0.5, 3], True),
    ("duration", "nearest", [0.5, 2], True),
])
def test_horizon_limits_bound_the_travel_and_1_1_leaves_no_label(guide, two_feed_day, return_type, direction,
                                                                  limits, labelled):
    params = {**guide.RETURN_PARAMS, "return_type": return_type, "direction": direction, "horizon_limits": limits,
              "pred_horizons": [20], "decay_multipliers": [], "date": "20240102"}
    features_map, _ = label.calculate_return(dict(two_feed_day), {}, params)
    labels = features_map["ret-20"]
    assert (labels.notna().mean().mean() > 0.9) if labelled else labels.isna().all().all()
    row = next(line for line in section("Return (label) parameters (`return_params`)").splitlines()
               if line.startswith("| `horizon_limits`"))
    assert '"forward" [1, hi], "backward" [lo, 1], "nearest" [min(lo, 1), max(hi, 1)]' in row
    assert "[1, 1] leaves no row" in row


# ---- the writer's temporary files in a results tree

@pytest.mark.parametrize("name, skipped", [
    (".X_scaler_stats-4242-0123456789abcdef-tmp.json", True),
    (".log-7-ffffffffffffffff-tmp", True),                          # no extension
    (".X_scaler_stats-123-abc-tmp.json", False),                    # a random part of 3 digits
    (".X_scaler_stats-4242-0123456789ABCDEF-tmp.json", False),      # capitals
    (".X_scaler_stats-x-0123456789abcdef-tmp.json", False),         # no process id
    (".DS_Store", False),
])
def test_only_the_writers_temporary_names_are_skipped(sample_run_dir, tmp_path, name, skipped):
    run_dir = tmp_path / "sample"
    shutil.copytree(sample_run_dir / "sample", run_dir)
    (run_dir / "results" / "meta" / name).write_text("{")
    if skipped:
        model.load_and_save_model_info(str(run_dir))
    else:
        with pytest.raises(AttributeError, match="'ModelInfo' object has no attribute 'load_'"):
            model.load_and_save_model_info(str(run_dir))
    text = " ".join(section("The model-info store").split())
    assert '".X_scaler_stats-4242-0123456789abcdef-tmp.json"' in text and '".X_scaler_stats-123-abc-tmp.json"' in text


def test_the_engine_forms_kline_step_bound_is_the_one_quoted(vorn_engine):
    quoted = re.search(r'ValueError "(only support kline_step of .*?)"', " ".join(
        section("Feature parameters (`feature_params`)").split())).group(1)
    with pytest.raises(ValueError) as info:
        feature.VORNFeatureCalculator().add_kline_engulfing_exprs({}, 360, 8785, 1, "Binance_LinearSwap")
    assert str(info.value) == quoted


@pytest.mark.parametrize("mapping, change, error, start", [
    ("data", {"static_symbols": "BTCUSDT"}, TypeError, "only support a list of symbols"),
    ("data", {"feeds": [{"exchange": "Binance", "market": "Spot.x", "is_trade": True}]}, ValueError,
     "only support market names"),
    ("data", {"feeds": {"exchange": "Binance", "market": "LinearSwap", "is_trade": True}}, TypeError,
     "only support a list of feeds"),
    ("label", {"return_type": "range", "horizon_limits": [2, 1]}, ValueError, "only support horizon_limits"),
    ("sampler", {"min_time": "60"}, TypeError, "only support a number for min_time"),
], ids=["text-for-a-list", "market-name", "one-feed-for-the-list", "reversed-limits", "text-for-a-number"])
def test_a_value_of_the_wrong_form_reads_as_the_guide_quotes_it(guide, mapping, change, error, start):
    """Refused by the step that reads it before it reads anything else (here on an empty map)."""
    base = {"data": guide.DATA_PARAMS, "label": guide.RETURN_PARAMS, "sampler": guide.SAMPLER_PARAMS}[mapping]
    step = {"data": lambda p: data.read_data_to_features_map(p), "label": lambda p: label.calculate_return({}, {}, p),
            "sampler": lambda p: sampler.sample_data({}, p)}[mapping]
    with pytest.raises(error) as info:
        step({**base, **change, "date": "20240302"})
    assert_quoted(str(info.value), start)


def test_time_labels_take_no_direction_and_a_horizon_off_the_rows_is_warned_of(guide):
    """Under "time" every direction gives the same labels; 65 s at 10-s rows gives none, with the warning."""
    from tests.label.oracle import generated_day

    day = generated_day(["BTCUSDT", "ETHUSDT"])
    labels = {}
    for direction in ("forward", "backward", "nearest"):
        params = {**guide.RETURN_PARAMS, "return_type": "time", "pred_horizons": [60, 65], "decay_multipliers": [],
                  "direction": direction, "date": "20240102"}
        with pytest.warns(RuntimeWarning) as caught:
            fmap, _ = label.calculate_return(dict(day), {}, params)
        [message] = [str(w.message) for w in caught]
        assert_quoted(message, "under return_type 'time' a row gets")
        assert "the horizon 65 s (ret-65, ret_decay-65,1) is no multiple of 10 s" in message
        assert fmap["ret-65"].isna().all().all() and fmap["ret-60"].notna().any().any()
        labels[direction] = fmap["ret-60"]
    pd.testing.assert_frame_equal(labels["forward"], labels["backward"], check_exact=True)
    pd.testing.assert_frame_equal(labels["forward"], labels["nearest"], check_exact=True)
    # a value the rule leaves unread is not checked: the step goes on to the map (empty here)
    with pytest.raises(KeyError, match="price"):
        label.calculate_return({}, {}, {**guide.RETURN_PARAMS, "return_type": "time", "horizon_limits": [2, 1],
                                        "merge_step": "6", "date": "20240302"})


@example_group
def test_a_build_without_any_feature_names_the_feature_step(guide, worked_example):
    day = ["20240302"]
    tools.set_constants({"DATES": day})
    with pytest.warns(RuntimeWarning) as caught:
        full, *_ = parallel.prepare_full_features_df(
            functools.partial(tools.set_constants, {"DATES": day}), parallel.prepare_daily_full_features_df,
            {**guide.DATA_PARAMS, "data_dir": str(worked_example[0] / "my_data")}, {**guide.FEATURE_PARAMS,
                                                                                    "features": {}},
            guide.RETURN_PARAMS, guide.SAMPLER_PARAMS, 1)
    assert len(full) == 0
    [message] = [str(w.message) for w in caught]
    said = re.search(r'or "(no feature key: [^"]*)"', GUIDE).group(1)
    assert message.startswith(f"no date of the run gave a row (1 date): no feature row on 20240302 ({said})")
