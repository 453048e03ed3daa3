"""docs/guide.md against the code: its worked example runs as written, its family list, parameter tables,
constants table and file examples are what the code does, and its links resolve."""
import ast
import io
import json
import os
import re
import runpy
import subprocess
import sys
import types

import numpy as np
import pandas as pd
import pytest
import zstandard

from tests.fixtures.market_data import generate_market_data
from velmora._ext import data, feature, tools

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


def test_worked_example_runs_as_written(tmp_path):
    """The example's blocks, one after another, are a driver that builds, trains, deploys (reproducing the
    run's own predictions from the saved files) and copies a narrowed tree, without any data issue."""
    script = "\n\n".join(blocks(section("Worked example: your own data"), "python"))
    (tmp_path / "own_data.py").write_text(script)
    proc = subprocess.run([sys.executable, "own_data.py"], cwd=tmp_path, capture_output=True, text=True,
                          env={**os.environ, "MPLBACKEND": "Agg"})
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    assert "data issues: none" in proc.stdout
    assert "the deployed boosters give the run's own predictions" in proc.stdout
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
