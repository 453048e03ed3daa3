// Saving a report figure: the measuring pass of a tight save gets a renderer
// of one pixel instead of a second page-sized pixel buffer.
#include "ext/model/reports.h"

#include <pybind11/gil_safe_call_once.h>

namespace vx::reports {

namespace {

py::object agg() { return py::module_::import("matplotlib.backends.backend_agg"); }

// The tight save measures the figure by drawing it with the figure's draw
// method replaced by a stand-in that stops at once: nothing is ever drawn
// into the renderer of that pass, it only serves text and artist extents.
bool measuring(py::handle fig) { return py::dict(fig.attr("__dict__")).contains("draw"); }

py::object renderer_for(py::handle canvas) {
    py::object fig = canvas.attr("figure");
    if (!measuring(fig)) return py::type::of(canvas).attr("get_renderer")(canvas);
    py::tuple size = fig.attr("bbox").attr("size");
    py::object renderer = agg().attr("RendererAgg")(1, 1, fig.attr("dpi"));
    renderer.attr("width") = size[0];
    renderer.attr("height") = size[1];
    canvas.attr("_lastKey") = py::none();  // the drawing pass makes its own renderer
    return renderer;
}

// Puts the measuring-pass renderer on a canvas for the duration of one save.
class RendererHook {
  public:
    explicit RendererHook(py::object canvas) : canvas_(std::move(canvas)) {
        bool agg_canvas = py::isinstance(canvas_, agg().attr("FigureCanvasAgg"));
        if (!agg_canvas || py::dict(canvas_.attr("__dict__")).contains("get_renderer")) return;
        py::object c = canvas_;  // the cycle it makes ends when the hook is removed
        canvas_.attr("get_renderer") = py::cpp_function([c]() { return renderer_for(c); });
        set_ = true;
    }
    ~RendererHook() {
        if (!set_) return;
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        if (PyObject_DelAttrString(canvas_.ptr(), "get_renderer") != 0) PyErr_Clear();
        PyErr_Restore(t, v, tb);
    }
    RendererHook(const RendererHook&) = delete;
    RendererHook& operator=(const RendererHook&) = delete;

  private:
    py::object canvas_;
    bool set_ = false;
};

py::handle figure_lock() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage
        .call_once_and_store_result([] { return py::module_::import("threading").attr("RLock")(); })
        .get_stored();
}

}  // namespace

FigureLock::FigureLock() : lock_(py::reinterpret_borrow<py::object>(figure_lock())) { lock_.attr("acquire")(); }

FigureLock::~FigureLock() {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyObject* released = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
    if (released) Py_DECREF(released);
    else PyErr_Clear();
    PyErr_Restore(t, v, tb);
}

void save_figure(py::handle fig, py::handle content, py::handle path) {
    RendererHook hook(fig.attr("canvas"));
    save(fig, content, "figure", path);
}

}  // namespace vx::reports
