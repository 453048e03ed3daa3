// The destructors of this library's thread_local objects, kept per thread
// without allocating.
//
// The compiler registers the destructor of a thread_local object at the
// object's first use on a thread, through __cxa_thread_atexit; glibc's
// registration allocates, and ends the process ("failed to register TLS
// destructor: out of memory") when it cannot. Pieces of the pool use
// thread_local scratch, first on a thread at any point of a call, so near
// memory exhaustion that ended the process instead of raising MemoryError.
// This definition, hidden and so used by this library's code alone, keeps the
// destructors in an array of the thread's own thread-local block (allocated
// once, when the pool makes the thread ready) and runs them, last registered
// first, when the thread ends, through a pthread key of the first block
// (whose value needs no allocation either). A thread with more objects than
// slots registers the rest with glibc as before.
//
// The process's main thread ends through exit(), which runs no pthread key
// destructors: its objects (scratch buffers, a decompression context) are
// left to the end of the process, which returns their memory.
#if defined(__linux__)

#include <pthread.h>

extern "C" int __cxa_thread_atexit_impl(void (*fn)(void*), void* obj, void* dso_symbol);

namespace {

struct Destructor {
    void (*fn)(void*);
    void* obj;
};

constexpr int kSlots = 64;
thread_local Destructor t_destructors[kSlots];
thread_local int t_registered = 0;

void run_destructors(void*) {
    // a destructor may touch another thread_local object, which registers
    // itself afresh: those run too
    while (t_registered > 0) {
        const Destructor d = t_destructors[--t_registered];
        d.fn(d.obj);
    }
}

bool exit_key(pthread_key_t& key) {
    static pthread_key_t made;
    static const bool ok = pthread_key_create(&made, &run_destructors) == 0;
    key = made;
    return ok;
}

}  // namespace

extern "C" __attribute__((visibility("hidden"))) int __cxa_thread_atexit(void (*fn)(void*), void* obj,
                                                                         void* dso_symbol) noexcept {
    pthread_key_t key;
    if (t_registered < kSlots && exit_key(key)) {
        if (!pthread_getspecific(key) && pthread_setspecific(key, &t_registered) != 0)
            return __cxa_thread_atexit_impl(fn, obj, dso_symbol);
        t_destructors[t_registered++] = {fn, obj};
        return 0;
    }
    return __cxa_thread_atexit_impl(fn, obj, dso_symbol);
}

#endif
