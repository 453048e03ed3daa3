// What a day's steps left of its rows, told to the driver: which step left a
// day without any row, and which step dropped each symbol that gave none.
//
// A day works it out only when it runs as a task of a run (the run's task
// wrapper collects it in the day's thread), and only for the symbols that
// gave no row, so a day whose every symbol has rows does no more work. The
// tables and the data issues are not touched; the outcome travels beside the
// day's result, and the run takes it off before it assembles the results.
#include "ext/parallel/common.h"

#include <algorithm>

namespace {

// The steps of a day, in their order; a day without rows stopped at the last
// step any of its symbols passed.
enum Step { kData = 0, kFeature = 1, kLabel = 2, kSampler = 3 };
const char* const kStepNames[] = {"no data read", "no feature row", "no label", "the sampler kept none"};

// The outcome slots of the days running in this process, by thread: present
// while a run's task runs a day in that thread, None until the day fills it.
py::dict& slots() {
    static py::dict* held = new py::dict();  // kept for the process's life
    return *held;
}

py::object thread_key() { return py::module_::import("threading").attr("get_ident")(); }

bool collecting() { return slots().contains(thread_key()); }

void keep(py::dict outcome) {
    py::object key = thread_key();
    if (slots().contains(key)) slots()[key] = outcome;
}

// Texts of the settings a step read, for the warning: "key value" pairs.
std::string settings_text(py::handle params, std::initializer_list<const char*> keys) {
    std::string out;
    for (const char* key : keys) {
        PyObject* v = PyObject_GetItem(params.ptr(), py::str(key).ptr());
        if (v == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
            PyErr_Clear();
            continue;
        }
        out += (out.empty() ? "" : ", ") + std::string(key) + " " + vx::repr(py::reinterpret_steal<py::object>(v));
    }
    return out;
}

std::string label_settings(py::handle return_params) {
    PyObject* kind = PyObject_GetItem(return_params.ptr(), py::str("return_type").ptr());
    if (kind == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return "";
    }
    py::object return_type = py::reinterpret_steal<py::object>(kind);
    const bool travelled = vx::is_text(return_type, "range") || vx::is_text(return_type, "duration");
    std::string out = "return_type " + vx::repr(return_type);
    if (travelled) out += ", " + settings_text(return_params, {"horizon_limits"});
    PyObject* handling = PyObject_GetItem(return_params.ptr(), py::str("duration_handling_method").ptr());
    if (handling == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
    } else if (vx::truth(py::reinterpret_steal<py::object>(handling))) {
        out += ", " + settings_text(return_params, {"duration_handling_method"});
    }
    return out;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i)
        out += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    return out;
}

// The static symbols of the data settings, as far as they are a list of texts.
py::list static_symbols(py::handle data_params) {
    py::list out;
    PyObject* v = PyObject_GetItem(data_params.ptr(), py::str("static_symbols").ptr());
    if (v == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return out;
    }
    py::object symbols = py::reinterpret_steal<py::object>(v);
    if (!PyList_Check(symbols.ptr()) && !PyTuple_Check(symbols.ptr())) return out;
    for (py::handle s : symbols)
        if (PyUnicode_Check(s.ptr())) out.append(s);
    return out;
}

py::dict symbol_outcome(int step, const std::string& detail) {
    py::dict d;
    d["step"] = py::int_(step);
    d["detail"] = py::str(detail);
    return d;
}

