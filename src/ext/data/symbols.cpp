// Symbol selection: the trade feed, the symbol map of the overall meta file,
// the daily meta file's symbols by turnover, the day's trade symbols and the
// symbol and contract multiplier under which each feed records a trade symbol.
#include "ext/data/common.h"
#include "ext/data/settings.h"
#include "ext/frame/error_notes.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_set>

namespace {

using vx::data::append_issue;
using vx::data::code3;
using vx::truth;

// A meta file is read whole but parsed into objects only where the day looks:
// the overall file's one symbol map, the daily file's one market. The rest
// (the other maps, the other markets) is checked as the JSON reader checks
// it, with the same errors at the same places, and left as text. The
// part that is kept is built by the JSON reader itself, once its objects are
// known to take no more than kMetaParseFloor bytes of memory, or kMetaParseRatio
// bytes per byte of the file, whichever is more. Real lists take a few bytes
// per byte (a compact map of short symbols up to some fourteen), a list of empty
// records some twenty-five: so a file is refused for its shape only where its
// part would take more than kMetaParseFloor, which the objects of no file of up
// to some sixteen megabytes do, whatever their shape (the cells of a daily
// file's table are counted beside them: records of many different fields make
// many cells).
constexpr Py_ssize_t kMetaParseFloor = Py_ssize_t(1) << 29;
constexpr Py_ssize_t kMetaParseRatio = 12;

// What building the kept part would take, in bytes of memory, counted from
// its text: objects, lists, strings and numbers as this interpreter makes
// them (keys counted once, as the reader shares them), and for a daily file
// the cells of the table made from it.
struct MetaCost {
    Py_ssize_t bytes = 0;
    Py_ssize_t items = 0;   // members of the kept value itself (the rows of a table)
    Py_ssize_t values = 0;  // strings, numbers and names below it
    std::unordered_set<std::string_view> keys;
    Py_ssize_t distinct_keys = 0;  // beyond the keys the set has room for, every key counts as new

    Py_ssize_t total(bool table) const {
        Py_ssize_t cells = std::max(items * distinct_keys, values);
        return bytes + (table ? 16 * cells : 0);
    }
};

// A string as the JSON reader makes it: its characters and the widest of
// them, which sets the bytes each character takes (1, 2 or 4).
struct StrShape {
    Py_ssize_t chars = 0;
    Py_UCS4 widest = 0;

    Py_ssize_t bytes() const {
        const Py_ssize_t width = widest < 0x100 ? 1 : widest < 0x10000 ? 2 : 4;
        return 56 + (widest >= 0x80 ? 24 : 0) + width * (chars + 1);
    }
};

// A check of a JSON text as json.JSONDecoder().decode checks it (the same
// syntax, the same JSONDecodeError messages and positions, RecursionError
// past the same nesting), which finds where the value under a path of keys
// lies: the last member of each name, as the parsed object would hold it.
class MetaScanner {
public:
    MetaScanner(py::handle text, std::vector<py::object> path)
        : text_(text), kind_(PyUnicode_KIND(text.ptr())), data_(PyUnicode_DATA(text.ptr())),
          n_(PyUnicode_GET_LENGTH(text.ptr())), path_(std::move(path)) {
        py::object json = vx::lib("json");
        decoder_ = json.attr("JSONDecoder")();
        scan_once_ = decoder_.attr("scan_once");
        scanstring_ = json.attr("decoder").attr("scanstring");
    }

    // Where the path ends in the document: at a value (its start, and the
    // level of the path it stands at: path.size() when the path was followed
    // to its end, less when a value on the way is no object) or at an object
    // without the key of its level (start -1).
    struct Found {
        Py_ssize_t start = -1;
        std::size_t level = 0;
        MetaCost cost;
    };

    Found scan(Py_ssize_t key_room) {
        key_room_ = key_room;
        Found found;
        Py_ssize_t i = ws(0);
        i = ws(follow(i, 0, found));
        if (i != n_) fail("Extra data", i);
        return found;
    }

