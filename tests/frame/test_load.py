"""Load-time behaviour of velmora._ext, each case in a fresh interpreter."""
import json

import pytest

SUBMODULES = ["data", "engine", "feature", "label", "loss", "model", "parallel", "sampler", "scaler", "tools",
              "weight"]

EXPORTS = {
    "data": ["get_trade_exchange_market", "read_symbol_names_map", "read_meta_info", "get_dynamic_symbols",
             "get_trade_symbols", "get_symbol", "create_empty_dataframe", "read_raw_features",
             "calculate_funding_time", "process_raw_features", "read_data_to_features_map",
             "transform_features_map_to_full_features_df"],
    "engine": ["calculate_weighted_quantile", "calculate_rolling_weighted_quantile", "find_first_hitting_time"],
    "feature": ["add_features", "validate_and_save_features", "MergedIntervalFeatureCalculator",
                "RollingStatisticsCalculator", "FeatureCalculator", "PYFeatureCalculator", "VORNFeatureCalculator",
                "LookBackCalculator"],
    "label": ["calculate_return", "ReturnPreparedData", "ReturnCalculator"],
    "loss": ["setup_loss", "Loss", "BuiltinLoss", "NormalDistributionNLLLoss", "TDistributionNLLLoss", "PNLLoss",
             "SoftPNLLoss", "NormalizedPNLLoss"],
    "model": ["load_and_save_model_info", "resolve_sample_ts", "resolve_model_cols", "resolve_symbols",
              "get_signal_idxs", "align_to_symbols", "integrate_init_score_into_raw_model",
              "prepare_data_and_models", "calculate_descriptive_stats", "slice_symbol_data",
              "calculate_predictions", "calculate_scores", "run_model", "summarize_and_save_results",
              "ModelEvaluator", "ModelInfo"],
    "parallel": ["initialize_task_runs", "update_progress_bar", "update_task_runs_before_running",
                 "prepare_daily_full_features_df_impl", "update_task_runs_after_running",
                 "prepare_daily_full_features_df", "finalize_task_runs", "prepare_full_features_df",
                 "DurationRecorder", "ProgressBar"],
    "sampler": ["check_is_triggered", "sample_valid_data", "sample_data"],
    "scaler": ["setup_scaler", "Scaler", "LowerUpperScaler", "ClipScaler", "TanhScaler"],
    "tools": ["get_current_time", "get_required_cols", "check_merge_step",
              "calculate_cross_sectional_neutralization", "calculate_date_weight", "save_data", "set_constants",
              "save_data_issues_and_task_runs", "Constants"],
    "weight": ["setup_weight", "WeightCalculator"],
}

SAVED_IMPORTS = {
    "data": ["np", "json", "pd"],
    "engine": [],
    "feature": ["np", "pd", "copy", "deque", "find_spec"],
    "label": ["np", "pd", "deque"],
    "loss": ["np", "pd", "lgb", "minimize"],
    "model": ["np", "os", "json", "pd", "lgb", "GridSpec"],
    "parallel": ["os", "pd", "Thread", "Manager", "Parallel", "delayed"],
    "sampler": ["np", "pd"],
    "scaler": ["np", "pd"],
    "tools": ["np", "os", "time", "json", "shutil", "pd", "datetime"],
    "weight": ["np", "pd"],
}


def load_json(run_py, code):
    return json.loads(run_py(code).stdout.strip().splitlines()[-1])


def test_registry_keys_and_submodule_identity(run_py):
    out = load_json(run_py, """
        import json, sys
        import velmora._ext as ext
        root = sys.modules["_ext"]
        subs = %r
        print(json.dumps({
            "restricted": sys.modules["velmora._ext"] is ext and type(ext).__name__ == "_RestrictedModule",
            "root_is_module": type(root).__name__ == "module" and root is not ext,
            "same": all(getattr(ext, s) is getattr(root, s) is sys.modules["_ext." + s] for s in subs),
            "names": [getattr(ext, s).__name__ for s in subs],
            "docs": [getattr(ext, s).__doc__ for s in subs],
            "aliases": [root.__dict__["_tools"] is ext.tools, root.__dict__["_engine"] is ext.engine],
            "test": [root.__test__, hasattr(ext, "__test__")],
        }))
    """ % SUBMODULES)
    assert out == {"restricted": True, "root_is_module": True, "same": True, "names": SUBMODULES,
                   "docs": [None] * 11, "aliases": [True, True], "test": [{}, False]}


