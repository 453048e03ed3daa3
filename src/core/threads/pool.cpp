#include "core/threads/pool.h"
#include "core/threads/stop.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#if defined(__linux__)
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#endif

namespace vx::core::threads {

namespace {

constexpr int kMaxThreads = 1024;

// One parallel_for call: pieces are taken by index from `next`; `active`
// counts the threads working on it besides the caller.
struct Job {
    std::ptrdiff_t n = 0;
    const std::function<void(std::ptrdiff_t)>* fn = nullptr;
    const Stop* stop = nullptr;  // the caller's, checked before each piece
    int max_helpers = 0;
    int joined = 0;  // helpers that took part (pool mutex)
    std::atomic<std::ptrdiff_t> next{0};
    std::atomic<bool> failed{false};

    std::mutex m;
    std::condition_variable idle;
    int active = 0;  // helpers still working (m)
    std::ptrdiff_t fail_index = std::numeric_limits<std::ptrdiff_t>::max();
    std::exception_ptr error;
};

thread_local bool t_in_piece = false;
thread_local const StopScope* t_stop_scope = nullptr;  // plain, so no destructor is registered per thread

// A piece of stopped work is not started: Stopped takes its place.
void run_piece(const Stop* stop, const std::function<void(std::ptrdiff_t)>& fn, std::ptrdiff_t i) {
    if (stop != nullptr && stop->requested()) throw Stopped();
    fn(i);
}

#if defined(__linux__)
// A loaded library's thread-local state (this one's, and the C++ runtime's,
// which an exception thrown in a piece reaches) is allocated by glibc when a
// thread first touches it, and glibc ends the process when that allocation
// fails. So every thread that takes pieces touches it once, up front, after a
// probe allocation has shown that the memory is there; a thread whose probe
// fails takes no piece (a helper ends, the caller gets std::bad_alloc). Which
// threads are done is kept in a pthread key of the first block, which needs
// no allocation of its own (without a key, every call probes).
constexpr std::size_t kProbeBytes = 64 * 1024;

bool ready_this_thread() {
    static pthread_key_t key;
    static const bool keyed = pthread_key_create(&key, nullptr) == 0;
    if (keyed && pthread_getspecific(key)) return true;
    void* probe = std::malloc(kProbeBytes);
    if (!probe) return false;
    std::free(probe);
    bool* volatile touch = &t_in_piece;
    (void)*touch;
    volatile int uncaught = std::uncaught_exceptions();  // the runtime's exception state, in its own block
    (void)uncaught;
    if (keyed) pthread_setspecific(key, reinterpret_cast<void*>(1));  // when it fails, the next call probes again
    return true;
}

// The thread that loads the library, which goes on to call it, is made ready
// while the memory is surely there.
const bool g_loader_ready = ready_this_thread();
#else
bool ready_this_thread() { return true; }
#endif

#if defined(__linux__)
// A process forked from a thread other than its first one goes on in that
// thread's copy, which ends as threads end (pthread_exit): the process then
// lasts as long as any other thread does, and an idle pool would keep it
// alive for ever. The pool of such a process watches for being all that is
// left of it, and its workers then end, the last one ending the process as
// its last thread would have (exit status 0).
std::atomic<bool> g_forked_off_first_thread{false};  // set in the child of such a fork

// Whether this process has no more live threads than `pool_threads` (its
// first thread may stay behind as a zombie until the process ends).
bool no_threads_but(int pool_threads) {
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return false;
    int live = 0;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%s/stat", e->d_name);
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;  // gone meanwhile
        char buf[512];
        const ssize_t got = ::read(fd, buf, sizeof buf - 1);
        ::close(fd);
        if (got <= 0) continue;
        buf[got] = '\0';
        const char* close_paren = std::strrchr(buf, ')');
        const char state = close_paren && close_paren[1] == ' ' ? close_paren[2] : 'R';
        if (state != 'Z' && state != 'X' && state != 'x') ++live;
    }
    ::closedir(dir);
    return live <= pool_threads;
}
#endif

void run_pieces(Job& job) {
    const bool outer = t_in_piece;
    t_in_piece = true;
    while (!job.failed.load(std::memory_order_relaxed)) {
        const std::ptrdiff_t i = job.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= job.n) break;
        try {
            run_piece(job.stop, *job.fn, i);
        } catch (...) {
            std::lock_guard<std::mutex> g(job.m);
            if (i < job.fail_index) {
                job.fail_index = i;
                job.error = std::current_exception();
            }
            job.failed.store(true, std::memory_order_relaxed);
        }
    }
    t_in_piece = outer;
}

