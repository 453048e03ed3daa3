// Memory written once and then handed to several tables that must not see
// each other's later changes (a table and its copies by rule). The block is
// a range of an anonymous in-memory file: it is written through one shared
// mapping, and every table gets its own private mapping of it. The kernel
// shares the pages between those mappings until one of them is written to,
// and then gives that mapping its own copy of the page written: a change made
// through one table never shows in another, yet the values are held once
// while nobody writes.
//
// The blocks of one arena (a day's map) share a few files (at most
// kMaxFiles), so a day holds a few descriptors however many blocks it has;
// a descriptor is held while a block or a view of its file lives, and a
// block's pages are given back once the block and all its views are gone.
// Blocks go to the files in turn: threads filling different blocks at once
// then mostly fault pages into different files, instead of all queueing on
// the one file's page accounting.
//
// The file is only written through data(), before the first view is taken;
// afterwards nothing writes to it, so every view keeps the values it started
// with. Where the system offers no such files (or few descriptors are left:
// the day's data files need them more), the arena's create() returns null and
// the caller keeps real copies.
//
// A forked child maps the same files as its parent, and a view's pages are the
// file's own until written. So every file open at a fork is shared from then
// on: neither process gives back its blocks' pages (the file's pages go once
// every process has let it go) and no new block goes to it; an arena then
// opens new files. A block still being filled when its own thread forks is
// copied to memory of the child's own in the child, whose tables of it are
// then copies too; a block of another thread's day is left as it is (that day
// never goes on in the child).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

namespace vcore::data {

struct CowRange;
struct CowFile;

class CowBlock {
public:
    ~CowBlock();
    CowBlock(const CowBlock&) = delete;
    CowBlock& operator=(const CowBlock&) = delete;

    std::size_t bytes() const { return bytes_; }
    // The writable mapping; valid until seal(). Write only before the first view.
    double* data() { return static_cast<double*>(writer_); }
    // A new private mapping of the block (null on failure, e.g. no address
    // space left, and for a block copied at a fork: its tables are copies);
    // its pages come in when read, or with populate() when `resident`.
    // Release with release_view(); a view outlives the block.
    void* view(bool resident);
    // Allocates and maps every page of the writable mapping at once (cheaper
    // than a fault per page as they are written); best effort.
    void prefault();
    // Drops the writable mapping once every view is taken.
    void seal();
    // Maps a view's pages right away, as reading every page would (without
    // copying them); best effort.
    static void populate(void* view, std::size_t bytes);
    static void release_view(void* view, std::size_t bytes);

private:
    friend class CowArena;
    friend struct CowForks;
    CowBlock(std::shared_ptr<CowRange> range, void* writer, std::size_t bytes)
        : range_(std::move(range)), writer_(writer), bytes_(bytes), owner_(std::this_thread::get_id()) {}
    void unlist();  // off the list of blocks being filled; with the arenas' lock held
    std::shared_ptr<CowRange> range_;
    void* writer_;
    std::size_t bytes_;
    std::thread::id owner_;           // the thread filling it
    CowBlock* prev_ = nullptr;        // the blocks being filled (writer_ live), listed for a fork
    CowBlock* next_ = nullptr;
    bool own_ = false;                // forked while being filled: this process's own copy, no views
};

// The blocks of one day's map, in a few files.
class CowArena {
public:
    static constexpr std::size_t kMaxFiles = 8;
    // Descriptors an arena leaves free: the day's data files are opened on
    // every thread at once, and reading them matters more than sharing.
    static constexpr int kKeepFree = 64;

    CowArena() = default;
    CowArena(const CowArena&) = delete;
    CowArena& operator=(const CowArena&) = delete;
    // A block of `bytes` bytes (more than 0), all zero; null where not available.
    std::unique_ptr<CowBlock> create(std::size_t bytes);

private:
    struct Slot {
        std::shared_ptr<CowFile> file;
        std::int64_t end = 0;  // the file's length: blocks lie below it, each at a page boundary
    };
    Slot* next_slot();
    Slot slots_[kMaxFiles];
    std::size_t files_ = 0;         // slots with a file
    std::size_t most_ = kMaxFiles;  // files this arena may open (fewer once none could be had)
    std::size_t turn_ = 0;
};

}  // namespace vcore::data
