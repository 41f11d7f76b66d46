#include "parallel.hpp"

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#endif

namespace tamarin::sim {

namespace {

// Idle workers spin this long for the next pass before they sleep: between the passes of one
// run the caller spends microseconds, and a futex wake costs tens of them.
constexpr auto kSpin = std::chrono::microseconds(50);
constexpr int kMaxWorkers = kMaxThreads - 1;

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

void sleep_while(std::atomic<std::uint32_t>& word, std::uint32_t value) {
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr,
            0);
#else
    word.wait(value);
#endif
}

void wake_one(std::atomic<std::uint32_t>& word) {
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
#else
    word.notify_one();
#endif
}

struct alignas(64) Worker {
    std::atomic<std::uint32_t> invite{0};  // number of the last job this worker was asked to help
    std::atomic<std::uint32_t> sleeping{0};
};

class Pool {
  public:
    // False when the pool is busy (another caller, or a nested call): run serially instead.
    bool run(index_t pieces, int threads, detail::PieceFn fn, void* ctx) {
        std::unique_lock<std::mutex> lock(busy_, std::try_to_lock);
        if (!lock.owns_lock()) return false;
        const int helpers = grow(std::min(threads - 1, kMaxWorkers));
        if (++job_ == 0) job_ = 1;  // 0 is every worker's initial "seen"
        fn_.store(fn, std::memory_order_relaxed);
        ctx_.store(ctx, std::memory_order_relaxed);
        done_.store(0, std::memory_order_relaxed);
        error_ = nullptr;
        const int nt = helpers + 1;
        team_.store(nt, std::memory_order_relaxed);
        // Participant k starts on its own run of consecutive pieces, so that the passes of one run
        // keep each part of the state in the same core's cache; the others' runs are taken over
        // once its own is done.
        for (int k = 0; k < nt; ++k) {
            const index_t b = pieces * static_cast<index_t>(k) / static_cast<index_t>(nt);
            const index_t e = pieces * static_cast<index_t>(k + 1) / static_cast<index_t>(nt);
            slots_[k].ticket.store(static_cast<std::uint64_t>(job_) << 32 | b << 16 | e,
                                   std::memory_order_release);
        }
        for (int i = 0; i < helpers; ++i) {
            Worker& w = *workers_[static_cast<std::size_t>(i)];
            w.invite.store(job_, std::memory_order_seq_cst);
            if (w.sleeping.load(std::memory_order_seq_cst)) wake_one(w.invite);
        }
        help(job_, 0);
        // Only claimed pieces are waited for; a preempted holder gets the CPU back through yield.
        for (int spins = 0; done_.load(std::memory_order_acquire) != pieces; ++spins) {
            if (spins < 4096)
                relax();
            else
                std::this_thread::yield();
        }
        if (error_) std::rethrow_exception(error_);
        return true;
    }

  private:
    // Starts workers up to `helpers`; returns how many there are (fewer when the system refuses
    // another thread: the run then simply has a smaller team).
    int grow(int helpers) {
        while (static_cast<int>(workers_.size()) < helpers) {
            workers_.reserve(workers_.size() + 1);  // the push below cannot fail once the thread runs
            auto w = std::make_unique<Worker>();
            const int self = static_cast<int>(workers_.size()) + 1;
            try {
                std::thread([this, p = w.get(), self] { work(*p, self); }).detach();
            } catch (const std::system_error&) {
                break;
            }
            workers_.push_back(std::move(w));
        }
        return std::min(helpers, static_cast<int>(workers_.size()));
    }

    // Takes the next piece of job `job` from slot k, if any.
    bool claim(std::uint32_t job, int k, index_t& piece) {
        std::atomic<std::uint64_t>& ticket = slots_[k].ticket;
        std::uint64_t t = ticket.load(std::memory_order_acquire);
        for (;;) {
            if (static_cast<std::uint32_t>(t >> 32) != job) return false;
            piece = t >> 16 & 0xFFFF;
            if (piece >= (t & 0xFFFF)) return false;
            if (ticket.compare_exchange_weak(t, t + (1u << 16), std::memory_order_acq_rel,
                                             std::memory_order_acquire))
                return true;
        }
    }

    // Runs pieces of job `job` as participant `self` (0 = the caller) until none is left.
    void help(std::uint32_t job, int self) {
        const int nt = team_.load(std::memory_order_relaxed);
        if (self >= nt) return;  // a late worker of an earlier, larger team
        for (int d = 0; d < nt; ++d) {
            const int k = (self + d) % nt;
            index_t piece;
            while (claim(job, k, piece)) {
                // The job cannot end while this piece is outstanding, so fn_ and ctx_ are its own.
                try {
                    fn_.load(std::memory_order_relaxed)(ctx_.load(std::memory_order_relaxed), piece);
                } catch (...) {
                    std::lock_guard<std::mutex> g(error_mutex_);
                    if (!error_) error_ = std::current_exception();
                }
                done_.fetch_add(1, std::memory_order_release);
            }
        }
    }

