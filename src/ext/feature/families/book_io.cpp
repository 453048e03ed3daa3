/*
 * Implements the binding-side Call. Lookups append tables to slots in the order they are made.
 * load then views every slot on the union of their axes and builds the bar context from those
 * rows. reset clears the slots for the next book level. A Call built without merge_step has no bar
 * length, so bar() and window() need the two-argument constructor, and load then uses a merge step
 * of 1.
 */
#include "ext/feature/families/book_io.h"

namespace vx::bookfam {

Call::Call(Args a, py::handle merge_step) : self_(a[0]), fm_(a[1]), merge_step_(merge_step) {
    bar_ = std::make_unique<famio::BarLength>(merge_step);
}

Call::Call(Args a) : self_(a[0]), fm_(a[1]) {}

std::size_t Call::get(const std::string& key) {
    tables_.push_back(famio::get(fm_, key));
    return tables_.size() - 1;
}

std::size_t Call::bar(py::handle exchange_market, const std::string& piece) {
    // For example, market "x", piece "mclose" and bar text "5" give the key "x.mclose_5s".
    return get(str(exchange_market) + "." + piece + "_" + bar_->text + "s");
}

void Call::load(std::size_t anchor) {
    const famio::Axes first = famio::axes_of(tables_[anchor]);
    axes_ = famio::union_axes(first, tables_);
    // Views are rebuilt from scratch, so view slot i matches table slot i again after a reset or a
    // repeated load.
    views_.clear();
    for (const auto& t : tables_) views_.push_back(famio::load(t, axes_));
    // When the anchor table has no rows, ts0 falls back to 0.
    const int64_t ts0 = first.rows > 0 ? first.ts[0] : 0;
    ctx_ = std::make_unique<cf::BarContext>(axes_.ts, axes_.rows, bar_ ? bar_->merge_step : 1,
                                            static_cast<double>(famio::dump_time_interval()), famio::nan_limit(),
                                            ts0);
}

// Only tables, views and context are cleared; axes_ keeps its last value until the next load
// overwrites it.
void Call::reset() {
    tables_.clear();
    views_.clear();
    ctx_.reset();
}

}  // namespace vx::bookfam
