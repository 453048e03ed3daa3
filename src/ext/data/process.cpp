// Per-feed processing: one feed's raw series of one symbol become its raw keys
// (rescaled by the contract multiplier), current-bar copies, level keys and,
// for the trade feed, the basic keys.
#include "ext/data/common.h"
#include "ext/frame/error_notes.h"

#include "core/data/series_ops.h"

namespace {

using vx::truth;

// The transforms that derive applies to a series' values.
enum class Op { multiply, divide, forward_fill, running_sum };

// A new series with the values of `series` put through `op`, same index and name.
py::object derive(py::handle series, Op op, double factor = 1.0) {
    // The view's stride is passed to the kernels, so values that are not contiguous are read in
    // place; the output is always a new contiguous vector.
    auto values = vx::data::float_values(series);
    vx::F64View v(values, 1, "raw series");
    const int64_t n = v.size();
    auto out = vx::new_f64_vector(n);
    double* o = out.mutable_data();
    {
        // The GIL is held only while numpy and pandas are touched; the kernel itself runs without
        // it.
        py::gil_scoped_release release;
        switch (op) {
            case Op::multiply: vcore::data::multiply(v.data(), v.stride(), n, factor, o); break;
            case Op::divide: vcore::data::divide(v.data(), v.stride(), n, factor, o); break;
            case Op::forward_fill: vcore::data::forward_fill(v.data(), v.stride(), n, o); break;
            case Op::running_sum: vcore::data::running_sum(v.data(), v.stride(), n, o); break;
        }
    }
    return vx::data::make_series(out, series.attr("index"), series.attr("name"));
}

py::object copy_of(py::handle series) { return series.attr("copy")(); }

std::string text(py::handle obj) { return vx::str(obj); }

}  // namespace

namespace vx::data {

// Each step reads entries that earlier steps wrote into out, so the order of steps matters. For
// example, the level and basic keys see values that were already rescaled.
py::object process_raw_features(vx::Args a) {
    py::handle raw_features_map = a[0];
    py::handle is_trade = a[1];
    py::object multiplier_obj = py::reinterpret_borrow<py::object>(a[2]);
    py::object constants = vx::unit("_tools", "Constants");
    const std::string suffix = vx::data::interval_suffix();
    const std::string price_source = text(constants.attr("PRICE_SOURCE"));
    const std::string move_source = text(constants.attr("MOVE_SOURCE"));
    const std::string funding_time_source = text(constants.attr("FUNDING_TIME_SOURCE"));

    // 1. the feed, from the first key of the price source
    const std::string price_name = price_source + suffix;
    std::string first;
    bool found = false;
    for (auto key : raw_features_map) {
        std::string k = text(key);
        size_t dot = k.rfind('.');
        if (k.substr(dot == std::string::npos ? 0 : dot + 1) == price_name) {
            first = k;
            found = true;
            break;
        }
    }
    if (!found) throw py::value_error("only support raw features holding a column ending in ." + price_name);
    std::string head = first.substr(0, first.find('.'));
    std::vector<std::string> parts;
    for (size_t s = 0;;) {
        size_t c = head.find('_', s);
        parts.push_back(head.substr(s, c == std::string::npos ? std::string::npos : c - s));
        if (c == std::string::npos) break;
        s = c + 1;
    }
    // The head must split on '_' into exactly three parts. The messages match Python's own
    // tuple-unpacking errors.
    if (parts.size() > 3) throw py::value_error("too many values to unpack (expected 3)");
    if (parts.size() < 3)
        throw py::value_error("not enough values to unpack (expected 3, got " + std::to_string(parts.size()) + ")");
    const std::string em = parts[0] + "_" + parts[1];
    const std::string source_prefix = em + "_" + parts[2] + ".";
    py::str market(parts[1]);

    // 2. the market's column sets
    py::list raw_features = constants.attr("get_raw_features")(market);
    py::tuple md = constants.attr("get_multiplied_and_divided_features")(market);
    py::list interval_features = constants.attr("get_interval_features")(market);
    py::list non_interval_features = constants.attr("get_non_interval_features")(market);
    py::list basic_features = constants.attr("get_basic_features")(is_trade);

    py::dict out;
    // Reading a key that no earlier step wrote raises KeyError.
    auto get = [&](const std::string& key) -> py::object { return out[py::str(key)]; };

    // 3. raw keys
    for (auto f : raw_features) {
        py::str from(source_prefix + text(f));
        // Indexing the map with a missing raw column raises KeyError naming that key.
        py::object series = raw_features_map[from];  // a missing column names its raw key
        out[py::str(em + "." + text(f))] = series;
    }
    // 4. rescaling by the contract multiplier
    const double multiplier = vx::real_arg(multiplier_obj, "multiplier");
    // md[0] lists the columns to multiply and md[1] those to divide. Each one replaces its raw
    // entry in place, so its key must be among the raw keys.
    for (auto f : md[0]) {
        std::string key = em + "." + text(f) + suffix;
        out[py::str(key)] = derive(get(key), Op::multiply, multiplier);
    }
    for (auto f : md[1]) {
        std::string key = em + "." + text(f) + suffix;
        out[py::str(key)] = derive(get(key), Op::divide, multiplier);
    }
    // 5. current-bar copies
    for (auto f : interval_features)
        out[py::str(em + ".c" + text(f) + suffix)] = copy_of(get(em + "." + text(f) + suffix));
    // 6. level keys
    py::object funding_time = vx::unit("_data", "calculate_funding_time");
    // The price level is filled forward from the price source's column. funding_time goes through
    // calculate_funding_time with True. Every other level is its same-named interval column filled
    // forward.
    for (auto f : non_interval_features) {
        std::string name = text(f);
        py::object value;
        if (name == "price") value = derive(get(em + "." + price_source + suffix), Op::forward_fill);
        else if (name == "funding_time") value = funding_time(get(em + "." + funding_time_source + suffix), true);
        else value = derive(get(em + "." + name + suffix), Op::forward_fill);
        out[py::str(em + "." + name)] = value;
    }
    // 7. basic keys
    for (auto f : basic_features) {
        std::string name = text(f);
        py::object value;
        // The price and the other plain basics are copies of their interval series. The move basic
        // is a running sum of the move source.
        try {
            if (name == "price") value = copy_of(get(em + "." + price_source + suffix));
            else if (name == "move") value = derive(get(em + "." + move_source + suffix), Op::running_sum);
            else if (name == "funding_time") value = funding_time(get(em + "." + funding_time_source + suffix), false);
            else value = copy_of(get(em + "." + name + suffix));
        } catch (py::error_already_set& e) {
            // the trade feed's funding columns exist only on LinearSwap markets
            if (e.matches(PyExc_KeyError) && text(market) != "LinearSwap")
                vx::add_note(e, "the trade feed must be a LinearSwap market: " + em + " records no " + name);
            // Every error is rethrown. A note is added only for a KeyError on a market other than
            // LinearSwap.
            throw;
        }
        // The basic keys are stored under their bare names, with no feed prefix.
        out[py::str(name)] = value;
    }
    return std::move(out);
}
// Registers the function with the argument names that its positional reads use.
vx::Define d_prf("", "process_raw_features", "raw_features_map, is_trade, multiplier", &process_raw_features);

}  // namespace vx::data
