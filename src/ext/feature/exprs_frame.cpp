// The frame every engine family method shares (see exprs.h).
#include "ext/feature/exprs.h"

namespace vx::feature::exprs {

// self_ is a borrowed handle to a[0], and expr_ and Ops are looked up once for the whole family
// call.
Exprs::Exprs(const char* family, Args a) : call_(families::get(family), a, true), self_(a[0]) {
    expr_ = self_.attr("expr");
    ops_ = expr_.attr("Ops");
}

py::object Exprs::lit(const std::string& key) const { return expr_.attr("Literal")(key); }

py::object Exprs::op(const char* name, std::initializer_list<py::object> args) const {
    py::tuple t(args.size());
    std::size_t i = 0;
    // The arguments are packed into a positional tuple in the order given, with no keywords.
    for (const py::object& v : args) t[i++] = v;
    return steal_result(PyObject_Call(ops_.attr(name).ptr(), t.ptr(), nullptr));
}

py::object Exprs::merge(const char* kind, const py::object& x, int64_t n, const py::object& cx) const {
    return op((std::string("merge_") + kind).c_str(),
              {x, py::int_(merge_step()), py::int_(n), py::bool_(true), cx});
}

std::vector<py::object> Exprs::adjust(const std::vector<py::object>& sums) const {
    py::list given;
    for (const auto& s : sums) given.append(s);
    // The calculator receives the ts literal, its first value, the merge step and the sums as a
    // list. Its returned sequence is copied back in the same order.
    py::object out = self_.attr("adjust_cummulative_current_features")(ts(), op("first", {ts()}),
                                                                       py::int_(merge_step()), given);
    std::vector<py::object> result;
    // Each item is borrowed into an owning object, so the results outlive the returned container.
    for (py::handle v : out) result.push_back(py::reinterpret_borrow<py::object>(v));
    return result;
}

void Exprs::put(const std::string& name, const std::string& em, const py::object& value) const {
    // The output key comes from the family descriptor via call_.key. A failed insert surfaces as
    // the pending Python error.
    if (PyObject_SetItem(call_.result().ptr(), py::str(call_.key(name, em)).ptr(), value.ptr()) < 0)
        throw py::error_already_set();
}

Define define(const char* family_name, Impl impl) {
    const families::Family& f = families::get(family_name);
    // the direct method's parameters, the map first
    const std::string params = "self, exprs_map" + f.signature.substr(std::string("self, features_map").size());
    return Define("VORNFeatureCalculator", f.method_for("exprs").c_str(), params.c_str(), impl);
}

}  // namespace vx::feature::exprs
