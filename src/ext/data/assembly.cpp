// Day assembly: picks the day's trade symbols, reads and processes every feed
// for every trade symbol over the loaded days, and joins the per-symbol series
// into one table per key. The direct way (day_map.cpp) builds the same map
// from all the day's files at once; this file holds the entry and the general way.
#include "ext/data/assembly.h"
#include "ext/data/settings.h"
#include "ext/frame/stops.h"
#include "ext/frame/error_notes.h"

#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using vx::truth;

// The tables of one key, filled symbol by symbol. Series that share the first
// series' time index are copied into one column-major block as they arrive (so
// the per-symbol series can be dropped at once); otherwise the key keeps its
// series and joins them with an outer join at the end.
struct KeyTable {
    py::object index;                   // the first series' index
    std::vector<int64_t> ts;            // its values, when int64
    bool int_index = false;
    py::array_t<double, py::array::f_style> block;
    py::list names;                     // trade symbols, in order
    bool joined_later = false;
    py::list series;                    // series kept for the join (joined_later)
};

bool same_index(KeyTable& k, py::handle index) {
    if (index.ptr() == k.index.ptr()) return true;
    int same_name = PyObject_RichCompareBool(py::object(index.attr("name")).ptr(),
                                             py::object(k.index.attr("name")).ptr(), Py_EQ);
    if (same_name < 0) throw py::error_already_set();
    if (!same_name) return false;
    if (k.int_index && vx::str(index.attr("dtype")) == "int64") {
        vx::I64View v(index.attr("to_numpy")(), 1, "time index");
        if (v.size() != static_cast<py::ssize_t>(k.ts.size())) return false;
        if (v.stride() == 1) return std::memcmp(v.data(), k.ts.data(), k.ts.size() * sizeof(int64_t)) == 0;
        for (py::ssize_t i = 0; i < v.size(); ++i)
            if (v(i) != k.ts[static_cast<size_t>(i)]) return false;
        return true;
    }
    return truth(k.index.attr("equals")(index));
}

bool is_float64(py::handle series) { return vx::str(series.attr("dtype")) == "float64"; }

void start_key(KeyTable& k, py::handle series, size_t n_symbols) {
    k.index = series.attr("index");
    if (vx::str(k.index.attr("dtype")) == "int64") {
        vx::I64View v(k.index.attr("to_numpy")(), 1, "time index");
        k.ts.resize(static_cast<size_t>(v.size()));
        for (py::ssize_t i = 0; i < v.size(); ++i) k.ts[static_cast<size_t>(i)] = v(i);
        k.int_index = true;
    }
    k.block = vx::new_f64_matrix(static_cast<py::ssize_t>(py::len(k.index)), static_cast<py::ssize_t>(n_symbols));
}

// Moves the key to the joined form: the columns copied so far become series.
void join_later(KeyTable& k) {
    k.joined_later = true;
    for (size_t j = 0; j < k.names.size(); ++j) {
        py::object col = k.block[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)];
        k.series.append(vx::data::make_series(col, k.index, k.names[j]));
    }
}

void add_series(KeyTable& k, py::handle series, py::handle trade_symbol) {
    size_t j = k.names.size();
    if (!k.joined_later && is_float64(series) && j < static_cast<size_t>(k.block.shape(1)) &&
        same_index(k, series.attr("index"))) {
        vx::F64View v(series.attr("to_numpy")(), 1, "series");
        double* dst = k.block.mutable_data() + j * static_cast<size_t>(k.block.shape(0));
        for (py::ssize_t i = 0; i < v.size(); ++i) dst[i] = v(i);
        k.names.append(trade_symbol);
        return;
    }
    if (!k.joined_later) join_later(k);
    k.names.append(trade_symbol);
    k.series.append(series.attr("rename")(trade_symbol));
}

py::object finish(KeyTable& k) {
    py::object pd = vx::lib("pd");
    if (k.joined_later) {
        // the union of the symbols' times in time order: a symbol missing a day, or one whose
        // rows came in another order, must not reorder the rows of the others
        py::object table = pd.attr("concat")(k.series, py::arg("axis") = 1, py::arg("sort") = true);
        table.attr("columns").attr("name") = "symbol";
        return table;
    }
    py::object columns = pd.attr("Index")(k.names, py::arg("name") = "symbol");
    py::object values = k.block;
    if (py::len(k.names) < static_cast<size_t>(k.block.shape(1)))
        values = k.block[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                        py::slice(0, static_cast<py::ssize_t>(py::len(k.names)), 1))];
    return pd.attr("DataFrame")(values, py::arg("index") = k.index, py::arg("columns") = columns,
                                py::arg("copy") = false);
}

}  // namespace

