#include "core/data/cow_block.h"

#include <cstring>
#include <mutex>
#include <unordered_map>

#if defined(__linux__)
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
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
    CowFile(int f, std::uint64_t g) : fd(f), generation(g) {}
    CowFile(const CowFile&) = delete;
    CowFile& operator=(const CowFile&) = delete;
    ~CowFile() { ::close(fd); }
    int fd;
    std::uint64_t generation;  // the forks this process had gone through when it was made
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

// Guards the views below, the list of blocks being filled and the fork
// generation. Held across a fork (taken before it, let go after it in both
// processes), so a fork never falls between a block's last release and the
// giving back of its pages, nor inside a change of the list.
std::mutex arenas_mutex;

// Forks so far: a file made before the last one is shared with another process.
std::uint64_t fork_generation = 0;

// The views not yet released, each with its range: a range's pages are given
// back (and its file let go) when its block and its last view are gone.
std::unordered_map<void*, std::shared_ptr<CowRange>>& views() {
    static auto* v = new std::unordered_map<void*, std::shared_ptr<CowRange>>();
    return *v;
}

bool shared(const CowFile& f) { return f.generation != fork_generation; }  // with arenas_mutex held

void give_back(const CowRange& r) {  // with arenas_mutex held, once nothing maps the range
    // another process may map the file's pages: they stay until every process lets the file go
    if (shared(*r.file)) return;
    (void)::fallocate(r.file->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, r.offset, static_cast<off_t>(r.bytes));
}

std::size_t page_rounded(std::size_t bytes) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

// Whether a new descriptor `fd` leaves at least `keep` free: descriptors are
// handed out lowest first, so every one below it is open.
bool leaves_free(int fd, int keep) {
    struct rlimit rl;
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return true;
    return static_cast<rlim_t>(fd) + 1 + static_cast<rlim_t>(keep) <= rl.rlim_cur;
}

}  // namespace

// What a fork does to the arenas.
struct CowForks {
    static CowBlock*& filling() {  // the blocks being filled, newest first
        static CowBlock* head = nullptr;
        return head;
    }

    static void prepare() {
        arenas_mutex.lock();
        ++fork_generation;  // both processes: every file made so far is shared
    }
    static void parent() { arenas_mutex.unlock(); }
    static void child() {
        const std::thread::id me = std::this_thread::get_id();
        for (CowBlock* b = filling(); b; b = b->next_)
            if (b->owner_ == me && !b->own_) own_copy(*b);
        arenas_mutex.unlock();
    }

    // The child's block, still being filled by the thread that forked, moved to
    // memory of its own at the same address: what either process writes next
    // stays its own. Only system calls: a forked child of a threaded process
    // must not allocate here.
    static void own_copy(CowBlock& b) {
        b.own_ = true;
        void* copy = ::mmap(nullptr, b.bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (copy != MAP_FAILED) {
            std::memcpy(copy, b.writer_, b.bytes_);
            if (::mremap(copy, b.bytes_, b.bytes_, MREMAP_MAYMOVE | MREMAP_FIXED, b.writer_) != MAP_FAILED) return;
            ::munmap(copy, b.bytes_);
        }
        // no memory for a copy: a private mapping of the file in place at least keeps the
        // child's writes from the parent
        (void)::mmap(b.writer_, b.bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, b.range_->file->fd,
                     b.range_->offset);
    }

    static void hook() {
        static const bool hooked = [] {
            pthread_atfork(&prepare, &parent, &child);
            return true;
        }();
        (void)hooked;
    }
};

void CowBlock::unlist() {
    CowBlock*& head = CowForks::filling();
    if (prev_) prev_->next_ = next_;
    else if (head == this) head = next_;
    if (next_) next_->prev_ = prev_;
    prev_ = next_ = nullptr;
}

CowArena::Slot* CowArena::next_slot() {  // with arenas_mutex held
    const std::size_t i = turn_++ % most_;
    if (i < files_ && !shared(*slots_[i].file)) return &slots_[i];
    // a new file: one more, or in place of one shared since a fork (its blocks keep it)
    int fd = ::memfd_create("velmora-day-table", MFD_CLOEXEC);
    if (fd >= 0 && !leaves_free(fd, kKeepFree)) {
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) {  // no descriptor to spare, or no such files: the files already open take every block
        most_ = files_;
        for (std::size_t k = 0; k < files_; ++k)
            if (!shared(*slots_[(i + k) % files_].file)) return &slots_[(i + k) % files_];
        most_ = 0;
        return nullptr;
    }
    std::shared_ptr<CowFile> file;
    try {
        file = std::make_shared<CowFile>(fd, fork_generation);
    } catch (...) {
        ::close(fd);
        throw;
    }
    Slot& slot = i < files_ ? slots_[i] : slots_[files_++];
    slot.file = std::move(file);
    slot.end = 0;
    return &slot;
}

std::unique_ptr<CowBlock> CowArena::create(std::size_t bytes) {
    if (bytes == 0 || most_ == 0) return nullptr;
    CowForks::hook();
    std::lock_guard<std::mutex> lock(arenas_mutex);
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
    std::unique_ptr<CowBlock> block;
    try {
        auto range = std::make_shared<CowRange>(CowRange{slot->file, offset, bytes});
        block.reset(new CowBlock(std::move(range), w, bytes));
    } catch (...) {
        ::munmap(w, bytes);
        throw;
    }
    CowBlock*& head = CowForks::filling();
    block->next_ = head;
    if (head) head->prev_ = block.get();
    head = block.get();
    return block;
}

CowBlock::~CowBlock() {
    std::lock_guard<std::mutex> lock(arenas_mutex);
    if (writer_) {
        unlist();
        ::munmap(writer_, bytes_);
    }
    range_->block_alive = false;
    if (range_->views == 0) give_back(*range_);
}

void CowBlock::prefault() {
    if (writer_) (void)::madvise(writer_, bytes_, MADV_POPULATE_WRITE);
}

void CowBlock::seal() {
    if (!writer_) return;
    std::lock_guard<std::mutex> lock(arenas_mutex);
    unlist();
    ::munmap(writer_, bytes_);
    writer_ = nullptr;
}

void* CowBlock::view(bool resident) {
    if (own_) return nullptr;
    void* v = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE, range_->file->fd, range_->offset);
    if (v == MAP_FAILED) return nullptr;
    try {
        std::lock_guard<std::mutex> lock(arenas_mutex);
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
        std::lock_guard<std::mutex> lock(arenas_mutex);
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