    // The value at `start` as the JSON reader makes it.
    py::object build(Py_ssize_t start) { return py::tuple(scan_once_(text_, start))[0]; }

private:
    Py_UCS4 at(Py_ssize_t i) const { return PyUnicode_READ(kind_, data_, i); }
    static bool blank(Py_UCS4 c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    static bool digit(Py_UCS4 c) { return c >= '0' && c <= '9'; }
    Py_ssize_t ws(Py_ssize_t i) const {
        while (i < n_ && blank(at(i))) ++i;
        return i;
    }

    [[noreturn]] void fail(const char* message, Py_ssize_t pos) {
        py::object error = vx::lib("json").attr("JSONDecodeError")(message, text_, pos);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        throw py::error_already_set();
    }

    // `i` is past the comma at `comma` and the white space behind it: from
    // Python 3.13 on the reader refuses a comma before the end of an object
    // or a list (`close`) at the comma, where earlier ones expect what follows.
    void no_trailing_comma(Py_ssize_t comma, Py_ssize_t i, Py_UCS4 close) {
#if PY_VERSION_HEX >= 0x030D0000
        if (i < n_ && at(i) == close)
            fail(close == '}' ? "Illegal trailing comma before end of object"
                              : "Illegal trailing comma before end of array",
                 comma);
#else
        (void)comma, (void)i, (void)close;
#endif
    }

    // One level of nesting, counted against the interpreter's recursion limit
    // as the JSON reader counts it.
    struct Nest {
        explicit Nest(bool object) {
            if (Py_EnterRecursiveCall(object ? " while decoding a JSON object from a unicode string"
                                             : " while decoding a JSON array from a unicode string"))
                throw py::error_already_set();
        }
        ~Nest() { Py_LeaveRecursiveCall(); }
        Nest(const Nest&) = delete;
        Nest& operator=(const Nest&) = delete;
    };

    // The end of the string whose opening quote stands before `i`. Text the
    // check is not sure of (control characters, escapes, no end) goes to the
    // JSON reader's own string scanner, which raises its error or reads it.
    // With `shape`, the string the reader makes of it: its characters and the
    // widest of them (an escaped surrogate pair counted as two characters, the
    // first of them beyond U+FFFF).
    Py_ssize_t string_end(Py_ssize_t i, bool* escaped = nullptr, StrShape* shape = nullptr) {
        Py_ssize_t chars = 0;
        Py_UCS4 widest = 0;
        for (Py_ssize_t j = i; j < n_; ++j) {
            const Py_UCS4 c = at(j);
            if (c == '"') {
                if (shape) *shape = StrShape{chars, widest};
                return j + 1;
            }
            if (c <= 0x1f) break;
            ++chars;
            if (c != '\\') {
                widest = std::max(widest, c);
                continue;
            }
            if (escaped) *escaped = true;
            if (j + 1 >= n_) break;
            const Py_UCS4 e = at(j + 1);
            if (e == 'u') {
                if (j + 6 >= n_) break;
                Py_UCS4 value = 0;
                bool hex = true;
                for (Py_ssize_t k = j + 2; k < j + 6; ++k) {
                    const Py_UCS4 h = at(k);
                    const bool dec = digit(h), low = h >= 'a' && h <= 'f', up = h >= 'A' && h <= 'F';
                    hex = hex && (dec || low || up);
                    value = value * 16 + (dec ? h - '0' : low ? h - 'a' + 10 : up ? h - 'A' + 10 : 0);
                }
                if (!hex) break;
                widest = std::max<Py_UCS4>(widest, value >= 0xD800 && value <= 0xDBFF ? 0x10000 : value);
                j += 5;
            } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
                       e == 't') {
                ++j;
            } else {
                break;
            }
        }
        if (escaped) *escaped = true;
        py::tuple read = scanstring_(text_, i, true);
        if (shape) {
            PyObject* str = read[0].ptr();
            const int kind = PyUnicode_KIND(str);
            shape->chars = PyUnicode_GET_LENGTH(str);
            shape->widest = kind == PyUnicode_1BYTE_KIND ? (PyUnicode_IS_ASCII(str) ? 0x7F : 0xFF)
                            : kind == PyUnicode_2BYTE_KIND ? 0xFFFF : 0x10FFFF;
        }
        return read[1].cast<Py_ssize_t>();
    }

    // The end of the number or name at `i` (the reader's rules: no leading
    // zeros, a fraction or exponent only with digits), or "Expecting value".
    // An integer too long for the interpreter's digit limit raises as the
    // reader raises (the limit is never below 640 digits).
    Py_ssize_t scalar_end(Py_ssize_t i, MetaCost* cost) {
        const Py_UCS4 c = at(i);
        auto word = [&](const char* w, Py_ssize_t bytes) -> Py_ssize_t {
            Py_ssize_t len = static_cast<Py_ssize_t>(std::strlen(w));
            if (i + len > n_) return -1;
            for (Py_ssize_t k = 0; k < len; ++k)
                if (at(i + k) != static_cast<Py_UCS4>(w[k])) return -1;
            if (cost) cost->bytes += bytes;
            return i + len;
        };
        Py_ssize_t end = -1;
        if (c == 'n') end = word("null", 0);
        else if (c == 't') end = word("true", 0);
        else if (c == 'f') end = word("false", 0);
        else if (c == 'N') end = word("NaN", 24);
        else if (c == 'I') end = word("Infinity", 24);
        else if (c == '-' && i + 1 < n_ && at(i + 1) == 'I') end = word("-Infinity", 24);
        if (end >= 0) return end;
        Py_ssize_t j = i;
        if (at(j) == '-' && ++j >= n_) fail("Expecting value", i);
        if (at(j) >= '1' && at(j) <= '9') {
            while (j < n_ && digit(at(j))) ++j;
        } else if (at(j) == '0') {
            ++j;
        } else {
            fail("Expecting value", i);
        }
        const Py_ssize_t digits = j - i;
        bool real = false;
        if (j + 1 < n_ && at(j) == '.' && digit(at(j + 1))) {
            real = true;
            j += 2;
            while (j < n_ && digit(at(j))) ++j;
        }
        if (j + 1 < n_ && (at(j) == 'e' || at(j) == 'E')) {
            const Py_ssize_t e = j++;
            if (j + 1 < n_ && (at(j) == '-' || at(j) == '+')) ++j;
            while (j < n_ && digit(at(j))) ++j;
            if (digit(at(j - 1))) real = true;
            else j = e;
        }
        if (!real && digits > 640) scan_once_(text_, i);  // raises beyond the digit limit
        if (cost) cost->bytes += real ? 24 : (digits <= 2 && at(i) != '-' ? 0 : 32 + digits / 2);
        return j;
    }