py::object vx::data::join_key_series(const std::vector<std::pair<py::object, py::object>>& series,
                                     size_t n_symbols) {
    KeyTable k;
    start_key(k, series.front().first, n_symbols);
    for (auto& [s, trade_symbol] : series) add_series(k, s, trade_symbol);
    return finish(k);
}

namespace {

py::list day_range(py::handle date, py::handle look_back_days, py::handle look_ahead_days) {
    py::object pd = vx::lib("pd");
    py::object day = pd.attr("to_datetime")(date, py::arg("format") = "%Y%m%d");
    auto span = [&](py::handle n) { return pd.attr("Timedelta")(py::str(vx::str(n) + "d")); };
    py::object start_date = (day - span(look_back_days)).attr("strftime")("%Y-%m-%d");
    py::object end_date = (day + span(look_ahead_days)).attr("strftime")("%Y-%m-%d");
    return pd.attr("date_range")(start_date, end_date, py::arg("freq") = "D").attr("strftime")("%Y%m%d").attr("tolist")();
}

}  // namespace

py::object vx::data::rekeyed(py::handle raw_features_map, py::handle exchange, py::handle market,
                             py::handle symbol) {
    const std::string head = vx::str(exchange) + "_" + vx::str(market) + "_";
    const std::string prefix = head + vx::str(symbol) + ".";
    py::dict out;
    for (auto item : raw_features_map.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        std::string key = vx::str(kv[0]);
        if (key.rfind(prefix, 0) == 0) key = head + "symbol." + key.substr(prefix.size());
        out[py::str(key)] = kv[1];
    }
    return std::move(out);
}

namespace {

py::object assemble(py::object data_dir, py::object sources, py::object is_sources_combined, py::object feeds,
                    py::object symbol_names_map, py::list trade_symbols, py::list dates, py::object data_issues);

// A day count of the data parameters: a number below 0 would leave the day
// itself out of the days read.
void check_day_count(py::handle value, const char* key) {
    if (!PyIndex_Check(value.ptr()) && !PyFloat_Check(value.ptr())) return;  // the day range says what is wrong
    int negative = PyObject_RichCompareBool(value.ptr(), py::int_(0).ptr(), Py_LT);
    if (negative < 0) throw py::error_already_set();
    if (negative) throw py::value_error(std::string("only support ") + key + " of at least 0, got " + vx::repr(value));
}

void check_sources(py::handle sources) {
    Py_ssize_t n = PyObject_Length(sources.ptr());
    if (n < 0) {
        PyErr_Clear();  // no length: the reader says what is wrong
        return;
    }
    if (n == 0) throw py::value_error("only support at least one source in sources, got " + vx::repr(sources));
}

// A symbol (a trade symbol or its reference symbol) that no file name can
// hold refused before any file is read.
void check_symbols(py::handle trade_symbols, py::handle symbol_names_map) {
    for (auto t : trade_symbols) {
        vx::data::check_symbol_text(t);
        PyObject* ref = PyObject_GetItem(symbol_names_map.ptr(), t.ptr());
        if (!ref) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
            PyErr_Clear();  // get_symbol says what is wrong
            continue;
        }
        vx::data::check_symbol_text(py::reinterpret_steal<py::object>(ref));
    }
}

// The feeds' exchange and market names and the source names refused before
// any file is read when no path or key can hold them; a single text or one
// feed's mapping is refused as no list, and another feed list that is no
// list or tuple is left to the step that reads it.
void check_names(py::handle feeds, py::handle sources) {
    vx::data::check_valid_texts(sources, "source names");
    vx::data::check_feeds(feeds);
}

// A trade symbol the symbol map lacks: its KeyError gains a note naming the map and its file.
void note_missing_symbol(py::error_already_set& e, py::handle trade_symbols, py::handle symbol_names_map,
                         py::handle mapping, py::handle data_dir, py::handle exchange) {
    if (!e.matches(PyExc_KeyError)) return;
    try {
        py::tuple args = e.value().attr("args");
        if (py::len(args) != 1) return;
        int listed = PySequence_Contains(trade_symbols.ptr(), args[0].ptr());
        if (listed < 0) throw py::error_already_set();
        int mapped = PySequence_Contains(symbol_names_map.ptr(), args[0].ptr());
        if (mapped < 0) throw py::error_already_set();
        if (!listed || mapped) return;
        const std::string path = vx::str(data_dir) + "/meta_info/overall/" + vx::str(exchange) + "_overall.json";
        vx::add_note(e, "the trade symbol " + vx::repr(args[0]) + " is not in the symbol map " +
                            vx::repr(py::str(vx::str(mapping) + "_symbol_map")) + " of " + vx::repr(py::str(path)));
    } catch (py::error_already_set&) {  // the note is left out; the KeyError stands as it is
    } catch (std::exception&) {
    }
}

