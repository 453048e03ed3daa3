// One descriptor per feature family: what the direct, look-back and engine
// calculators all need to know about a family apart from its arithmetic.
//
// Shape of a descriptor (the table in family_table.cpp lists every family):
// - name: the plan key; the direct method is "add_" name "_features" and
//   the look-back and engine methods compose their suffix the same way
//   (method(suffix)); `signature` is the direct method's parameter line.
// - args: the plan arguments after the map, in signature order, each with
//   its kind. Kinds and their checks (in this order, before any lookup):
//     merge_step  bar length in raw rows: a whole number >= 1 whose bar fits
//                 in 64-bit nanoseconds
//     market      exchange-market name ("Binance_LinearSwap"); its short
//                 name comes from the calculator's get_exchange_market_short_name
//     signal_time window in seconds: window = signal_time // (DTI * merge_step),
//                 at least one bar
//     step        window in bars, at least 1
//     levels      list of quantile levels, strictly between 0 and 1, written as
//                 decimals with digits after the point
//     ref_market  reference exchange-market name, default '' (none)
//     other_market  a second exchange-market name, required; every key ends
//                 in the market's short name "-" this one's
//     book_levels order-book levels, any sequence; each level's text goes
//                 into the output names ("{l}"), 1 means the best quotes
// - key tail of an output: the integer arguments (merge_step, signal_time,
//   steps) in signature order as decimal integers, then the short market
//   name, joined by "-": "macd|macd0|6-12-26-9-Bi_Sw". Reference outputs end
//   in the reference's short name; comparisons in trade "-" reference.
// - inputs: the tables the family reads for one market, in lookup order. A
//   piece names a raw column ("mclose"; "cmclose" its open-bar table) read
//   at the bar length: market "." piece "_" N "s" with N = DTI * merge_step;
//   the piece "price" is the market's level table: market ".price"; a piece
//   starting with "." names a level table: market piece (".index_price"); a
//   piece starting with "@" names the same for the other market ("@mclose").
//   The same key listed twice is looked up once.
//   `anchor` indexes the input whose rows and symbols anchor the call (and
//   whose first row is the origin of the open-bar rescaling when `rescales`).
// - sums: inputs that are open-bar running sums the family rescales; when a
//   subclass overrides adjust_cummulative_current_features, they are passed
//   through it and the family reads its results unscaled.
// - outputs: feature names stored for the trade (or only) market, in order;
//   in a levels family each name holds "{q}" (the level) or "{1-q}" (one
//   minus the level, rounded to the level's decimals) and repeats per level.
//   hidden: results computed with the outputs, never stored, that the
//   comparisons read. bare: outputs whose key tail is the short market
//   name(s) alone. as_read: outputs stored as an input table itself, no copy.
// - ref_inputs / ref_outputs: what the reference market reads and computes
//   (trade/reference form only; ref_outputs name trade outputs); left empty,
//   the trade market's inputs and outputs.
// - compare: outputs that combine both markets on the union of their rows
//   and symbols: difference (trade - reference) or ratio (reference / trade)
//   of the named result.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vx::feature::families {

enum class Arg { merge_step, signal_time, step, levels, market, ref_market, other_market, book_levels };

struct ArgSpec {
    const char* name;
    Arg kind;
};

enum class Op { difference, ratio };

struct CompareSpec {
    const char* name;  // stored feature name
    Op op;
    const char* of;    // the trade and reference result it combines
};

struct AsRead {
    const char* name;   // stored feature name
    std::size_t input;  // the input table stored under it
};

struct Family {
    const char* name;
    std::vector<ArgSpec> args;
    std::vector<const char*> inputs;
    std::vector<const char*> outputs;
    std::vector<const char*> hidden = {};
    std::vector<const char*> ref_inputs = {};
    std::vector<const char*> ref_outputs = {};
    std::vector<CompareSpec> compare = {};
    std::size_t anchor = 0;
    bool rescales = false;
    std::vector<std::size_t> sums = {};      // the trade-volume families' open-bar sums when left empty
    std::vector<std::size_t> ref_sums = {};  // composed: the same pieces among ref_inputs
    std::vector<const char*> bare = {};
    std::vector<AsRead> as_read = {};

    // Composed once, kept for the life of the process.
    std::string method;     // "add_<name>_features"
    std::string signature;  // "self, features_map, <args>"

    std::string method_for(std::string_view suffix) const {
        return "add_" + std::string(name) + "_" + std::string(suffix);
    }
    bool has(Arg kind) const {
        for (const auto& a : args)
            if (a.kind == kind) return true;
        return false;
    }
};

// Every family, in the plan order of the system.
const std::vector<Family>& all();
// The family of that plan key (std::out_of_range when there is none).
const Family& get(std::string_view name);

}  // namespace vx::feature::families
