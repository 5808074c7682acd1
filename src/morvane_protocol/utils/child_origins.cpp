// The records of where the main thread's children come from: the main thread's stretches of waiting in the
// package's code, and the children that threads left behind when they ended. Needs no interpreter.
#include "morvane_protocol/utils/child_origins.hpp"

#include "morvane_protocol/utils/process_table.hpp"
#include "morvane_protocol/utils/thread_safety.hpp"

#include <fcntl.h>

#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace morvane_protocol::utils {

namespace {

// How many children that ended threads left behind are remembered. Such a child hangs under the main thread from
// its thread's end on, and the reaper looks at it right after that (its next read of the tree); this many between
// the two would need a process whose threads leave children behind by the thousand.
constexpr std::size_t kLeftBehind = 1024;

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
    // The children that threads which started children left behind when they ended: pid and start time.
    Mutex mutex;
    std::deque<std::pair<pid_t, unsigned long long>> left MORVANE_GUARDED_BY(mutex);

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

// The children that hang under the calling thread (its own, exited ones included), read from
// /proc/self/task/<tid>/children.
std::vector<pid_t> own_children_of_this_thread() {
    std::vector<pid_t> children;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%ld/children", static_cast<long>(syscall(SYS_gettid)));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return children;
    std::string text;
    char buf[4096];
    for (ssize_t len; (len = read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(len));
    close(fd);
    const char *p = text.c_str();
    for (char *end = nullptr;; p = end) {
        const long child = std::strtol(p, &end, 10);
        if (end == p)
            break;
        if (child > 0)
            children.push_back(static_cast<pid_t>(child));
    }
    return children;
}

// A thread (not the main one) that has started children: at its end it notes the children that it leaves behind,
// which then hang under the main thread as the orphans do. It starts none after this.
struct StartingThread {
    bool started = false;
    ~StartingThread() {
        if (!started || on_first_thread())
            return;
        std::vector<std::pair<pid_t, unsigned long long>> left;
        for (pid_t pid : own_children_of_this_thread()) {
            process_table::Entry e{};
            if (process_table::read_entry(pid, e))
                left.emplace_back(pid, e.start);
        }
        if (left.empty())
            return;
        Origins &o = Origins::get();
        MutexLock held(o.mutex);
        for (const auto &child : left)
            o.left.push_back(child);
        while (o.left.size() > kLeftBehind)
            o.left.pop_front();
    }
};

thread_local StartingThread t_starting;

// In a forked child, whose only thread is the one that forked: nothing of the parent's threads applies, and the
// lock may have been held at the fork by another thread of the parent.
void forget_in_child() MORVANE_NO_THREAD_SAFETY_ANALYSIS {
    Origins &o = Origins::get();
    new (&o.mutex) Mutex();
    o.left.clear();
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
    t_starting.started = true;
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

bool MainThreadWindow::adopted(pid_t pid, unsigned long long start) const {
    Origins &o = Origins::get();
    if (!valid_ || !o.reported.load())
        return false;
    // /proc gives the start in whole ticks, rounded down: the child started in [low, low + tick).
    const std::int64_t low = static_cast<std::int64_t>(start) * tick_ns();
    if (low <= since_)
        return false; // it may have started before the main thread began to wait, and by it
    MutexLock held(o.mutex);
    // A child that a thread left behind when it ended is the process's own.
    return std::find(o.left.begin(), o.left.end(), std::make_pair(pid, start)) == o.left.end();
}

} // namespace morvane_protocol::utils
