// The reaper of adopted children: its thread, its passes and what it knows of the process's descendants.
// Needs no interpreter.
#include "morvane_protocol/utils/child_reaper.hpp"

#include "morvane_protocol/utils/child_registry.hpp"
#include "morvane_protocol/utils/process_table.hpp"
#include "morvane_protocol/utils/thread_safety.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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
// runs many short commands) are taken by one pass, and an adopted orphan waits at most this long.
constexpr std::chrono::milliseconds kPassGap{10};

// What a pass saw of one descendant.
struct Seen {
    unsigned long long start; // with the pid, names the process
    bool other_parent;        // seen at least once with a parent other than this process
};

// The reaper's state. Never destroyed: the thread runs until the process ends.
struct Reaper {
    // Serializes the passes; guards what they know.
    Mutex pass_mutex;
    std::map<pid_t, Seen> known MORVANE_GUARDED_BY(pass_mutex);
    // Guards the start of the thread.
    Mutex start_mutex;
    // The process whose reaper's thread runs (none in a forked child until it starts its own).
    std::atomic<pid_t> thread_pid{0};
    // Bumped by every wake; the thread makes a pass whenever it changed since its last pass.
    std::atomic<std::uint32_t> wakes{0};

    static Reaper &get() {
        static Reaper *reaper = new Reaper();
        return *reaper;
    }
};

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

// One pass: reaps the adopted children that have exited (unless `reap` is false or a child of the package's
// is being started), then notes the descendants.
void pass(bool reap) {
    Reaper &r = Reaper::get();
    const pid_t self = getpid();
    // The tree is read under the lock too: a pass that read it earlier must not overwrite what a later one saw.
    MutexLock held(r.pass_mutex);
    std::vector<process_table::Entry> tree;
    int error = 0;
    if (!process_table::list_descendants(self, tree, error))
        return;
    for (const auto &e : still_in_tree(self, r.known, tree))
        tree.push_back(e);
    std::set<pid_t> reaped;
    if (reap) {
        std::optional<std::set<pid_t>> waited = waited_children_unless_starting();
        for (const auto &e : tree) {
            if (!waited || e.ppid != self || e.state != 'Z' || waited->count(e.pid))
                continue;
            auto seen = r.known.find(e.pid);
            if (seen == r.known.end() || seen->second.start != e.start || !seen->second.other_parent)
                continue; // started by the process itself
            int status = 0;
            if (waitpid(e.pid, &status, WNOHANG) == e.pid)
                reaped.insert(e.pid);
        }
    }
    std::map<pid_t, Seen> now;
    for (const auto &e : tree) {
        if (reaped.count(e.pid))
            continue;
        bool other_parent = e.ppid != self;
        auto before = r.known.find(e.pid);
        if (before != r.known.end() && before->second.start == e.start)
            other_parent = other_parent || before->second.other_parent;
        now.emplace(e.pid, Seen{e.start, other_parent});
    }
    r.known = std::move(now);
}

void run_reaper() {
    Reaper &r = Reaper::get();
    for (;;) {
        const auto began = std::chrono::steady_clock::now();
        const std::uint32_t seen = r.wakes.load();
        pass(true);
        r.wakes.wait(seen);
        std::this_thread::sleep_until(began + kPassGap);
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

} // namespace

void note_descendants() {
    pass(false);
    ensure_thread();
}

void wake_reaper() {
    Reaper &r = Reaper::get();
    r.wakes.fetch_add(1);
    r.wakes.notify_one();
    if (!ensure_thread())
        pass(true); // no thread to be had (out of resources): the pass runs here
}

} // namespace morvane_protocol::utils