    // The end of the value at `i`, checked; with `cost`, what building it takes.
    // `members`: how many members or items it holds, when it is an object or a list.
    Py_ssize_t skip(Py_ssize_t i, MetaCost* cost, Py_ssize_t* members_out = nullptr) {
        if (i >= n_) fail("Expecting value", i);
        const Py_UCS4 c = at(i);
        if (c == '"') {
            StrShape shape;
            const Py_ssize_t end = string_end(i + 1, nullptr, cost ? &shape : nullptr);
            if (cost) {
                ++cost->values;
                // the empty string and those of one character below U+0100 are shared
                if (shape.chars > 1 || (shape.chars == 1 && shape.widest >= 0x100)) cost->bytes += shape.bytes();
            }
            return end;
        }
        if (c == '{') {
            Nest nest(true);
            Py_ssize_t members = 0;
            i = ws(i + 1);
            if (i >= n_ || at(i) != '}') {
                for (;;) {
                    if (i >= n_ || at(i) != '"') fail("Expecting property name enclosed in double quotes", i);
                    StrShape shape;
                    const Py_ssize_t key_end = string_end(i + 1, nullptr, cost ? &shape : nullptr);
                    if (cost) count_key(i + 1, key_end - 1, shape, *cost);
                    i = ws(key_end);
                    if (i >= n_ || at(i) != ':') fail("Expecting ':' delimiter", i);
                    i = skip(ws(i + 1), cost);
                    ++members;
                    i = ws(i);
                    if (i < n_ && at(i) == '}') break;
                    if (i >= n_ || at(i) != ',') fail("Expecting ',' delimiter", i);
                    const Py_ssize_t comma = i;
                    i = ws(i + 1);
                    no_trailing_comma(comma, i, '}');
                }
            }
            if (cost) cost->bytes += members == 0 ? 64 : std::max<Py_ssize_t>(184, 64 + 36 * members);
            if (members_out) *members_out = members;
            return i + 1;
        }
        if (c == '[') {
            Nest nest(false);
            Py_ssize_t items = 0;
            i = ws(i + 1);
            if (i >= n_ || at(i) != ']') {
                for (;;) {
                    i = ws(skip(i, cost));
                    ++items;
                    if (i < n_ && at(i) == ']') break;
                    if (i >= n_ || at(i) != ',') fail("Expecting ',' delimiter", i);
                    const Py_ssize_t comma = i;
                    i = ws(i + 1);
                    no_trailing_comma(comma, i, ']');
                }
            }
            if (cost) cost->bytes += 64 + 9 * items;
            if (members_out) *members_out = items;
            return i + 1;
        }
        if (cost) ++cost->values;
        return scalar_end(i, cost);
    }

    void count_key(Py_ssize_t from, Py_ssize_t to, const StrShape& shape, MetaCost& cost) {
        const std::string_view raw(static_cast<const char*>(data_) + from * kind_, (to - from) * kind_);
        if (cost.keys.count(raw)) return;
        if (static_cast<Py_ssize_t>(cost.keys.size()) < key_room_) cost.keys.insert(raw);
        ++cost.distinct_keys;
        cost.bytes += 56 + shape.bytes();  // the key and its place in the reader's memo
    }

    // Whether the key whose text lies in [from, to) is `key`.
    bool key_is(Py_ssize_t from, Py_ssize_t to, bool escaped, py::handle key) {
        if (escaped) {
            py::object decoded = py::tuple(scanstring_(text_, from, true))[0];
            return PyUnicode_Compare(decoded.ptr(), key.ptr()) == 0;
        }
        if (to - from != PyUnicode_GET_LENGTH(key.ptr())) return false;
        for (Py_ssize_t k = from; k < to; ++k)
            if (at(k) != PyUnicode_READ_CHAR(key.ptr(), k - from)) return false;
        return true;
    }

