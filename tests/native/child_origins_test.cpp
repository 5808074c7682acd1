// Where the children under the main thread come from (utils/child_origins), over the lists of children that the
// kernel keeps per thread (utils/process_table). Each case runs in a process of its own, a child subreaper as a
// container's first process is, so that the orphans it makes become its children.
#include "forked.hpp"
#include "morvane_protocol/utils/child_origins.hpp"
#include "morvane_protocol/utils/process_table.hpp"

#include <doctest/doctest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace pt = morvane_protocol::utils::process_table;
using morvane_protocol::utils::MainThreadWaits;
using morvane_protocol::utils::MainThreadWindow;
using morvane_protocol::utils::note_child_start;
using morvane_protocol::utils::note_child_starts;

namespace {

using native_tests::apart;

// Children that live until `hold`'s write end closes.
struct Hold {
    int fds[2]{-1, -1};
    Hold() { REQUIRE(pipe(fds) == 0); }
    void wait_in_child() const {
        close(fds[1]);
        char c;
        while (read(fds[0], &c, 1) > 0) {
        }
    }
    void release() {
        close(fds[1]);
        close(fds[0]);
    }
};

// A child of the calling thread that lives until `hold` is released.
pid_t held_child(const Hold &hold) {
    note_child_start();
    pid_t pid = fork();
    if (pid == 0) {
        hold.wait_in_child();
        _exit(0);
    }
    return pid;
}

// An orphan: a child that starts a grandchild and ends at once; the grandchild, which lives until `hold` is
// released, is the process's (a child subreaper's) once its parent has ended. Its pid.
pid_t orphan_of(const Hold &hold) {
    int ids[2];
    REQUIRE(pipe(ids) == 0);
    note_child_start();
    pid_t parent = fork();
    if (parent == 0) {
        pid_t grandchild = fork();
        if (grandchild == 0) {
            close(ids[0]);
            close(ids[1]);
            hold.wait_in_child();
            _exit(0);
        }
        (void)!write(ids[1], &grandchild, sizeof grandchild);
        _exit(0);
    }
    close(ids[1]);
    pid_t grandchild = -1;
    (void)!read(ids[0], &grandchild, sizeof grandchild);
    close(ids[0]);
    waitpid(parent, nullptr, 0);
    return grandchild;
}

struct Look {
    std::vector<pt::Entry> tree;
    std::vector<pid_t> under_main;
    bool has_under_main(pid_t pid) const {
        return std::find(under_main.begin(), under_main.end(), pid) != under_main.end();
    }
    unsigned long long start_of(pid_t pid) const {
        for (const auto &e : tree)
            if (e.pid == pid)
                return e.start;
        return 0;
    }
};

// Reads the tree between the opening and the closing of `window`.
Look look(MainThreadWindow &window) {
    Look seen;
    int error = 0;
    pt::list_descendants(getpid(), seen.tree, error, &seen.under_main);
    window.close();
    return seen;
}

void pause_ticks() {
    std::this_thread::sleep_for(std::chrono::milliseconds(30)); // a few clock ticks of /proc's start times
}

void reap_all() {
    while (waitpid(-1, nullptr, 0) > 0) {
    }
}

} // namespace

TEST_CASE("an orphan under the main thread is adopted while that thread waits, its own child never") {
    const int outcome = apart([] {
        if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
            return 10;
        note_child_starts();
        Hold hold;
        const pid_t own = held_child(hold); // the main thread's, before it waits
        pid_t orphan = -1;
        pid_t left = -1;
        pause_ticks();
        int result = 0;
        {
            MainThreadWaits waiting(true);
            pause_ticks();
            // A thread leaves an orphan and a child of its own behind when it ends: both then hang under the main
            // thread, started while it waited; only the orphan is adopted.
            std::thread([&] {
                orphan = orphan_of(hold);
                left = held_child(hold);
            }).join();
            MainThreadWindow window;
            const Look seen = look(window);
            if (!seen.has_under_main(own) || !seen.has_under_main(orphan) || !seen.has_under_main(left))
                result = 11;
            else if (window.adopted(own, seen.start_of(own)))
                result = 12;
            else if (!window.adopted(orphan, seen.start_of(orphan)))
                result = 13;
            else if (window.adopted(left, seen.start_of(left)))
                result = 17;
        }
        // An orphan of a thread that lives on is adopted.
        std::thread other;
        pid_t second = -1;
        std::atomic<bool> go{false};
        {
            MainThreadWaits waiting(true);
            pause_ticks();
            other = std::thread([&] {
                second = orphan_of(hold);
                go = true;
                while (go) // lives while the main thread looks
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
            while (!go)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            MainThreadWindow window;
            const Look seen = look(window);
            if (result == 0 && !seen.has_under_main(second))
                result = 14;
            else if (result == 0 && !window.adopted(second, seen.start_of(second)))
                result = 15;
            go = false;
        }
        other.join();
        hold.release();
        reap_all();
        return result;
    });
    CHECK(outcome == 0);
}

TEST_CASE("a look is worth nothing once the main thread starts a child, or before every start is reported") {
    const int outcome = apart([] {
        if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
            return 10;
        Hold hold;
        int result = 0;
        std::thread starter;
        std::atomic<bool> go{false};
        pid_t orphan = -1;
        {
            MainThreadWaits waiting(true);
            pause_ticks();
            starter = std::thread([&] {
                orphan = orphan_of(hold);
                go = true;
                while (go)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
            while (!go)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            MainThreadWindow before_reported;
            const Look unreported = look(before_reported);
            if (before_reported.adopted(orphan, unreported.start_of(orphan)))
                result = 11;
            note_child_starts();
            MainThreadWindow reported;
            const Look seen = look(reported);
            if (result == 0 && !reported.adopted(orphan, seen.start_of(orphan)))
                result = 12;
            // The main thread starts a child: a look across that start adopts nothing, nor does one after it that
            // the wait has not resumed.
            MainThreadWindow across;
            note_child_start();
            const Look after_start = look(across);
            if (result == 0 && across.adopted(orphan, after_start.start_of(orphan)))
                result = 13;
            MainThreadWindow stopped;
            const Look not_resumed = look(stopped);
            if (result == 0 && stopped.adopted(orphan, not_resumed.start_of(orphan)))
                result = 14;
            // Resumed: the orphan started before the new stretch, when the main thread may have started it.
            waiting.resume();
            MainThreadWindow resumed;
            const Look later = look(resumed);
            if (result == 0 && resumed.adopted(orphan, later.start_of(orphan)))
                result = 15;
            go = false;
        }
        // Not waiting: nothing.
        MainThreadWindow idle;
        const Look seen = look(idle);
        if (result == 0 && idle.adopted(orphan, seen.start_of(orphan)))
            result = 16;
        starter.join();
        hold.release();
        reap_all();
        return result;
    });
    CHECK(outcome == 0);
}
