// The facts a model run starts from: the split instant, the model columns,
// the symbols (with shared limits and initial scores forced when a test
// symbol was never seen in sample), the signal indexes, and the expansion of
// "overall" mappings to symbols.
#include "ext/model/run_model.h"

namespace {

using vx::truth;

// A date the parser reads but nanoseconds since the epoch cannot hold (a
// bare month name reads as that month of year 1) fails with the library's
// OverflowError about its units; the split says which value and what it takes.
// A number is read as nanoseconds since 1970 and None or an empty text as no
// time at all: either leaves the run without in-sample rows, so the split
// date is refused naming itself.
[[noreturn]] void refuse_split_date(py::handle value, PyObject* type) {
    const std::string message =
        "only support a sample_split_date that is a date text such as '2024-01-04' or '2024-01-04 12:00', got " +
        vx::repr(value);
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

py::object resolve_sample_ts(vx::Args a) {
    const bool number = truth(py::module_::import("builtins").attr("isinstance")(
        a[0], py::module_::import("numbers").attr("Real")));
    if (a[0].is_none() || number) refuse_split_date(a[0], PyExc_TypeError);
    // a text of a str subclass (numpy's, from indexing an array of dates) is
    // read as the text it holds: the parser takes exact texts only
    py::object date = py::reinterpret_borrow<py::object>(a[0]);
    if (PyUnicode_Check(date.ptr()) && !PyUnicode_CheckExact(date.ptr()))
        date = py::reinterpret_steal<py::object>(PyUnicode_FromObject(date.ptr()));
    if (!date) throw py::error_already_set();
    py::object stamp = vx::lib("pd").attr("Timestamp")(date);
    if (stamp.is(vx::lib("pd").attr("NaT"))) refuse_split_date(a[0], PyExc_ValueError);
    PyObject* value = PyObject_GetAttrString(stamp.ptr(), "value");
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        py::error_already_set overflow;
        const std::string message =
            "only support a sample_split_date between 1677-09-22 and 2262-04-11, a date text such as '2024-01-04' "
            "or '2024-01-04 12:00', got " + vx::repr(a[0]) + ", read as " + vx::str(stamp);
        py::object error = py::reinterpret_borrow<py::object>(PyExc_ValueError)(message);
        PyException_SetCause(error.ptr(), overflow.value().inc_ref().ptr());
        PyException_SetContext(error.ptr(), overflow.value().inc_ref().ptr());
        PyErr_SetObject(PyExc_ValueError, error.ptr());
        throw py::error_already_set();
    }
    py::object last = py::reinterpret_steal<py::object>(value);
    return py::make_tuple(last, last.attr("__add__")(1));
}
vx::Define d_ts("", "resolve_sample_ts", "sample_split_date", &resolve_sample_ts);

// The text after the first "-" of a label, and between the first "-" and the
// following "," of a decay label.
std::string after_dash(const std::string& s) {
    auto p = s.find('-');
    return p == std::string::npos ? std::string() : s.substr(p + 1);
}

py::object resolve_model_cols(vx::Args a) {
    py::object columns = a[0].attr("columns");
    py::object required = vx::unit("_tools", "get_required_cols");
    py::list features = required(columns, "feature");
    py::list labels = required(columns, "label");
    py::list decays = required(columns, "label_decay");
    py::dict decay_dict;
    for (auto label : labels) {
        std::string horizon = after_dash(vx::str(label));
        py::list own;
        for (auto decay : decays) {
            std::string rest = after_dash(vx::str(decay));
            if (rest.substr(0, rest.find(',')) == horizon) own.append(decay);
        }
        decay_dict[label] = own;
    }
    return py::make_tuple(features, labels, decay_dict);
}
vx::Define d_cols("", "resolve_model_cols", "full_features_df", &resolve_model_cols);

// Distinct values of the symbol level of the rows in [lo, hi] by time, in order of first appearance.
py::object side_symbols(py::handle df, py::object lo, py::object hi) {
    py::object ts = df.attr("index").attr("get_level_values")(0);
    py::object mask = py::none();
    if (!lo.is_none()) mask = ts.attr("__ge__")(lo);
    if (!hi.is_none()) {
        py::object m = ts.attr("__le__")(hi);
        mask = mask.is_none() ? m : mask.attr("__and__")(m);
    }
    py::object level = df.attr("index").attr("get_level_values")(1);
    return vx::lib("pd").attr("unique")(level.attr("__getitem__")(mask)).attr("tolist")();
}

py::object resolve_symbols(vx::Args a) {
    py::handle df = a[0];
    py::list insample = side_symbols(df, py::none(), py::reinterpret_borrow<py::object>(a[1]));
    py::list outsample = side_symbols(df, py::reinterpret_borrow<py::object>(a[2]), py::none());
    py::set seen(insample);
    bool unseen = false;
    for (auto s : outsample) unseen = unseen || !seen.contains(s);
    py::list evaluated = insample;
    if (unseen) {
        a[3][py::str("is_limits_shared")] = py::bool_(true);
        a[4][py::str("is_limits_shared")] = py::bool_(true);
        a[5][py::str("is_init_score_shared")] = py::bool_(true);
        evaluated = py::list();
    }
    return py::make_tuple(a[3], a[4], a[5], evaluated);
}
vx::Define d_symbols("", "resolve_symbols",
                     "full_features_df, last_insample_ts, first_outsample_ts, X_scaler_sub_params, "
                     "y_scaler_sub_params, loss_sub_params",
                     &resolve_symbols);

// A numpy array of indexes selects the signals it holds, as their list.
py::object get_signal_idxs(vx::Args a) {
    py::object given = vx::held_list(a[0]);
    if (truth(given)) return given;
    py::list out;
    for (int64_t i = 0, n = vx::whole_arg(a[1], "signal_count"); i < n; ++i) out.append(py::int_(i));
    return std::move(out);
}
vx::Define d_signal("", "get_signal_idxs", "signal_idxs, signal_count", &get_signal_idxs);

py::object align_to_symbols(vx::Args a) {
    py::handle raw = a[0];
    if (!raw.attr("__contains__")("overall").cast<bool>()) return py::reinterpret_borrow<py::object>(raw);
    py::object shared = raw[py::str("overall")];
    py::dict out;
    for (auto s : py::iter(a[1])) out[s] = shared;
    return std::move(out);
}
vx::Define d_align("", "align_to_symbols", "raw_dict, symbols", &align_to_symbols);

}  // namespace

namespace vx::model {

void check_symbol(py::handle symbol, bool overall_allowed) {
    const std::string s = vx::str(symbol);
    const bool dots_only = s.find_first_not_of('.') == std::string::npos;  // also the empty text
    const bool separated = s.find_first_of(std::string("/\\\0", 3)) != std::string::npos;
    if (dots_only || separated)
        vx::raise_value_error("only support symbols that are one plain folder name, got " + vx::repr(symbol));
    if (!overall_allowed && s == "overall")
        vx::raise_value_error("only support symbols other than 'overall', the key of the pooled entries, got " +
                              vx::repr(symbol));
}

void check_symbols(py::handle symbols, bool overall_allowed) {
    for (auto s : py::iter(symbols)) check_symbol(s, overall_allowed);
}

}  // namespace vx::model
