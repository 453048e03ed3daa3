"""inspect.signature of every exported function and method equals that of a plain Python twin
written from its signature line."""
import inspect
import pydoc

import pytest

import velmora._ext as ext

FUNCTION_TYPE = type(ext.tools.get_required_cols)
SUBMODULES = ["data", "engine", "feature", "label", "loss", "model", "parallel", "sampler", "scaler", "tools",
              "weight"]


def twin(fn):
    """A plain Python function with the parameters of the signature line `fn.__doc__`."""
    name, _, params = fn.__doc__.partition("(")
    scope = {}
    exec(f"def {name.rpartition('.')[2]}({params}: pass", scope)
    return scope[name.rpartition(".")[2]]


def exported():
    """(label, object as the caller reaches it, its twin reached the same way)."""
    for sub in SUBMODULES:
        module = getattr(ext, sub)
        for name in module.__all__:
            obj = getattr(module, name, None)
            if isinstance(obj, FUNCTION_TYPE):
                yield f"{sub}.{name}", obj, twin(obj)
            elif isinstance(obj, type):
                for attr, raw in vars(obj).items():
                    inner = raw.__func__ if isinstance(raw, (staticmethod, classmethod)) else raw
                    if not isinstance(inner, FUNCTION_TYPE):
                        continue
                    twin_cls = type("Twin", (), {attr: type(raw)(twin(inner)) if inner is not raw else twin(inner)})
                    yield f"{sub}.{name}.{attr}", getattr(obj, attr), getattr(twin_cls, attr)


CASES = list(exported())


def test_every_submodule_contributes():
    subs = {label.split(".")[0] for label, _, _ in CASES}
    assert {"data", "engine", "feature", "tools"} <= subs
    assert len(CASES) > 60


@pytest.mark.parametrize("label, obj, expected", CASES, ids=[c[0] for c in CASES])
def test_signature_equals_python_twin(label, obj, expected):
    assert inspect.signature(obj) == inspect.signature(expected)


def test_bound_methods_drop_self_and_doc_stays_the_signature_line():
    Constants = ext.tools.Constants
    assert str(inspect.signature(Constants.get_raw_features)) == "(market='LinearSwap')"
    calc = ext.feature.RollingStatisticsCalculator("mean", 2, 2, False)
    assert str(inspect.signature(calc.calculate)) == "(df, cdf=None, ref_df=None, ref_cdf=None)"
    assert ext.tools.save_data.__doc__ == "save_data(data, content, dtype, save_path, ni=-1)"
    assert ext.tools.save_data.__text_signature__ == "(data, content, dtype, save_path, ni=-1)"
    assert "save_data(data, content, dtype, save_path, ni=-1)" in pydoc.render_doc(ext.tools.save_data)
