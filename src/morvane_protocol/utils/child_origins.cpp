// The records of where the main thread's children come from: the main thread's stretches of waiting in the
// package's code, and the threads that started children and have ended. Needs no interpreter.
#include "morvane_protocol/utils/child_origins.hpp"

#include "morvane_protocol/utils/thread_safety.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <new>
#include <utility>

namespace morvane_protocol::utils {

namespace {

// How many ended threads that started children are remembered. A child that such a thread left behind hangs
// under the main thread from its end on, and the reaper looks at it right after that (its next read of the tree);
// this many ends between the two would need a process whose threads start children and end by the thousand.
constexpr std::size_t kEndedStarters = 1024;

std::int64_t boot_ns() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::int64_t tick_ns() {
    static const std::int64_t tick = [] {
        long hz = sysconf(_SC_CLK_TCK);
        return static_cast<std::int64_t>(1000000000 / (hz > 0 ? hz : 100));
    }();
    return tick;
}

// The process's first thread: the one that adopts the orphans.
bool on_first_thread() {
    return static_cast<pid_t>(syscall(SYS_gettid)) == getpid();
}

struct Origins {
    // Odd while the main thread waits in the package's code; bumped at every start and end of such a stretch.
    std::atomic<std::uint64_t> epoch{0};
    // When the current stretch began (CLOCK_BOOTTIME, the clock of the start times in /proc).
    std::atomic<std::int64_t> since{0};
    // Nesting of MainThreadWaits; the main thread's only.
    int depth = 0;
    // Whether every start of a child is reported (note_child_starts()).
    std::atomic<bool> reported{false};
    // The threads that started children and have ended: when each started its first child, and when it ended.
    Mutex mutex;
    std::deque<std::pair<std::int64_t, std::int64_t>> ended MORVANE_GUARDED_BY(mutex);

    // Never destroyed: threads may end, and note their end, until the process does.
    static Origins &get() {
        static Origins *origins = new Origins();
        return *origins;
    }

    void begin_stretch() {
        since.store(boot_ns());
        epoch.fetch_add(1); // odd
    }
    void end_stretch() {
        std::uint64_t e = epoch.load();
        while ((e & 1) && !epoch.compare_exchange_weak(e, e + 1)) {
        }
    }
};

// A thread (not the main one) that has started children: its end is recorded, since the children that it
// leaves behind then hang under the main thread.
struct StartingThread {
    std::int64_t first = -1;
    ~StartingThread() {
        if (first < 0 || on_first_thread())
            return;
        Origins &o = Origins::get();
        MutexLock held(o.mutex);
        o.ended.emplace_back(first, boot_ns());
        if (o.ended.size() > kEndedStarters)
            o.ended.pop_front();
    }
};

thread_local StartingThread t_starting;

// In a forked child, whose only thread is the one that forked: nothing of the parent's threads applies, and the
// lock may have been held at the fork by another thread of the parent.
void forget_in_child() MORVANE_NO_THREAD_SAFETY_ANALYSIS {
    Origins &o = Origins::get();
    new (&o.mutex) Mutex();
    o.ended.clear();
    o.depth = 0;
    o.end_stretch();
}

} // namespace

MainThreadWaits::MainThreadWaits(bool main) : active_(main && on_first_thread()) {
    if (!active_)
        return;
    Origins &o = Origins::get();
    if (o.depth++ == 0)
        o.begin_stretch();
}

MainThreadWaits::~MainThreadWaits() {
    if (!active_)
        return;
    Origins &o = Origins::get();
    if (o.depth > 0 && --o.depth == 0) // (none left in a child forked by a signal handler that the wait ran)
        o.end_stretch();
}

void MainThreadWaits::resume() {
    if (!active_)
        return;
    Origins &o = Origins::get();
    if (!(o.epoch.load() & 1))
        o.begin_stretch();
}

void note_child_start() {
    if (on_first_thread()) {
        Origins::get().end_stretch();
        return;
    }
    if (t_starting.first < 0)
        t_starting.first = boot_ns();
}

void note_child_starts() {
    static const bool noted = [] {
        pthread_atfork(&note_child_start, nullptr, &forget_in_child);
        return true;
    }();
    (void)noted;
    Origins::get().reported.store(true);
}

MainThreadWindow::MainThreadWindow() {
    Origins &o = Origins::get();
    epoch_ = o.epoch.load();
    since_ = o.since.load();
}

void MainThreadWindow::close() {
    valid_ = (epoch_ & 1) && Origins::get().epoch.load() == epoch_;
}

bool MainThreadWindow::adopted(unsigned long long start) const {
    Origins &o = Origins::get();
    if (!valid_ || !o.reported.load())
        return false;
    // /proc gives the start in whole ticks, rounded down: the child started in [low, low + tick).
    const std::int64_t low = static_cast<std::int64_t>(start) * tick_ns();
    const std::int64_t high = low + tick_ns();
    if (low <= since_)
        return false; // it may have started before the main thread began to wait, and by it
    MutexLock held(o.mutex);
    for (const auto &[first, end] : o.ended)
        if (first < high && end >= low)
            return false; // a thread that has ended since may have started it
    return true;
}

} // namespace morvane_protocol::utils
