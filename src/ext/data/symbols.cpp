// Symbol selection: the trade feed, the symbol map of the overall meta file,
// the daily meta file's symbols by turnover, the day's trade symbols and the
// symbol and contract multiplier under which each feed records a trade symbol.
#include "ext/data/common.h"
#include "ext/frame/error_notes.h"

namespace {

using vx::data::append_issue;
using vx::data::code3;
using vx::truth;

// The most values (objects, arrays, their keys and members) a meta file may
// hold. A day's symbol lists hold some tens of thousands, and parsing makes an
// object of a few dozen bytes of each, however few bytes of text it takes:
// the bound keeps the parse's memory small whatever the file holds.
constexpr Py_ssize_t kMaxMetaValues = Py_ssize_t(1) << 20;

// Whether the JSON text holds more than `most` values (keys counted). A value
// or key begins with "{", "[" or a quote, or is a name or number standing
// after a "{", "[", "," or ":" (or first): counting those counts what a parse
// builds, also of a text it refuses partway.
bool more_json_values(py::handle text, Py_ssize_t most) {
    const int kind = PyUnicode_KIND(text.ptr());
    const void* data = PyUnicode_DATA(text.ptr());
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    Py_ssize_t values = 0;
    bool in_string = false, escaped = false, after_mark = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        bool begins = false;
        if (c == '"') {
            in_string = true;
            begins = true;
            after_mark = false;
        } else if (c == '{' || c == '[') {
            begins = true;
            after_mark = true;
        } else if (c == ',' || c == ':') {
            after_mark = true;
        } else {
            begins = after_mark && c != '}' && c != ']';
            after_mark = false;
        }
        if (begins && ++values > most) return true;
    }
    return false;
}

// A JSON file, read as bytes and decoded as the JSON reader decodes bytes
// (it detects the text encoding), then parsed when it holds no more than
// kMaxMetaValues values.
py::object load_json(const std::string& path) {
    py::object json = vx::lib("json");
    py::object text;
    {
        py::object raw = vx::data::read_meta_file(path);
        text = raw.attr("decode")(json.attr("detect_encoding")(raw), "surrogatepass");
    }
    if (more_json_values(text, kMaxMetaValues))
        throw py::value_error("only support meta files of at most " + std::to_string(kMaxMetaValues) +
                              " JSON values, got more in " + vx::repr(py::str(path)));
    return json.attr("JSONDecoder")().attr("decode")(text);
}

py::object get_trade_exchange_market(vx::Args a) {
    py::list trade;
    for (auto feed : a[0])
        if (truth(feed["is_trade"])) trade.append(feed);
    if (py::len(trade) != 1) throw py::value_error("only support one trade feed");
    py::object feed = trade[0];
    return py::make_tuple(feed["exchange"], feed["market"]);
}
vx::Define d_tem("", "get_trade_exchange_market", "feeds", &get_trade_exchange_market);

py::object read_symbol_names_map(vx::Args a) {
    vx::data::check_valid_text(a[0], "data folders");
    vx::data::check_valid_text(a[1], "exchange names");
    vx::data::check_valid_text(a[2], "mapping names");
    std::string path = vx::str(a[0]) + "/meta_info/overall/" + vx::str(a[1]) + "_overall.json";
    py::object overall = load_json(path);
    return overall[py::str(vx::str(a[2]) + "_symbol_map")];
}
vx::Define d_rsnm("", "read_symbol_names_map", "data_dir, exchange, mapping", &read_symbol_names_map);

// The daily meta table of one market, indexed by symbol.
py::object meta_table(py::handle data_dir, py::handle date, py::handle exchange, py::handle market) {
    py::object pd = vx::lib("pd");
    py::object day = pd.attr("to_datetime")(date, py::arg("format") = "%Y%m%d");
    std::string yesterday =
        (day - pd.attr("Timedelta")(py::arg("days") = 1)).attr("strftime")("%Y%m%d").cast<std::string>();
    vx::data::check_valid_text(data_dir, "data folders");
    vx::data::check_valid_text(exchange, "exchange names");
    std::string path = vx::str(data_dir) + "/meta_info/" + yesterday + "/" + vx::str(exchange) + "_" + yesterday + ".json";
    py::object records = load_json(path)["symbols_info"][market];
    py::object table;
    if (py::isinstance<py::list>(records) && py::len(records) == 0)
        table = pd.attr("DataFrame")(py::arg("columns") = py::make_tuple("symbol", "turnover"));  // a market without symbols
    else
        table = pd.attr("DataFrame")(records);
    py::object columns = table.attr("columns");
    for (const char* need : {"symbol", "turnover"})
        if (!truth(columns.attr("__contains__")(need))) vx::raise_key_error(py::str(need));
    return table.attr("set_index")("symbol");
}

