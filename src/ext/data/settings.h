// The forms of the data settings, checked where a step reads them.
#pragma once

#include "ext/frame/build_args.h"

namespace vx::data {

// static_symbols: a list of symbol texts.
void check_static_symbols(py::handle static_symbols);
// dynamic_symbols: a mapping; its count an integer where the rule is set.
void check_dynamic_symbols(py::handle dynamic_symbols);
// feeds as a list of mappings: neither a single text nor a single feed's mapping.
void check_feed_list(py::handle feeds);
// feeds: a list of mappings, their exchange and market names free of "_" and ".".
void check_feeds(py::handle feeds);
// An exchange or market name (`key` "exchange" or "market") that the keys can hold.
void check_feed_name(py::handle name, const char* key);
// sources: a list of source names.
void check_source_list(py::handle sources);

}  // namespace vx::data
