// The forms of the feature settings: the plan's mapping of families to lists
// of argument lists and their merge steps, and the selector's patterns.
#include "ext/feature/settings.h"
#include "ext/frame/error_notes.h"

#include <string>

namespace vx::feature {

namespace {

// Iterable but not text. A string, which would iterate as characters, fails, and so does a plain
// number.
bool is_list_like(py::handle v) { return !vx::is_text_like(v) && vx::is_iterable(v); }

// The time families' argument lists hold no merge step, so their merge-step and list checks are
// skipped.
bool is_family_without_merge_step(py::handle family) {
    return vx::is_text(family, "time") || vx::is_text(family, "funding_time");
}

}  // namespace

void check_feature_plan(py::handle features) {
    if (!vx::is_mapping(features))
        vx::raise_type_error("only support a mapping of family names to lists of argument lists for features, got " +
                             vx::repr(features));
    // The items are taken into a list once, so the checks walk a fixed snapshot of the mapping.
    py::list items(py::reinterpret_borrow<py::object>(features).attr("items")());
    for (py::handle item : items) {
        // a numpy array of argument lists is read as the list it holds
        py::object family = item[py::int_(0)], value = item[py::int_(1)], arg_lists = vx::held_list(value);
        if (!vx::truth(arg_lists)) continue;  // skipped by the dispatch
        bool ok = is_list_like(arg_lists);
        // Items are checked one by one only for a list or tuple. Another list-like container
        // passes as a whole.
        if (ok && (PyList_Check(arg_lists.ptr()) || PyTuple_Check(arg_lists.ptr())))
            for (py::handle args : py::tuple(arg_lists))
                if (!is_list_like(args)) {
                    ok = false;
                    break;
                }
        if (!ok)
            vx::raise_type_error("only support a list of argument lists for features[" + vx::repr(family) +
                                 "], got " + vx::repr(value));
        // Merge steps are checked only for list or tuple argument lists of families that carry
        // one.
        if (is_family_without_merge_step(family) || !(PyList_Check(arg_lists.ptr()) || PyTuple_Check(arg_lists.ptr())))
            continue;
        for (py::handle args : py::tuple(arg_lists)) {
            if (!PyList_Check(args.ptr()) && !PyTuple_Check(args.ptr())) continue;
            if (py::len(args) == 0) continue;  // the family's call says what is missing
            py::tuple given(py::reinterpret_borrow<py::object>(args));
            // The merge step is the first item of each argument list.
            check_plan_merge_step(given[0], args, family);
            // the list argument of the families that take one, third in their argument lists
            const bool quantiles = vx::is_text(family, "high_low_quantile");
            // The size test ensures a third item exists. For example, the args [5, x, [0.1, 0.9]]
            // of "high_low_quantile" have [0.1, 0.9] checked as quantiles.
            if ((quantiles || vx::is_text(family, "ob_volume") || vx::is_text(family, "ob_center")) && given.size() > 2)
                check_list_argument(given[2], quantiles ? "quantiles" : "levels",
                                    quantiles ? "quantile levels" : "book levels");
        }
    }
}

// The C++ exception is turned into the pending Python error and then re-raised with a note. The
// type and message stay as merge_step_arg set them, and only the location is added.
void check_plan_merge_step(py::handle step, py::handle args, py::handle family) {
    try {
        vx::merge_step_arg(step);
    } catch (py::builtin_exception& e) {
        e.set_error();
        py::error_already_set err;
        vx::add_note(err, vx::value_note("merge_step", step) + " in the argument list " + vx::repr(args) + " of " +
                              vx::repr(family));
        throw err;
    }
}

void check_list_argument(py::handle value, const char* name, const char* what) {
    if (!is_list_like(value))
        vx::raise_type_error(std::string("only support a list of ") + what + " for " + name + ", got " +
                             vx::repr(value));
}

// Patterns are checked only when the method tests true.
void check_patterns(py::handle method, py::handle patterns) {
    if (vx::truth(method)) vx::text_list_arg(patterns, "selector['patterns']", "texts");
}

void check_selector(py::handle selector) {
    if (!vx::is_mapping(selector))
        vx::raise_type_error("only support a mapping with method and patterns for selector, got " + vx::repr(selector));
    // Patterns are checked only when both settings are present.
    py::object method = vx::setting(selector, "method"), patterns = vx::setting(selector, "patterns");
    if (method && patterns) check_patterns(method, patterns);
}

// Each setting is checked only when present; an absent one passes.
void check_feature_settings(py::handle feature_params) {
    if (py::object v = vx::setting(feature_params, "features")) check_feature_plan(v);
    if (py::object v = vx::setting(feature_params, "selector")) check_selector(v);
}

}  // namespace vx::feature
