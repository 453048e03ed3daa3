// Look-back rules read from the family descriptors, for the families whose
// outputs all read one window of bars (rolling statistics over per-bar values)
// apart from the bare ones, which read only the current row: rsi, ohlcv,
// high/low quantile, the trade-volume families, spread, bbo_idq, the book
// families, basis, funding rate, funding time and index. Their keys, argument
// order and output names are the direct families' own.
#include "ext/feature/settings.h"
#include "ext/feature/families/family.h"
#include "ext/feature/look_back.h"

#include <algorithm>
#include <cstring>

namespace {

using vx::feature::look_back::Rule;
namespace fam = vx::feature::families;
using fam::Arg;

constexpr const char* kFamilies[] = {
    "rsi",    "ohlcv",   "high_low_quantile", "volume",    "directional_volume", "count_volume",
    "price_hl_volume", "volume_spike_ohlcv", "spread", "bbo_idq", "ob_volume", "ob_center",
    "basis",  "funding_rate", "funding_time", "index",
};

// The low level of a quantile level q: 1 - q rounded to q's decimals.
std::string complement(py::handle q) {
    std::string text = vx::str(q);
    auto dot = text.find('.');
    bool plain = dot != std::string::npos && dot + 1 < text.size();
    for (std::size_t i = 0; plain && i < text.size(); ++i)
        if (i != dot && !(text[i] >= '0' && text[i] <= '9')) plain = false;
    if (!plain)
        vx::raise_value_error("only support quantile levels written as decimals with digits after the point, got " +
                              vx::repr(q));
    py::object low = py::int_(1) - q;
    return vx::str(py::module_::import("builtins").attr("round")(low, py::int_(text.size() - dot - 1)));
}

std::string replace(std::string s, const char* what, const std::string& with) {
    auto at = s.find(what);
    if (at != std::string::npos) s.replace(at, std::strlen(what), with);
    return s;
}

// The output names of one call: a levels family repeats its outputs per level.
std::vector<std::string> output_names(const fam::Family& f, const Rule& r) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < f.args.size(); ++i) {
        Arg kind = f.args[i].kind;
        if (kind != Arg::levels && kind != Arg::book_levels) continue;
        vx::feature::check_list_argument(r.arg(static_cast<int>(i)), f.args[i].name,
                                         kind == Arg::levels ? "quantile levels" : "book levels");
        for (py::handle level : r.arg(static_cast<int>(i))) {
            std::string text = vx::str(level);
            std::string low = kind == Arg::levels ? complement(level) : "";
            for (const char* out : f.outputs)
                names.push_back(replace(replace(replace(out, "{q}", text), "{1-q}", low), "{l}", text));
        }
        return names;
    }
    names.assign(f.outputs.begin(), f.outputs.end());
    return names;
}

bool is_bare(const fam::Family& f, const std::string& name) {
    return std::any_of(f.bare.begin(), f.bare.end(), [&](const char* b) { return name == b; });
}

template <int I>
py::object add_uniform(vx::Args a) {
    const fam::Family& f = fam::get(kFamilies[I]);
    Rule r(f.name, a);
    int merge_step = -1, window = -1, signal_time = -1, ref = -1;
    std::string em, other;  // the market's short name; the other market's, where every output compares both
    std::string ints;       // the integer arguments joined by "-", each followed by "-"
    for (int i = 0; i < static_cast<int>(f.args.size()); ++i) {
        switch (f.args[i].kind) {
            case Arg::market: em = r.short_name(i); break;
            case Arg::other_market: other = "-" + r.short_name(i); break;
            case Arg::ref_market: ref = i; break;
            default: break;
        }
    }
    for (int i = 0; i < static_cast<int>(f.args.size()); ++i) {
        Arg kind = f.args[i].kind;
        if (kind == Arg::merge_step) merge_step = i;
        if (kind == Arg::signal_time) signal_time = i;
        if (kind == Arg::step) window = i;
        if (kind == Arg::merge_step || kind == Arg::signal_time || kind == Arg::step) ints += r.text(i) + "-";
    }
    py::object need = py::int_(0);
    if (merge_step >= 0) {
        py::object bars = signal_time >= 0 ? r.window(merge_step, signal_time)
                                           : py::reinterpret_borrow<py::object>(r.arg(window));
        need = r.need(r.start(r.arg(merge_step), bars));
    }
    for (const std::string& name : output_names(f, r)) {
        if (is_bare(f, name)) r.set(name, em + other, py::int_(0));
        else r.set(name, ints + em + other, need);
    }
    if (ref >= 0 && vx::truth(r.arg(ref))) {
        std::string ref_em = r.short_name(ref);
        for (const char* out : f.ref_outputs) r.set(out, ints + ref_em, need);
        for (const auto& out : f.compare) r.set(out.name, ints + em + "-" + ref_em, need);
    }
    return r.done();
}

// "self, look_back_map" and the plan arguments; a reference market may be left out.
const char* signature(const char* family) {
    static std::vector<std::string> kept;  // reserved once: the texts never move
    kept.reserve(std::size(kFamilies));
    std::string s = "self, look_back_map";
    for (const auto& arg : fam::get(family).args)
        s += std::string(", ") + arg.name + (arg.kind == Arg::ref_market || arg.kind == Arg::other_market ? "=''" : "");
    kept.push_back(s);
    return kept.back().c_str();
}

template <int... I>
struct Definitions {
    vx::Define defs[sizeof...(I)] = {vx::Define("LookBackCalculator", fam::get(kFamilies[I]).method_for("look_back").c_str(),
                                                signature(kFamilies[I]), &add_uniform<I>)...};
};
const Definitions<0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15> definitions;

}  // namespace