def test_export_lists_listings_and_saved_imports(run_py):
    out = load_json(run_py, """
        import json, velmora._ext as ext
        subs = %r
        print(json.dumps({
            "all": {s: getattr(ext, s).__all__ for s in subs},
            "saved": {s: list(getattr(getattr(ext, s), "_%%s_imported_items" %% s)) for s in subs},
            "weight_dir": dir(ext.weight),
            "weight_hook": ext.weight.__dir__(),
            "root_dir": dir(ext),
            "pd_shared": all(getattr(ext, s).__dict__["_%%s_imported_items" %% s]["pd"] is ext._original_module.pd
                             for s in subs if s != "engine"),
            "no_lib_attr": [hasattr(ext.model, "lgb"), hasattr(ext.tools, "np")],
        }))
    """ % SUBMODULES)
    assert out["all"] == EXPORTS
    assert out["saved"] == SAVED_IMPORTS
    assert out["weight_dir"] == ["WeightCalculator", "__all__", "__doc__", "__loader__", "__name__", "__package__",
                                 "__spec__", "setup_weight"]
    assert out["weight_hook"] == ["setup_weight", "WeightCalculator", "__all__", "__name__", "__doc__",
                                  "__package__", "__loader__", "__spec__"]
    assert out["root_dir"] == ["__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"] + SUBMODULES
    assert out["pd_shared"] is True
    assert out["no_lib_attr"] == [False, False]


def test_defined_objects_report_the_module_identity(run_py):
    out = load_json(run_py, """
        import json, velmora._ext as ext
        bad = []
        for s in %r:
            sub = getattr(ext, s)
            for name in sub.__all__:
                obj = getattr(sub, name, None)
                if obj is None:
                    continue
                if obj.__module__ != "velmora._ext" or obj.__qualname__ != name:
                    bad.append(name)
                if isinstance(obj, type) and (type(obj) is not type or obj.__doc__ is not None):
                    bad.append(name)
                if not isinstance(obj, type) and not obj.__doc__.startswith(name + "("):
                    bad.append(name)
        print(json.dumps(bad))
    """ % SUBMODULES)
    assert out == []


@pytest.mark.parametrize("name", ["np", "pd", "lgb", "json", "deque", "Parallel", "Constants", "save_data",
                                  "calculate_weighted_quantile"])
def test_restricted_root_refuses_library_and_public_names(run_py, name):
    out = load_json(run_py, """
        import json, velmora._ext as ext
        try:
            getattr(ext, %r)
            print(json.dumps("no error"))
        except AttributeError as e:
            print(json.dumps(str(e)))
    """ % name)
    assert out == f"module 'velmora._ext' has no attribute '{name}'"


def test_restricted_root_values_set_after_load(run_py):
    out = load_json(run_py, """
        import json, os, velmora._ext as ext
        ext.answer = 42
        ext.other = os.path.join
        ext.tools = 7
        result = {"answer": ext.answer, "tools": ext.tools, "listed": "answer" in dir(ext)}
        try:
            ext.other
        except AttributeError:
            result["other"] = "refused"
        result["private"] = [type(ext._name_to_module).__name__, ext._restricted_module is ext]
        print(json.dumps(result))
    """)
    assert out == {"answer": 42, "tools": 7, "listed": True, "other": "refused", "private": ["dict", True]}


def test_second_exec_on_the_same_module_changes_nothing(run_py):
    out = load_json(run_py, """
        import _imp, json, sys, velmora._ext as ext
        root = sys.modules["_ext"]
        before = (dict(root.__dict__), dir(ext), ext.weight.__all__)
        rc = _imp.exec_dynamic(root)
        after = (dict(root.__dict__), dir(ext), ext.weight.__all__)
        print(json.dumps([rc, before == after, sys.modules["velmora._ext"] is ext]))
    """)
    assert out == [0, True, True]


# the unit whose body imports the library first, and the line of that import: the place of the library's first
# name among the unit's saved imports
@pytest.mark.parametrize("library,unit,name", [("lightgbm", "loss", "lgb"), ("pandas", "tools", "pd"),
                                               ("joblib", "parallel", "Parallel"), ("matplotlib", "model", "GridSpec")])
def test_blocked_library_import_fails_the_load(run_py, library, unit, name):
    out = load_json(run_py, """
        import json, sys, traceback
        sys.modules[%r] = None
        try:
            import velmora._ext
            print(json.dumps("loaded"))
        except ImportError as e:
            frames = [(f.name, f.filename, f.lineno) for f in traceback.extract_tb(e.__traceback__)]
            init = [f for f in frames if f[0] == "init velmora._ext"]
            registered = "velmora._ext" in sys.modules
            del sys.modules[%r]
            import velmora._ext as ext
            retried = type(ext).__name__ == "_RestrictedModule" and ext.tools is sys.modules["_ext.tools"]
            print(json.dumps({"init": init, "msg": str(e), "registered": registered, "retried": retried}))
    """ % (library, library))
    assert out != "loaded"
    assert library in out["msg"]
    assert out["init"] == [["init velmora._ext", unit, SAVED_IMPORTS[unit].index(name) + 1]]
    assert out["registered"] is False
    assert out["retried"] is True  # a later import, with the library back, loads afresh
