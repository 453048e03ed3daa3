// A LightGBM booster built from model text, with every fault of the text
// reported as a Python exception.
//
// LightGBM reads the trees of a text that lists "tree_sizes=" in parallel,
// each from its offset, and an error met there (a size that does not lead to
// a "Tree=" line, a tree whose arrays do not match its leaf count) ends the
// process: the helper that carries the error out of the parallel loop throws
// it once more from its destructor while the first throw unwinds. Read without
// "tree_sizes=", the same trees are read one after another and the same errors
// arrive as LightGBMError. So a text with sizes is checked first: its trees
// are read once in sequence, and the offsets the sizes give, found as LightGBM
// finds them, must each open one of those trees; only then is the text itself
// loaded, which then meets no error in the parallel loop.
#include "ext/model/run_model.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Text = std::string_view;

// The length of the line at `at`, up to "\n", "\r" or the end (LightGBM's GetLine).
std::size_t line_length(Text t, std::size_t at) {
    std::size_t e = at;
    while (e < t.size() && t[e] != '\n' && t[e] != '\r') ++e;
    return e - at;
}

// Past one line break, "\r", "\n" or "\r\n" (LightGBM's SkipNewLine).
std::size_t skip_break(Text t, std::size_t at) {
    if (at < t.size() && t[at] == '\r') ++at;
    if (at < t.size() && t[at] == '\n') ++at;
    return at;
}

bool opens_tree(Text line) { return line.substr(0, 5) == "Tree="; }

// The pieces between separators, empty pieces dropped (LightGBM's Split).
std::vector<Text> pieces(Text s, char sep) {
    std::vector<Text> out;
    std::size_t i = 0;
    for (std::size_t p = 0; p <= s.size(); ++p) {
        if (p == s.size() || s[p] == sep) {
            if (i < p) out.push_back(s.substr(i, p - i));
            i = p + 1;
        }
    }
    return out;
}

// LightGBM's Atoi into an unsigned 64-bit value: spaces, a sign, digits;
// anything else ends the number, a negative one wraps.
uint64_t atoi_u64(Text s) {
    std::size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    uint64_t v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    return negative ? uint64_t(0) - v : v;
}

struct Header {
    std::size_t trees_at = 0;         // the first "Tree=" line, or the end
    std::vector<std::size_t> sizes_lines;  // offsets of the "tree_sizes" lines
    bool has_sizes = false;
    Text sizes;                       // the value LightGBM keeps (the last line's)
    bool has_per_iteration = false, has_classes = false;
    Text per_iteration, classes;
};

// The header lines before the first tree, keyed as LightGBM keys them.
Header read_header(Text t) {
    Header h;
    std::size_t at = 0;
    while (at < t.size()) {
        std::size_t len = line_length(t, at);
        Text line = t.substr(at, len);
        if (len > 0) {
            if (opens_tree(line)) break;
            std::vector<Text> kv = pieces(line, '=');
            if (kv.size() == 1 || kv.size() == 2) {
                Text value = kv.size() == 2 ? kv[1] : Text();
                if (kv[0] == "tree_sizes") {
                    h.has_sizes = true;
                    h.sizes = value;
                    h.sizes_lines.push_back(at);
                } else if (kv[0] == "num_tree_per_iteration") {
                    h.has_per_iteration = true;
                    h.per_iteration = value;
                } else if (kv[0] == "num_class") {
                    h.has_classes = true;
                    h.classes = value;
                }
            }
        }
        at = skip_break(t, at + len);
    }
    h.trees_at = at < t.size() ? at : t.size();
    return h;
}

[[noreturn]] void raise_lightgbm(const std::string& message) {
    // LightGBM hands its last error to Python through a buffer of 512 bytes.
    std::string text = message.substr(0, 511);
    py::object error = vx::lib("lgb").attr("basic").attr("LightGBMError");
    PyObject* msg = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (!msg) throw py::error_already_set();
    PyErr_SetObject(error.ptr(), msg);
    Py_DECREF(msg);
    throw py::error_already_set();
}

[[noreturn]] void raise_no_tree_here(Text t, std::size_t at) {
    Text line = at < t.size() ? t.substr(at, line_length(t, at)) : Text();
    raise_lightgbm("Model format error, expect a tree here. met " + std::string(line));
}

// The start of every line after the header that opens a tree.
std::vector<std::size_t> tree_lines(Text t, std::size_t from) {
    std::vector<std::size_t> out;
    for (std::size_t at = from; at < t.size();) {
        std::size_t len = line_length(t, at);
        if (opens_tree(t.substr(at, len))) out.push_back(at);
        at = skip_break(t, at + len);
    }
    return out;
}

// The first line after the tree block that opens at `at` (its lines up to the
// empty line that closes it, then any further empty lines).
std::size_t after_block(Text t, std::size_t at) {
    at = skip_break(t, at + line_length(t, at));
    while (at < t.size() && line_length(t, at) > 0) at = skip_break(t, at + line_length(t, at));
    while (at < t.size() && line_length(t, at) == 0) {
        std::size_t next = skip_break(t, at);
        if (next == at) break;
        at = next;
    }
    return at;
}

py::object load(const std::string& text) { return vx::lib("lgb").attr("Booster")(py::arg("model_str") = text); }

}  // namespace

namespace vx::model {

py::object booster_from_text(const std::string& model_text) {
    // LightGBM receives the text as a C string: it ends at the first NUL.
    const Text t = Text(model_text).substr(0, model_text.find('\0'));
    const Header h = read_header(t);
    // LightGBM divides the tree count by the trees per iteration, an int.
    const auto zero_int = [](Text v) { return static_cast<uint32_t>(atoi_u64(v)) == 0; };
    if (h.has_per_iteration ? zero_int(h.per_iteration) : h.has_classes && zero_int(h.classes))
        vx::raise_value_error("only support LightGBM model text with at least one tree per iteration");
    std::vector<Text> sizes = pieces(h.sizes, ' ');
    if (!h.has_sizes || sizes.empty()) return load(model_text);

    // Every tree read in sequence first, so the faults LightGBM finds before
    // its parallel read, and those of the trees themselves, arrive as its own.
    std::string sequential;
    sequential.reserve(t.size());
    std::size_t from = 0;
    for (std::size_t line : h.sizes_lines) {
        sequential.append(t.substr(from, line - from));
        from = skip_break(t, line + line_length(t, line));
    }
    sequential.append(t.substr(from));
    const std::size_t read = py::cast<std::size_t>(load(sequential).attr("num_trees")());

    // Each size must lead to a tree of that sequence, as LightGBM expects.
    const std::vector<std::size_t> starts = tree_lines(t, h.trees_at);
    const std::size_t room = t.size() - h.trees_at;
    uint64_t offset = 0;
    for (Text size : sizes) {
        if (offset >= room) raise_no_tree_here(t, t.size());
        const std::size_t at = h.trees_at + static_cast<std::size_t>(offset);
        if (!opens_tree(t.substr(at, line_length(t, at))) || !std::binary_search(starts.begin(), starts.end(), at))
            raise_no_tree_here(t, at);
        offset += atoi_u64(size);
    }
    // A line between two trees ends the sequential read: the trees after it
    // were never read there.
    if (read != starts.size()) raise_no_tree_here(t, after_block(t, starts[read == 0 ? 0 : read - 1]));
    return load(model_text);
}

}  // namespace vx::model
