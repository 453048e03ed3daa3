// The trigger test and the event scan of one label: time and cumulative moves
// of the day-window price table, one stream per symbol or one shared stream.
#include "core/sampler/scan.h"
#include "core/threads/pool.h"
#include "ext/frame/arrays.h"
#include "ext/frame/error_notes.h"

#include <algorithm>
#include <vector>

namespace {

namespace cs = vx::core::sampler;

// Returns a >= b under Python's own comparison; a comparison that raises (result below zero) is
// passed on as the Python error rather than read as false.
bool compare(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GE);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The mode's fixed message, with a note naming the value given.
[[noreturn]] void refuse_mode(py::handle mode) { vx::raise_with_value_note("only support any and all", "trigger_mode", mode); }

// Arguments are (mode, min_time, min_move, time, move), and both tests use >=. For example, with
// min_time 60, min_move 0.01, time 90 and move 0.005, "any" gives True and "all" gives False. With
// "any", the move test is skipped once time alone triggers. Any other mode raises.
py::object check_is_triggered(vx::Args a) {
    py::handle mode = a[0];
    if (vx::is_text(mode, "any")) return py::bool_(compare(a[3], a[1]) || compare(a[4], a[2]));
    if (vx::is_text(mode, "all")) return py::bool_(compare(a[3], a[1]) && compare(a[4], a[2]));
    refuse_mode(mode);
}
vx::Define d_check("", "check_is_triggered", "trigger_mode, min_time, min_move, time, move", &check_is_triggered);

// Unknown text becomes unsupported instead of raising here, so sample_valid_data can refuse it
// only when there is something to scan.
cs::Trigger trigger_of(py::handle mode) {
    if (vx::is_text(mode, "any")) return cs::Trigger::any;
    if (vx::is_text(mode, "all")) return cs::Trigger::all;
    return cs::Trigger::unsupported;
}

py::object sample_valid_data(vx::Args a) {
    py::handle price = a[0];
    bool shared = vx::truth(a[2]);
    cs::Trigger mode = trigger_of(a[3]);
    double min_time = vx::real_arg(a[4], "min_time");
    double min_move = vx::real_arg(a[5], "min_move");
    py::object np = vx::lib("np");
    py::object index = price.attr("index"), columns = price.attr("columns");
    py::object ts = np.attr("asarray")(index, py::arg("dtype") = "int64");
    py::object values = np.attr("asarray")(price.attr("to_numpy")(py::arg("dtype") = "float64"));
    py::object valid = np.attr("asarray")(a[1], py::arg("dtype") = "bool");
    vx::I64View tv(ts, 1, "the price index");
    vx::F64View pv(values, 2, "price");
    const py::ssize_t n = pv.size(0), m = pv.size(1);
    if (tv.size(0) != n) vx::raise_value_error("only support a price index of one time per row");
    py::tuple vshape = valid.attr("shape");
    if (py::len(vshape) != 2 || vshape[0].cast<py::ssize_t>() != n || vshape[1].cast<py::ssize_t>() != m)
        vx::raise_value_error("only support a validity array of the price table's shape");
    // A column-major uint8 copy, so symbol j's validity is vv[j*n .. j*n+n), the same layout that
    // move, out and the loops below index.
    auto vmask = py::array_t<uint8_t, py::array::f_style | py::array::forcecast>::ensure(valid.attr("astype")("uint8"));
    if (!vmask) throw py::error_already_set();
    const uint8_t* vv = vmask.data();

    // Shared mode scans one stream, or none when there are no columns. Otherwise there is one
    // stream per symbol.
    const py::ssize_t streams = shared ? (m > 0 ? 1 : 0) : m;
    // With no rows or no streams, any mode is accepted and the all-false shape comes back
    // unscanned.
    if (mode == cs::Trigger::unsupported && n > 0 && streams > 0) refuse_mode(a[3]);

    // Column-major, so out[j*n+i] is row i of symbol j, the layout both branches write.
    auto sampled = py::array_t<bool, py::array::f_style>({n, m});
    bool* out = sampled.mutable_data();
    {
        py::gil_scoped_release release;
        namespace vt = vx::core::threads;
        // The index value of each row minus row 0's, divided by 1e9. For example, rows 1.5e9 apart
        // give 1.5. With n = 0 the loop never reads tv(0).
        std::vector<double> time_cs(n);
        for (py::ssize_t i = 0; i < n; ++i) time_cs[i] = static_cast<double>(tv(i) - tv(0)) / 1e9;
        if (shared && m > 0) {
            std::vector<double> move(n * m), mean(n);
            std::vector<uint8_t> flags(n), valid_s(n);
            vt::parallel_for(m, [&](std::ptrdiff_t j) {
                cs::cumulative_move(pv.column(j), pv.stride(0), n, move.data() + j * n);
            });
            // each row's mean over the symbols in symbol order, rows in blocks
            constexpr py::ssize_t kRows = 4096;
            // Rows are split into ceil(n/4096) blocks. For example, n = 10000 gives 3 blocks, the
            // last covering rows 8192 to 9999. Each row adds the symbols in fixed order, so the
            // mean does not depend on threading. A row counts as valid only where every symbol is
            // valid.
            vt::parallel_for((n + kRows - 1) / kRows, [&](std::ptrdiff_t b) {
                const py::ssize_t end = std::min<py::ssize_t>(n, (b + 1) * kRows);
                for (py::ssize_t i = b * kRows; i < end; ++i) {
                    double s = 0.0;
                    uint8_t ok = 1;
                    for (py::ssize_t j = 0; j < m; ++j) {
                        s += move[j * n + i];
                        ok &= vv[j * n + i] != 0;
                    }
                    // This branch requires m > 0, so the division is defined.
                    mean[i] = s / static_cast<double>(m);
                    valid_s[i] = ok;
                }
            });
            // One scan of the mean stream; its flags are copied into every symbol's column, so all
            // symbols share the same sampled rows.
            cs::scan_stream(time_cs.data(), mean.data(), valid_s.data(), n, mode, min_time, min_move, flags.data());
            for (py::ssize_t j = 0; j < m; ++j)
                for (py::ssize_t i = 0; i < n; ++i) out[j * n + i] = flags[i] != 0;
        } else {
            vt::parallel_for(m, [&](std::ptrdiff_t j) {
                // this thread's scratch, kept from symbol to symbol
                thread_local std::vector<double> move;
                thread_local std::vector<uint8_t> flags, valid_s;
                // The buffers outlive each call, so they are resized to this call's n before use.
                // Each j writes only its own column of out.
                move.resize(n);
                flags.resize(n);
                valid_s.resize(n);
                cs::cumulative_move(pv.column(j), pv.stride(0), n, move.data());
                for (py::ssize_t i = 0; i < n; ++i) valid_s[i] = vv[j * n + i] != 0;
                cs::scan_stream(time_cs.data(), move.data(), valid_s.data(), n, mode, min_time, min_move, flags.data());
                for (py::ssize_t i = 0; i < n; ++i) out[j * n + i] = flags[i] != 0;
            });
        }
    }
    // sample_data reindexes this mask to each label's rows and columns, filling false.
    return vx::lib("pd").attr("DataFrame")(sampled, py::arg("index") = index, py::arg("columns") = columns);
}
vx::Define d_scan("", "sample_valid_data", "price, is_valid, is_move_shared, trigger_mode, min_time, min_move",
                  &sample_valid_data);

}  // namespace
