// The forms of the data settings: lists of symbols, feeds and sources, the
// dynamic-symbol rule's count, and exchange and market names that the keys
// of the features map can hold.
#include "ext/data/settings.h"
#include "ext/data/common.h"

#include <cstring>
#include <string>

namespace vx::data {

void check_static_symbols(py::handle static_symbols) {
    vx::text_list_arg(static_symbols, "static_symbols", "symbols");
}

void check_dynamic_symbols(py::handle dynamic_symbols) {
    if (!vx::is_mapping(dynamic_symbols))
        vx::raise_type_error("only support a mapping with rule and count for dynamic_symbols, got " +
                             vx::repr(dynamic_symbols));
    py::object rule = vx::setting(dynamic_symbols, "rule");
    py::object count = vx::setting(dynamic_symbols, "count");
    if (!(rule && count && vx::truth(rule))) return;
    // a negative count would slice from the end: every symbol but the last few
    if (vx::whole_arg(count, "dynamic_symbols['count']") < 0)
        vx::raise_value_error("only support a count of at least 0 for dynamic_symbols['count'], got " +
                              vx::repr(count));
}

// The keys join the exchange and the market with "_" ("Binance_LinearSwap")
// and end the exchange-market name with "." ("Binance_LinearSwap.price"), and
// are split there again; the overall meta file is "<exchange>_overall.json".
void check_feed_name(py::handle name, const char* key) {
    if (!PyUnicode_Check(name.ptr())) return;
    const bool exchange = std::strcmp(key, "exchange") == 0;
    check_valid_text(name, exchange ? "exchange names" : "market names");
    const std::string text = vx::str(name);
    std::string why;
    char c = 0;
    if (text.find('_') != std::string::npos) {
        c = '_';
        why = "'_' joins the exchange and the market in the features map's keys (such as 'Binance_LinearSwap')";
    } else if (text.find('.') != std::string::npos) {
        c = '.';
        why = "'.' ends the exchange and market name in the features map's keys (such as "
              "'Binance_LinearSwap.price')";
    } else {
        return;
    }
    vx::raise_value_error(std::string("only support ") + key + " names without '" + c + "', got " + vx::repr(name) +
                          ": " + why);
}

namespace {

const char* const kFeeds = "feeds (mappings with exchange, market and is_trade)";

[[noreturn]] void refuse_feeds(py::handle feeds) {
    vx::raise_type_error(std::string("only support a list of ") + kFeeds + " for feeds, got " + vx::repr(feeds));
}

// The feeds' items, each a mapping; an empty tuple where the step that reads
// them says what is wrong.
py::tuple feed_items(py::handle feeds) {
    vx::list_arg(feeds, "feeds", kFeeds);
    py::object listed = vx::held_list(feeds);
    // one feed: its keys would be read as the feeds (a Series of feeds, which
    // has keys too, is the list it holds)
    if (vx::is_mapping(listed)) refuse_feeds(feeds);
    if (!PyList_Check(listed.ptr()) && !PyTuple_Check(listed.ptr())) return py::tuple();
    py::tuple items(listed);
    for (py::handle feed : items)
        if (!vx::is_mapping(feed)) refuse_feeds(feeds);
    return items;
}

}  // namespace

void check_feed_list(py::handle feeds) { feed_items(feeds); }

void check_feeds(py::handle feeds) {
    py::tuple items = feed_items(feeds);
    for (py::handle feed : items)
        for (const char* key : {"exchange", "market"}) {
            py::object name = vx::setting(feed, key);
            if (name) check_feed_name(name, key);
        }
}

void check_source_list(py::handle sources) { vx::text_list_arg(sources, "sources", "source names"); }

void check_data_settings(py::handle data_params) {
    if (py::object v = vx::setting(data_params, "static_symbols")) check_static_symbols(v);
    if (py::object v = vx::setting(data_params, "dynamic_symbols")) check_dynamic_symbols(v);
    if (py::object v = vx::setting(data_params, "feeds")) check_feeds(v);
    if (py::object v = vx::setting(data_params, "sources")) check_source_list(v);
}

}  // namespace vx::data
