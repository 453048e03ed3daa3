#include "core/threads/pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

namespace vx::core::threads {

namespace {

constexpr int kMaxThreads = 1024;

// One parallel_for call: pieces are taken by index from `next`; `active`
// counts the threads working on it besides the caller.
struct Job {
    std::ptrdiff_t n = 0;
    const std::function<void(std::ptrdiff_t)>* fn = nullptr;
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

void run_pieces(Job& job) {
    const bool outer = t_in_piece;
    t_in_piece = true;
    while (!job.failed.load(std::memory_order_relaxed)) {
        const std::ptrdiff_t i = job.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= job.n) break;
        try {
            (*job.fn)(i);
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
    // Makes sure `helpers` workers exist; returns how many do.
    int reserve(int helpers) {
        std::lock_guard<std::mutex> g(m_);
        while (workers_ < helpers) {
            try {
                std::thread([this] { work(); }).detach();
            } catch (const std::system_error&) {
                break;  // no more threads to be had: work with those there are
            }
            ++workers_;
        }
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

    void work() {
        for (;;) {
            Job* job = nullptr;
            {
                std::unique_lock<std::mutex> lk(m_);
                wake_.wait(lk, [&] { return (job = take()) != nullptr; });
            }
            run_pieces(*job);
            std::lock_guard<std::mutex> g(job->m);
            if (--job->active == 0) job->idle.notify_all();
        }
    }

    std::mutex m_;
    std::condition_variable wake_;
    std::deque<Job*> queue_;
    int workers_ = 0;
};

std::atomic<Pool*> g_pool{nullptr};

#if defined(__linux__)
void forget_pool_in_child() { g_pool.store(nullptr, std::memory_order_relaxed); }
#endif

Pool& pool() {
    Pool* p = g_pool.load(std::memory_order_acquire);
    if (p) return *p;
#if defined(__linux__)
    static const bool hooked = [] {
        pthread_atfork(nullptr, nullptr, &forget_pool_in_child);
        return true;
    }();
    (void)hooked;
#endif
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

void parallel_for(std::ptrdiff_t n, const std::function<void(std::ptrdiff_t)>& fn, int threads) {
    if (n <= 0) return;
    if (threads <= 0) threads = thread_count();
    threads = static_cast<int>(std::min<std::ptrdiff_t>(std::min(threads, kMaxThreads), n));
    int helpers = (threads > 1 && !t_in_piece) ? pool().reserve(threads - 1) : 0;
    if (helpers == 0) {
        const bool outer = t_in_piece;
        t_in_piece = true;
        try {
            for (std::ptrdiff_t i = 0; i < n; ++i) fn(i);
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
