// Helpers shared by the report writer and its plots: texts joined from parts,
// the palette, the standard legend and grid, and a figure that is always closed.
#pragma once

#include "ext/frame/api.h"

#include <initializer_list>

namespace vx::reports {

// The str() of every part, joined; integers print in plain decimal.
inline py::str join(std::initializer_list<py::object> parts) {
    py::list items;
    for (const py::object& p : parts) items.append(py::str(p));
    return py::str("").attr("join")(items);
}

inline py::object T(const char* s) { return py::str(s); }

// The run directory, "/results/" and the remaining parts.
inline py::str results_path(py::handle output_dir, py::handle model_name, std::initializer_list<py::object> rest) {
    py::list items;
    items.append(py::str(output_dir));
    items.append(py::str("/"));
    items.append(py::str(model_name));
    items.append(py::str("/results/"));
    for (const py::object& p : rest) items.append(py::str(p));
    return py::str("").attr("join")(items);
}

inline py::object save(py::handle data, py::handle content, const char* dtype, py::handle path,
                       py::object ni = py::int_(-1)) {
    return vx::unit("_tools", "save_data")(data, content, dtype, path, ni);
}

// The "tab10" colours, by index.
inline py::list palette() {
    return py::list(vx::lib("plt").attr("get_cmap")("tab10").attr("colors"));
}

inline py::object legend(py::handle ax, const char* loc) {
    return ax.attr("legend")(py::arg("loc") = loc, py::arg("fontsize") = 11, py::arg("framealpha") = 0.9,
                             py::arg("fancybox") = true, py::arg("shadow") = true);
}

inline void grid(py::handle ax) {
    ax.attr("grid")(true, py::arg("alpha") = 0.3, py::arg("linestyle") = "-", py::arg("linewidth") = 0.5);
}

inline void suptitle(py::handle fig, py::handle text, double y) {
    fig.attr("suptitle")(text, py::arg("fontsize") = 16, py::arg("fontweight") = "bold", py::arg("y") = y);
}

// Holds the one lock of this process under which report figures are made,
// drawn, saved and closed: pyplot's figure list and the plotting library's
// caches are not safe for two threads at once. The lock is a re-entrant
// threading lock, which lets other threads run while a caller waits for it.
// Declare it before the figure's FigureGuard, so it is released after the close.
class FigureLock {
  public:
    FigureLock();
    ~FigureLock();
    FigureLock(const FigureLock&) = delete;
    FigureLock& operator=(const FigureLock&) = delete;

  private:
    py::object lock_;
};

// Closes its figure when it leaves scope, also when drawing or saving failed,
// so a failed page never stays open in pyplot's figure list. A closed figure
// still holds its page's pixel buffer (the canvas and every drawn text keep
// the renderer) inside reference cycles, so the cycles are collected right
// away: the next page is drawn with only its own buffer alive.
class FigureGuard {
  public:
    explicit FigureGuard(py::object fig) : fig_(std::move(fig)) {}
    ~FigureGuard() {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);  // keep a pending error across the close
        try {
            vx::lib("plt").attr("close")(fig_);
            fig_ = py::object();
            py::module_::import("gc").attr("collect")();
        } catch (py::error_already_set&) {
        }
        PyErr_Restore(t, v, tb);
    }
    FigureGuard(const FigureGuard&) = delete;
    FigureGuard& operator=(const FigureGuard&) = delete;
    const py::object& fig() const { return fig_; }

  private:
    py::object fig_;
};

// Saves a figure through save_data. A page saved with a tight bounding box is
// first drawn once only to measure it; that pass writes no pixel, yet the
// canvas would give it a renderer of the full page, which the save keeps to
// the end beside the renderer of the cropped page: two page buffers at once.
// While the figure is saved here, the measuring pass gets a renderer of one
// pixel at the same resolution, reporting the page's size; the drawing pass
// gets the canvas's own renderer, so the file is the same.
void save_figure(py::handle fig, py::handle content, py::handle path);

}  // namespace vx::reports

