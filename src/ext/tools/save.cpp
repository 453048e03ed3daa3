// save_data, the one file writer of the system, and the driver entry that
// writes a run's data-issue and task-run records through it.
//
// Every kind writes its file under a temporary name in the destination's own
// folder and renames it into place, so a file under its final name is always
// whole: a write that fails (a full disk, an interrupt) removes its temporary
// file and leaves whatever stood at the destination before. A link standing
// at the destination is replaced, never written through.
#include "ext/tools/save.h"
#include "ext/tools/results.h"

#include <cstdint>
#include <random>

namespace {

using vx::is_text;
using vx::truth;
using vx::files::close_quietly;

py::object os_module() { return vx::lib("os"); }
py::object os_path() { return vx::lib("os").attr("path"); }
py::object shutil() { return vx::lib("shutil"); }
py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

// A path argument as text.
py::str path_text(py::handle path) {
    py::object os = os_module();
    return os.attr("fsdecode")(os.attr("fspath")(path));
}

// Whether `dest` can be written through a temporary file beside it: it has a
// file name, its folder exists and it is not a folder itself (links
// followed). Where it cannot, nothing can be written there either, and the
// kind's writer is run on `dest` itself to fail with its own error.
bool writable_beside(const py::str& dest) {
    py::object path = os_path();
    py::tuple parts = path.attr("split")(dest);
    if (py::len(parts[1]) == 0) return false;
    py::object folder = py::len(parts[0]) ? py::object(parts[0]) : py::object(py::str("."));
    return truth(path.attr("isdir")(folder)) && !truth(path.attr("isdir")(dest));
}

// The temporary name of `dest`, in its folder: hidden, naming the file, the
// process and a random part, so that concurrent writers never share one, and
// ending in the destination's extension, from which some writers take the
// format.
py::str temp_name(const py::str& dest) {
    py::object path = os_path();
    py::tuple parts = path.attr("split")(dest);
    py::tuple stem_ext = path.attr("splitext")(parts[1]);
    py::object stem = stem_ext[0][py::slice(0, 64, 1)];
    std::random_device device;
    uint64_t random = (uint64_t(device()) << 32) ^ uint64_t(device());
    char tag[24];
    std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(random));
    py::str name = py::str(".{}-{}-{}-tmp{}").format(stem, os_module().attr("getpid")(), tag, stem_ext[1]);
    return path.attr("join")(parts[0], name);
}

void discard(const py::str& path) {
    try {
        os_module().attr("unlink")(path);
    } catch (py::error_already_set&) {
    }
}

// A regular file at `dest` keeps its permission bits when it is replaced, as
// it did when it was written over in place.
void keep_mode_of(const py::str& dest, const py::str& tmp) {
    py::object st;
    try {
        st = os_module().attr("lstat")(dest);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return;
    }
    py::object mode = st.attr("st_mode");
    if (vx::files::is_regular(mode))
        os_module().attr("chmod")(tmp, py::module_::import("stat").attr("S_IMODE")(mode));
}

// An error about the temporary file (a folder that cannot be written, a full
// disk) names the file the caller asked for: the temporary name is the
// writer's own and is gone once the error is raised. Both the path
// attributes of an OSError and the texts of the error's arguments (some
// writers put the path in their message) are mended.
void name_final_file(py::error_already_set& e, const py::str& tmp, const py::str& dest) {
    if (!e.matches(PyExc_Exception)) return;
    py::object error = e.value();
    if (e.matches(PyExc_OSError)) {
        for (const char* attr : {"filename", "filename2"})
            if (py::object(error.attr(attr)).equal(tmp)) error.attr(attr) = dest;
        if (!error.attr("filename").is_none() && py::object(error.attr("filename")).equal(error.attr("filename2")))
            error.attr("filename2") = py::none();  // a rename onto the file itself: one name says it
    }
    py::list args;
    bool mended = false;
    for (auto arg : error.attr("args")) {
        if (PyUnicode_Check(arg.ptr()) && truth(py::reinterpret_borrow<py::str>(arg).attr("__contains__")(tmp))) {
            args.append(arg.attr("replace")(tmp, dest));
            mended = true;
        } else {
            args.append(arg);
        }
    }
    if (mended) error.attr("args") = py::tuple(args);
}

// Runs `write` on a temporary path beside `dest` and renames what it wrote
// onto `dest`. On any failure, KeyboardInterrupt included, the temporary file
// is removed and `dest` is left as it was. A writer that leaves nothing at the
// path it was given moves nothing.
template <class Write>
void write_through_temp(const py::str& dest, bool keep_mode, Write&& write) {
    py::str tmp = temp_name(dest);
    try {
        write(tmp);
        if (!truth(os_path().attr("lexists")(tmp))) return;
        if (keep_mode) keep_mode_of(dest, tmp);
        os_module().attr("replace")(tmp, dest);
    } catch (py::error_already_set& e) {
        discard(tmp);
        name_final_file(e, tmp, dest);
        throw;
    } catch (...) {
        discard(tmp);
        throw;
    }
}

