// The engine side of a family call: the plan arguments read through the
// family's descriptor exactly as the direct side reads them (the same key
// tail, the same input keys), the engine's literals and operations, the
// open-bar rescaling and the insertion of each output under its key. A
// family's exprs_*.cpp file holds only its expressions.
#pragma once

#include "ext/feature/families/call.h"
#include "ext/feature/pynum.h"

#include <initializer_list>
#include <string>
#include <vector>

namespace vx::feature::exprs {

using families::Call;

class Exprs {
public:
    // a: self, exprs_map, then the family's plan arguments.
    Exprs(const char* family, Args a);

    const Call& call() const { return call_; }
    int64_t merge_step() const { return call_.merge_step(); }
    int64_t window() const { return call_.window(); }
    const std::string& em() const { return call_.market_short_name(); }
    // The reference market when one is given (tests true), else None.
    py::handle ref() const { return call_.ref_market(); }
    bool has_ref() const { return ref() && truth(ref()); }
    std::string short_name(py::handle market) const { return str(self_.attr("get_exchange_market_short_name")(market)); }

    // Literal of a piece of the market (grammar in family.h), or of `market`'s.
    py::object in(const std::string& piece) const { return lit(call_.input_key(call_.market(), piece)); }
    py::object in(py::handle market, const std::string& piece) const { return lit(call_.input_key(market, piece)); }
    py::object lit(const std::string& key) const;
    py::object ts() const { return lit("ts"); }

    // Ops.<name>(args...), positional.
    py::object op(const char* name, std::initializer_list<py::object> args) const;
    // merge_<kind>(x, merge_step, n, True, cx) with this call's merge step.
    py::object merge(const char* kind, const py::object& x, int64_t n, const py::object& cx) const;
    py::object mean(const py::object& x, const py::object& cx) const { return merge("mean", x, window(), cx); }
    // The open-bar sums scaled to full bars by the calculator's
    // adjust_cummulative_current_features.
    std::vector<py::object> adjust(const std::vector<py::object>& sums) const;

    // Inserts `value` under the key of output `name` for the market(s) `em`.
    void put(const std::string& name, const py::object& value) const { put(name, em(), value); }
    void put(const std::string& name, const std::string& em, const py::object& value) const;
    py::object done() const { return call_.result(); }

private:
    Call call_;
    py::handle self_;
    py::object expr_, ops_;
};

inline py::object gt(const py::object& a, const py::object& b) { return steal_result(PyObject_RichCompare(a.ptr(), b.ptr(), Py_GT)); }
inline py::object lt(const py::object& a, const py::object& b) { return steal_result(PyObject_RichCompare(a.ptr(), b.ptr(), Py_LT)); }
inline py::object num(double v) { return py::float_(v); }
inline py::object num(int v) { return py::int_(v); }

// The engine method of a family: `static vx::Define d = define("spread", &add);`
Define define(const char* family_name, Impl impl);

}  // namespace vx::feature::exprs
