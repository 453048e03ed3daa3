// FeatureCalculator: family dispatch by composed method name, selection of
// feature keys and the naming and rescaling helpers every calculator shares.
#include "ext/feature/merged_map.h"
#include "ext/frame/stops.h"
#include "ext/feature/tables.h"
#include "ext/frame/error_notes.h"
#include "ext/feature/settings.h"

namespace {

using namespace vx::feature;

// Stores func_suffix on the instance; process_features and known_families build the method names
// add_<family>_<func_suffix> from it.
py::object init(vx::Args a) {
    a[0].attr("func_suffix") = a[1];
    return py::none();
}

// Python's own unpacking texts for a split that does not give two parts.
[[noreturn]] void unpack_error(py::ssize_t got) {
    // These texts match Python's own for unpacking into two names: "Binance_Spot_X" splits into 3
    // parts and gives "too many values", while a name without "_" gives 1 part and "got 1".
    if (got > 2) vx::raise_value_error("too many values to unpack (expected 2)");
    vx::raise_value_error("not enough values to unpack (expected 2, got " + std::to_string(got) + ")");
}

py::object get_exchange_market_short_name(vx::Args a) {
    // Splits on every underscore, so a valid name has exactly one.
    py::list parts = a[0].attr("split")("_");
    if (py::len(parts) != 2) unpack_error(py::len(parts));
    static const char* const table[][2] = {
        {"Binance", "Bi"}, {"Bybit", "By"}, {"Okex", "Ok"}, {"LinearSwap", "Sw"}, {"Spot", "Sp"}};
    py::dict names;
    for (auto& row : table) names[py::str(row[0])] = py::str(row[1]);
    // A part that is not in the table raises KeyError from the dict lookup; for example,
    // Binance_Spot becomes Bi_Sp.
    py::object ex = names[parts[0]];
    py::object mk = names[parts[1]];
    return py::str("_").attr("join")(py::make_tuple(ex, mk));
}

// Collects the distinct merge steps of a feature plan, skipping step 1, and returns them sorted in
// ascending order; the first element of every argument list is treated as the merge step and
// checked.
py::object get_merge_steps(vx::Args a) {
    check_feature_plan(a[0]);
    py::object check = vx::unit("_tools", "check_merge_step");
    py::list steps;
    py::object items = a[0].attr("items")();
    for (auto item : items) {
        py::object name = item[py::int_(0)];
        // Entries named time and funding_time are skipped entirely, so their argument lists are
        // never checked.
        if (name.equal(py::str("time")) || name.equal(py::str("funding_time"))) continue;
        for (auto args : vx::held_list(item[py::int_(1)])) {
            py::object step = args[py::int_(0)];
            // the check's message names no plan entry: the note says which
            auto where = [&] {
                return vx::value_note("merge_step", step) + " in the argument list " + vx::repr(args) + " of " +
                       vx::repr(name);
            };
            // a bar of no rows divides nothing: refused as the check refuses
            // any other length, not with the division's own error
            const int zero = PyObject_RichCompareBool(step.ptr(), py::int_(0).ptr(), Py_EQ);
            if (zero < 0) PyErr_Clear();  // no number: the check says what it is
            if (zero == 1)
                vx::raise_with_note(PyExc_ValueError, "only support merged interval length dividing 86400", where());
            // Any ValueError from the check gets the same note that locates the plan entry; other
            // errors pass through unchanged.
            try {
                check(step);
            } catch (py::error_already_set& e) {
                if (e.matches(PyExc_ValueError)) vx::add_note(e, where());
                throw;
            }
            // Step 1 is checked but not collected; duplicates are dropped by a membership test
            // that uses Python equality, so 60 and 60.0 count as one step.
            if (!step.equal(py::int_(1))) {
                int r = PySequence_Contains(steps.ptr(), step.ptr());
                if (r < 0) throw py::error_already_set();
                if (!r) steps.append(step);
            }
        }
    }
    // Sorts in place using Python ordering; steps of types that cannot be compared raise an error
    // here.
    if (PyList_Sort(steps.ptr()) < 0) throw py::error_already_set();
    return steps;
}

// With L = merge_step × DUMP_TIME_INTERVAL × 1e9, origin is ts0 floored to a multiple of L. The
// factor is the share of the current bar that has elapsed: at norm_ts = 1.5L, part is 1.5 and
// whole is floor((1.5L − 1)/L) = 1, giving 0.5; at 2L, part is 2 and whole is 1, giving 1.
// Subtracting 1 before the floor makes an exact bar end count as a full bar, not as zero.
py::object adjust_cummulative_current_features(vx::Args a) {
    py::object ts = py::reinterpret_borrow<py::object>(a[0]);
    py::object ts0 = py::reinterpret_borrow<py::object>(a[1]);
    py::object merge_step = py::reinterpret_borrow<py::object>(a[2]);
    // Turns a null C API result into the pending Python exception; otherwise it takes ownership of
    // the new reference.
    auto op = [](PyObject* r) {
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    };
    py::object length = op(PyNumber_Multiply(op(PyNumber_Multiply(merge_step.ptr(), vx::constant("DUMP_TIME_INTERVAL").ptr())).ptr(),
                                             py::float_(1e9).ptr()));
    py::object origin = op(PyNumber_Multiply(op(PyNumber_FloorDivide(ts0.ptr(), length.ptr())).ptr(), length.ptr()));
    py::object norm_ts = op(PyNumber_Subtract(ts.ptr(), origin.ptr()));
    py::object part = op(PyNumber_TrueDivide(norm_ts.ptr(), length.ptr()));
    py::object shifted = op(PyNumber_Subtract(norm_ts.ptr(), py::int_(1).ptr()));
    py::object whole = op(PyNumber_FloorDivide(shifted.ptr(), length.ptr()));
    py::object factor = op(PyNumber_Subtract(part.ptr(), whole.ptr()));
    py::list out;
    // Uses Python's number protocol throughout, so array timestamps and features are divided
    // element by element.
    for (auto f : a[3]) out.append(op(PyNumber_TrueDivide(f.ptr(), factor.ptr())));
    return out;
}

py::object select_features(vx::Args a) {
    py::handle results_map = a[0], selector = a[1];
    py::object method = selector[py::str("method")];
    py::object patterns = selector[py::str("patterns")];
    check_patterns(method, patterns);
    // the working map's pending merged-bar entries are never feature keys
    py::object all = is_merged_map(results_map) ? py::object(built_keys(results_map)) : py::list(results_map.attr("keys")());
    // get_required_cols decides which keys are wanted; the loop below keeps them in the map's own
    // order, not in the order it returns.
    py::object keys = vx::unit("_tools", "get_required_cols")(all, "feature");
    py::set wanted(keys);
    py::list selected;
    for (auto key : all) {
        int r = PySet_Contains(wanted.ptr(), key.ptr());
        if (r < 0) throw py::error_already_set();
        if (r) selected.append(key);
    }
    auto build = [&](auto keep) {
        py::dict out;
        for (auto key : selected)
            if (keep(key)) out[key] = results_map[key];
        return out;
    };
    // A false method, such as None or an empty string, keeps every selected key; "keep" keeps keys
    // that contain any pattern as a substring, "drop" keeps the others, and any other method
    // raises.
    if (!vx::truth(method)) return build([](py::handle) { return true; });
    auto matches = [&](py::handle key) {
        for (auto pat : patterns) {
            // With no patterns, "keep" returns nothing and "drop" returns every selected key.
            int r = PySequence_Contains(key.ptr(), pat.ptr());
            if (r < 0) throw py::error_already_set();
            if (r) return true;
        }
        return false;
    };
    if (method.equal(py::str("keep"))) return build(matches);
    if (method.equal(py::str("drop"))) return build([&](py::handle k) { return !matches(k); });
    vx::raise_value_error("only support keep and drop");
}

// The families a calculator reaches: its methods "add_<family>_<suffix>",
// its subclass's own included, in name order; the direct calculator's
// merged-bar builder shares the form but is no family.
std::string known_families(py::handle self, py::handle suffix) {
    // For example, suffix "features" and the attribute add_macd_features give macd; the size test
    // also rejects add__features, whose family would be empty.
    const std::string tail = "_" + vx::str(suffix);
    std::string out;
    // dir returns names sorted, so the list comes out in name order.
    for (py::handle attr : py::module_::import("builtins").attr("dir")(self)) {
        const std::string n = vx::str(attr);
        if (n.size() <= 4 + tail.size() || n.compare(0, 4, "add_") != 0 ||
            n.compare(n.size() - tail.size(), tail.size(), tail) != 0)
            continue;
        if (n == "add_merged_interval" + tail) continue;
        out += (out.empty() ? "" : ", ") + n.substr(4, n.size() - 4 - tail.size());
    }
    return out;
}

py::object process_features(vx::Args a) {
    py::handle self = a[0];
    py::object results_map = py::reinterpret_borrow<py::object>(a[1]);
    py::object suffix = self.attr("func_suffix");
    check_feature_plan(a[2]);
    py::object items = a[2].attr("items")();
    for (auto item : items) {
        py::object family = item[py::int_(0)];
        py::object arg_lists = vx::held_list(item[py::int_(1)]);  // an array as the list it holds
        // Families whose argument list is empty or false are skipped before their method is looked
        // up, so an unknown family with no arguments raises nothing.
        if (!vx::truth(arg_lists)) continue;
        py::object name = py::str("add_") + family + py::str("_") + suffix;
        py::object method;
        try {
            method = py::getattr(self, name);
        } catch (py::error_already_set& e) {
            // When the method is missing, its AttributeError gets a note listing the families this
            // calculator does have.
            if (e.matches(PyExc_AttributeError)) vx::add_note(e, "known families: " + known_families(self, suffix));
            throw;
        }
        for (auto args : arg_lists) {
            vx::stop_point();  // a stopped run's day ends before its next family
            // Each argument list becomes a tuple with the results map put first, so the call is
            // method(results_map, *args).
            py::tuple given = py::tuple(py::reinterpret_borrow<py::object>(args));
            auto call_args = py::reinterpret_steal<py::tuple>(PyTuple_New(py::len(given) + 1));
            // PyTuple_SET_ITEM steals a reference, which is why the map gets inc_ref and each
            // element is released into the tuple.
            PyTuple_SET_ITEM(call_args.ptr(), 0, results_map.inc_ref().ptr());
            for (size_t i = 0; i < py::len(given); ++i) {
                py::object v = given[i];
                PyTuple_SET_ITEM(call_args.ptr(), i + 1, v.release().ptr());
            }
            PyObject* r = PyObject_Call(method.ptr(), call_args.ptr(), nullptr);
            if (!r) throw py::error_already_set();
            // Each method's return value replaces results_map, so the next call receives whatever
            // the previous one returned.
            results_map = py::reinterpret_steal<py::object>(r);
        }
    }
    // One last stop check runs before selection; select_features is fetched as an attribute, so a
    // subclass override is used.
    vx::stop_point();
    return self.attr("select_features")(results_map, a[3]);
}

// Registers each function as a FeatureCalculator method with the given Python parameter list, and
// a[i] follows that list: without self in the list, as for get_exchange_market_short_name, a[0] is
// the first listed argument.
vx::Define d1("FeatureCalculator", "__init__", "self, func_suffix", &init);
vx::Define d2("FeatureCalculator", "get_exchange_market_short_name", "exchange_market",
              &get_exchange_market_short_name);
vx::Define d3("FeatureCalculator", "get_merge_steps", "features", &get_merge_steps);
vx::Define d4("FeatureCalculator", "adjust_cummulative_current_features", "ts, ts0, merge_step, features",
              &adjust_cummulative_current_features);
vx::Define d5("FeatureCalculator", "select_features", "results_map, selector", &select_features);
vx::Define d6("FeatureCalculator", "process_features", "self, results_map, features, selector", &process_features);

}  // namespace