// The outcome of a day that ran every step: for each symbol without a row
// (the day's and the static ones) the step that dropped it, and for a day
// without rows the step that left none.
py::dict outcome_of(py::handle data_params, py::handle return_params, py::handle sampler_params,
                    py::handle features_map, py::handle labels, py::handle full_features_df) {
    py::object np = vx::lib("np"), builtins = py::module_::import("builtins");
    py::object price = features_map[py::str("price")];
    py::list day_symbols(price.attr("columns").attr("tolist")());
    const bool has_rows = py::len(full_features_df) > 0;
    py::object kept = builtins.attr("set")();
    if (has_rows)
        kept = builtins.attr("set")(full_features_df.attr("index").attr("get_level_values")(1).attr("unique")());

    // the symbols without rows: the day's in their order, then the static ones the day lacks
    py::list missing, absent;
    for (py::handle s : day_symbols)
        if (!kept.contains(s)) missing.append(s);
    for (py::handle s : static_symbols(data_params))
        if (!kept.contains(s) && !day_symbols.contains(s) && !absent.contains(s)) absent.append(s);

    py::dict symbols;
    for (py::handle s : absent) symbols[s] = symbol_outcome(kData, "not among the day's trade symbols");
    int day_step = kData;
    std::string day_detail = day_symbols.empty() ? "the day has no trade symbol" : "no price in the day";
    if (py::len(missing) > 0) {
        py::object index = price.attr("index");
        const Py_ssize_t n = py::len(index), m = py::len(missing);
        auto finite = [&](py::handle table) {
            py::object t = table.attr("reindex")(py::arg("index") = index, py::arg("columns") = missing);
            return np.attr("isfinite")(t.attr("to_numpy")(py::arg("dtype") = "float64"));
        };
        py::object priced = finite(price).attr("any")(py::arg("axis") = 0);
        py::list keys(features_map.attr("keys")());
        py::list feature_cols = vx::unit("_tools", "get_required_cols")(keys, "feature");
        py::object all_features = np.attr("ones")(py::make_tuple(n, m), py::arg("dtype") = "bool");
        std::vector<std::vector<std::string>> never(m);  // per symbol, the features missing on every row
        for (py::handle col : feature_cols) {
            py::object ok = finite(features_map[col]);
            py::object any = ok.attr("any")(py::arg("axis") = 0);
            for (Py_ssize_t j = 0; j < m; ++j)
                if (!vx::truth(any[py::int_(j)])) never[j].push_back(vx::str(col));
            all_features = all_features.attr("__and__")(ok);
        }
        py::object featured = all_features.attr("any")(py::arg("axis") = 0);
        py::object labelled = np.attr("zeros")(m, py::arg("dtype") = "bool");
        std::vector<std::string> label_cols;
        for (auto item : labels.attr("items")()) {
            label_cols.push_back(vx::str(item[py::int_(0)]));
            py::object valid = all_features.attr("__and__")(finite(item[py::int_(1)]));
            labelled = labelled.attr("__or__")(valid.attr("any")(py::arg("axis") = 0));
        }
        const std::string label_text = (label_cols.empty() ? std::string("the plan gives no label")
                                                            : joined(label_cols) + " missing on every row with every "
                                                                                   "feature") +
                                       "; " + label_settings(return_params);
        const std::string sampler_text = settings_text(sampler_params, {"trigger_mode", "min_time", "min_move"});
        auto feature_text = [&](const std::vector<std::string>& never_had) {
            if (feature_cols.empty()) return std::string("no feature key: the plan gives none, or its selector keeps none");
            if (never_had.empty())
                return "no row has all " + std::to_string(py::len(feature_cols)) + " features at once";
            const std::size_t shown = std::min<std::size_t>(never_had.size(), 3);
            return joined(std::vector<std::string>(never_had.begin(), never_had.begin() + shown)) +
                   (never_had.size() > shown ? " and " + std::to_string(never_had.size() - shown) + " more" : "") +
                   " missing on every row";
        };
        std::vector<std::string> never_any;  // the features missing on every row of every featureless symbol
        bool first_featureless = true;
        day_step = kData;
        day_detail = "no price in the day";
        for (Py_ssize_t j = 0; j < m; ++j) {
            int step;
            std::string detail;
            if (!vx::truth(priced[py::int_(j)])) {
                step = kData;
                detail = "no price in the day";
            } else if (feature_cols.empty() || !vx::truth(featured[py::int_(j)])) {
                // without any feature the sampler keeps no row: the feature step left none
                step = kFeature;
                detail = feature_text(never[j]);
                if (first_featureless) never_any = never[j];
                std::erase_if(never_any, [&](const std::string& k) {
                    return std::find(never[j].begin(), never[j].end(), k) == never[j].end();
                });
                first_featureless = false;
            } else if (!vx::truth(labelled[py::int_(j)])) {
                step = kLabel;
                detail = label_text;
            } else {
                step = kSampler;
                detail = sampler_text;
            }
            symbols[missing[j]] = symbol_outcome(step, detail);
            day_step = std::max(day_step, step);
        }
        if (day_step == kFeature) day_detail = feature_text(never_any);
        if (day_step == kLabel) day_detail = label_text;
        if (day_step == kSampler) day_detail = sampler_text;
    }
    py::dict outcome;
    outcome["symbols"] = symbols;
    if (!has_rows) outcome["day"] = symbol_outcome(day_step, day_detail);
    return outcome;
}

