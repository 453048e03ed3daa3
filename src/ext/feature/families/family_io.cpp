/*
 * Turns plan arguments into checked 64-bit integers and bar lengths, builds feature-map keys, and
 * reads and writes map entries through the generic mapping protocol. It also works out the rows
 * and symbols a group of tables is computed on, using pandas index unions. Inputs are loaded as
 * float64 views on those axes, and results go into new column-major matrices that are wrapped back
 * into DataFrames. Axes come first, because load, new_out, to_frame and realign all take them;
 * realign moves a finished output onto wider axes.
 */
#include "ext/feature/families/family_io.h"

namespace vx::famio {

namespace {
// The identity test skips pandas' element-wise equals when both sides are the same index object;
// equals also accepts distinct indexes with equal values.
bool same_index(py::handle a, py::handle b) { return a.is(b) || py::cast<bool>(a.attr("equals")(b)); }
}  // namespace

// ---------------------------------------------------------------- arguments

int64_t as_int(py::handle v, const char* name) {
    // PyNumber_Index accepts ints and objects with __index__ but raises TypeError for floats, so
    // 5.0 is refused rather than truncated.
    PyObject* idx = PyNumber_Index(v.ptr());
    if (!idx) throw py::error_already_set();
    py::object o = py::reinterpret_steal<py::object>(idx);
    int overflow = 0;
    // Overflow is reported through the flag, not as an exception, so 2**63 gets the named
    // ValueError instead of an OverflowError.
    long long x = PyLong_AsLongLongAndOverflow(o.ptr(), &overflow);
    if (overflow) raise_value_error(std::string("only support ") + name + " that fits in 64 bits");
    // A result of -1 is a valid value; it means failure only when an error is also pending.
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    return x;
}

std::string short_name(py::handle self, py::handle exchange_market) {
    return str(self.attr("get_exchange_market_short_name")(exchange_market));
}

void check_merge_step(int64_t merge_step) {
    if (merge_step < 1) raise_value_error("only support merge_step of at least 1, got " + std::to_string(merge_step));
}

int64_t step_arg(py::handle v, const char* name) {
    int64_t s = as_int(v, name);
    if (s < 1) raise_value_error(std::string("only support ") + name + " of at least 1, got " + str(v));
    return s;
}

// DUMP_TIME_INTERVAL is read at construction, so a change to the constant takes effect on the next
// call.
BarLength::BarLength(py::handle merge_step_arg) {
    dti = constant("DUMP_TIME_INTERVAL");
    merge_step = as_int(merge_step_arg, "merge_step");
    check_merge_step(merge_step);
    // The product is taken on the Python objects, so the key text keeps Python's formatting: an
    // integer interval of 60 with merge_step 5 gives "300".
    seconds = dti * py::reinterpret_borrow<py::object>(merge_step_arg);
    text = str(seconds);
}

int64_t BarLength::window_of(py::handle signal_time) const {
    // Python floor division: signal_time 900 over 300 seconds gives 3 bars, while 299 gives 0 and
    // is refused. A float quotient such as 3.0 is rejected by as_int.
    py::object q = py::reinterpret_steal<py::object>(PyNumber_FloorDivide(signal_time.ptr(), seconds.ptr()));
    if (!q) throw py::error_already_set();
    int64_t steps = as_int(q, "signal_time");
    if (steps < 1)
        raise_value_error("only support signal_time of at least one merged bar (" + text + " seconds), got " +
                          str(signal_time));
    return steps;
}

int64_t dump_time_interval() { return as_int(constant("DUMP_TIME_INTERVAL"), "DUMP_TIME_INTERVAL"); }

double nan_limit() { return py::cast<double>(constant("ROLLING_WINDOW_NAN_LIMIT")); }

// --------------------------------------------------------------------- keys

std::string key(const char* family, const char* name, const std::vector<std::string>& parts) {
    // The call key("macd", "macd0", {"6", "12", "26", "9", "Bi_Sw"}) gives
    // "macd|macd0|6-12-26-9-Bi_Sw"; with no parts the key ends in a bare "|".
    std::string k = std::string(family) + "|" + name + "|";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) k += "-";
        k += parts[i];
    }
    return k;
}

