// What the price and bar family methods share on the Python side: reading the
// plan arguments, looking tables up in the features map and viewing them
// without copying, allocating the output tables and storing them under their
// keys, and handing the rows to the core.
#pragma once

#include "core/bars/bars.h"
#include "core/features/price_families.h"
#include "ext/frame/api.h"
#include "ext/frame/arrays.h"

#include <string>
#include <utility>
#include <vector>

namespace vx::price_families {

namespace cf = vx::core::features;

// An integer plan argument (TypeError for anything that is not an integer).
inline int64_t as_int(py::handle v) {
    py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
    if (!i) throw py::error_already_set();
    return i.cast<int64_t>();
}

// The short market name, through the calculator so subclasses can override it.
inline std::string short_name(py::handle self, py::handle exchange_market) {
    return vx::str(py::reinterpret_borrow<py::object>(self).attr("get_exchange_market_short_name")(exchange_market));
}

// The bar length in seconds as the keys write it: DUMP_TIME_INTERVAL * merge_step.
struct BarLength {
    py::object dti;
    py::object seconds;
    std::string text;
    int64_t merge_step;
    explicit BarLength(py::handle merge_step_arg) {
        dti = vx::constant("DUMP_TIME_INTERVAL");
        merge_step = as_int(merge_step_arg);
        seconds = dti * py::reinterpret_borrow<py::object>(merge_step_arg);
        text = vx::str(seconds);
    }
    // signal_time // bar length, refused below one bar.
    int64_t window_of(py::handle signal_time) const {
        py::object q = py::reinterpret_steal<py::object>(PyNumber_FloorDivide(signal_time.ptr(), seconds.ptr()));
        if (!q) throw py::error_already_set();
        int64_t steps = as_int(q);
        if (steps < 1)
            vx::raise_value_error("only support signal_time of at least one merged bar (" + text + " seconds), got " +
                                  vx::str(signal_time));
        return steps;
    }
};

// A bar-count argument, refused below 1.
inline int64_t step_arg(py::handle v, const char* name) {
    int64_t s = as_int(v);
    if (s < 1) vx::raise_value_error(std::string("only support ") + name + " of at least 1, got " + vx::str(v));
    return s;
}

// The tables of one call: every table must be on the rows and symbols of the
// first one, which also gives the rows' times.
class Inputs {
public:
    Inputs(py::handle features_map, const BarLength& bar) : map_(features_map), bar_(bar) {}

    // The table under `key`, viewed in place.
    cf::Table get(const std::string& key) {
        py::object k = py::str(key);
        py::object table = py::reinterpret_steal<py::object>(PyObject_GetItem(map_.ptr(), k.ptr()));
        if (!table) throw py::error_already_set();
        return view(table, key);
    }
    // `exchange_market` + "." + piece + "_" + N + "s"
    cf::Table bar(const std::string& exchange_market, const char* piece) {
        return get(exchange_market + "." + piece + "_" + bar_.text + "s");
    }

    const py::object& index() const { return index_; }
    const py::object& columns() const { return columns_; }
    std::ptrdiff_t rows() const { return rows_; }
    std::ptrdiff_t cols() const { return cols_; }

    // The rows every table shares, for the core.
    cf::Frame frame() {
        cf::Frame f;
        f.grid.ts = ts_.data();
        f.grid.n = rows_;
        f.grid.merge_step = bar_.merge_step;
        f.cols = cols_;
        f.dti = bar_.dti.cast<double>();
        f.grid.start_idx = rows_ > 0 ? vx::core::bars::start_idx(ts_[0], bar_.merge_step, f.dti) : 0;
        f.nan_limit = vx::constant("ROLLING_WINDOW_NAN_LIMIT").cast<double>();
        return f;
    }

private:
    cf::Table view(const py::object& table, const std::string& key) {
        py::object arr = table.attr("to_numpy")(py::arg("dtype") = vx::lib("np").attr("float64"));
        F64View v(arr, 2, "feature tables");
        if (views_.empty()) {
            index_ = table.attr("index");
            columns_ = table.attr("columns");
            rows_ = v.size(0);
            cols_ = v.size(1);
            I64View t(index_.attr("to_numpy")(), 1, "table times");
            ts_.resize(static_cast<std::size_t>(rows_));
            for (std::ptrdiff_t i = 0; i < rows_; ++i) ts_[i] = t(i);
        } else {
            py::object idx = table.attr("index"), cols = table.attr("columns");
            bool same = v.size(0) == rows_ && v.size(1) == cols_ &&
                        (idx.is(index_) || idx.attr("equals")(index_).cast<bool>()) &&
                        (cols.is(columns_) || cols.attr("equals")(columns_).cast<bool>());
            if (!same) vx::raise_value_error("only support tables on the same rows and symbols, not " + key);
        }
        cf::Table t{v.data(), v.stride(0), v.stride(1)};
        views_.push_back(std::move(v));
        keep_.push_back(arr);
        return t;
    }

    py::handle map_;
    const BarLength& bar_;
    std::vector<F64View> views_;
    std::vector<py::object> keep_;
    py::object index_, columns_;
    std::ptrdiff_t rows_ = 0, cols_ = 0;
    std::vector<int64_t> ts_;
};

// New output tables, stored into the map under their keys in creation order.
class Outputs {
public:
    explicit Outputs(const Inputs& in) : in_(in) {}
    cf::Out add(std::string key) {
        auto arr = vx::new_f64_matrix(in_.rows(), in_.cols());
        cf::Out o{arr.mutable_data(), in_.rows()};
        items_.emplace_back(std::move(key), std::move(arr));
        return o;
    }
    // The array of the i-th output (kept alive by the caller after store()).
    py::array_t<double, py::array::f_style> array(std::size_t i) const { return items_[i].second; }
    void store(py::handle features_map) {
        py::object frame_type = vx::lib("pd").attr("DataFrame");
        for (auto& [key, arr] : items_) {
            py::object df = frame_type(arr, py::arg("index") = in_.index(), py::arg("columns") = in_.columns(),
                                       py::arg("copy") = false);
            py::object k = py::str(key);
            if (PyObject_SetItem(features_map.ptr(), k.ptr(), df.ptr()) != 0) throw py::error_already_set();
        }
        items_.clear();
    }

private:
    const Inputs& in_;
    std::vector<std::pair<std::string, py::array_t<double, py::array::f_style>>> items_;
};

}  // namespace vx::price_families