// The run's task with its outcome: the day task's result and the outcome its
// day gave in this thread (None when the task ran no day of this module's).
py::object day_with_outcome(vx::Args a) {
    py::object key = thread_key();
    py::object before = slots().attr("get")(key, py::ellipsis());
    slots()[key] = py::none();
    auto restore = [&] {
        if (before.is(py::ellipsis())) {
            if (slots().contains(key)) slots().attr("pop")(key);
        } else {
            slots()[key] = before;
        }
    };
    py::object result, outcome;
    try {
        result = a[0](a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
        outcome = slots()[key];
    } catch (...) {
        py::error_scope keep_error;
        restore();
        throw;
    }
    restore();
    return py::make_tuple(result, outcome);
}
vx::DefineHelper d_with("_day_with_outcome",
                        "task, date, data_params_dict, feature_params_dict, return_params_dict, sampler_params_dict, "
                        "task_runs, progress_lock, progress_update_event",
                        &day_with_outcome);

// The dates of a step, grouped by what it says: "no label on 20240102 and 20240103 (...)".
struct Said {
    int step;
    std::string detail;
    std::vector<std::string> dates;
};

void add_said(std::vector<Said>& said, int step, const std::string& detail, const std::string& date) {
    for (auto& s : said)
        if (s.step == step && s.detail == detail) {
            s.dates.push_back(date);
            return;
        }
    said.push_back({step, detail, {date}});
}

std::string said_text(const std::vector<Said>& said) {
    std::string out;
    for (const auto& s : said)
        out += (out.empty() ? "" : "; ") + std::string(kStepNames[s.step]) + " on " + joined(s.dates) +
               (s.detail.empty() ? "" : " (" + s.detail + ")");
    return out;
}

// The data issues listed under a warning: the first `at_most` of those `wanted` keeps.
template <class F>
std::string issues_text(const py::object& data_issues, F&& wanted, int at_most = 3) {
    int shown = 0, total = 0;
    std::string shown_text;
    for (auto day : py::reinterpret_borrow<py::dict>(data_issues))
        for (auto entry : py::reinterpret_borrow<py::dict>(day.second))
            for (py::handle issue : entry.second) {
                if (!wanted(day.first, issue)) continue;
                ++total;
                if (shown == at_most) continue;
                shown_text += "\n  " + vx::str(day.first) + " " + vx::str(entry.first) + ": " + vx::str(issue);
                ++shown;
            }
    if (total == 0) return "";
    return "the first data issues recorded (" + std::to_string(shown) + " of " + std::to_string(total) +
           "):" + shown_text;
}

// Whether the day's record says that the trade symbol is delisted ("NULL" in
// the symbol map): the data step then read none of its feeds.
bool is_delisted(const py::object& data_issues, py::handle date, py::handle symbol) {
    py::object day = data_issues.attr("get")(date);
    if (day.is_none() || !day.contains(symbol)) return false;
    for (py::handle entry : day[symbol]) {  // the run's record keeps the messages; a day's, [code, message]
        py::object message = PyUnicode_Check(entry.ptr()) ? py::reinterpret_borrow<py::object>(entry)
                                                          : py::object(entry[py::int_(1)]);
        if (vx::str(message) == "SymbolDelistedWarning: Trade symbol is delisted") return true;
    }
    return false;
}

// The delisted symbols of a day's record, as "'A', 'B'" ("" when none).
std::string delisted_of(const py::object& data_issues, py::handle date) {
    py::object day = data_issues.attr("get")(date);
    if (day.is_none()) return "";
    std::string out;
    for (auto item : py::reinterpret_borrow<py::dict>(day))
        if (is_delisted(data_issues, date, item.first)) out += (out.empty() ? "" : ", ") + vx::repr(item.first);
    return out;
}

void warn(const std::string& message) {
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) < 0) throw py::error_already_set();
}

// A run whose every date gave no row: the table is returned as it is, empty,
// and the warning says which step left no row on which dates. Where the data
// is the cause (no data read, or no feature row, which missing data gives),
// it lists the first data issues of those dates; where the labels are, the
// label targets beyond the data. Without outcomes (a task of the caller's
// own) it lists the first data issues recorded.
void warn_of_an_empty_build(const py::object& data_issues, const py::list& dates, const py::list& outcomes) {
    const std::size_t n_dates = py::len(dates);
    std::string message = "no date of the run gave a row (" + std::to_string(n_dates) +
                          (n_dates == 1 ? " date" : " dates") + ")";
    std::vector<Said> said;
    py::dict step_of_date;
    for (std::size_t i = 0; i < n_dates && i < py::len(outcomes); ++i) {
        py::object outcome = outcomes[i];
        if (outcome.is_none() || !outcome.contains("day")) continue;
        py::object day = outcome["day"];
        const int step = day["step"].cast<int>();
        std::string detail = vx::str(day["detail"]);
        if (step == kData && detail == "the day has no trade symbol") {
            const std::string delisted = delisted_of(data_issues, dates[i]);
            if (!delisted.empty()) detail = "its trade symbols are delisted: " + delisted + " ('NULL' in the symbol map)";
        }
        add_said(said, step, detail, vx::str(dates[i]));
        step_of_date[dates[i]] = py::int_(step);
    }
    std::string issues;
    if (said.empty()) {
        issues = issues_text(data_issues, [](py::handle, py::handle) { return true; });
        if (issues.empty()) return warn(message + " and no data issue was recorded");
        return warn(message + "; " + issues);
    }
    message += ": " + said_text(said);
    issues = issues_text(data_issues, [&](py::handle date, py::handle issue) {
        py::object step = step_of_date.attr("get")(date);
        if (step.is_none()) return true;  // a day without outcome
        const int s = step.cast<int>();
        if (s == kLabel) return vx::str(issue).rfind("DataInsufficientWarning: Target time", 0) == 0;
        return s == kData || s == kFeature;
    });
    if (!issues.empty()) message += "; " + issues;
    warn(message);
}

