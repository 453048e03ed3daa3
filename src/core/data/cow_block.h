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
// with. Where the system offers no such files (or no descriptor is left),
// the arena's create() returns null and the caller keeps real copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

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
    // space left); its pages come in when read, or with populate() when
    // `resident`. Release with release_view(); a view outlives the block.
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
    CowBlock(std::shared_ptr<CowRange> range, void* writer, std::size_t bytes)
        : range_(std::move(range)), writer_(writer), bytes_(bytes) {}
    std::shared_ptr<CowRange> range_;
    void* writer_;
    std::size_t bytes_;
};

// The blocks of one day's map, in a few files.
class CowArena {
public:
    static constexpr std::size_t kMaxFiles = 8;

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