py::object read_meta_info(vx::Args a) {
    py::dict data_issues;
    try {
        return py::make_tuple(meta_table(a[0], a[1], a[2], a[3]), data_issues);
    } catch (py::error_already_set& e) {
        if (vx::data::is_shortage(e)) vx::data::raise_shortage(e);  // the machine's state, not the file's
        std::string message = vx::data::failure_message(e);
        append_issue(data_issues, py::str("dynamic_symbols"), code3(0, 0, 0), message);
        return py::make_tuple(py::none(), data_issues);
    } catch (py::builtin_exception& e) {  // a Python error raised from C++ (a file beyond the bounds)
        e.set_error();
        py::error_already_set err;
        append_issue(data_issues, py::str("dynamic_symbols"), code3(0, 0, 0), vx::data::failure_message(err));
        return py::make_tuple(py::none(), data_issues);
    }
}
vx::Define d_rmi("", "read_meta_info", "data_dir, date, exchange, market", &read_meta_info);

py::object get_dynamic_symbols(vx::Args a) {
    py::object rule = a[0]["rule"];
    py::object count = a[0]["count"];
    if (!truth(rule)) return py::make_tuple(py::list(), py::dict());
    py::tuple res = vx::unit("_data", "read_meta_info")(a[1], a[2], a[3], a[4]);
    py::object table = res[0];
    py::object data_issues = res[1];
    if (table.is_none()) return py::make_tuple(py::list(), data_issues);
    if (!(py::isinstance<py::str>(rule) && rule.cast<std::string>() == "top_turnover"))
        throw py::value_error("only support top_turnover");
    py::object ordered = table.attr("sort_values")("turnover", py::arg("ascending") = false,
                                                   py::arg("na_position") = "last", py::arg("kind") = "stable");
    py::object symbols = ordered.attr("index").attr("tolist")();
    py::object top = symbols[py::slice(py::none(), count, py::none())];
    return py::make_tuple(top, data_issues);
}
vx::Define d_gds("", "get_dynamic_symbols", "dynamic_symbols, data_dir, date, exchange, market", &get_dynamic_symbols);

py::object get_trade_symbols(vx::Args a) {
    py::object builtins = py::module_::import("builtins");
    py::object mode = py::reinterpret_borrow<py::object>(a[2]);
    py::object chosen;
    bool is_text = py::isinstance<py::str>(mode);
    if (is_text && mode.cast<std::string>() == "any")
        chosen = builtins.attr("set")(a[0]).attr("union")(a[1]);
    else if (is_text && mode.cast<std::string>() == "all")
        chosen = builtins.attr("set")(a[0]).attr("intersection")(a[1]);
    else
        vx::raise_with_value_note("only support any and all", "symbol_mode", mode);
    return builtins.attr("sorted")(chosen);
}
vx::Define d_gts("", "get_trade_symbols", "static_symbols, dynamic_symbols, symbol_mode", &get_trade_symbols);

}  // namespace

namespace vx::data {

py::object get_symbol(vx::Args a) {
    py::handle trade_symbol = a[0];
    bool is_trade = truth(a[1]);
    py::handle data_issues = a[3];
    py::object ref = a[2][trade_symbol];
    auto equals = [&](const char* text) { return py::isinstance<py::str>(ref) && ref.cast<std::string>() == text; };
    if (equals("NULL")) {
        append_issue(data_issues, trade_symbol, code3(0, 1, 0), "SymbolDelistedWarning: Trade symbol is delisted");
        return py::make_tuple(py::none(), 1, data_issues);
    }
    if (equals("")) {
        append_issue(data_issues, trade_symbol, code3(0, 1, 0), "SymbolDelistedWarning: Ref symbol is delisted");
        return py::make_tuple(is_trade ? py::reinterpret_borrow<py::object>(trade_symbol) : py::none(), 1, data_issues);
    }
    if (is_trade) return py::make_tuple(trade_symbol, 1, data_issues);
    int same = PyObject_RichCompareBool(ref.ptr(), trade_symbol.ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    if (same) return py::make_tuple(ref, 1, data_issues);
    py::object digits = trade_symbol.attr("replace")(ref, "");
    py::object multiplier = py::module_::import("builtins").attr("int")(digits);
    return py::make_tuple(ref, multiplier, data_issues);
}
vx::Define d_gs("", "get_symbol", "trade_symbol, is_trade, symbol_names_map, data_issues", &get_symbol);

}  // namespace vx::data