    // The value at `i` stands at `level` of the path: follows the path into it
    // while it is an object, otherwise (or at the path's end) notes it, with
    // what building it would take. Returns its end.
    Py_ssize_t follow(Py_ssize_t i, std::size_t level, Found& found) {
        if (level == path_.size() || i >= n_ || at(i) != '{') {
            found = Found{};
            found.start = i;
            found.level = level;
            return skip(i, &found.cost, &found.cost.items);
        }
        Nest nest(true);
        found = Found{};
        found.level = level;  // no member of the key so far
        i = ws(i + 1);
        if (i < n_ && at(i) == '}') return i + 1;
        for (;;) {
            if (i >= n_ || at(i) != '"') fail("Expecting property name enclosed in double quotes", i);
            bool escaped = false;
            const Py_ssize_t key_end = string_end(i + 1, &escaped);
            const bool ours = key_is(i + 1, key_end - 1, escaped, path_[level]);
            i = ws(key_end);
            if (i >= n_ || at(i) != ':') fail("Expecting ':' delimiter", i);
            i = ws(i + 1);
            if (ours) {
                Found inner;
                i = follow(i, level + 1, inner);
                found = std::move(inner);
            } else {
                i = skip(i, nullptr);
            }
            i = ws(i);
            if (i < n_ && at(i) == '}') return i + 1;
            if (i >= n_ || at(i) != ',') fail("Expecting ',' delimiter", i);
            const Py_ssize_t comma = i;
            i = ws(i + 1);
            no_trailing_comma(comma, i, '}');
        }
    }

    py::handle text_;
    int kind_;
    const void* data_;
    Py_ssize_t n_;
    std::vector<py::object> path_;
    py::object decoder_, scan_once_, scanstring_;
    Py_ssize_t key_room_ = 0;
};

// The value under `path` of the JSON meta file at `path_text` (an exact str
// each), parsed as json.loads would and indexed key by key, but built only
// where the path leads; KeyError or TypeError as indexing the whole would
// raise. `table`: the value becomes a table, whose cells count too.
py::object load_json_member(const std::string& file, std::vector<py::object> path, bool table) {
    py::object json = vx::lib("json");
    py::object text;
    Py_ssize_t file_bytes = 0;
    {
        py::object raw = vx::data::read_meta_file(file);
        file_bytes = static_cast<Py_ssize_t>(py::len(raw));
        text = raw.attr("decode")(json.attr("detect_encoding")(raw), "surrogatepass");
    }
    MetaScanner scanner(text, path);
    MetaScanner::Found found = scanner.scan(file_bytes / 256 + 4096);
    if (found.start < 0) return py::dict()[path[found.level]];  // KeyError, as the whole object would raise
    const Py_ssize_t budget = std::max(kMetaParseFloor, kMetaParseRatio * file_bytes);
    if (found.cost.total(table) > budget)
        throw py::value_error("only support meta files whose part that is read takes at most " +
                              std::to_string(kMetaParseFloor) + " bytes in memory or " +
                              std::to_string(kMetaParseRatio) +
                              " times the file's size, whichever is more, got more in " + vx::repr(py::str(file)));
    found.cost.keys.clear();
    py::object value = scanner.build(found.start);
    for (std::size_t level = found.level; level < path.size(); ++level) {  // no object: the error of indexing it
        py::object inner = value[path[level]];
        value = inner;
    }
    return value;
}

py::object get_trade_exchange_market(vx::Args a) {
    vx::data::check_feed_list(a[0]);
    py::list trade;
    for (auto feed : vx::held_list(a[0]))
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
    return load_json_member(path, {py::str(vx::str(a[2]) + "_symbol_map")}, false);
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
    // a market that is no exact text is looked up in the parsed "symbols_info", as before
    py::object records = PyUnicode_CheckExact(market.ptr())
                             ? load_json_member(path, {py::str("symbols_info"), py::reinterpret_borrow<py::object>(market)}, true)
                             : load_json_member(path, {py::str("symbols_info")}, false)[market];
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
    vx::data::check_dynamic_symbols(a[0]);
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
    py::object top = symbols[py::slice(py::none(), py::int_(vx::whole_arg(count, "dynamic_symbols['count']")), py::none())];
    return py::make_tuple(top, data_issues);
}
vx::Define d_gds("", "get_dynamic_symbols", "dynamic_symbols, data_dir, date, exchange, market", &get_dynamic_symbols);

py::object get_trade_symbols(vx::Args a) {
    vx::data::check_static_symbols(a[0]);
    vx::list_arg(a[1], "dynamic_symbols", "symbols");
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
