#include "core/data/zstd_text.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <cerrno>
#include <memory>
#include <new>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vcore::data {

namespace {

constexpr size_t kInChunk = size_t(128) << 10;
constexpr size_t kOutChunk = size_t(512) << 10;

struct DctxFree {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// One decompression context and its buffers per thread, kept between files.
struct ThreadState {
    std::unique_ptr<ZSTD_DCtx, DctxFree> dctx;
    std::vector<char> in, out;
};

ThreadState& thread_state() {
    thread_local ThreadState s;
    if (!s.dctx) {  // the context last: a state is whole once it has one (its buffers may have failed before)
        s.in.resize(kInChunk);
        s.out.resize(kOutChunk);
        s.dctx.reset(ZSTD_createDCtx());
        if (!s.dctx) throw std::bad_alloc();
    }
    return s;
}

class File {
public:
    explicit File(int fd) : fd_(fd) {}
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

// Reads up to `n` bytes; -1 with errno on failure.
ssize_t read_some(int fd, char* buf, size_t n) {
    for (;;) {
        ssize_t got = ::read(fd, buf, n);
        if (got >= 0 || errno != EINTR) return got;
    }
}

ReadFailure fail(ReadFailure::Kind kind, int err = 0, std::string detail = {}) {
    ReadFailure f;
    f.kind = kind;
    f.err = err;
    f.detail = std::move(detail);
    return f;
}

ReadFailure stream(const std::string& path, const std::function<bool(std::string_view)>& piece, bool& stopped) {
    stopped = false;
    // without blocking: a named pipe with no writer would hold the open (and the day) forever
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(ReadFailure::open_failed, errno);
    File file(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return fail(ReadFailure::read_failed, errno);
    if (S_ISDIR(st.st_mode)) return fail(ReadFailure::open_failed, EISDIR);
    if (!S_ISREG(st.st_mode)) {  // a pipe or a device never ends, or blocks: only files are read
        ReadFailure f = fail(ReadFailure::not_regular);
        f.mode = static_cast<unsigned>(st.st_mode);
        return f;
    }

    ThreadState& ts = thread_state();
    ZSTD_DCtx* dctx = ts.dctx.get();
    ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
    ZSTD_inBuffer in{ts.in.data(), 0, 0};
    int64_t total = 0;
    size_t last = 0;  // what the last call left of the current frame (0: at a frame's end)
    bool eof = false;
    for (;;) {
        if (in.pos == in.size && !eof) {
            ssize_t got = read_some(fd, ts.in.data(), ts.in.size());
            if (got < 0) return fail(ReadFailure::read_failed, errno);
            if (got == 0) eof = true;
            in.size = static_cast<size_t>(got);
            in.pos = 0;
        }
        if (in.pos == in.size && eof) break;
        // decompress what this input gives, emptying the output as it fills
        for (;;) {
            ZSTD_outBuffer out{ts.out.data(), ts.out.size(), 0};
            const size_t taken = in.pos;
            size_t ret = ZSTD_decompressStream(dctx, &out, &in);
            if (ZSTD_isError(ret)) {
                // a window the frame asks for that cannot be allocated is the machine's shortage;
                // one larger than the decompressor takes at all is the file's own error
                if (ZSTD_getErrorCode(ret) == ZSTD_error_memory_allocation) return fail(ReadFailure::out_of_memory);
                return fail(ReadFailure::zstd_error, 0, ZSTD_getErrorName(ret));
            }
            // a call that neither took input nor gave text changed nothing: after a frame that
            // ended exactly as the output filled, it only hints at the next frame's header
            if (in.pos != taken || out.pos > 0) last = ret;
            if (out.pos > 0) {
                total += static_cast<int64_t>(out.pos);
                if (total > kMaxFileText) return fail(ReadFailure::too_large);
                if (!piece(std::string_view(ts.out.data(), out.pos))) {
                    stopped = true;
                    return {};
                }
            }
            // go on while input is left, or while a full output buffer may hold back more text
            if (in.pos == in.size && out.pos < out.size) break;
        }
    }
    if (last != 0) return fail(ReadFailure::incomplete_frame);
    return {};
}

}  // namespace

ReadFailure read_zstd_text(const std::string& path, const std::function<bool(std::string_view)>& piece,
                           bool& stopped) {
    try {
        return stream(path, piece, stopped);
    } catch (const std::bad_alloc&) {
        return fail(ReadFailure::out_of_memory);
    }
}

ReadFailure read_zstd_text(const std::string& path, std::string& out) {
    out.clear();
    bool stopped = false;
    return read_zstd_text(path, [&](std::string_view p) {
        out.append(p);
        return true;
    }, stopped);
}

}  // namespace vcore::data
