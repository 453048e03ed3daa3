// setup_loss: the loss settings and LightGBM training parameters become the
// training parameters (carrying the objective) and the loss's bound operations.
#include "ext/frame/error_notes.h"
#include "ext/loss/arrays.h"

namespace {

py::object setup_loss(vx::Args a) {
    py::handle training_sub_params = a[0], loss_sub_params = a[1];
    py::object name, init_method, shared, dof, fee, sensitivity;
    // Every lookup runs inside vx::reading under the holder's name, so a missing key raises from
    // there.
    vx::reading(loss_sub_params, "loss_sub_params", [&] {
        name = loss_sub_params[py::str("name")];
        init_method = loss_sub_params[py::str("init_method")];
        shared = loss_sub_params[py::str("is_init_score_shared")];
        dof = loss_sub_params[py::str("dof")];
        fee = loss_sub_params[py::str("fee")];
        sensitivity = loss_sub_params[py::str("sensitivity")];
    });
    // Works on a copy, so the update below leaves the caller's parameters untouched.
    py::object training_params = training_sub_params.attr("copy")();
    // the built-in objective reads its settings from the training parameters
    py::object loss = vx::reading(training_sub_params, "training_sub_params", [&] {
        // The built-in loss is always built first; it is kept only when name is falsy.
        return vx::unit("_loss", "BuiltinLoss")(training_params, shared);
    });
    if (vx::truth(name)) {
        auto is = [&](const char* text) {
            // A Python equality test, so any object equal to the text matches; a failing
            // comparison raises.
            int r = PyObject_RichCompareBool(name.ptr(), py::str(text).ptr(), Py_EQ);
            if (r < 0) throw py::error_already_set();
            return r == 1;
        };
        if (is("normal_nll"))
            loss = vx::unit("_loss", "NormalDistributionNLLLoss")(name, init_method, shared);
        else if (is("t_nll"))
            loss = vx::unit("_loss", "TDistributionNLLLoss")(name, init_method, shared, dof);
        else if (is("pnl"))
            loss = vx::unit("_loss", "PNLLoss")(name, init_method, shared, fee);
        else if (is("soft_pnl"))
            loss = vx::unit("_loss", "SoftPNLLoss")(name, init_method, shared, fee, sensitivity);
        else if (is("normalized_pnl"))
            loss = vx::unit("_loss", "NormalizedPNLLoss")(name, init_method, shared, fee, sensitivity);
        else
            throw py::value_error("only support normal_nll, t_nll, pnl, soft_pnl and normalized_pnl");
    }
    // LightGBM receives the loss's objective and one class per predicted value.
    py::dict update;
    update["objective"] = loss.attr("objective");
    update["num_class"] = loss.attr("pred_count");
    training_params.attr("update")(update);
    // The tuple order is the contract with the caller: parameters, signal count, then the bound
    // operations.
    return py::make_tuple(training_params, loss.attr("signal_count"), loss.attr("calculate_init_score"),
                          loss.attr("feval"), loss.attr("calculate_loss"), loss.attr("calculate_signals"));
}
vx::Define d_setup("", "setup_loss", "training_sub_params, loss_sub_params", &setup_loss);

}  // namespace