// Workers are never joined: the pool lives as long as the process (it is
// left behind, not torn down, in a forked child, whose copy has no threads).
class Pool {
public:
#if defined(__linux__)
    Pool() : watch_(g_forked_off_first_thread.load(std::memory_order_relaxed)) {}
#endif

    // Makes sure `helpers` workers exist, started one at a time, each ready
    // before the next starts; returns how many there are. A thread that cannot
    // be started or made ready is not counted, and the call goes on with the
    // workers there are (with none, the caller runs every piece itself).
    int reserve(int helpers) {
        std::lock_guard<std::mutex> one_at_a_time(starting_);
        std::unique_lock<std::mutex> lk(m_);
        while (workers_ < helpers && start_worker(lk)) ++workers_;
        return std::min(workers_, helpers);
    }

    void post(Job* job) {
        {
            std::lock_guard<std::mutex> g(m_);
            queue_.push_back(job);
        }
        if (job->max_helpers == 1) wake_.notify_one();
        else wake_.notify_all();
    }

    // No helper joins `job` after this returns.
    void withdraw(Job* job) {
        std::lock_guard<std::mutex> g(m_);
        auto it = std::find(queue_.begin(), queue_.end(), job);
        if (it != queue_.end()) queue_.erase(it);
    }

private:
    enum class Start { pending, ready, failed };

    // Starts one worker and waits (pool mutex released meanwhile) until it is
    // ready or has given up.
    bool start_worker(std::unique_lock<std::mutex>& lk) {
        start_ = Start::pending;
        if (!spawn()) return false;
        started_.wait(lk, [&] { return start_ != Start::pending; });
        return start_ == Start::ready;
    }

#if defined(__linux__)
    static void* entry(void* self) {
        static_cast<Pool*>(self)->begin();
        return nullptr;
    }

    // pthread_create reports a thread it cannot make (no memory for its stack
    // or its thread-local blocks) as an error, never by ending the process.
    bool spawn() {
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0) return false;
        pthread_t id;
        bool ok = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
                  pthread_create(&id, &attr, &Pool::entry, this) == 0;
        pthread_attr_destroy(&attr);
        return ok;
    }
#else
    bool spawn() {
        try {
            std::thread([this] { begin(); }).detach();
            return true;
        } catch (const std::exception&) {
            return false;  // no more threads to be had: work with those there are
        }
    }
#endif

    void begin() {
        const bool ready = ready_this_thread();
        std::unique_lock<std::mutex> lk(m_);
        start_ = ready ? Start::ready : Start::failed;
        started_.notify_all();
        if (ready) work(lk);
    }

    // A job that still has pieces and room for a helper (pool mutex held).
    Job* take() {
        for (auto it = queue_.begin(); it != queue_.end();) {
            Job* job = *it;
            if (job->failed.load(std::memory_order_relaxed) ||
                job->next.load(std::memory_order_relaxed) >= job->n) {
                it = queue_.erase(it);
                continue;
            }
            if (job->joined < job->max_helpers) {
                if (++job->joined == job->max_helpers) queue_.erase(it);
                std::lock_guard<std::mutex> g(job->m);
                ++job->active;
                return job;
            }
            ++it;
        }
        return nullptr;
    }

    void work(std::unique_lock<std::mutex>& lk) {
        for (;;) {
            Job* job = nullptr;
#if defined(__linux__)
            if (watch_) {
                // a worker that finds only the pool left ends (the pool's count first)
                while (!wake_.wait_for(lk, std::chrono::seconds(1), [&] { return (job = take()) != nullptr; }))
                    if (no_threads_but(workers_)) {
                        --workers_;
                        return;
                    }
            }
#endif
            if (!job) wake_.wait(lk, [&] { return (job = take()) != nullptr; });
            lk.unlock();
            run_pieces(*job);
            {
                std::lock_guard<std::mutex> g(job->m);
                if (--job->active == 0) job->idle.notify_all();
            }
            lk.lock();
        }
    }

    std::mutex starting_;  // held by the one caller that starts workers
    std::mutex m_;
    std::condition_variable wake_;
    std::condition_variable started_;
    std::deque<Job*> queue_;
    int workers_ = 0;
    Start start_ = Start::pending;
