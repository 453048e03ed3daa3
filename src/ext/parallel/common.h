// Helpers shared by the parallel unit's sources.
#pragma once

#include "ext/frame/api.h"

#include <vector>

namespace vx::parallel {

// The wall-clock text (is_log true) or a monotonic reading in seconds.
inline py::object now(bool is_log) { return vx::unit("_tools", "get_current_time")(py::bool_(is_log)); }

// A new plain mapping with the items of `obj`, in their order.
inline py::dict fresh_dict(py::handle obj) {
    return py::module_::import("builtins").attr("dict")(obj);
}

// A with-block over a lock proxy: acquired on construction, released on
// every way out.
class Held {
public:
    explicit Held(py::handle lock) : lock_(py::reinterpret_borrow<py::object>(lock)) { lock_.attr("acquire")(); }
    ~Held() {
        py::error_scope keep;  // an exception in flight survives the release
        try {
            lock_.attr("release")();
        } catch (py::error_already_set&) {
        }
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    py::object lock_;
};

// A joblib backend for one runner call: a pool of workers forked from this
// process (joblib's default pool where the platform cannot fork).
py::object fork_pool_backend();

// Exactly n items of an iterable, with the host's unpacking errors.
std::vector<py::object> unpack(py::handle obj, std::size_t n);

}  // namespace vx::parallel
