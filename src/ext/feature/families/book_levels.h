// Order-book levels of the book families: level 1 is the best bid and offer
// (as Python compares, so 1.0 and True are too); any other level names its
// depth tables by its text.
#pragma once

#include "ext/frame/api.h"

#include <string>
#include <vector>

namespace vx::feature::families {

inline bool is_best_level(py::handle level) {
    const int r = PyObject_RichCompareBool(level.ptr(), py::int_(1).ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The pieces with "{l}" replaced by the level's text.
inline std::vector<std::string> level_pieces(const std::vector<const char*>& pieces, py::handle level) {
    const std::string text = str(level);
    std::vector<std::string> out;
    for (std::string p : pieces) {
        const auto at = p.find("{l}");
        if (at != std::string::npos) p.replace(at, 3, text);
        out.push_back(p);
    }
    return out;
}

}  // namespace vx::feature::families
