// add_features: the feature step of one day. The direct and the engine
// calculator each work on their own shallow copy of the day's map (family
// methods add new tables and never change the ones they are given, so copying
// the mapping is enough to keep the caller's map and each calculator's work
// apart), then the look-back check records every feature whose history is
// longer than the loaded days.
#include "ext/feature/pynum.h"
#include "ext/frame/stops.h"
#include "ext/frame/error_notes.h"
#include "ext/feature/settings.h"

namespace {

using namespace vx::feature;

// Python's unpacking of a result into exactly two names, with its own errors.
std::pair<py::object, py::object> unpack_pair(py::handle value) {
    PyObject* it = PyObject_GetIter(value.ptr());
    if (!it) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        vx::raise_type_error("cannot unpack non-iterable " + vx::str(py::type::handle_of(value).attr("__name__")) +
                             " object");
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    py::object got[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* item = PyIter_Next(iter.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            vx::raise_value_error("not enough values to unpack (expected 2, got " + std::to_string(i) + ")");
        }
        got[i] = py::reinterpret_steal<py::object>(item);
    }
    PyObject* extra = PyIter_Next(iter.ptr());
    if (extra) {
        Py_DECREF(extra);
        vx::raise_value_error("too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {got[0], got[1]};
}

// The first message of the record's entries under `key`; empty when none.
std::string first_message(py::handle data_issues, const char* key) {
    py::object entries = data_issues.attr("get")(key);
    if (entries.is_none() || py::len(entries) == 0) return {};
    return vx::str(entries[py::int_(0)][py::int_(1)]);
}

// The trade symbols the record has delisted ("NULL" in the symbol map).
py::list delisted_symbols(py::handle data_issues) {
    py::list out;
    for (auto item : data_issues.attr("items")()) {
        py::object entries = item[py::int_(1)];
        for (auto entry : entries)
            if (vx::str(entry[py::int_(1)]) == "SymbolDelistedWarning: Trade symbol is delisted") {
                out.append(item[py::int_(0)]);
                break;
            }
    }
    return out;
}

// A day map without any table (no trade symbol) has no price to start from:
// the KeyError gains a note saying that the day has no trade symbol and what
// the record tells of why.
void note_no_trade_symbol(py::error_already_set& e, py::handle features_map, py::handle data_issues) {
    py::object key = vx::missing_key(e);
    if (!key) return;
    try {
        if (!key.equal(py::str("price")) || py::len(features_map) != 0) return;
        std::string note;
        py::list delisted = delisted_symbols(data_issues);
        const std::string meta = first_message(data_issues, "dynamic_symbols");
        if (py::len(delisted) > 0) {
            note = "the features map is empty: the day's trade symbols " + vx::repr(delisted) +
                   " are delisted ('NULL' in the symbol map)";
        } else if (!meta.empty()) {
            note = "the features map is empty: no trade symbol was selected for the day; the daily meta file could "
                   "not be read (" + meta + "), so there is no dynamic symbol, and symbol_mode 'all' selects only "
                   "symbols that are both static and dynamic (with 'any', static_symbols is empty)";
        } else {
            note = "the features map is empty: no trade symbol was selected for the day; static_symbols and the "
                   "dynamic symbols (none when the rule is empty) have no symbol in common under symbol_mode 'all' "
                   "(with 'any', both are empty)";
        }
        vx::add_note(e, note);
    } catch (py::error_already_set& inner) {  // a record of another form: the KeyError stands as it is
        if (!inner.matches(PyExc_Exception)) throw;
    } catch (py::builtin_exception&) {
    }
}

// A reference feed missing from the day's map because every trade symbol of
// the day lost its reference symbol ('' in the symbol map): the data step
// records "Ref symbol is delisted" once per feed read, so two or more such
// records for each of the day's symbols mean that reference feeds were read
// and none of them got a symbol. The note that the feed is not among the
// day's feeds then says so instead.
void note_delisted_references(py::error_already_set& e, py::handle features_map, py::handle data_issues) {
    py::object key = vx::missing_key(e);
    if (!key || !PyUnicode_Check(key.ptr()) || !py::hasattr(e.value(), "__notes__")) return;
    try {
        const std::string k = vx::str(key);
        const std::string em = k.substr(0, k.find('.'));
        py::list notes = e.value().attr("__notes__");
        const std::string said = em + " is not among the day's feeds (";
        py::ssize_t at = -1;
        for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(py::len(notes)); ++i)
            if (vx::str(notes[i]).rfind(said, 0) == 0) at = i;
        if (at < 0) return;
        py::list symbols(features_map[py::str("price")].attr("columns").attr("tolist")());
        if (py::len(symbols) == 0) return;
        for (py::handle s : symbols) {
            py::object entries = data_issues.attr("get")(s);
            if (entries.is_none()) return;
            int delisted = 0;
            for (py::handle entry : entries)
                if (vx::str(entry[py::int_(1)]) == "SymbolDelistedWarning: Ref symbol is delisted") ++delisted;
            if (delisted < 2) return;
        }
        const std::string before = vx::str(notes[at]);
        notes[at] = py::str("no symbol of the day has a reference on " + em +
                            ": the reference symbol of every trade symbol of the day (" +
                            vx::str(py::str(", ").attr("join")(py::module_::import("builtins").attr("map")(
                                py::module_::import("builtins").attr("repr"), symbols))) +
                            ") was delisted ('' in the symbol map, recorded as 'SymbolDelistedWarning: Ref symbol "
                            "is delisted'), so the day's map holds no reference feed (" +
                            before.substr(said.size(), before.size() - said.size() - 1) + " only)");
    } catch (py::error_already_set& inner) {  // a map or record of another form: the note stands as it is
        if (!inner.matches(PyExc_Exception)) throw;
    }
}

py::object add_features(vx::Args a) {
    py::handle features_map = a[0], data_issues = a[1], params = a[2];
    py::object dti = vx::constant("DUMP_TIME_INTERVAL");
    py::object features = params[py::str("features")];
    py::object selector = params[py::str("selector")];
    py::object is_validating = params[py::str("is_validating")];
    py::object date = params[py::str("date")];
    check_feature_plan(features);
    check_selector(selector);

    py::object pd = vx::lib("pd");
    py::object day = pd.attr("to_datetime")(date);
    py::object start_time = (day + pd.attr("Timedelta")(py::str(dti) + py::str("s"))).attr("value");
    py::object end_time = (day + pd.attr("Timedelta")("1d")).attr("value");
    py::object price_table;
    try {
        price_table = features_map[py::str("price")];
    } catch (py::error_already_set& e) {
        note_no_trade_symbol(e, features_map, data_issues);
        throw;
    }
    py::object data_start_time = price_table.attr("index")[py::int_(0)];
    py::object look_back_days =
        to_int(((start_time - data_start_time) / py::float_(1e9)) / py::float_(86400.0));

    py::object copy = vx::lib("copy").attr("copy");
    py::object direct = vx::unit("_feature", "PYFeatureCalculator")();
    py::object features_out;
    try {
        features_out = direct.attr("add_features")(copy(features_map), features, selector, start_time, end_time);
    } catch (py::error_already_set& e) {
        note_delisted_references(e, features_map, data_issues);
        throw;
    }
    vx::stop_point();
    py::object engine = vx::unit("_feature", "VORNFeatureCalculator")();
    auto [vorn_map, vorn_plan] = unpack_pair(engine.attr("add_features")(
        copy(features_map), features, selector, is_validating, look_back_days, start_time, end_time));
    py::object look_back = vx::unit("_feature", "LookBackCalculator")(start_time);
    py::object issues = look_back.attr("check_look_back")(data_issues, features, selector, look_back_days);
    return py::make_tuple(features_out, vorn_map, vorn_plan, issues);
}

vx::Define d1("", "add_features", "features_map, data_issues, feature_params_dict", &add_features);

}  // namespace
