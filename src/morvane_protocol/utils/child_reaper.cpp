// The reaper of adopted children: its thread, its passes and what it knows of the process's descendants.
// Needs no interpreter.
#include "morvane_protocol/utils/child_reaper.hpp"

#include "morvane_protocol/utils/child_origins.hpp"
#include "morvane_protocol/utils/child_registry.hpp"
#include "morvane_protocol/utils/process_table.hpp"
#include "morvane_protocol/utils/thread_safety.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace morvane_protocol::utils {

namespace {

// The shortest time from the start of one pass to the start of the next: the exits of a burst (a model that
// runs many short commands) are taken by one pass. Meanwhile every wake reaps at once the adopted children that
// the last pass saw alive (reap_known()); an orphan that a pass has not seen yet waits at most this long.
constexpr std::chrono::milliseconds kPassGap{10};
// A pass over a large tree (hundreds of descendants: a process pool per model call in each loop) takes a while;
// the next one waits at least this many times as long, so that the passes take a core's tenth at most. Longer
// gaps cost less CPU to a model whose loops do little but start children, but leave an orphan that no pass has
// seen yet standing through many of the reaper's wakes on a busy machine.
constexpr int kPassCostRatio = 10;

// What the passes know of one descendant.
struct Seen {
    unsigned long long start; // with the pid, names the process
    // Adopted, or to be if it becomes this process's child: seen at least once with a parent other than this
    // process, or first seen as this process's child under the main thread while that thread started none
    // (child_origins.hpp).
    bool adopted;
};

// The reaper's state. Never destroyed: the thread runs until the process ends.
struct Reaper {
    // Serializes the passes; guards what they know. A pass asks the child registry for the waited children.
    Mutex pass_mutex MORVANE_ACQUIRED_BEFORE(child_registry_mutex);
    std::map<pid_t, Seen> known MORVANE_GUARDED_BY(pass_mutex);
    // Guards the start of the thread.
    Mutex start_mutex;
    // The process whose reaper's thread runs (none in a forked child until it starts its own).
    std::atomic<pid_t> thread_pid{0};
    // Bumped by every wake; the thread makes a pass whenever it changed since its last pass. The thread waits on
    // it with the kernel's futex, which a signal handler may wake.
    std::atomic<std::uint32_t> wakes{0};