// A run with rows in which static symbols gave none on any date: the
// warning names them and the step that dropped them on each date ("" when
// every static symbol has rows).
std::string symbols_without_rows(const py::object& full_features_df, const py::object& data_issues,
                                 const py::list& dates, const py::list& outcomes, py::handle data_params) {
    py::list statics = static_symbols(data_params);
    if (py::len(statics) == 0 || py::len(outcomes) != py::len(dates)) return "";
    for (py::handle outcome : outcomes)
        if (outcome.is_none()) return "";  // a task of the caller's own: the steps are not known
    py::object builtins = py::module_::import("builtins");
    py::object kept =
        builtins.attr("set")(full_features_df.attr("index").attr("get_level_values")(1).attr("unique")());
    std::vector<std::string> parts;
    py::list named;
    for (py::handle s : statics) {
        if (kept.contains(s) || named.contains(s)) continue;
        named.append(s);
        std::vector<Said> said;
        std::string first_issue;
        for (std::size_t i = 0; i < py::len(dates); ++i) {
            py::dict symbols = outcomes[i]["symbols"];
            if (!symbols.contains(s)) continue;
            py::object o = symbols[s];
            const int step = o["step"].cast<int>();
            std::string detail = vx::str(o["detail"]);
            if (step == kData && is_delisted(data_issues, dates[i], s))
                detail = "delisted: 'NULL' in the symbol map";
            add_said(said, step, detail, vx::str(dates[i]));
            if (step == kData && first_issue.empty()) {
                py::object day = data_issues.attr("get")(dates[i]);
                if (!day.is_none() && day.contains(s) && py::len(day[s]) > 0)
                    first_issue = vx::str(dates[i]) + ": " + vx::str(day[s][py::int_(0)]);
            }
        }
        parts.push_back(vx::repr(s) + ": " + (said.empty() ? std::string("no row") : said_text(said)) +
                        (first_issue.empty() ? "" : "; its first data issue: " + first_issue));
    }
    if (parts.empty()) return "";
    std::string message = std::string(parts.size() == 1 ? "a static symbol" : "static symbols") +
                          " gave no row on any date of the run (" + std::to_string(py::len(dates)) +
                          (py::len(dates) == 1 ? " date" : " dates") + "); the table holds the other symbols:";
    for (const auto& p : parts) message += "\n  " + p;
    return message;
}

}  // namespace

namespace vx::parallel {

bool collecting_day_outcome() { return collecting(); }

void note_day_without_symbols() {
    py::dict outcome;
    outcome["symbols"] = py::dict();
    outcome["day"] = symbol_outcome(kData, "the day has no trade symbol");
    keep(outcome);
}

void note_day_outcome(py::handle data_params, py::handle return_params, py::handle sampler_params,
                      py::handle features_map, py::handle labels, py::handle full_features_df) {
    try {
        keep(outcome_of(data_params, return_params, sampler_params, features_map, labels, full_features_df));
    } catch (py::error_already_set& e) {  // a day of an unusual form: its result stands, without outcome
        if (!e.matches(PyExc_Exception)) throw;
    }
}

py::object with_day_outcome(py::handle task) {
    return py::module_::import("functools").attr("partial")(vx::lib("_day_with_outcome"), task);
}

py::list take_day_outcomes(const py::list& results, py::list& outcomes) {
    py::list plain;
    for (py::handle r : results) {
        plain.append(r[py::int_(0)]);
        outcomes.append(r[py::int_(1)]);
    }
    return plain;
}

void warn_of_rows_left(const py::object& full_features_df, const py::object& data_issues, const py::list& dates,
                       const py::list& outcomes, py::handle data_params) {
    const Py_ssize_t rows = PyObject_Length(full_features_df.ptr());
    if (rows < 0) {  // a task's own kind of table, without a length; an interrupt goes on
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return;
    }
    if (rows == 0) return warn_of_an_empty_build(data_issues, dates, outcomes);
    std::string message;
    try {
        message = symbols_without_rows(full_features_df, data_issues, dates, outcomes, data_params);
    } catch (py::error_already_set& e) {  // a task's own kind of table or record: nothing to say
        if (!e.matches(PyExc_Exception)) throw;
    }
    if (!message.empty()) warn(message);
}

}  // namespace vx::parallel