py::object get(py::handle fm, const std::string& k) {
    py::str s(k);
    // A missing key raises the mapping's own KeyError, which is left pending and rethrown.
    PyObject* v = PyObject_GetItem(fm.ptr(), s.ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

std::vector<py::object> lookup(py::handle fm, const std::string& prefix, const std::vector<const char*>& pieces,
                               const std::string& suffix) {
    std::vector<py::object> out;
    out.reserve(pieces.size());
    for (const char* piece : pieces) out.push_back(get(fm, prefix + piece + suffix));
    return out;
}

void store(py::handle fm, const std::string& k, py::object table) {
    if (PyObject_SetItem(fm.ptr(), py::str(k).ptr(), table.ptr()) < 0) throw py::error_already_set();
}

// --------------------------------------------------------------------- axes

Axes axes_of(py::handle df) {
    Axes ax;
    ax.index = df.attr("index");
    ax.columns = df.attr("columns");
    // ts borrows ts_arr's buffer, so it is valid only while an Axes holding that array is alive.
    ax.ts_arr = lib("np").attr("ascontiguousarray")(ax.index, "int64");
    I64View v(ax.ts_arr, 1, "the row times");
    ax.ts = v.data();
    ax.rows = py::len(ax.index);
    ax.cols = py::len(ax.columns);
    return ax;
}

bool same_axes(const Axes& a, const Axes& b) {
    return same_index(a.index, b.index) && same_index(a.columns, b.columns);
}

Axes union_axes(const Axes& base, const std::vector<py::object>& tables) {
    py::object index = base.index, columns = base.columns;
    bool changed = false;
    for (const auto& t : tables) {
        py::object ti = t.attr("index"), tc = t.attr("columns");
        // The union accumulates table by table, and a change in either axis forces new axes.
        if (!same_index(index, ti)) {
            index = index.attr("union")(ti);
            changed = true;
        }
        if (!same_index(columns, tc)) {
            columns = columns.attr("union")(tc);
            changed = true;
        }
    }
    // Returning base unchanged keeps its ts pointer and avoids building a probe frame.
    if (!changed) return base;
    // An empty frame on the united axes lets axes_of derive the row times exactly as it does for a
    // real table.
    py::object probe = lib("pd").attr("DataFrame")(py::arg("index") = index, py::arg("columns") = columns);
    return axes_of(probe);
}

Axes union_of(const Axes& a, const Axes& b) {
    if (same_axes(a, b)) return a;
    // b is wrapped in an empty frame so union_axes can read its index and columns as it reads a
    // table's.
    py::object probe = lib("pd").attr("DataFrame")(py::arg("index") = b.index, py::arg("columns") = b.columns);
    return union_axes(a, {probe});
}

int64_t first_time(const Axes& ax) {
    if (ax.rows < 1) throw py::index_error("index 0 is out of bounds for axis 0 with size 0");
    return ax.ts[0];
}

// ------------------------------------------------------------ inputs, outputs

Table load(py::handle df, const Axes& ax) {
    py::object frame = py::reinterpret_borrow<py::object>(df);
    // The frame is reindexed only when an axis differs, so aligned inputs skip the copy; missing
    // rows or symbols become NaN.
    if (!same_index(frame.attr("index"), ax.index) || !same_index(frame.attr("columns"), ax.columns))
        frame = frame.attr("reindex")(py::arg("index") = ax.index, py::arg("columns") = ax.columns);
    py::object arr = frame.attr("to_numpy")();
    py::object np = lib("np");
    py::object dtype = arr.attr("dtype");
    if (!dtype.equal(np.attr("dtype")("float64"))) arr = np.attr("asarray")(arr, "float64");
    F64View v(arr, 2, "feature tables");
    Table t;
    // keep holds the array so p stays valid. The strides come from the view, so whichever layout
    // to_numpy returns is read correctly.
    t.keep = arr;
    t.p = v.data();
    t.rs = v.stride(0);
    t.cs = v.stride(1);
    return t;
}

Out new_out(const Axes& ax) {
    Out o;
    // Fortran order makes each column contiguous, which is why col(j) is p + j * rows.
    o.arr = new_f64_matrix(ax.rows, ax.cols);
    o.p = o.arr.mutable_data();
    o.rows = ax.rows;
    return o;
}

py::object to_frame(const Out& o, const Axes& ax) {
    return lib("pd").attr("DataFrame")(o.arr, py::arg("index") = ax.index, py::arg("columns") = ax.columns,
                                       py::arg("copy") = false);
}

Out realign(const Out& o, const Axes& from, const Axes& to) {
    // The output is wrapped on its own axes and reindexed, so cells the source lacks come back as
    // NaN before they are copied.
    py::object moved = to_frame(o, from).attr("reindex")(py::arg("index") = to.index, py::arg("columns") = to.columns);
    Table t = load(moved, to);
    Out r = new_out(to);
    // The copy goes into a fresh column-major output because the loaded table may be strided or
    // still share the reindexed frame's data.
    for (py::ssize_t j = 0; j < to.cols; ++j) {
        Col c = t.col(j);
        double* d = r.col(j);
        for (py::ssize_t i = 0; i < to.rows; ++i) d[i] = c[i];
    }
    return r;
}

}  // namespace vx::famio
