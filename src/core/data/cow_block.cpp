#include "core/data/cow_block.h"

#include <mutex>
#include <unordered_map>

#if defined(__linux__)
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace vcore::data {

#if defined(__linux__)

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

struct CowFile {
    explicit CowFile(int f) : fd(f) {}
    CowFile(const CowFile&) = delete;
    CowFile& operator=(const CowFile&) = delete;
    ~CowFile() { ::close(fd); }
    int fd;
};

// One block's place in its file, with what still maps it.
struct CowRange {
    std::shared_ptr<CowFile> file;
    off_t offset;
    std::size_t bytes;
    int views = 0;
    bool block_alive = true;
};

namespace {

// The views not yet released, each with its range: a range's pages are given
// back (and its file let go) when its block and its last view are gone.
std::mutex views_mutex;
std::unordered_map<void*, std::shared_ptr<CowRange>>& views() {
    static auto* v = new std::unordered_map<void*, std::shared_ptr<CowRange>>();
    return *v;
}

void give_back(const CowRange& r) {  // called with views_mutex held, once nothing maps the range
    (void)::fallocate(r.file->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, r.offset, static_cast<off_t>(r.bytes));
}

std::size_t page_rounded(std::size_t bytes) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

}  // namespace

CowArena::Slot* CowArena::next_slot() {
    const std::size_t i = turn_++ % most_;
    if (i < files_) return &slots_[i];
    int fd = ::memfd_create("velmora-day-table", MFD_CLOEXEC);
    if (fd < 0) {  // no descriptor left, or no such files: the files already open take every block
        most_ = files_;
        return files_ ? &slots_[i % files_] : nullptr;
    }
    slots_[files_].file = std::make_shared<CowFile>(fd);
    return &slots_[files_++];
}

std::unique_ptr<CowBlock> CowArena::create(std::size_t bytes) {
    if (bytes == 0 || most_ == 0) return nullptr;
    Slot* slot = next_slot();
    if (!slot) return nullptr;  // real copies from here on
    const std::size_t span = page_rounded(bytes);
    const off_t offset = static_cast<off_t>(slot->end);
    if (::ftruncate(slot->file->fd, offset + static_cast<off_t>(span)) != 0) return nullptr;
    void* w = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, slot->file->fd, offset);
    if (w == MAP_FAILED) {
        (void)::ftruncate(slot->file->fd, offset);
        return nullptr;
    }
    slot->end += static_cast<std::int64_t>(span);
    auto range = std::make_shared<CowRange>(CowRange{slot->file, offset, bytes});
    return std::unique_ptr<CowBlock>(new CowBlock(std::move(range), w, bytes));
}

CowBlock::~CowBlock() {
    if (writer_) ::munmap(writer_, bytes_);
    std::lock_guard<std::mutex> lock(views_mutex);
    range_->block_alive = false;
    if (range_->views == 0) give_back(*range_);
}

void CowBlock::prefault() {
    if (writer_) (void)::madvise(writer_, bytes_, MADV_POPULATE_WRITE);
}

void CowBlock::seal() {
    if (writer_) ::munmap(writer_, bytes_);
    writer_ = nullptr;
}

void* CowBlock::view(bool resident) {
    void* v = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE, range_->file->fd, range_->offset);
    if (v == MAP_FAILED) return nullptr;
    try {
        std::lock_guard<std::mutex> lock(views_mutex);
        views().emplace(v, range_);
        ++range_->views;
    } catch (...) {
        ::munmap(v, bytes_);
        return nullptr;
    }
    if (resident) populate(v, bytes_);
    return v;
}

void CowBlock::populate(void* view, std::size_t bytes) {
    // the pages are mapped read-only, as a read maps them: nothing is copied
    if (view) (void)::madvise(view, bytes, MADV_POPULATE_READ);
}

void CowBlock::release_view(void* view, std::size_t bytes) {
    if (!view) return;
    ::munmap(view, bytes);
    std::shared_ptr<CowRange> range;  // let go outside the lock: it may close the file
    {
        std::lock_guard<std::mutex> lock(views_mutex);
        auto it = views().find(view);
        if (it == views().end()) return;
        range = std::move(it->second);
        views().erase(it);
        if (--range->views == 0 && !range->block_alive) give_back(*range);
    }
}

#else

struct CowFile {};
struct CowRange {};
std::unique_ptr<CowBlock> CowArena::create(std::size_t) { return nullptr; }
CowBlock::~CowBlock() = default;
void CowBlock::seal() {}
void CowBlock::prefault() {}
void* CowBlock::view(bool) { return nullptr; }
void CowBlock::populate(void*, std::size_t) {}
void CowBlock::release_view(void*, std::size_t) {}

#endif

}  // namespace vcore::data
