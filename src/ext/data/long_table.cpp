// The long features table: one row per (ts, symbol) cell that carries a label,
// one column per basic, feature, label and decay-label key of a features map.
// The kept cells are found first from the label tables; every column is then
// gathered at those cells only, instead of stacking every table whole.
#include "ext/data/common.h"

#include "core/data/series_ops.h"

#include <vector>

namespace {

using vcore::data::TableView;
using vx::truth;

// Builds the positions 0 to n-1, used in place of an indexer lookup when two axes match, so that
// get_indexer is not called for them.
py::array_t<int64_t> identity(int64_t n) {
    py::array_t<int64_t> out(n);
    for (int64_t i = 0; i < n; ++i) out.mutable_data()[i] = i;
    return out;
}

// Forces an indexer result into a contiguous int64 array, so that its data pointer can be handed
// straight to the core scans with the GIL released.
py::array_t<int64_t> as_positions(py::object arr) {
    return py::reinterpret_borrow<py::array_t<int64_t>>(
        vx::lib("np").attr("ascontiguousarray")(arr, py::arg("dtype") = vx::lib("np").attr("int64")));
}

// Positions of `axis` labels within `target` (-1 where absent); identity when equal.
py::array_t<int64_t> place_in(py::handle target, py::handle axis) {
    // The shortcut matches on the same object or on pandas equality; either way every label of the
    // axis maps to its own position.
    if (axis.ptr() == target.ptr() || truth(target.attr("equals")(axis))) return identity(py::len(axis));
    return as_positions(target.attr("get_indexer")(axis));
}

// For every label of `target`, its position in `axis` (-1 where absent).
py::array_t<int64_t> lookup_of(py::handle axis, py::handle target) {
    // The reverse direction of place_in: the result has one entry per label of target, and
    // gather_cells reads it as the row or column of the table for each kept cell.
    if (axis.ptr() == target.ptr() || truth(axis.attr("equals")(target))) return identity(py::len(target));
    return as_positions(axis.attr("get_indexer")(target));
}

// A table's values as float64, with a view over them.
struct Values {
    py::object arr;
    TableView view;
};

// The float64 array is kept in Values next to the view, because the view's pointer and strides
// point into it and would dangle if the array were freed.
Values values_of(py::handle table) {
    Values out;
    out.arr = table.attr("to_numpy")(py::arg("dtype") = vx::lib("np").attr("float64"));
    vx::F64View v(out.arr, 2, "table");
    out.view = TableView{v.data(), v.size(0), v.size(1), v.stride(0), v.stride(1)};
    return out;
}

// Takes the union only when an axis differs from the union so far. The vector must not be empty;
// the callers pass one axis per label table.
py::object union_of(const std::vector<py::object>& axes) {
    py::object u = axes[0];
    for (size_t i = 1; i < axes.size(); ++i)
        if (axes[i].ptr() != u.ptr() && !truth(u.attr("equals")(axes[i]))) u = u.attr("union")(axes[i]);
    return u;
}

py::object transform_features_map_to_full_features_df(vx::Args a) {
    py::handle features_map = a[0];
    py::object pd = vx::lib("pd");
    py::object get_required_cols = vx::unit("_tools", "get_required_cols");
    py::list required = vx::unit("_tools", "Constants").attr("get_basic_features")();
    py::object keys = features_map.attr("keys")();
    for (auto k : get_required_cols(keys)) required.append(k);
    py::list ret_cols = get_required_cols(keys, "label");

    std::vector<py::object> tables;
    for (auto k : required) tables.push_back(features_map[k]);
    std::vector<py::object> ret_tables;
    for (auto k : ret_cols) ret_tables.push_back(features_map[k]);

    // the time and symbol axes of the labelled cells
    py::object first = tables[0];
    py::list names;
    names.append(first.attr("index").attr("name"));
    names.append(first.attr("columns").attr("name"));
    py::object times, symbols;
    // With no label keys there are no cells to keep, so the frame has zero rows but still has
    // every required column and the names of both axes.
    if (ret_tables.empty()) {
        times = first.attr("index")[py::slice(0, 0, 1)];
        symbols = first.attr("columns")[py::slice(0, 0, 1)];
    } else {
        std::vector<py::object> idx, cols;
        for (auto& t : ret_tables) {
            idx.push_back(t.attr("index"));
            cols.push_back(t.attr("columns"));
        }
        times = union_of(idx);
        symbols = union_of(cols);
    }
    const int64_t n_t = py::len(times), n_s = py::len(symbols);

    // kept cells: at least one label holds a value
    std::vector<char> mask(static_cast<size_t>(n_t * n_s), 0);
    // Marks in one shared mask every (time, symbol) cell that some label table holds. The
    // positions map each table's own rows and columns onto the union axes.
    for (auto& t : ret_tables) {
        Values v = values_of(t);
        auto row_pos = place_in(times, t.attr("index"));
        auto col_pos = place_in(symbols, t.attr("columns"));
        // The GIL is released only after row_pos and col_pos are built; they and v stay alive
        // until the scan returns.
        py::gil_scoped_release release;
        vcore::data::mark_present(v.view, row_pos.data(), col_pos.data(), n_s, mask);
    }
    // t_code and s_code map a union position to its code in the levels, with -1 for positions that
    // no kept cell uses.
    std::vector<int64_t> kt, ks, t_code(static_cast<size_t>(n_t), -1), s_code(static_cast<size_t>(n_s), -1);
    py::list t_used, s_used;
    {
        std::vector<int64_t> t_take, s_take;
        for (int64_t i = 0; i < n_t; ++i)
            for (int64_t j = 0; j < n_s; ++j)
                if (mask[static_cast<size_t>(i * n_s + j)]) {
                    kt.push_back(i);
                    ks.push_back(j);
                    // Times are visited in rising order, so numbering them on first use already
                    // gives rising codes.
                    if (t_code[static_cast<size_t>(i)] < 0) {
                        t_code[static_cast<size_t>(i)] = static_cast<int64_t>(t_take.size());
                        t_take.push_back(i);
                    }
                    // Symbols are first only flagged, because their first-use order is not sorted.
                    // For example, kept cells (0,2) then (1,0) meet symbol 2 first; the pass below
                    // then gives symbol 0 code 0 and symbol 2 code 1.
                    if (s_code[static_cast<size_t>(j)] < 0) s_code[static_cast<size_t>(j)] = 1;
                }
        int64_t c = 0;
        for (int64_t j = 0; j < n_s; ++j)
            if (s_code[static_cast<size_t>(j)] >= 0) {
                s_code[static_cast<size_t>(j)] = c++;
                s_take.push_back(j);
            }
        for (auto i : t_take) t_used.append(i);
        for (auto j : s_take) s_used.append(j);
    }
    const int64_t n_kept = static_cast<int64_t>(kt.size());

    // gather every column at the kept cells
    auto block = vx::new_f64_matrix(n_kept, static_cast<py::ssize_t>(tables.size()));
    // Cached by index object identity, so tables that share one index object compute their row
    // lookup once.
    std::vector<std::pair<py::object, py::array_t<int64_t>>> row_maps;  // by time index object
    for (size_t c = 0; c < tables.size(); ++c) {
        py::object t = tables[c];
        py::object index = t.attr("index");
        size_t m = 0;
        while (m < row_maps.size() && row_maps[m].first.ptr() != index.ptr()) ++m;
        if (m == row_maps.size()) row_maps.emplace_back(index, lookup_of(index, times));
        py::array_t<int64_t> row_of = row_maps[m].second;
        auto col_of = lookup_of(t.attr("columns"), symbols);
        // Lookups are still built when nothing is kept; only the value conversion and the gather
        // are skipped.
        if (n_kept == 0) continue;
        Values v = values_of(t);
        // Column c of the block is taken as n_kept contiguous doubles, which relies on the matrix
        // being column-major.
        double* out = block.mutable_data() + c * static_cast<size_t>(n_kept);
        py::gil_scoped_release release;
        vcore::data::gather_cells(v.view, row_of.data(), col_of.data(), kt.data(), ks.data(), n_kept, out);
    }

    py::array_t<int64_t> codes_t(n_kept), codes_s(n_kept);
    for (int64_t q = 0; q < n_kept; ++q) {
        codes_t.mutable_data()[q] = t_code[static_cast<size_t>(kt[static_cast<size_t>(q)])];
        codes_s.mutable_data()[q] = s_code[static_cast<size_t>(ks[static_cast<size_t>(q)])];
    }
    py::object np = vx::lib("np");
    // The levels hold only the times and symbols that are used, so no level label is left without
    // a kept cell.
    py::object level_t = times.attr("take")(np.attr("asarray")(t_used, py::arg("dtype") = np.attr("int64")));
    py::object level_s = symbols.attr("take")(np.attr("asarray")(s_used, py::arg("dtype") = np.attr("int64")));
    // Integrity checks are skipped because each code was built in range of its level.
    py::object index = pd.attr("MultiIndex")(py::arg("levels") = py::make_tuple(level_t, level_s),
                                             py::arg("codes") = py::make_tuple(codes_t, codes_s),
                                             py::arg("names") = names, py::arg("verify_integrity") = false);
    // copy=False lets the frame keep the gathered block without copying it.
    return pd.attr("DataFrame")(block, py::arg("index") = index, py::arg("columns") = pd.attr("Index")(required),
                                py::arg("copy") = false);
}
vx::Define d_tf("", "transform_features_map_to_full_features_df", "features_map",
                &transform_features_map_to_full_features_df);

}  // namespace
