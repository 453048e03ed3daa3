// Folds initial scores into a booster's model text: the first iteration's
// tree of output i gets score i added to every leaf value, and to every leaf
// constant of a linear tree (shrinkage 1, its size in "tree_sizes="
// recomputed), and the objective is marked as plain regression, so the
// rebuilt booster predicts raw + score on its own.
#include "ext/model/run_model.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t p = text.find(sep, start);
        if (p == std::string::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, p - start));
        start = p + 1;
    }
}

std::string join(const std::vector<std::string>& parts, std::size_t from, std::size_t to, const char* sep) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) out += sep;
        out += parts[i];
    }
    return out;
}

bool starts(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The text after the first "=".
std::string value_of(const std::string& line) { return line.substr(line.find('=') + 1); }

double parse_double(const std::string& piece) {
    const char* begin = piece.c_str();
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(begin, &end);
    if (piece.empty() || end != begin + piece.size())
        vx::raise_value_error("could not convert string to float: " + vx::repr(py::str(piece)));
    return v;
}

std::string g17(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

std::vector<std::size_t> find_all(const std::vector<std::string>& lines, const char* prefix) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (starts(lines[i], prefix)) out.push_back(i);
    return out;
}

std::size_t find_first(const std::vector<std::string>& lines, const char* prefix, bool exact = false) {
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (exact ? lines[i] == prefix : starts(lines[i], prefix)) return i;
    vx::raise_value_error(std::string("only support LightGBM model text with a '") + prefix + "' line");
}

// The line of a tree block [from, to) that begins with `prefix`, or npos.
std::size_t find_in(const std::vector<std::string>& lines, std::size_t from, std::size_t to, const char* prefix) {
    for (std::size_t k = from; k < to; ++k)
        if (starts(lines[k], prefix)) return k;
    return std::string::npos;
}

// A "key=v1 v2 ..." line with `score` added to every value, each written %.17g.
std::string shifted(const std::string& line, const char* key, double score) {
    std::vector<std::string> pieces = split(value_of(line), ' ');
    std::string rewritten = key;
    for (std::size_t p = 0; p < pieces.size(); ++p) {
        if (p) rewritten += ' ';
        rewritten += g17(parse_double(pieces[p]) + score);
    }
    return rewritten;
}

py::object integrate_init_score_into_raw_model(vx::Args a) {
    py::handle init_score_dict = a[1];
    if (!py::isinstance(init_score_dict, py::module_::import("collections.abc").attr("Mapping")))
        vx::raise_type_error("only support a mapping for init_score_dict, got " +
                             vx::str(py::type::handle_of(init_score_dict).attr("__name__")));
    std::vector<std::string> lines = split(a[0].attr("model_to_string")().cast<std::string>(), '\n');
    bool has_regression = false;
    for (const auto& l : lines) {
        has_regression = has_regression || l == "objective=regression";
        // A forest predicts the mean of its trees: a score in one tree would be divided.
        if (l == "average_output")
            vx::raise_value_error("only support LightGBM model text that sums its trees, not 'average_output'");
    }
    if (!has_regression) {
        std::size_t at = find_first(lines, "max_feature_idx=");
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), "objective=regression");
    }
    for (auto& l : lines)
        if (l == "[objective: custom]") l = "[objective: regression]";
    const std::size_t sizes_k = find_first(lines, "tree_sizes=");
    const std::vector<std::size_t> tree_ks = find_all(lines, "Tree=");
    const std::vector<std::size_t> leaf_ks = find_all(lines, "leaf_value=");
    const std::vector<std::size_t> shrink_ks = find_all(lines, "shrinkage=");

    py::dict model_dict;
    for (auto key : py::iter(init_score_dict)) {
        py::list scores(init_score_dict[key]);
        std::vector<std::string> out = lines;
        for (std::size_t i = 0; i < static_cast<std::size_t>(py::len(scores)); ++i) {
            const double score = vx::real_arg(scores[i], "init score");
            if (i >= tree_ks.size() || i >= leaf_ks.size() || i >= shrink_ks.size())
                vx::raise_value_error("only support a model with a tree for every initial score");
            const std::size_t k_start = tree_ks[i];
            // The last tree's block ends at the "end of trees" line.
            const std::size_t k_end = i + 1 < tree_ks.size() ? tree_ks[i + 1] : find_first(lines, "end of trees", true);
            if (leaf_ks[i] < k_start || leaf_ks[i] >= k_end || shrink_ks[i] < k_start || shrink_ks[i] >= k_end)
                vx::raise_value_error("only support LightGBM model text whose tree " + std::to_string(i) +
                                      " holds its own 'leaf_value=' and 'shrinkage=' lines");
            out[leaf_ks[i]] = shifted(out[leaf_ks[i]], "leaf_value=", score);
            // A linear leaf predicts from its constant and coefficients, and
            // from its leaf value only where one of its features is missing.
            const std::size_t linear_k = find_in(out, k_start, k_end, "is_linear=");
            if (linear_k != std::string::npos && value_of(out[linear_k]) != "0") {
                const std::size_t const_k = find_in(out, k_start, k_end, "leaf_const=");
                if (const_k == std::string::npos)
                    vx::raise_value_error("only support linear trees with a 'leaf_const=' line: tree " +
                                          std::to_string(i) + " has none");
                out[const_k] = shifted(out[const_k], "leaf_const=", score);
            }
            out[shrink_ks[i]] = "shrinkage=1";
            std::size_t size = 0;
            for (std::size_t k = k_start; k < k_end; ++k) size += out[k].size() + 1;
            std::vector<std::string> sizes = split(value_of(out[sizes_k]), ' ');
            if (i >= sizes.size()) vx::raise_value_error("only support a 'tree_sizes=' entry for every tree");
            sizes[i] = std::to_string(size);
            out[sizes_k] = "tree_sizes=" + join(sizes, 0, sizes.size(), " ");
        }
        model_dict[key] = vx::model::booster_from_text(join(out, 0, out.size(), "\n"));
    }
    return std::move(model_dict);
}
vx::Define d_fold("", "integrate_init_score_into_raw_model", "raw_model, init_score_dict",
                  &integrate_init_score_into_raw_model);

}  // namespace
