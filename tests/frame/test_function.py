"""The module's function type: signature docstrings, defaults, argument errors, binding and pickling."""
import inspect
import pickle

import pytest

import velmora._ext as ext


def python_twin(columns, ctype=""):
    """A plain Python function with the same parameters, for comparing error texts."""


def error_text(fn, *args, **kwargs):
    with pytest.raises(TypeError) as info:
        fn(*args, **kwargs)
    return str(info.value)


def test_signature_docstring_and_identity():
    f = ext.tools.get_required_cols
    assert f.__doc__ == "get_required_cols(columns, ctype='')"
    assert (f.__module__, f.__name__, f.__qualname__, f.__defaults__) == ("velmora._ext", "get_required_cols",
                                                                           "get_required_cols", ("",))
    assert ext.tools.save_data.__doc__ == "save_data(data, content, dtype, save_path, ni=-1)"
    assert ext.tools.Constants.get_raw_features.__doc__ == "Constants.get_raw_features(cls, market='LinearSwap')"


@pytest.mark.parametrize("args,kwargs", [
    ((), {}),
    (([], "", 3), {}),
    (([],), {"kind": "x"}),
    (([],), {"columns": []}),
])
def test_argument_errors_read_as_pythons_own(args, kwargs):
    ours = error_text(ext.tools.get_required_cols, *args, **kwargs)
    theirs = error_text(python_twin, *args, **kwargs).replace("python_twin", "get_required_cols")
    assert ours == theirs


def test_keyword_arguments_and_defaults():
    cols = ["b|x", "ret-2", "a|y"]
    assert ext.tools.get_required_cols(columns=cols) == ext.tools.get_required_cols(cols, "")
    assert ext.tools.get_required_cols(cols, ctype="feature") == ["a|y", "b|x"]


def test_methods_bind_and_classes_can_be_subclassed():
    Constants = ext.tools.Constants
    assert Constants.get_raw_features() == Constants.get_raw_features("LinearSwap")

    class Mine(Constants):
        @classmethod
        def get_raw_features(cls, market="LinearSwap"):
            return ["overridden"]

    assert Mine.get_raw_features() == ["overridden"]
    assert type(Constants) is type and Constants.__module__ == "velmora._ext"


def test_function_pickles_to_the_same_object_in_a_fresh_interpreter(run_py):
    payload = pickle.dumps(ext.tools.get_required_cols)
    assert pickle.loads(payload) is ext.tools.get_required_cols
    out = run_py(f"""
        import pickle
        f = pickle.loads({payload!r})
        import velmora._ext as ext
        print(f is ext.tools.get_required_cols, f(["b|x", "a|y"], "feature"))
    """).stdout.split()
    assert out == ["True", "['a|y',", "'b|x']"]


SWEPT = [(sub, name) for sub in ("data", "engine", "tools") for name in getattr(ext, sub).__all__
         if not isinstance(getattr(getattr(ext, sub), name), type)]


@pytest.mark.parametrize("sub, name", SWEPT, ids=[f"{s}.{n}" for s, n in SWEPT])
def test_values_of_the_wrong_kind_raise_python_errors(tmp_path, monkeypatch, sub, name):
    """Every argument of the wrong kind gives an ordinary Python error (or is taken): never a RuntimeError
    from a failed C++ conversion, never a C++ type name."""
    monkeypatch.chdir(tmp_path)
    fn = getattr(getattr(ext, sub), name)
    required = [p for p in inspect.signature(fn).parameters.values() if p.default is p.empty]
    for bad in (object(), "x", 1.5, None):
        try:
            fn(*[bad] * len(required))
        except Exception as e:  # noqa: BLE001 - the kind and text are what is checked
            assert not isinstance(e, RuntimeError) and "C++" not in str(e), (bad, e)