// One file of a kind: `write(path, fresh)` writes the file at `path`, which is
// a new temporary name when `fresh` (to be created exclusively), or
// `save_path` itself where no temporary file can stand beside it.
template <class Write>
void save_file(py::handle save_path, Write&& write) {
    py::str dest = path_text(save_path);
    if (!writable_beside(dest)) {
        write(save_path, false);
        return;
    }
    write_through_temp(dest, true, [&](const py::str& tmp) { write(tmp, true); });
}

// `payload` written to `path` opened in `mode`; the file is closed also when
// the write fails.
void write_file(py::handle path, const char* mode, py::handle payload) {
    py::object f = builtin("open")(path, mode);
    try {
        f.attr("write")(payload);
    } catch (...) {
        close_quietly(f);
        throw;
    }
    f.attr("close")();
}

// The JSON text is built completely before any file is opened, so a value that
// cannot be encoded leaves an existing file untouched.
void save_json(py::handle data, py::handle save_path) {
    py::object text = vx::lib("json").attr("dumps")(data, py::arg("indent") = 4);
    save_file(save_path, [&](py::handle path, bool fresh) { write_file(path, fresh ? "x" : "w", text); });
}

// The bytes the booster's own save writes: the model text as the library
// writes it, then the table-categories line appended in text mode (so with the
// platform's line ends).
py::bytes model_bytes(py::handle booster, py::handle ni) {
    py::str model = booster.attr("model_to_string")(py::arg("num_iteration") = ni);
    auto at = model.attr("rfind")("\npandas_categorical:").cast<Py_ssize_t>();
    if (at < 0) return model.attr("encode")("utf-8");
    py::object core = model[py::slice(0, at, 1)];
    py::object tail = model[py::slice(at, py::len(model), 1)].attr("replace")("\n", os_module().attr("linesep"));
    return py::bytes(std::string(py::bytes(core.attr("encode")("utf-8"))) +
                     std::string(py::bytes(tail.attr("encode")("utf-8"))));
}

// The booster's own save does not report a failed write (it leaves a cut file
// behind), so its model text is written here; where no temporary file can be
// made, its own save runs and fails with its own error.
void save_booster(py::handle data, py::handle save_path, py::handle ni) {
    save_file(save_path, [&](py::handle path, bool fresh) {
        if (!fresh) {
            data.attr("save_model")(path, py::arg("num_iteration") = ni);
            return;
        }
        write_file(path, "xb", model_bytes(data, ni));
    });
}

// The figure's own save infers the format from the extension and gives a name
// without one the default format's extension: the temporary name carries the
// extension of the file that is finally written.
void save_figure(py::handle data, py::handle save_path) {
    py::object spec = os_module().attr("fspath")(save_path);
    py::object target = py::reinterpret_borrow<py::object>(save_path);
    if (PyUnicode_Check(spec.ptr()) && py::len(os_path().attr("splitext")(spec)[py::int_(1)]) <= 1) {
        py::object format = data.attr("canvas").attr("get_default_filetype")();
        target = py::str("{}.{}").format(spec.attr("rstrip")("."), format);
    }
    py::str dest = path_text(target);
    auto savefig = [&](py::handle path) {
        data.attr("savefig")(path, py::arg("dpi") = 300, py::arg("bbox_inches") = "tight");
    };
    if (!writable_beside(dest)) {
        savefig(save_path);
        return;
    }
    write_through_temp(dest, true, savefig);
}

void copy_tree(const py::str& src, const py::str& dst);

// A regular file copied to exactly `save_path` with its permission bits (and
// with its times as well when `stat_copy` is "copystat").
void copy_file(const py::str& src, py::handle save_path, const char* stat_copy) {
    py::str dest = path_text(save_path);
    if (!writable_beside(dest)) {  // the host's error, a folder at the path included
        shutil().attr("copyfile")(src, save_path);
        shutil().attr(stat_copy)(src, save_path);
        return;
    }
    py::object in = vx::files::open_regular(src, "rb");
    try {
        write_through_temp(dest, false, [&](const py::str& tmp) {
            py::object out = builtin("open")(tmp, "xb");
            try {
                shutil().attr("copyfileobj")(in, out);
            } catch (...) {
                close_quietly(out);
                throw;
            }
            out.attr("close")();
            shutil().attr(stat_copy)(src, tmp);
        });
    } catch (...) {
        close_quietly(in);
        throw;
    }
    in.attr("close")();
}

