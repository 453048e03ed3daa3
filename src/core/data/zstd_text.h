// The text of a zstd-compressed file (one or more frames), read and
// decompressed in pieces so that neither the compressed bytes nor the text are
// ever held whole. No Python: callers turn a failure into their own error.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vcore::data {

// The most text one file may hold once decompressed. A day file holds a few
// megabytes; a file claiming more (a few kilobytes can decompress to
// gigabytes) is refused rather than read.
constexpr int64_t kMaxFileText = int64_t(1) << 30;

struct ReadFailure {
    enum Kind {
        none,
        open_failed,       // opening the file (err: errno; a folder gives EISDIR)
        read_failed,       // reading it (err: errno)
        zstd_error,        // the decompressor's own error (detail: its name for it)
        incomplete_frame,  // the file ends inside a frame
        too_large,         // more text than kMaxFileText
        out_of_memory,
        negative_path,     // a path length below 0 (detail: the column; value, at: the value and its time)
        not_regular,       // a named pipe, a device or a socket at the path (mode: its st_mode)
    };
    Kind kind = none;
    int err = 0;
    unsigned mode = 0;
    std::string detail;
    double value = 0.0;
    int64_t at = 0;
    bool failed() const { return kind != none; }
    // No memory or no descriptor was left: the state of the machine, not of the file.
    bool shortage() const {
        return kind == out_of_memory ||
               ((kind == open_failed || kind == read_failed) && (err == EMFILE || err == ENFILE || err == ENOMEM));
    }
};

// Hands the file's text to `piece` in order, in pieces of up to a few hundred
// kilobytes. `piece` returns false to stop reading (then `stopped` is set and
// no failure is reported for the rest of the file). Safe to call from several
// threads at once.
ReadFailure read_zstd_text(const std::string& path, const std::function<bool(std::string_view)>& piece,
                           bool& stopped);

// The whole text of the file (at most kMaxFileText bytes).
ReadFailure read_zstd_text(const std::string& path, std::string& out);

}  // namespace vcore::data