    [[noreturn]] void work(Worker& w, int self) {
#if defined(__linux__)
        pthread_setname_np(pthread_self(), "tamarin-sim");
#endif
        std::uint32_t seen = 0;
        for (;;) {
            std::uint32_t job = w.invite.load(std::memory_order_acquire);
            if (job == seen) {
                const auto until = std::chrono::steady_clock::now() + kSpin;
                for (int i = 1; (job = w.invite.load(std::memory_order_acquire)) == seen; ++i) {
                    relax();
                    if (i % 64 == 0 && std::chrono::steady_clock::now() > until) break;
                }
                while (job == seen) {
                    w.sleeping.store(1, std::memory_order_seq_cst);
                    if (w.invite.load(std::memory_order_seq_cst) == seen) sleep_while(w.invite, seen);
                    w.sleeping.store(0, std::memory_order_relaxed);
                    job = w.invite.load(std::memory_order_acquire);
                }
            }
            seen = job;
            help(job, self);
        }
    }

    std::mutex busy_;                               // one job at a time
    std::vector<std::unique_ptr<Worker>> workers_;  // grows under busy_; never shrinks
    std::uint32_t job_ = 0;
    struct alignas(64) Slot {
        std::atomic<std::uint64_t> ticket{0};  // job (32 bits) | next piece (16) | end of the run (16)
    };
    Slot slots_[kMaxWorkers + 1];
    std::atomic<int> team_{1};
    alignas(64) std::atomic<index_t> done_{0};
    std::atomic<detail::PieceFn> fn_{nullptr};
    std::atomic<void*> ctx_{nullptr};
    std::mutex error_mutex_;
    std::exception_ptr error_;
};

// Never destroyed: detached workers may still sleep in it at exit.  A forked child has none of
// the parent's workers, so it starts a pool of its own.
std::atomic<Pool*> g_pool{nullptr};

Pool& pool() {
    static const bool once = [] {
        g_pool.store(new Pool());
        pthread_atfork(nullptr, nullptr, [] { g_pool.store(new Pool()); });
        return true;
    }();
    (void)once;
    return *g_pool.load(std::memory_order_acquire);
}

int cpus_available() {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
#endif
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace

int max_threads() {
    static const int most = [] {
        // OMP_NUM_THREADS may be a list ("4,2") for nested levels: its first entry counts here.
        if (const char* env = std::getenv("OMP_NUM_THREADS")) {
            char* end = nullptr;
            const long v = std::strtol(env, &end, 10);
            if (end != env && v > 0) return static_cast<int>(std::min<long>(v, kMaxWorkers + 1));
        }
        return std::min(cpus_available(), kMaxWorkers + 1);
    }();
    return most;
}

namespace {

// Runnable threads of the whole machine right now (field 4 of /proc/loadavg: "runnable/total",
// the reader included), or -1 when unknown.
long machine_runnable() {
    long running = -1;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        double a, b, c;
        long total = 0;
        if (std::fscanf(f, "%lf %lf %lf %ld/%ld", &a, &b, &c, &running, &total) != 5) running = -1;
        std::fclose(f);
    }
    return running;
}

// Runnable threads of this process (state R in /proc/self/task/<tid>/stat), the caller included.
long own_runnable() {
    long running = 0;
#if defined(__linux__)
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return 1;
    char path[64], buf[512];
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::snprintf(path, sizeof path, "/proc/self/task/%.20s/stat", e->d_name);
        std::FILE* f = std::fopen(path, "r");
        if (!f) continue;
        const std::size_t len = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        buf[len] = 0;
        // "tid (name) S ...": the name may hold spaces and parentheses, the state follows the last ')'.
        const char* close = std::strrchr(buf, ')');
        if (close && close[1] == ' ' && close[2] == 'R') ++running;
    }
    closedir(dir);
#endif
    return std::max(running, 1L);
}

}  // namespace

int default_threads() {
    const int most = max_threads();
    if (most <= 1) return 1;
    const long machine = machine_runnable();
    if (machine < 0) return most;
    const long cpus = cpus_available();
    // Fast path: even if every runnable thread were another process's, `most` CPUs are free.
    if (cpus - (machine - 1) >= most) return most;
    // Otherwise leave out only the other processes' threads: ours (spinning workers, a BLAS or
    // OpenMP team of the same program) do not compete with this run, they are what it replaces.
    const long others = std::max(0L, machine - own_runnable());
    return static_cast<int>(std::clamp<long>(cpus - others, 1, most));
}

namespace detail {

void run_pieces(index_t pieces, int threads, PieceFn fn, void* ctx) {
    if (threads > 1 && pieces > 1 && pieces <= 0xFFFF && pool().run(pieces, threads, fn, ctx)) return;
    for (index_t i = 0; i < pieces; ++i) fn(ctx, i);
}

}  // namespace detail

}  // namespace tamarin::sim
