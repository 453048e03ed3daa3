"""docs/guide.md against the code: its worked example runs as written, its family list, parameter tables,
constants table and file examples are what the code does, and its links resolve."""
import ast
import io
import json
import os
import re
import runpy
import shutil
import subprocess
import sys
import types

import numpy as np
import pandas as pd
import pyarrow.feather
import pytest
import zstandard

from tests.fixtures.market_data import generate_market_data
from velmora._ext import data, feature, label, model, parallel, tools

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
                          text=True, env={**os.environ, "MPLBACKEND": "Agg"}, timeout=900)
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
        assert list(raw[header[1]].index) == list(range(start, start + 9 * 10 * 10**9, 10 * 10**9))
        for name in header[1:]:
            np.testing.assert_array_equal(raw[name].to_numpy(), table[name].to_numpy(dtype=float))
        assert (raw[f"Binance_{market}_BTCUSDT.bbo_mid_move_10s"] >= 0).all()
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
                          text=True, timeout=900, env={**os.environ, "PYTHONHASHSEED": "0", "MPLBACKEND": "Agg"})
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    assert sorted(os.listdir(out)) == ["sample"]  # nothing generated
    mine, sample = out / "sample", sample_run_dir / "sample"

    def files(run):
        return sorted(str(p.relative_to(run)) for p in (run / "results").rglob("*") if p.is_file())
    assert files(mine) == files(sample) and "results/meta/task_runs.json" in files(mine)
    table = pd.read_feather(mine / "full_features_df.feather")
    assert list(table.columns[:2]) == ["ts", "symbol"]  # the sample job's saved table: ts and symbol first
    pd.testing.assert_frame_equal(table, pd.read_feather(sample / "full_features_df.feather"))
