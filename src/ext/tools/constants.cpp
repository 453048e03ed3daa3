// Constants: the run-wide settings and the raw-column vocabulary, read by
// every unit at call time, and set_constants, the driver's way to change them.
#include "ext/tools/dates.h"

namespace {

py::list texts(std::initializer_list<const char*> names) {
    py::list out;
    // Each name becomes a fresh str object in a new list.
    for (const char* n : names) out.append(py::str(n));
    return out;
}

void constants_values(py::dict ns) {
    ns["INDEX_NAME"] = py::str("ts");
    // Other methods slice these lists by position. Reordering or shortening a list through set()
    // therefore changes which names get_agg_type and get_multiplied_and_divided_features sort into
    // each group. For example, positions 0 to 3 here are open, high, low and close.
    ns["RAW_TRADE_FEATURES"] = texts({"open", "high", "low", "close", "bc", "sc", "bq", "sq", "bpq", "spq"});
    ns["RAW_BBO_FEATURES"] = texts({"mopen", "mhigh", "mlow", "mclose", "bid_p", "ask_p", "bid_q", "ask_q",
                                    "bid_idq", "ask_idq", "mc", "bbo_mid_move"});
    ns["RAW_ORDERBOOK_FEATURES"] =
        texts({"bid_l5_q", "ask_l5_q", "bid_l15_q", "ask_l15_q", "bid_l25_q", "ask_l25_q", "bid_l5_pq",
               "ask_l5_pq", "bid_l15_pq", "ask_l15_pq", "bid_l25_pq", "ask_l25_pq"});
    ns["RAW_FUNDING_FEATURES"] = texts({"funding_rate", "funding_time_sec"});
    ns["RAW_INDEX_FEATURES"] = texts({"index_price"});
    ns["PRICE_SOURCE"] = py::str("mclose");
    ns["MOVE_SOURCE"] = py::str("bbo_mid_move");
    ns["FUNDING_TIME_SOURCE"] = py::str("funding_time_sec");
    // This interval feeds both the raw-column suffix and the merge-step check, which divides 86400
    // by it.
    ns["DUMP_TIME_INTERVAL"] = py::int_(10);
    ns["ROLLING_WINDOW_NAN_LIMIT"] = py::float_(0.1);
    // DATES starts empty; the driver fills it through set_constants.
    ns["DATES"] = py::list();
}
vx::DefineClassValues d_values("Constants", &constants_values);

// Small helpers over the class's lists, read afresh at every call.
py::object attr(py::handle cls, const char* name) { return cls.attr(name); }

// list[lo:hi] (hi < 0: to the end), as a new list.
py::list slice(py::handle cls, const char* name, Py_ssize_t lo, Py_ssize_t hi = -1) {
    py::object seq = attr(cls, name);
    // A negative hi means "to the end". For example, slice(cls, "RAW_BBO_FEATURES", 8) with the
    // default lists gives bid_idq, ask_idq, mc and bbo_mid_move.
    PyObject* s = PySequence_GetSlice(seq.ptr(), lo, hi < 0 ? PY_SSIZE_T_MAX : hi);
    if (!s) throw py::error_already_set();
    // The slice is stolen into a temporary so its reference is released once the list copy exists.
    // The copy makes the result a list even when the attribute is a tuple.
    return py::reinterpret_steal<py::list>(PySequence_List(py::reinterpret_steal<py::object>(s).ptr()));
}

void extend(py::list& out, py::handle items) {
    for (auto item : items) out.append(item);
}

bool is_linear_swap(py::handle market) {
    // A market value that is not text never counts as LinearSwap. Text must match exactly, with
    // case.
    if (!PyUnicode_Check(market.ptr())) return false;
    return PyUnicode_CompareWithASCIIString(market.ptr(), "LinearSwap") == 0;
}

bool equals(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    // A comparison that raises (result -1) propagates rather than counting as unequal.
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool contains(py::handle seq, py::handle item) {
    int r = PySequence_Contains(seq.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object constants_set(vx::Args a) {
    py::handle cls = a[0];
    py::object constants = py::reinterpret_borrow<py::object>(a[1]);
    // Each key is set in iteration order, including names the class does not have yet. A non-text
    // key raises TypeError partway through, and the keys already set stay set.
    for (auto key : constants) {
        py::object value = constants[key];
        if (PyObject_SetAttr(cls.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
    }
    return py::none();
}
vx::Define d_set("Constants", "set", "cls, constants", &constants_set);

py::object get_raw_features(vx::Args a) {
    py::handle cls = a[0];
    // The suffix follows the current interval. An interval rendered as "10" turns "close" into
    // "close_10s".
    std::string suffix = "_" + vx::key_text(attr(cls, "DUMP_TIME_INTERVAL")) + "s";
    py::list names;
    extend(names, attr(cls, "RAW_TRADE_FEATURES"));
    extend(names, attr(cls, "RAW_BBO_FEATURES"));
    extend(names, attr(cls, "RAW_ORDERBOOK_FEATURES"));
    // Funding and index columns exist only for LinearSwap; any other market gets the trade, BBO
    // and order-book columns alone.
    if (is_linear_swap(a[1])) {
        extend(names, attr(cls, "RAW_FUNDING_FEATURES"));
        extend(names, attr(cls, "RAW_INDEX_FEATURES"));
    }
    py::list raw_features;
    for (auto n : names) raw_features.append(py::str(vx::str(n) + suffix));
    return raw_features;
}
vx::Define d_raw("Constants", "get_raw_features", "cls, market='LinearSwap'", &get_raw_features);

py::object get_multiplied_and_divided_features(vx::Args a) {
    py::handle cls = a[0];
    py::list multiplied_features;
    // The multiplied features are open, high, low and close, then mopen through ask_p, plus
    // index_price for LinearSwap.
    extend(multiplied_features, slice(cls, "RAW_TRADE_FEATURES", 0, 4));
    extend(multiplied_features, slice(cls, "RAW_BBO_FEATURES", 0, 6));
    if (is_linear_swap(a[1])) extend(multiplied_features, attr(cls, "RAW_INDEX_FEATURES"));
    py::list divided_features;
    // The divided features are bq and sq, then bid_q through ask_idq, then the six order-book "_q"
    // columns. bc, sc, bpq, spq, mc, bbo_mid_move, the "_pq" columns and the funding columns fall
    // in neither list.
    extend(divided_features, slice(cls, "RAW_TRADE_FEATURES", 6, 8));
    extend(divided_features, slice(cls, "RAW_BBO_FEATURES", 6, 10));
    extend(divided_features, slice(cls, "RAW_ORDERBOOK_FEATURES", 0, 6));
    return py::make_tuple(multiplied_features, divided_features);
}
vx::Define d_md("Constants", "get_multiplied_and_divided_features", "cls, market='LinearSwap'",
                &get_multiplied_and_divided_features);

py::object get_interval_features(vx::Args a) {
    py::handle cls = a[0];
    py::list names;
    extend(names, attr(cls, "RAW_TRADE_FEATURES"));
    extend(names, attr(cls, "RAW_BBO_FEATURES"));
    extend(names, attr(cls, "RAW_ORDERBOOK_FEATURES"));
    // Other markets return every trade, BBO and order-book column. For LinearSwap, the
    // funding-time source is dropped after the funding and index columns are added.
    if (!is_linear_swap(a[1])) return names;
    extend(names, attr(cls, "RAW_FUNDING_FEATURES"));
    extend(names, attr(cls, "RAW_INDEX_FEATURES"));
    py::object source = attr(cls, "FUNDING_TIME_SOURCE");
    py::list interval_features;
    for (auto n : names)
        if (!equals(n, source)) interval_features.append(n);
    return interval_features;
}
vx::Define d_int("Constants", "get_interval_features", "cls, market='LinearSwap'", &get_interval_features);

// The funding columns with the funding-time source renamed "funding_time".
void extend_funding(py::list& out, py::handle cls, const char* list_name) {
    py::object source = attr(cls, "FUNDING_TIME_SOURCE");
    for (auto n : attr(cls, list_name)) {
        // Matching uses equality with the current FUNDING_TIME_SOURCE, so renaming that constant
        // moves the rename to another column.
        if (equals(n, source)) out.append(py::str("funding_time"));
        else out.append(n);
    }
}

py::object get_non_interval_features(vx::Args a) {
    py::handle cls = a[0];
    py::list non_interval_features;
    // "price" is always the first entry. For LinearSwap the funding and index columns follow, with
    // the funding-time column renamed.
    non_interval_features.append(py::str("price"));
    if (is_linear_swap(a[1])) {
        extend_funding(non_interval_features, cls, "RAW_FUNDING_FEATURES");
        extend_funding(non_interval_features, cls, "RAW_INDEX_FEATURES");
    }
    return non_interval_features;
}
vx::Define d_non("Constants", "get_non_interval_features", "cls, market='LinearSwap'", &get_non_interval_features);

py::object get_basic_features(vx::Args a) {
    py::handle cls = a[0];
    py::list basic_features;
    // The local name shadows vx::truth. A truth test that raises gives -1 and propagates, and a
    // false is_trade gives an empty list.
    int truth = PyObject_IsTrue(a[1].ptr());
    if (truth < 0) throw py::error_already_set();
    if (!truth) return basic_features;
    basic_features.append(py::str("price"));
    basic_features.append(py::str("move"));
    extend_funding(basic_features, cls, "RAW_FUNDING_FEATURES");
    return basic_features;
}
vx::Define d_basic("Constants", "get_basic_features", "cls, is_trade=True", &get_basic_features);

py::object get_agg_type(vx::Args a) {
    py::handle cls = a[0];
    py::handle feature = a[1];
    struct Group {
        const char* agg;
        std::vector<py::list> parts;
    };
    // The groups are rebuilt from the current lists on every call, and the first group containing
    // the feature wins. With the defaults, "mclose" and "bid_q" fall in "last" (BBO positions 3 to
    // 7). "bc" and "mc" fall in "sum".
    const Group groups[] = {
        {"first", {slice(cls, "RAW_TRADE_FEATURES", 0, 1), slice(cls, "RAW_BBO_FEATURES", 0, 1)}},
        {"max", {slice(cls, "RAW_TRADE_FEATURES", 1, 2), slice(cls, "RAW_BBO_FEATURES", 1, 2)}},
        {"min", {slice(cls, "RAW_TRADE_FEATURES", 2, 3), slice(cls, "RAW_BBO_FEATURES", 2, 3)}},
        {"last",
         {slice(cls, "RAW_TRADE_FEATURES", 3, 4), slice(cls, "RAW_BBO_FEATURES", 3, 8),
          slice(cls, "RAW_ORDERBOOK_FEATURES", 0), slice(cls, "RAW_FUNDING_FEATURES", 0),
          slice(cls, "RAW_INDEX_FEATURES", 0)}},
        {"sum", {slice(cls, "RAW_TRADE_FEATURES", 4), slice(cls, "RAW_BBO_FEATURES", 8)}},
    };
    for (const Group& g : groups)
        for (const py::list& part : g.parts)
            if (contains(part, feature)) return py::str(g.agg);
    py::list all;
    for (const char* name : {"RAW_TRADE_FEATURES", "RAW_BBO_FEATURES", "RAW_ORDERBOOK_FEATURES",
                             "RAW_FUNDING_FEATURES", "RAW_INDEX_FEATURES"})
        extend(all, attr(cls, name));
    // A feature in no group raises ValueError listing every raw name of the five lists.
    throw py::value_error("only support " + vx::repr(all));
}
vx::Define d_agg("Constants", "get_agg_type", "cls, feature", &get_agg_type);

py::object set_constants(vx::Args a) {
    vx::unit("_tools", "Constants").attr("set")(a[0]);
    return py::none();
}
vx::Define d_set_constants("", "set_constants", "constants_dict", &set_constants);

// A text of the form "YYYYMMDD" naming a calendar date (years 0001-9999).
bool is_date_text(py::handle item) {
    // PyUnicode_Check also accepts str subclasses, so numpy texts pass.
    if (!PyUnicode_Check(item.ptr())) return false;
    Py_ssize_t size = 0;
    const char* s = PyUnicode_AsUTF8AndSize(item.ptr(), &size);
    if (s == nullptr) {  // a lone surrogate: no date
        PyErr_Clear();
        return false;
    }
    // The size is in UTF-8 bytes. Any non-ASCII character is then caught by the digit test
    // whatever the length.
    if (size != 8) return false;
    for (Py_ssize_t i = 0; i < 8; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    auto number = [&](int from, int to) {
        int v = 0;
        for (int i = from; i < to; ++i) v = v * 10 + (s[i] - '0');
        return v;
    };
    const int year = number(0, 4), month = number(4, 6), day = number(6, 8);
    // Year 0000, month 00 or 13, and day 00 are refused before the month-length lookup, which
    // keeps month - 1 inside the table.
    if (year < 1 || month < 1 || month > 12 || day < 1) return false;
    static const int days_in[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // This is the Gregorian leap rule. "20240229" passes, while "19000229" fails because 1900 is
    // divisible by 100 but not by 400.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= days_in[month - 1] + (month == 2 && leap ? 1 : 0);
}

}  // namespace

py::list vx::listed_dates(py::handle dates) {
    // A str is itself iterable, so it must be refused before the iterability probe below.
    if (PyUnicode_Check(dates.ptr()))
        vx::raise_type_error("only support a list of date texts for DATES, got the text " + vx::repr(dates) +
                             " (a text would make one day of each character)");
    PyObject* it = PyObject_GetIter(dates.ptr());
    if (it == nullptr) {
        // Only a TypeError becomes the DATES message; any other failure of iter() propagates
        // unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        vx::raise_type_error("only support a list of date texts for DATES, got " + vx::repr(dates));
    }
    Py_DECREF(it);
    // list() iterates the value afresh, so a generator or iterator is consumed here, and the
    // returned list is what later steps must use.
    py::list listed = py::module_::import("builtins").attr("list")(dates);
    Py_ssize_t pos = 0;
    for (py::handle date : listed) {
        if (!is_date_text(date)) {
            const std::string message = "only support DATES of date texts 'YYYYMMDD' such as '20240302', got " +
                                        vx::repr(date) + " at position " + std::to_string(pos);
            // An item that is text of the wrong form raises ValueError, and any other item raises
            // TypeError. Both report the item's position in the list.
            if (PyUnicode_Check(date.ptr())) vx::raise_value_error(message);
            vx::raise_type_error(message);
        }
        ++pos;
    }
    return listed;
}

void vx::refuse_unordered_dates(py::handle dates) {
    // The order check applies only to a well-formed list. A text, or any non-date item, returns
    // quietly and is left to listed_dates.
    if (PyUnicode_Check(dates.ptr())) return;
    py::list listed = py::module_::import("builtins").attr("list")(dates);
    for (py::handle date : listed)
        if (!is_date_text(date)) return;
    // Date texts of one width sort as their days do.
    for (Py_ssize_t i = 1; i < static_cast<Py_ssize_t>(listed.size()); ++i) {
        const std::string before = vx::str(listed[i - 1]), after = vx::str(listed[i]);
        // Only a strict decrease is refused; equal neighbours are left to refuse_repeated_dates.
        // For example, "20240301" followed by "20240229" raises, naming positions 0 and 1.
        if (after < before)
            vx::raise_value_error("only support DATES in increasing order with recency weights, got " +
                                  vx::repr(listed[i - 1]) + " before " + vx::repr(listed[i]) + " (at positions " +
                                  std::to_string(i - 1) + " and " + std::to_string(i) +
                                  "): the weights rise from the first date of DATES to the last");
    }
}

bool vx::sets_recency(py::handle params) {
    PyObject* method = PyObject_GetItem(params.ptr(), py::str("recency_method").ptr());
    if (method == nullptr) {
        // Any Exception subclass, such as a KeyError for a missing key or a TypeError for a
        // non-mapping, counts as not set. Other BaseException errors propagate.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    return vx::truth(py::reinterpret_steal<py::object>(method));
}

void vx::refuse_repeated_dates(py::handle dates) {
    if (PyUnicode_Check(dates.ptr())) return;  // no list: left to the step that reads it
    py::dict first_at;
    Py_ssize_t pos = 0;
    for (py::handle date : dates) {
        // The dict maps each date to its first position. Values that compare equal and hash alike
        // count as the same date.
        const int held = PyDict_Contains(first_at.ptr(), date.ptr());
        if (held < 0) {  // an item that cannot be hashed: left to the step that reads it
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
            return;
        }
        if (held) {
            const std::string message =
                "only support DATES with each date once, got " + vx::repr(date) + " twice (at positions " +
                vx::str(first_at[date]) + " and " + std::to_string(pos) +
                "): each date is one day of the build and one step of the recency weights";
            PyErr_SetString(PyExc_ValueError, message.c_str());
            throw py::error_already_set();
        }
        // The position advances only after the check, so the error names the first occurrence and
        // the repeat by their real places.
        first_at[date] = py::int_(pos++);
    }
}