#if defined(__linux__)
    bool watch_ = false;  // made in a process forked off a thread other than its first
#endif
};

std::atomic<Pool*> g_pool{nullptr};

#if defined(__linux__)
// Whether the calling thread runs on the process's first stack, the one its
// main() runs on (the start of that stack is the 28th field of
// /proc/self/stat). Only system calls: it runs in a forked child.
bool on_first_stack() {
    const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;  // not known: taken as the first, as before
    char buf[1024];
    const ssize_t got = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (got <= 0) return true;
    buf[got] = '\0';
    const char* p = std::strrchr(buf, ')');  // the fields from the third on follow the name
    unsigned long long start = 0;
    for (int field = 2; p && *p && field < 28; ++p)
        if (*p == ' ' && ++field == 28) start = std::strtoull(p + 1, nullptr, 10);
    if (start == 0) return true;
    rlimit limit;
    unsigned long long room = 1ull << 32;
    if (::getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < room)
        room = limit.rlim_cur;
    const auto here = static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&buf));
    return here <= start && start - here <= room;
}

void forget_pool_in_child() {
    g_pool.store(nullptr, std::memory_order_relaxed);
    // a fork of such a child is one too, from whichever thread
    if (!on_first_stack()) g_forked_off_first_thread.store(true, std::memory_order_relaxed);
}
// Hooked at load, so that a child knows how it was forked even when its
// parent never used the pool.
const bool g_fork_hooked = pthread_atfork(nullptr, nullptr, &forget_pool_in_child) == 0;
#endif

Pool& pool() {
    Pool* p = g_pool.load(std::memory_order_acquire);
    if (p) return *p;
    Pool* made = new Pool;
    if (g_pool.compare_exchange_strong(p, made, std::memory_order_acq_rel)) return *made;
    delete made;
    return *p;
}

int core_count() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
#endif
    unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1 : static_cast<int>(std::min<unsigned>(hw, kMaxThreads));
}

// A positive whole number at the start of `s` (up to a comma), or 0.
int leading_count(const char* s) {
    if (!s) return 0;
    while (*s == ' ' || *s == '\t') ++s;
    long long v = 0;
    const char* p = s;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        if (v > kMaxThreads) v = kMaxThreads;
    }
    if (p == s) return 0;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p != '\0' && *p != ',') return 0;
    return static_cast<int>(v);
}

}  // namespace

int thread_count() {
    int n = leading_count(std::getenv("OMP_NUM_THREADS"));
    return n > 0 ? n : core_count();
}

bool in_parallel_piece() { return t_in_piece; }

const std::shared_ptr<const Stop>& current_stop() noexcept {
    static const std::shared_ptr<const Stop> none;
    return t_stop_scope != nullptr ? t_stop_scope->stop_ : none;
}

StopScope::StopScope(std::shared_ptr<const Stop> stop) : stop_(std::move(stop)), before_(t_stop_scope) {
    t_stop_scope = this;
}

StopScope::~StopScope() { t_stop_scope = before_; }

void parallel_for(std::ptrdiff_t n, const std::function<void(std::ptrdiff_t)>& fn, int threads) {
    if (n <= 0) return;
    if (!ready_this_thread()) throw std::bad_alloc();
    const Stop* stop = current_stop().get();
    const int wanted = std::min(threads <= 0 ? thread_count() : threads, kMaxThreads);
    threads = static_cast<int>(std::min<std::ptrdiff_t>(wanted, n));
    // Every helper a call may use is started at the first call that wants one,
    // while the memory is still there, not once the pieces have taken it.
    int helpers = (threads > 1 && !t_in_piece) ? std::min(pool().reserve(wanted - 1), threads - 1) : 0;
    if (helpers == 0) {
        const bool outer = t_in_piece;
        t_in_piece = true;
        try {
            for (std::ptrdiff_t i = 0; i < n; ++i) run_piece(stop, fn, i);
        } catch (...) {
            t_in_piece = outer;
            throw;
        }
        t_in_piece = outer;
        return;
    }
    Job job;
    job.n = n;
    job.fn = &fn;
    job.stop = stop;
    job.max_helpers = helpers;
    Pool& p = pool();
    p.post(&job);
    run_pieces(job);
    p.withdraw(&job);
    {
        std::unique_lock<std::mutex> lk(job.m);
        job.idle.wait(lk, [&] { return job.active == 0; });
    }
    if (job.error) std::rethrow_exception(job.error);
}

}  // namespace vx::core::threads