py::object read_data_to_features_map(vx::Args a) {
    py::handle params = a[0];
    py::object data_dir = params["data_dir"];
    py::object look_back_days = params["look_back_days"];
    py::object look_ahead_days = params["look_ahead_days"];
    py::object static_symbols = params["static_symbols"];
    py::object dynamic_symbols = params["dynamic_symbols"];
    py::object symbol_mode = params["symbol_mode"];
    py::object feeds = params["feeds"];
    py::object sources = params["sources"];
    py::object is_sources_combined = params["is_sources_combined"];
    py::object mapping = params["mapping"];
    py::object date = params["date"];
    check_day_count(look_back_days, "look_back_days");
    check_day_count(look_ahead_days, "look_ahead_days");
    vx::data::check_static_symbols(static_symbols);
    vx::data::check_dynamic_symbols(dynamic_symbols);
    vx::data::check_source_list(sources);
    check_sources(sources);
    check_names(feeds, sources);
    feeds = vx::held_list(feeds);  // an array or Series of feeds as the list it holds

    py::tuple em = vx::unit("_data", "get_trade_exchange_market")(feeds);
    py::object symbol_names_map = vx::unit("_data", "read_symbol_names_map")(data_dir, em[0], mapping);
    py::tuple dyn = vx::unit("_data", "get_dynamic_symbols")(dynamic_symbols, data_dir, date, em[0], em[1]);
    py::object data_issues = dyn[1];
    py::list trade_symbols = vx::unit("_data", "get_trade_symbols")(static_symbols, dyn[0], symbol_mode);
    check_symbols(trade_symbols, symbol_names_map);
    py::list dates = day_range(date, look_back_days, look_ahead_days);
    vx::stop_point();
    try {
        return assemble(data_dir, sources, is_sources_combined, feeds, symbol_names_map, trade_symbols, dates,
                        data_issues);
    } catch (py::error_already_set& e) {
        note_missing_symbol(e, trade_symbols, symbol_names_map, mapping, data_dir, em[0]);
        throw;
    }
}
vx::Define d_rdfm("", "read_data_to_features_map", "data_params_dict", &read_data_to_features_map);

// Reads every feed for every trade symbol over the days: the direct way where it can, else the general one.
py::object assemble(py::object data_dir, py::object sources, py::object is_sources_combined, py::object feeds,
                    py::object symbol_names_map, py::list trade_symbols, py::list dates, py::object data_issues) {
    vx::data::DayInputs in{data_dir, sources, is_sources_combined, feeds, symbol_names_map, trade_symbols, dates};
    py::dict direct_map;
    if (vx::data::direct_features_map(in, data_issues, direct_map)) return py::make_tuple(direct_map, data_issues);

    std::vector<std::string> order;
    std::unordered_map<std::string, std::unique_ptr<KeyTable>> tables;
    py::list key_objects;
    for (auto feed : feeds) {
        py::object exchange = feed["exchange"];
        py::object market = feed["market"];
        py::object is_trade = feed["is_trade"];
        for (auto trade_symbol : trade_symbols) {
            vx::stop_point();
            py::tuple got = vx::unit("_data", "get_symbol")(trade_symbol, is_trade, symbol_names_map, data_issues);
            py::object symbol = got[0];
            data_issues = got[2];
            if (!truth(symbol)) continue;
            py::tuple read = vx::unit("_data", "read_raw_features")(data_dir, sources, is_sources_combined, exchange,
                                                                     market, symbol, dates, data_issues);
            data_issues = read[1];
            py::object raw_features_map = read[0];
            if (!vx::data::is_plain_symbol(vx::str(symbol)))
                raw_features_map = vx::data::rekeyed(raw_features_map, exchange, market, symbol);
            py::object per_feed = vx::unit("_data", "process_raw_features")(raw_features_map, is_trade, got[1]);
            raw_features_map = py::object();
            read = py::tuple();
            for (auto item : per_feed.attr("items")()) {
                py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
                std::string key = vx::str(kv[0]);
                auto it = tables.find(key);
                if (it == tables.end()) {
                    auto k = std::make_unique<KeyTable>();
                    start_key(*k, kv[1], trade_symbols.size());
                    it = tables.emplace(key, std::move(k)).first;
                    order.push_back(key);
                    key_objects.append(kv[0]);
                }
                add_series(*it->second, kv[1], trade_symbol);
            }
        }
    }
    py::dict features_map;
    for (size_t i = 0; i < order.size(); ++i) {
        auto& k = tables[order[i]];
        features_map[key_objects[i]] = finish(*k);
        k.reset();  // the block now belongs to the table
    }
    return py::make_tuple(features_map, data_issues);
}

}  // namespace
