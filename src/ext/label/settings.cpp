// The forms of the label settings: horizons and multipliers, the merge step
// and the limits each return rule reads, the sub-horizons, the half-life, the
// duration limits and the candidate significance; and the warning of label
// horizons that no row reaches under the "time" rule.
#include "ext/label/settings.h"
#include "ext/frame/error_notes.h"

#include <cmath>
#include <string>
#include <vector>

namespace vx::parallel {
// Read only by the unreachable-horizon warning, which stays silent while this returns true.
bool collecting_day_outcome();
}

namespace vx::label {

namespace {

// True for the "range" and "duration" rules, the two under which merge_step and horizon_limits are
// read.
bool travelled(py::handle return_type) {
    return vx::is_text(return_type, "range") || vx::is_text(return_type, "duration");
}

// Two checks in turn: first that limits is a list of numbers, then limits_arg, which the header
// describes as the two being in order.
void check_limits(py::handle limits, const char* name) {
    vx::number_list_arg(limits, name, "two limits");
    vx::limits_arg(limits, name);
}

// The builtin is looked up on each call, so the warning's sorted, set, list and int are Python's
// own, with Python's errors for settings of an unsuitable kind.
py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

}  // namespace

void check_pred_horizons(py::handle pred_horizons) { vx::number_list_arg(pred_horizons, "pred_horizons", "horizons"); }

void check_decay_multipliers(py::handle decay_multipliers) {
    vx::number_list_arg(decay_multipliers, "decay_multipliers", "multipliers");
    // A list passes once number_list_arg has accepted its items.
    if (PyList_Check(decay_multipliers.ptr())) return;
    if (PyTuple_Check(decay_multipliers.ptr())) {  // the join's own refusal, with a note naming the setting
        py::list one;
        one.append(py::int_(1));
        // Tries the same [1] + multipliers the join does; for a plain tuple Python refuses list +
        // tuple, so the user sees that TypeError. A tuple type that accepts the addition returns
        // quietly.
        PyObject* joined = PyNumber_Add(one.ptr(), decay_multipliers.ptr());
        if (joined) {
            Py_DECREF(joined);
            return;
        }
        py::error_already_set e;
        // Only a TypeError gets the note naming the setting; any other error is rethrown
        // unchanged.
        if (e.matches(PyExc_TypeError)) vx::add_note(e, vx::value_note("decay_multipliers", decay_multipliers));
        throw e;
    }
    vx::raise_type_error("only support a list of multipliers for decay_multipliers, got " +
                         vx::repr(decay_multipliers));
}

void check_label_merge_step(py::handle return_type, py::handle is_inner_move, py::handle merge_step) {
    // merge_step is checked only under "range" or "duration" with a false-valued is_inner_move; in
    // every other case it is not read.
    if (travelled(return_type) && !vx::truth(is_inner_move)) vx::merge_step_arg(merge_step);
}

void check_horizon_limits(py::handle return_type, py::handle horizon_limits) {
    if (travelled(return_type)) check_limits(horizon_limits, "horizon_limits");
}

void check_sub_horizons(py::handle n_multi, py::handle multi_limits) {
    vx::whole_arg(n_multi, "n_multi");
    vx::number_list_arg(multi_limits, "multi_limits", "two multiples");
}

void check_half_life(py::handle half_life) {
    // A false-valued half_life, such as None or 0, counts as unset and is not checked.
    if (vx::truth(half_life)) vx::real_arg(half_life, "half_life");
}

void check_duration_limits(py::handle method, py::handle vlimits, py::handle qlimits) {
    // Without a method neither limit is checked. vlimits takes precedence when held_list gives a
    // non-empty value; for example, vlimits None with qlimits [0.1, 0.9] checks qlimits only.
    if (!vx::truth(method)) return;
    if (vx::truth(vx::held_list(vlimits)))
        check_limits(vlimits, "duration_vlimits");
    else
        check_limits(qlimits, "duration_qlimits");
}

void check_candidate_significance(py::handle method, py::handle significance) {
    if (vx::truth(method)) vx::real_arg(significance, "candidate_significance");
}

void warn_of_unreachable_time_horizons(py::handle return_type, py::handle pred_horizons,
                                       py::handle decay_multipliers) {
    // Other rules return before DUMP_TIME_INTERVAL is read.
    if (!vx::is_text(return_type, "time")) return;
    py::object dti_obj = vx::constant("DUMP_TIME_INTERVAL");
    double dti = 0;
    try {
        dti = vx::real_arg(dti_obj, "DUMP_TIME_INTERVAL");
    } catch (py::builtin_exception&) {
        return;  // the steps say what is wrong with it
    }
    // With a zero interval fmod would give NaN and every horizon would be named, so zero,
    // negative, NaN and infinite intervals give no warning.
    if (!(dti > 0) || !std::isfinite(dti)) return;
    // the computation horizons as the label step forms them, with the labels each one gives
    std::vector<std::pair<double, std::string>> unreachable;  // horizon, its labels
    try {
        py::list one;
        one.append(py::int_(1));
        // 1 always joins the multipliers, duplicates drop and the rest are sorted: [2, 1, 2] gives
        // 1, 2.
        py::object multipliers = builtin("sorted")(builtin("set")(one + builtin("list")(decay_multipliers)));
        for (py::handle h : builtin("list")(pred_horizons))
            for (py::handle m : multipliers) {
                py::object product = py::reinterpret_steal<py::object>(PyNumber_Multiply(h.ptr(), m.ptr()));
                if (!product) throw py::error_already_set();
                // The product is truncated to an int before the test; with pred horizon 90 and
                // multiplier 1.5 the horizon is 135, and with an interval of 60, 135 mod 60 = 15,
                // so it is named.
                py::object horizon = builtin("int")(product);
                const double hz = PyFloat_AsDouble(horizon.ptr());
                if (hz == -1.0 && PyErr_Occurred()) throw py::error_already_set();
                if (std::fmod(hz, dti) == 0) continue;
                const std::string decay = "ret_decay-" + vx::str(h) + "," + vx::str(m);
                // Under multiplier 1 the plain ret- label comes from the same horizon, so it is
                // named along with the decay label.
                const std::string labels = py::int_(1).equal(m) ? "ret-" + vx::str(horizon) + ", " + decay : decay;
                bool found = false;
                // Pairs whose horizons truncate to the same value share one entry with their
                // labels joined; entries keep first-seen order.
                for (auto& [seen, said] : unreachable)
                    if (seen == hz) {
                        said += ", " + labels;
                        found = true;
                    }
                if (!found) unreachable.emplace_back(hz, labels);
            }
    } catch (py::error_already_set& e) {
        // Only Exception subclasses are swallowed; KeyboardInterrupt and SystemExit still
        // propagate.
        if (!e.matches(PyExc_Exception)) throw;
        return;  // settings of another form: their steps say what is wrong
    }
    if (unreachable.empty()) return;
    if (vx::parallel::collecting_day_outcome()) return;  // a run's day: the run said it before it started
    const std::string interval = vx::key_text(dti_obj);
    const bool several = unreachable.size() > 1;
    std::string message = "under return_type 'time' a row gets a label only where another row lies exactly the "
                          "horizon ahead, whatever the direction, and rows are " + interval +
                          " s apart (DUMP_TIME_INTERVAL): the horizon" + (several ? "s " : " ");
    // Entries are joined as "A, B and C"; a single entry stands alone.
    for (std::size_t i = 0; i < unreachable.size(); ++i) {
        auto& [hz, labels] = unreachable[i];
        message += (i == 0 ? "" : i + 1 == unreachable.size() ? " and " : ", ") + vx::key_text(py::float_(hz)) +
                   " s (" + labels + ")";
    }
    message += several ? " are no multiples of " + interval + " s, so their labels are empty on every row"
                       : " is no multiple of " + interval + " s, so its labels are empty on every row";
    // With warnings turned into errors PyErr_WarnEx fails, and that error is raised to the caller.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) < 0) throw py::error_already_set();
}

void check_return_settings(py::handle params) {
    // A setting that vx::setting does not find is skipped, and a check that needs two settings
    // runs only when both are found.
    auto get = [&](const char* key) { return vx::setting(params, key); };
    if (py::object v = get("pred_horizons")) check_pred_horizons(v);
    if (py::object v = get("decay_multipliers")) check_decay_multipliers(v);
    py::object rule = get("return_type");
    if (!rule) return;  // the conditions below are the rule's
    py::object inner = get("is_inner_move"), merge_step = get("merge_step");
    if (inner && merge_step) check_label_merge_step(rule, inner, merge_step);
    if (py::object v = get("horizon_limits")) check_horizon_limits(rule, v);
    py::object n_multi = get("n_multi"), multi_limits = get("multi_limits");
    if (n_multi && multi_limits) check_sub_horizons(n_multi, multi_limits);
    if (py::object v = get("half_life")) check_half_life(v);
    py::object method = get("duration_handling_method"), vlimits = get("duration_vlimits"),
               qlimits = get("duration_qlimits");
    if (method && vlimits && qlimits) check_duration_limits(method, vlimits, qlimits);
    py::object selection = get("target_time_selection_method"), significance = get("candidate_significance");
    if (selection && significance) check_candidate_significance(selection, significance);
}

void warn_of_unreachable_horizons(py::handle params) {
    py::object rule = vx::setting(params, "return_type"), horizons = vx::setting(params, "pred_horizons"),
               multipliers = vx::setting(params, "decay_multipliers");
    // With any of the three missing there is nothing to warn of.
    if (rule && horizons && multipliers) warn_of_unreachable_time_horizons(rule, horizons, multipliers);
}

}  // namespace vx::label
