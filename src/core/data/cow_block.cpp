#include "core/data/cow_block.h"

#if defined(__linux__)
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

std::unique_ptr<CowBlock> CowBlock::create(std::size_t bytes) {
    if (bytes == 0) return nullptr;
    int fd = ::memfd_create("velmora-day-table", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        ::close(fd);
        return nullptr;
    }
    void* w = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (w == MAP_FAILED) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<CowBlock>(new CowBlock(fd, w, bytes));
}

CowBlock::~CowBlock() {
    if (writer_) ::munmap(writer_, bytes_);
    if (fd_ >= 0) ::close(fd_);
}

void CowBlock::prefault() {
    if (writer_) (void)::madvise(writer_, bytes_, MADV_POPULATE_WRITE);
}

void CowBlock::seal() {
    if (writer_) ::munmap(writer_, bytes_);
    writer_ = nullptr;
}

void* CowBlock::view(bool resident) {
    void* v = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd_, 0);
    if (v == MAP_FAILED) return nullptr;
    if (resident) populate(v, bytes_);
    return v;
}

void CowBlock::populate(void* view, std::size_t bytes) {
    // the pages are mapped read-only, as a read maps them: nothing is copied
    if (view) (void)::madvise(view, bytes, MADV_POPULATE_READ);
}

void CowBlock::release_view(void* view, std::size_t bytes) {
    if (view) ::munmap(view, bytes);
}

#else

std::unique_ptr<CowBlock> CowBlock::create(std::size_t) { return nullptr; }
CowBlock::~CowBlock() = default;
void CowBlock::seal() {}
void CowBlock::prefault() {}
void* CowBlock::view(bool) { return nullptr; }
void CowBlock::populate(void*, std::size_t) {}
void CowBlock::release_view(void*, std::size_t) {}

#endif

}  // namespace vcore::data
