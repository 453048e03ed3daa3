// PYFeatureCalculator.add_kline_engulfing_features
#include "core/features/kline_engulfing.h"
#include "ext/feature/families/volume_frame.h"

namespace {
using namespace vx::volfam;
namespace cf = vx::core::features;

const std::vector<const char*> kPieces = {".open_", ".high_", ".low_",   ".close_", ".bpq_",
                                          ".spq_",  ".copen_", ".cclose_", ".cbpq_", ".cspq_"};

py::object add_kline_engulfing_features(vx::Args a) {
    py::handle self = a[0], fm = a[1];
    const int64_t dti = dump_time_interval();
    const std::string em = short_name(self, a[5]);
    const int64_t merge_step = as_int(a[2], "merge_step");
    check_merge_step(merge_step);
    const int64_t kline_step = vx::famio::step_arg(a[3], "kline_step");
    const int64_t signal_step = vx::famio::step_arg(a[4], "signal_step");

    auto tables = lookup(fm, vx::str(a[5]), kPieces, std::to_string(dti * merge_step) + "s");
    const Axes anchor = axes_of(tables[0]);  // open
    const Market m = load_market(anchor, tables, merge_step, first_time(anchor));
    Out oc = new_out(m.ax), hl = new_out(m.ax);
    each_column(m.ax.cols, [&](py::ssize_t j) {
        const auto& t = m.t;
        cf::KlineEngulfingInputs in{t[0].col(j), t[1].col(j), t[2].col(j), t[3].col(j), t[4].col(j),
                                    t[5].col(j), t[6].col(j), t[7].col(j), t[8].col(j), t[9].col(j)};
        cf::kline_engulfing_market(*m.ctx, kline_step, signal_step, in, oc.col(j), hl.col(j));
    });
    const std::vector<std::string> tail = {vx::str(a[2]), vx::str(a[3]), vx::str(a[4]), em};
    store(fm, key("kline_engulfing", "oc_imbalance", tail), to_frame(oc, m.ax));
    store(fm, key("kline_engulfing", "hl_imbalance", tail), to_frame(hl, m.ax));
    return py::reinterpret_borrow<py::object>(fm);
}

vx::Define d_kline_engulfing("PYFeatureCalculator", "add_kline_engulfing_features",
                             "self, features_map, merge_step, kline_step, signal_step, exchange_market",
                             &add_kline_engulfing_features);

}  // namespace