// A link copied as a link (its target text unchanged), replacing what stands
// at `dst` unless that is a folder.
void copy_link(const py::str& src, const py::str& dst) {
    py::object os = os_module();
    py::object target = os.attr("readlink")(src);
    bool folder = false;
    try {
        folder = truth(py::module_::import("stat").attr("S_ISDIR")(os.attr("lstat")(dst).attr("st_mode")));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
    auto link = [&](py::handle path) {
        os.attr("symlink")(target, path);
        shutil().attr("copystat")(src, path, py::arg("follow_symlinks") = false);
    };
    if (folder) {
        link(dst);  // the host's error: the folder stays
        return;
    }
    write_through_temp(dst, false, link);
}

// A directory tree copied into `dst`, which may exist: folders are created or
// merged into, files replaced whole, links copied as links and never followed
// (neither in the source nor at a destination inside `dst`), and anything
// else (a named pipe, a device) refused. As the host's tree copy
// does, a failing entry is recorded and the others are still copied; the
// failures are raised together (shutil.Error) at the end.
void copy_tree(const py::str& src, const py::str& dst) {
    py::object os = os_module(), path = os_path(), sh = shutil();
    py::list entries = builtin("list")(os.attr("scandir")(src));
    os.attr("makedirs")(dst, py::arg("exist_ok") = true);
    py::list errors;
    auto record = [&](py::error_already_set& e, py::handle s, py::handle d) {
        if (e.matches(sh.attr("Error"))) {
            for (auto item : e.value().attr("args")[py::int_(0)]) errors.append(item);
        } else if (e.matches(PyExc_OSError)) {
            errors.append(py::make_tuple(s, d, py::str(e.value())));
        } else {
            throw;
        }
    };
    for (auto entry : entries) {
        py::str s = path.attr("join")(src, entry.attr("name"));
        py::str d = path.attr("join")(dst, entry.attr("name"));
        try {
            if (truth(entry.attr("is_symlink")())) {
                copy_link(s, d);
            } else if (truth(entry.attr("is_dir")())) {
                // a link standing at the folder's destination is replaced, as one at a file's is,
                // never written through to wherever it points
                vx::files::replace_folder_link(d);
                copy_tree(s, d);
            } else if (truth(entry.attr("is_file")())) {
                copy_file(s, d, "copystat");
            } else {
                vx::files::raise_special_file(s, entry.attr("stat")().attr("st_mode"));
            }
        } catch (py::error_already_set& e) {
            record(e, s, d);
        }
    }
    try {
        sh.attr("copystat")(src, dst);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        if (py::getattr(e.value(), "winerror", py::none()).is_none())
            errors.append(py::make_tuple(src, dst, py::str(e.value())));
    }
    if (py::len(errors)) {
        py::object error = sh.attr("Error")(errors);
        PyErr_SetObject(sh.attr("Error").ptr(), error.ptr());
        throw py::error_already_set();
    }
}

// "copy": a regular file to exactly `save_path`; a directory (or a path that
// names nothing, which then fails as a missing tree) as a tree merged into
// `save_path`; anything else is refused before it is read.
void save_copy(py::handle data, py::handle save_path) {
    py::str source = path_text(data);
    py::object st = py::none();
    try {
        st = os_module().attr("stat")(source);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
    if (!st.is_none() && vx::files::is_regular(st.attr("st_mode"))) {
        copy_file(source, save_path, "copymode");
    } else if (st.is_none() || truth(py::module_::import("stat").attr("S_ISDIR")(st.attr("st_mode")))) {
        copy_tree(source, path_text(save_path));
    } else {
        vx::files::raise_special_file(source, st.attr("st_mode"));
    }
}

py::object save_data(vx::Args a) {
    py::handle data = a[0], content = a[1], dtype = a[2], save_path = a[3], ni = a[4];
    if (data.is_none()) return py::none();
    if (truth(content)) py::print("save " + vx::str(content));
    if (is_text(dtype, "copy")) {
        save_copy(data, save_path);
    } else if (is_text(dtype, "dataframe")) {
        save_file(save_path, [&](py::handle path, bool) { data.attr("to_feather")(path); });
    } else if (is_text(dtype, "figure")) {
        save_figure(data, save_path);
    } else if (is_text(dtype, "lightgbm")) {
        save_booster(data, save_path, ni);
    } else if (is_text(dtype, "vorn")) {
        // the plan's own save writes the one file at the path it is given
        save_file(save_path, [&](py::handle path, bool) { data.attr("save_to_file")(path); });
    } else if (is_text(dtype, "json")) {
        save_json(data, save_path);
    } else {
        throw py::value_error("only support copy, dataframe, figure, lightgbm, vorn and json");
    }
    return py::none();
}
vx::Define d_save("", "save_data", "data, content, dtype, save_path, ni=-1", &save_data);

py::object save_data_issues_and_task_runs(vx::Args a) {
    std::string meta = vx::str(a[0]) + "/" + vx::str(a[1]) + "/results/meta/";
    vx::results::note_earlier_files(a[0], a[1]);
    py::object data_issues = py::reinterpret_borrow<py::object>(a[2]);
    if (!truth(data_issues)) data_issues = py::none();
    py::object save = vx::unit("_tools", "save_data");
    save(data_issues, "data issues", "json", meta + "data_issues.json");
    save(a[3], "task runs", "json", meta + "task_runs.json");
    return py::none();
}
vx::Define d_records("", "save_data_issues_and_task_runs", "output_dir, model_name, data_issues, task_runs",
                     &save_data_issues_and_task_runs);

}  // namespace
