// Helpers shared by the operations of ModelInfo: key texts, directory
// listings, the label columns of the index and the meta items.
#pragma once

#include "ext/frame/api.h"
#include "ext/frame/error_notes.h"
#include "ext/tools/save.h"

#include <iterator>
#include <string>
#include <vector>

namespace vx::model_info {

// Texts cross between Python and C++ as UTF-8 with surrogate escapes, so a
// listed file name that is not valid UTF-8 keeps its bytes.
inline std::string text(py::handle value) {
    py::object s = py::str(value);
    PyObject* raw = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogateescape");
    if (!raw) throw py::error_already_set();
    return std::string(py::reinterpret_steal<py::bytes>(raw));
}

inline py::str pytext(const std::string& s) {
    PyObject* raw = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape");
    if (!raw) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(raw);
}

// The eleven meta items of the index, in index order; each has one loader
// "load_<item>" and one writer "save_<item>".
inline constexpr const char* kMetaItems[] = {
    "data_issues", "feature_comparison", "feature_plan", "log", "task_runs", "feature_importance",
    "full_features_stats", "init_score", "metric_over_iterations", "X_scaler_stats", "y_scaler_stats",
};

inline bool is_meta_item(const std::string& name) {
    for (const char* item : kMetaItems)
        if (name == item) return true;
    return false;
}

// The files of the meta items, in index order, as a list for a note:
// "data_issues.json, ..., log.txt, ... and y_scaler_stats.json".
inline std::string meta_file_list() {
    std::string out;
    const size_t n = std::size(kMetaItems);
    for (size_t i = 0; i < n; ++i) {
        std::string item = kMetaItems[i];
        out += (i == 0 ? "" : i + 1 == n ? " and " : ", ") + item + (item == "log" ? ".txt" : ".json");
    }
    return out;
}

// A results tree (or an index) without any label column is refused.
inline constexpr const char* kNoLabelColumn = "only support results holding a label column beginning with ret-";

// Whether a narrowing attribute is set.
inline bool given(py::handle value) { return !value.is_none(); }

// The text of `model_dir` followed by `piece`.
inline std::string model_path(py::handle self, const std::string& piece) {
    return text(self.attr("model_dir")) + piece;
}

// The names in a folder of the tree, in listing order, less the temporary
// files of the file writer that a write ended by a signal left behind.
inline py::list listdir(const std::string& path) {
    py::list names;
    for (auto name : vx::lib("os").attr("listdir")(pytext(path)))
        if (!vx::files::is_writer_temp(text(name))) names.append(name);
    return names;
}

// Adds a note to the Python error being raised; the error itself (its type,
// its text, its key) stays as it is. Paths in the note keep their bytes.
inline void add_note(py::error_already_set& e, const std::string& note) { vx::add_note(e, pytext(note)); }

// The keys of `mapping` as a list for a note: 'a', 'b', ... (or "nothing").
inline std::string key_list(py::handle mapping) {
    std::string out;
    Py_ssize_t shown = 0, total = py::len(mapping);
    for (auto key : mapping) {
        if (shown == 20) {
            out += " and " + std::to_string(total - shown) + " more";
            break;
        }
        out += (shown++ ? ", " : "") + text(py::repr(key));
    }
    return shown ? out : std::string("nothing");
}

// The KeyError for `key`, with a note of what `where` holds.
[[noreturn]] inline void raise_missing(py::handle key, const std::string& where, py::handle held) {
    try {
        vx::raise_key_error(key);
    } catch (py::error_already_set& e) {
        add_note(e, "available " + where + ": " + key_list(held));
        throw;
    }
}

// mapping[key]; a missing key keeps its KeyError, with a note saying what
// `where` (a file, a level of it, a part of the index) holds instead.
inline py::object pick(py::handle mapping, py::handle key, const std::string& where) {
    try {
        return mapping[key];
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyError) && PyMapping_Check(mapping.ptr())) add_note(e, "available " + where + ": " + key_list(mapping));
        throw;
    }
}

inline bool exists(const std::string& path) {
    return vx::truth(vx::lib("os").attr("path").attr("exists")(pytext(path)));
}

inline bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The keys of `results` that begin with "ret-", in mapping order.
inline py::list label_columns(py::handle results) {
    py::list labels;
    for (auto key : results)
        if (starts_with(text(key), "ret-")) labels.append(key);
    return labels;
}

// A mapping with the one entry `key`, taken from `mapping` (KeyError when
// absent, with a note of what `where` holds).
inline py::dict keep_only(py::handle mapping, py::handle key, const std::string& where) {
    py::dict out;
    out[key] = pick(mapping, key, where);
    return out;
}

