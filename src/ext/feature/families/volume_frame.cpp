#include "ext/feature/families/volume_frame.h"

namespace vx::volfam {

Market load_market(const Axes& anchor, const std::vector<py::object>& tables, int64_t merge_step, int64_t ts0) {
    Market m;
    m.ax = union_axes(anchor, tables);
    m.t.reserve(tables.size());
    for (const auto& t : tables) m.t.push_back(load(t, m.ax));
    m.ctx = std::make_unique<core::features::BarContext>(m.ax.ts, m.ax.rows, merge_step,
                                                         static_cast<double>(dump_time_interval()), nan_limit(), ts0);
    return m;
}

TradeRefCall::TradeRefCall(Args a) : self(a[0]), fm(a[1]), trade_arg(a[4]), ref_arg(a[5]) {
    dti = dump_time_interval();
    trade_em = short_name(self, trade_arg);
    const famio::BarLength bar(a[2]);
    merge_step = bar.merge_step;
    step = bar.window_of(a[3]);
    suffix = bar.text + "s";
    tail = {str(a[2]), str(a[3])};
}

bool TradeRefCall::has_ref() const {
    int truth = PyObject_IsTrue(ref_arg.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
}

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

}  // namespace vx::volfam
