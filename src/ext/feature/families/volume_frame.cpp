/*
 * Implements the steps shared by the trade/reference volume families: loading a market's tables
 * onto one set of axes with a bar context, turning the positional arguments into settings and key
 * parts, and running a whole family call. trade_ref_differences computes one output per name for
 * the trade market and stores it, then returns the map when no reference is given. Otherwise it
 * repeats this for the reference market, reindexes both sides onto their union and stores trade
 * minus reference for each name. Every stored key starts from the tail that TradeRefCall builds,
 * and each market's column rules read the context that load_market creates.
 */
#include "ext/feature/families/volume_frame.h"

#include "core/features/volume.h"

namespace vx::volfam {

// The axes are the union of `anchor` and every table's axes, and each table is viewed on them; the
// bar context is built last, from the settled times and row count, the dump interval, the NaN
// limit and the caller's ts0.
Market load_market(const Axes& anchor, const std::vector<py::object>& tables, int64_t merge_step, int64_t ts0) {
    Market m;
    m.ax = union_axes(anchor, tables);
    m.t.reserve(tables.size());
    for (const auto& t : tables) m.t.push_back(load(t, m.ax));
    m.ctx = std::make_unique<core::features::BarContext>(m.ax.ts, m.ax.rows, merge_step,
                                                         static_cast<double>(dump_time_interval()), nan_limit(), ts0);
    return m;
}

// Any error from resolving the trade market's short name is raised before one from converting
// merge_step or signal_time.
TradeRefCall::TradeRefCall(Args a) : self(a[0]), fm(a[1]), trade_arg(a[4]), ref_arg(a[5]) {
    dti = dump_time_interval();
    trade_em = short_name(self, trade_arg);
    const famio::BarLength bar(a[2]);
    merge_step = bar.merge_step;
    step = bar.window_of(a[3]);
    suffix = bar.text + "s";
    // The tail holds the merge_step and signal_time texts as given; each key() call appends short
    // names to a copy of it.
    tail = {str(a[2]), str(a[3])};
}

bool TradeRefCall::has_ref() const {
    // Uses Python truthiness, so any false ref_exchange_market means there is no reference; an
    // error raised by its truth test is rethrown.
    int truth = PyObject_IsTrue(ref_arg.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
}

// Works on a copy of the tail: for example, tail {"60", "300"} with em "Bi_Sp" gives the parts 60,
// 300, Bi_Sp.
std::string TradeRefCall::key(const char* family, const char* name, const std::string& em) const {
    std::vector<std::string> p = tail;
    p.push_back(em);
    return volfam::key(family, name, p);
}

std::string TradeRefCall::key(const char* family, const char* name, const std::string& em,
                              const std::string& em2) const {
    std::vector<std::string> p = tail;
    p.push_back(em);
    p.push_back(em2);
    return volfam::key(family, name, p);
}

namespace {

// All outputs are allocated before each_column releases the GIL; rule then fills column j of every
// output.
std::vector<Out> compute(const Market& m, int64_t step, std::size_t count, ColumnRule rule) {
    std::vector<Out> outs;
    for (std::size_t k = 0; k < count; ++k) outs.push_back(new_out(m.ax));
    each_column(m.ax.cols, [&](py::ssize_t j) { rule(m, step, j, outs); });
    return outs;
}

void store_all(const TradeRefCall& call, const char* family, const std::vector<const char*>& names,
               const std::vector<Out>& outs, const Axes& ax, const std::string& em) {
    // Stores output k under name k, so outs must hold at least as many entries as names.
    for (std::size_t k = 0; k < names.size(); ++k) store(call.fm, call.key(family, names[k], em), to_frame(outs[k], ax));
}

}  // namespace

py::object trade_ref_differences(Args a, const char* family, const std::vector<const char*>& names,
                                 const std::vector<const char*>& pieces, std::size_t anchor_piece, ColumnRule rule) {
    const TradeRefCall call(a);
    auto tables = call.trade_tables(pieces);
    // The anchor piece sets the rows and symbols; its first time becomes ts0 for both markets,
    // giving them one rescaling origin.
    const Axes anchor = axes_of(tables[anchor_piece]);
    const int64_t ts0 = first_time(anchor);
    const Market trade = load_market(anchor, tables, call.merge_step, ts0);
    std::vector<Out> t = compute(trade, call.step, names.size(), rule);
    store_all(call, family, names, t, trade.ax, call.trade_em);
    if (!call.has_ref()) return call.result();

    const std::string ref_em = call.ref_em();
    const Market ref = load_market(anchor, call.ref_tables(pieces), call.merge_step, ts0);
    std::vector<Out> r = compute(ref, call.step, names.size(), rule);
    store_all(call, family, names, r, ref.ax, ref_em);

    const Axes both = union_of(trade.ax, ref.ax);
    // Each side is reindexed only when its axes differ from the union.
    if (!same_axes(both, trade.ax))
        for (auto& o : t) o = realign(o, trade.ax, both);
    if (!same_axes(both, ref.ax))
        for (auto& o : r) o = realign(o, ref.ax, both);
    std::vector<Out> diffs;
    for (std::size_t k = 0; k < names.size(); ++k) diffs.push_back(new_out(both));
    // For each column and name, the core's difference is given the trade output first and the
    // reference output second.
    each_column(both.cols, [&](py::ssize_t j) {
        for (std::size_t k = 0; k < names.size(); ++k)
            core::features::difference(t[k].col(j), r[k].col(j), both.rows, diffs[k].col(j));
    });
    // Each difference key appends _diff to the name and carries both short names, with the trade
    // market first.
    for (std::size_t k = 0; k < names.size(); ++k)
        store(call.fm, call.key(family, (std::string(names[k]) + "_diff").c_str(), call.trade_em, ref_em),
              to_frame(diffs[k], both));
    return call.result();
}

}  // namespace vx::volfam