// The symbol keys of the first label column: every key but "overall". An index
// without a label column cannot come from a load of a whole tree: when a
// horizon was asked for, its label column is reported missing.
inline py::list first_label_symbols(py::handle self, py::handle results) {
    py::list labels = label_columns(results);
    if (py::len(labels) == 0) {
        py::object h = self.attr("pred_horizon");
        if (given(h)) {
            std::string results_dir = model_path(self, "/results");
            py::list held;
            for (auto name : listdir(results_dir))
                if (starts_with(text(name), "ret-")) held.append(name);
            raise_missing(pytext("ret-" + text(h)), "in " + results_dir, held);
        }
        vx::raise_value_error(kNoLabelColumn);
    }
    py::list symbols;
    for (auto key : results[labels[0]])
        if (text(key) != "overall") symbols.append(key);
    return symbols;
}

// "results" reduced to "meta" and the label column of the horizon, in order.
inline void narrow_results(py::handle self, py::handle horizon) {
    py::object info = self.attr("info_dict");
    std::string label = "ret-" + text(horizon);
    py::dict kept;
    for (auto item : info[py::str("results")].attr("items")()) {
        std::string key = text(item[py::int_(0)]);
        if (key == "meta" || key == label) kept[item[py::int_(0)]] = item[py::int_(1)];
    }
    info[py::str("results")] = kept;
}

// The AttributeError of an operation the object does not have, as Python's
// attribute lookup raises it.
[[noreturn]] inline void raise_missing_operation(py::handle self, const std::string& op) {
    std::string type_name = text(py::type::handle_of(self).attr("__name__"));
    py::object error = py::module_::import("builtins").attr("AttributeError")(
        pytext("'" + type_name + "' object has no attribute '" + op + "'"), py::arg("name") = pytext(op),
        py::arg("obj") = self);
    PyErr_SetObject(PyExc_AttributeError, error.ptr());
    throw py::error_already_set();
}

// Refuses a copy any of whose destination folders resolves inside the source
// tree (real paths compared): the output directory itself, or a link standing
// at one of its folders (out/results pointing into the source's results),
// through which the copy would overwrite the source's files.
inline void refuse_inside_source(py::handle self, const std::vector<std::string>& folders) {
    py::object path = vx::lib("os").attr("path");
    py::object source = path.attr("realpath")(pytext(model_path(self, "/.")));
    for (const std::string& folder : folders) {
        py::object target = path.attr("realpath")(pytext(folder + "/."));
        py::list both;
        both.append(source);
        both.append(target);
        if (source.equal(path.attr("commonpath")(both)))
            vx::raise_value_error("only support output_dir outside model_dir");
    }
}

// The text of the output directory, refused when it is the source tree or lies
// inside it: the copy would overwrite the source's statistics and copy the
// scripts directory into itself.
inline std::string output_root(py::handle self, py::handle output_dir) {
    std::string out = text(output_dir);
    refuse_inside_source(self, {out});
    return out;
}

// Every folder from just below the output directory `out` down to `folder`
// (a path that begins with `out`) in turn: a link standing at one is replaced
// by a real folder, so no writer of the copy writes through a link to wherever
// it points. The output directory itself is the caller's choice and is used
// as it is; a folder that does not exist is not made here.
inline void replace_links_below(const std::string& out, const std::string& folder) {
    std::string rel = folder.substr(out.size());
    for (size_t end = 1; end <= rel.size(); ++end) {
        if (end < rel.size() && rel[end] != '/') continue;
        if (rel[end - 1] == '/') continue;  // an empty piece ("//") adds no folder
        vx::files::replace_folder_link(pytext(out + rel.substr(0, end)));
    }
}

// The store copies files only: a directory or a special file (a named pipe, a
// device) standing at a recorded path is refused before anything is read; a
// path that names nothing fails in the copy with the not-found error.
inline void refuse_unless_file(py::handle source) {
    py::object os = vx::lib("os");
    py::object st;
    try {
        st = os.attr("stat")(source);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return;
    }
    py::object mode = st.attr("st_mode");
    if (vx::files::is_regular(mode)) return;
    if (vx::truth(py::module_::import("stat").attr("S_ISDIR")(mode))) {
        int code = py::module_::import("errno").attr("EISDIR").cast<int>();
        py::object error = py::module_::import("builtins").attr("IsADirectoryError")(
            code, os.attr("strerror")(code), source);
        PyErr_SetObject(PyExc_IsADirectoryError, error.ptr());
        throw py::error_already_set();
    }
    vx::files::raise_special_file(source, mode);
}

}  // namespace vx::model_info