    static Reaper &get() {
        static Reaper *reaper = new Reaper();
        return *reaper;
    }
};

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

std::uint32_t *futex_word(Reaper &r) {
    return reinterpret_cast<std::uint32_t *>(&r.wakes);
}

// Async-signal-safe.
void bump_wakes(Reaper &r) {
    r.wakes.fetch_add(1);
    syscall(SYS_futex, futex_word(r), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// The entries of `known` descendants that `found` missed but that still exist, the same process, within the
// process's tree (their parent is the process or one of its descendants): the tree was read while a parent of
// theirs ended, before the kernel gave them to their new parent.
std::vector<process_table::Entry> still_in_tree(pid_t self, const std::map<pid_t, Seen> &known,
                                                const std::vector<process_table::Entry> &found) {
    std::set<pid_t> tree{self};
    for (const auto &e : found)
        tree.insert(e.pid);
    std::vector<process_table::Entry> missed;
    for (const auto &[pid, seen] : known) {
        process_table::Entry e{};
        if (!tree.count(pid) && process_table::read_entry(pid, e) && e.start == seen.start)
            missed.push_back(e);
    }
    std::vector<process_table::Entry> kept;
    for (bool grew = true; grew;) {
        grew = false;
        for (auto it = missed.begin(); it != missed.end();) {
            if (tree.count(it->ppid)) {
                tree.insert(it->pid);
                kept.push_back(*it);
                it = missed.erase(it);
                grew = true;
            } else {
                ++it;
            }
        }
    }
    return kept;
}

// One pass: notes the descendants, and reaps the adopted children that have exited (unless `reap` is false or a
// child of the package's is being started).
void pass(bool reap) {
    Reaper &r = Reaper::get();
    const pid_t self = getpid();
    // The tree is read under the lock too: a pass that read it earlier must not overwrite what a later one saw.
    MutexLock held(r.pass_mutex);
    std::vector<process_table::Entry> tree;
    std::vector<pid_t> under_main;
    int error = 0;
    MainThreadWindow window;
    if (!process_table::list_descendants(self, tree, error, &under_main))
        return;
    window.close();
    std::sort(under_main.begin(), under_main.end());
    for (const auto &e : still_in_tree(self, r.known, tree))
        tree.push_back(e);
    std::map<pid_t, Seen> now;
    for (const auto &e : tree) {
        // Found in the list of another parent, it was that one's child even if the kernel has given it to this
        // process since (its parent ended between the two reads).
        bool adopted = e.ppid != self || (e.listed_under != 0 && e.listed_under != self);
        auto before = r.known.find(e.pid);
        if (before != r.known.end() && before->second.start == e.start)
            adopted = adopted || before->second.adopted;
        else if (!adopted && std::binary_search(under_main.begin(), under_main.end(), e.pid))
            adopted = window.adopted(e.pid, e.start); // first seen, as this process's child, under the main thread
        now.emplace(e.pid, Seen{e.start, adopted});
    }
    if (reap) {
        std::optional<std::set<pid_t>> waited = waited_children_unless_starting();
        for (const auto &e : tree) {
            if (!waited || e.ppid != self || e.state != 'Z' || waited->count(e.pid) || !now.at(e.pid).adopted)
                continue; // a child that the process started itself is left to the code that waits for it
            int status = 0;
            if (waitpid(e.pid, &status, WNOHANG) == e.pid)
                now.erase(e.pid);
        }
    }
    r.known = std::move(now);
}

// Reaps the adopted children that the last pass saw and that have exited since (the same process: its start time
// tells), without reading the tree.
void reap_known() {
    Reaper &r = Reaper::get();
    const pid_t self = getpid();
    MutexLock held(r.pass_mutex);
    std::optional<std::set<pid_t>> waited = waited_children_unless_starting();
    if (!waited)
        return;
    for (auto it = r.known.begin(); it != r.known.end();) {
        process_table::Entry e{};
        if (it->second.adopted && !waited->count(it->first) && process_table::read_entry(it->first, e) &&
            e.start == it->second.start && e.ppid == self && e.state == 'Z') {
            int status = 0;
            if (waitpid(e.pid, &status, WNOHANG) == e.pid) {
                it = r.known.erase(it);
                continue;
            }
        }
        ++it;
    }
}

// Waits for a wake while the wake count is `seen`; with `until`, no longer than that. Whether it woke.
bool wait_for_wake(Reaper &r, std::uint32_t seen, std::optional<std::chrono::steady_clock::time_point> until) {
    while (r.wakes.load() == seen) {
        timespec left{};
        if (until) {
            const auto rest = *until - std::chrono::steady_clock::now();
            if (rest <= std::chrono::steady_clock::duration::zero())
                return false;
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(rest).count();
            left.tv_sec = static_cast<time_t>(ns / 1000000000);
            left.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        syscall(SYS_futex, futex_word(r), FUTEX_WAIT_PRIVATE, seen, until ? &left : nullptr, nullptr, 0);
    }
    return true;
}

std::chrono::nanoseconds thread_cpu_time() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void run_reaper() {
    Reaper &r = Reaper::get();
    for (;;) {
        const auto began = std::chrono::steady_clock::now();
        const auto cpu_before = thread_cpu_time();
        std::uint32_t seen = r.wakes.load();
        pass(true);
        // What the pass cost this thread (not the time it waited for a core on a loaded machine).
        const auto due = began + std::max<std::chrono::steady_clock::duration>(
                                     kPassGap, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                   (thread_cpu_time() - cpu_before) * kPassCostRatio));
        wait_for_wake(r, seen, std::nullopt);
        // Until the next pass is due, each wake reaps what the last pass knows of.
        for (;;) {
            seen = r.wakes.load();
            reap_known();
            if (!wait_for_wake(r, seen, due))
                break;
        }
    }
}

// In a forked child (which has no reaper thread: the next wake starts one), the reaper's locks may have been
// held at the fork by the parent's threads.
void reset_locks_in_child() {
    Reaper &r = Reaper::get();
    new (&r.pass_mutex) Mutex();
    new (&r.start_mutex) Mutex();
}

// Starts the reaper's thread when this process has none; false when it has none and none can be started.
bool ensure_thread() {
    Reaper &r = Reaper::get();
    const pid_t self = getpid();
    if (r.thread_pid.load(std::memory_order_acquire) == self)
        return true;
    MutexLock held(r.start_mutex);
    if (r.thread_pid.load() == self)
        return true;
    static bool at_fork = false;
    if (!at_fork) {
        pthread_atfork(nullptr, nullptr, &reset_locks_in_child);
        at_fork = true;
    }
    // The thread takes no signal: the process's signals go to the threads that handle them.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    bool started = true;
    try {
        std::thread(&run_reaper).detach();
    } catch (const std::system_error &) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (started)
        r.thread_pid.store(self, std::memory_order_release);
    return started;
}

// The native SIGCHLD handler of wake_on_child_exits(): wakes this process's reaper, if it has one, and passes the
// signal on to the handler that it replaced when it chains.
std::atomic<Reaper *> g_signalled_reaper{nullptr};
// The handler passed on to: written only while g_chains is false.
struct sigaction g_chained {};
std::atomic<bool> g_chains{false};

void on_child_exit(int signum, siginfo_t *info, void *context) {
    const int saved = errno;
    Reaper *r = g_signalled_reaper.load();
    if (r && r->thread_pid.load() == getpid())
        bump_wakes(*r);
    if (g_chains.load()) {
        if (g_chained.sa_flags & SA_SIGINFO)
            g_chained.sa_sigaction(signum, info, context);
        else if (g_chained.sa_handler != SIG_DFL && g_chained.sa_handler != SIG_IGN)
            g_chained.sa_handler(signum);
    }
    errno = saved;
}

bool is_on_child_exit(const struct sigaction &action) {
    return (action.sa_flags & SA_SIGINFO) && action.sa_sigaction == &on_child_exit;
}

// In a forked child, the default action comes back for SIGCHLD (the child has no reaper).
void default_child_exits_in_child() {
    struct sigaction current {};
    if (sigaction(SIGCHLD, nullptr, &current) == 0 && is_on_child_exit(current)) {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(SIGCHLD, &dfl, nullptr);
    }
}

} // namespace

void note_descendants() {
    pass(false);
    ensure_thread();
}

void wake_reaper() {
    Reaper &r = Reaper::get();
    bump_wakes(r);
    if (!ensure_thread())
        pass(true); // no thread to be had (out of resources): the pass runs here
}

bool wake_on_child_exits(bool over_interpreter, bool chain) {
    static Mutex mutex;
    MutexLock held(mutex);
    g_signalled_reaper.store(&Reaper::get());
    struct sigaction current {};
    if (sigaction(SIGCHLD, nullptr, &current) != 0)
        return false;
    if (is_on_child_exit(current))
        return true;
    if (!over_interpreter && ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL))
        return false; // someone handles SIGCHLD: theirs stays
    static bool at_fork = (pthread_atfork(nullptr, nullptr, &default_child_exits_in_child), true);
    (void)at_fork;
    g_chains.store(false);
    if (chain) {
        g_chained = current;
        g_chains.store(true);
    }
    struct sigaction action {};
    action.sa_sigaction = &on_child_exit;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_RESTART | SA_NOCLDSTOP;
    if (chain) {
        // Interrupted calls and stopped children as under the handler passed on to.
        action.sa_mask = current.sa_mask;
        action.sa_flags = SA_SIGINFO | (current.sa_flags & (SA_RESTART | SA_NOCLDSTOP | SA_ONSTACK));
    }
    return sigaction(SIGCHLD, &action, nullptr) == 0;
}

} // namespace morvane_protocol::utils
