// Loss: the base of the training losses. Initial scores (zero, analytical or
// by a bounded numerical search over the loss's own evaluation), per symbol or
// shared, and the weighted quantile with its boundary rule.
#include "ext/loss/arrays.h"

#include "core/losses/init_score.h"

namespace {

using vx::truth;

py::object init(vx::Args a) {
    const char* fields[] = {"name", "init_method", "init_score_bounds", "is_init_score_shared", "pred_count",
                            "signal_count"};
    // The six arguments after self are stored under these attribute names in this order.
    for (int i = 0; i < 6; ++i) py::setattr(a[0], fields[i], a[i + 1]);
    return py::none();
}
vx::Define d_init("Loss", "__init__",
                  "self, name, init_method, init_score_bounds, is_init_score_shared, pred_count, signal_count",
                  &init);

// This takes no self; the values, the weights and the quantile are the first three arguments.
py::object weighted_quantile(vx::Args a) {
    py::object np = vx::lib("np");
    py::array_t<double> values = np.attr("asarray")(a[0], py::arg("dtype") = np.attr("float64"));
    py::array_t<double> weight = np.attr("asarray")(a[1], py::arg("dtype") = np.attr("float64"));
    double q = vx::loss::number(a[2]);
    if (values.ndim() != 1 || weight.ndim() != 1 || values.shape(0) != weight.shape(0))
        vx::raise_value_error("only support values and weight of one equal length");
    py::ssize_t n = values.shape(0);
    if (n == 0) vx::raise_value_error("only support non-empty values");
    // Both arrays are float64 after asarray, so the strides divide by 8.
    vcore::losses::Column w{weight.data(), weight.strides(0) / 8, false};
    // Passing the weights as labels with no weights sums the weights; a total of zero or less, or
    // a NaN total, is rejected.
    if (!(vcore::losses::weighted_sums(w, {}, n, vcore::losses::Transform::identity).value > 0.0))
        vx::raise_value_error("only support a positive total weight");
    double result;
    {
        py::gil_scoped_release nogil;
        result = vcore::losses::boundary_weighted_quantile(values.data(), values.strides(0) / 8, weight.data(),
                                                           weight.strides(0) / 8, n, q);
    }
    return py::float_(result);
}
vx::Define d_wq("Loss", "calculate_weighted_quantile", "values, weight, quantile", &weighted_quantile);

// The base defaults return None; the subclasses replace these.
py::object returns_none(vx::Args) { return py::none(); }
vx::Define d_analytical("Loss", "calculate_init_score_analytical", "self, y_true, weight", &returns_none);
vx::Define d_objective("Loss", "objective", "self, y_pred, dataset", &returns_none);
vx::Define d_feval("Loss", "feval", "self, y_pred, dataset", &returns_none);

// Bounded L-BFGS-B search of the constant prediction with the least weighted
// mean loss, started at `init_guess`; the start itself when the search fails.
py::object init_score_numerical(vx::Args a) {
    // Owned references, so the Python callables below can hold self, the labels and the weights.
    py::object self = py::reinterpret_borrow<py::object>(a[0]);
    py::object y_true = py::reinterpret_borrow<py::object>(a[1]);
    py::object weight = py::reinterpret_borrow<py::object>(a[2]);
    py::object init_guess = py::reinterpret_borrow<py::object>(a[3]);
    py::object np = vx::lib("np");
    py::ssize_t n = py::len(y_true);
    py::ssize_t count = self.attr("pred_count").cast<py::ssize_t>();
    py::object dataset = vx::lib("lgb").attr("Dataset")(py::none(), py::arg("label") = y_true,
                                                        py::arg("weight") = weight);
    // One prediction per row becomes a vector of n copies of x[0]; with more, the row is tiled to
    // n x count.
    auto create_y_pred = [np, n, count](py::handle x) -> py::object {
        py::object row = np.attr("asarray")(x, py::arg("dtype") = np.attr("float64"));
        if (count == 1) return np.attr("full")(n, row.attr("__getitem__")(0));
        return np.attr("tile")(row, py::make_tuple(n, 1));
    };
    py::cpp_function fun([self, dataset, create_y_pred](py::handle x) -> py::object {
        py::object evaluation = self.attr("feval")(create_y_pred(x), dataset);
        // The loss is the second item of feval's first tuple.
        return evaluation[py::int_(0)][py::int_(1)];
    });
    py::cpp_function jac([self, dataset, weight, np, create_y_pred](py::handle x) -> py::object {
        py::object grad = self.attr("objective")(create_y_pred(x), dataset)[py::int_(0)];
        // The per-row gradient is averaged with the row weights, column by column; with no weights
        // this is a plain mean.
        return np.attr("average")(grad, py::arg("weights") = weight, py::arg("axis") = 0);
    });
    // Bounds come from init_score_bounds, one pair per prediction.
    py::object result = vx::lib("minimize")(fun, init_guess, py::arg("method") = "L-BFGS-B", py::arg("jac") = jac,
                                            py::arg("bounds") = self.attr("init_score_bounds"));
    if (truth(result.attr("success"))) {
        py::list out;
        for (auto v : result.attr("x")) out.append(py::float_(vx::loss::number(v)));
        return std::move(out);
    }
    // On failure the analytical start is returned as a list.
    return py::list(init_guess);
}
vx::Define d_numerical("Loss", "calculate_init_score_numerical", "self, y_true, weight, init_guess",
                       &init_score_numerical);

py::object init_score(vx::Args a) {
    py::object self = py::reinterpret_borrow<py::object>(a[0]);
    py::handle y_true = a[1], symbol = a[2], weight = a[3];
    py::object method = self.attr("init_method");
    py::object shared = self.attr("is_init_score_shared");
    py::object count = self.attr("pred_count");
    py::dict out;
    // With a falsy method every prediction starts at zero under overall, shared or not.
    if (!truth(method)) {
        py::list zeros;
        for (py::ssize_t i = 0, k = count.cast<py::ssize_t>(); i < k; ++i) zeros.append(py::int_(0));
        out["overall"] = zeros;
        return std::move(out);
    }
    bool numerical = vx::is_text(method, "numerical");
    if (!numerical && !vx::is_text(method, "analytical"))
        throw py::value_error("only support analytical and numerical");
    // The analytical score is always computed; the numerical search only refines it.
    auto score = [&](py::handle y, py::handle w) -> py::object {
        py::object start = self.attr("calculate_init_score_analytical")(y, w);
        if (!numerical) return start;
        return self.attr("calculate_init_score_numerical")(y, w, start);
    };
    if (truth(shared)) {
        out["overall"] = score(y_true, weight);
        return std::move(out);
    }
    // Plain arrays, so the rows pair by position whatever the inputs' indexes.
    py::object np = vx::lib("np");
    py::dict columns;
    columns["y_true"] = np.attr("asarray")(y_true);
    if (!weight.is_none()) columns["weight"] = np.attr("asarray")(weight);
    py::object table = vx::lib("pd").attr("DataFrame")(columns);
    // Groups are sorted by symbol, and each symbol value becomes a key of the result.
    for (auto group : table.attr("groupby")(np.attr("asarray")(symbol), py::arg("sort") = true)) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(group);
        py::object rows = pair[1];
        py::object y = rows["y_true"].attr("to_numpy")();
        // Weights follow their rows through the grouping; without weights each group gets None.
        py::object w = weight.is_none() ? py::none() : rows["weight"].attr("to_numpy")();
        out[pair[0]] = score(y, w);
    }
    return std::move(out);
}
vx::Define d_score("Loss", "calculate_init_score", "self, y_true, symbol, weight", &init_score);

py::object calculate_loss(vx::Args a) {
    // The loss is the second item of feval's first tuple, the same value the numerical search
    // minimises.
    py::object evaluation = a[0].attr("feval")(a[1], a[2]);
    return evaluation[py::int_(0)][py::int_(1)];
}
vx::Define d_loss("Loss", "calculate_loss", "self, y_pred, dataset", &calculate_loss);

// The base signals are a copy of the raw predictions.
py::object calculate_signals(vx::Args a) { return a[1].attr("copy")(); }
vx::Define d_signals("Loss", "calculate_signals", "self, y_preds_raw", &calculate_signals);

}  // namespace
