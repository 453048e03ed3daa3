// Scaler, the identity scaler, and setup_scaler, which builds the scaler a
// sub-parameter mapping names and hands out its two bound operations.
#include "ext/frame/api.h"
#include "ext/frame/error_notes.h"

namespace {

py::object init(vx::Args) { return py::none(); }
vx::Define d_init("Scaler", "__init__", "self", &init);

py::object stats(vx::Args) { return py::dict(); }
vx::Define d_stats("Scaler", "calculate_scaler_stats_dict", "self, data", &stats);

py::object transform(vx::Args a) { return a[2].attr("copy")(); }
vx::Define d_transform("Scaler", "transform_data", "self, scaler_stats_dict, data", &transform);

// Both parts through the object's own transform, with the training limits.
py::object scaled(vx::Args a) {
    py::object train = a[0].attr("transform_data")(a[1], a[2]);
    py::object test = a[0].attr("transform_data")(a[1], a[3]);
    return py::make_tuple(train, test);
}
vx::Define d_scaled("Scaler", "calculate_scaled_data", "self, scaler_stats_dict, raw_train, raw_test", &scaled);

py::object setup_scaler(vx::Args a) {
    py::handle params = a[0];
    py::object name, vlimits, qlimits, shared, inner_scale, outer_scale;
    vx::reading(params, "scaler_sub_params", [&] {
        name = params[py::str("name")];
        vlimits = params[py::str("vlimits")];
        qlimits = params[py::str("qlimits")];
        shared = params[py::str("is_limits_shared")];
        inner_scale = params[py::str("inner_scale")];
        outer_scale = params[py::str("outer_scale")];
    });
    py::object scaler;
    if (!vx::truth(name)) scaler = vx::unit("_scaler", "Scaler")();
    else if (!vx::is_text(name, "clip") && !vx::is_text(name, "tanh")) throw py::value_error("only support clip and tanh");
    else {
        // A limit the scaler refuses is one of this mapping's.
        try {
            if (vx::is_text(name, "clip")) scaler = vx::unit("_scaler", "ClipScaler")(vlimits, qlimits, shared);
            else scaler = vx::unit("_scaler", "TanhScaler")(vlimits, qlimits, shared, inner_scale, outer_scale);
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_Exception)) vx::add_note(e, "in scaler_sub_params");
            throw;
        }
    }
    return py::make_tuple(scaler.attr("calculate_scaler_stats_dict"), scaler.attr("calculate_scaled_data"));
}
vx::Define d_setup("", "setup_scaler", "scaler_sub_params", &setup_scaler);

}  // namespace
