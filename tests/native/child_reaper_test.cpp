// The reaper of adopted children (utils/child_reaper) against orphans whose parents end at once, as a model's
// `sh -c 'sleep 0.05 & exit'` leaves them: every one is reaped, whichever of its parent's end and the reaper's
// reads of the tree comes first, and the children that the process waits for itself keep their statuses. The
// scenario runs in a process of its own, a child subreaper as a container's first process is.
#include "forked.hpp"
#include "morvane_protocol/utils/child_origins.hpp"
#include "morvane_protocol/utils/child_reaper.hpp"
#include "morvane_protocol/utils/process_table.hpp"

#include <doctest/doctest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace utils = morvane_protocol::utils;
namespace pt = morvane_protocol::utils::process_table;
using native_tests::apart;

namespace {

// The descendants of this process that are left: orphans that live or wait to be reaped.
int left() {
    std::vector<pt::Entry> tree;
    int error = 0;
    if (!pt::list_descendants(getpid(), tree, error))
        return -1;
    return static_cast<int>(tree.size());
}

// A child that starts a grandchild and ends at once, with status `k`: the grandchild, which ends `life_us`
// later, is the process's from then on. The child's status as its waiter saw it.
int leave_orphan(int k, int life_us) {
    utils::note_child_start();
    const pid_t parent = fork();
    if (parent == 0) {
        if (fork() == 0) {
            usleep(static_cast<useconds_t>(life_us));
            _exit(0);
        }
        _exit(k);
    }
    int status = 0;
    if (parent < 0 || waitpid(parent, &status, 0) != parent || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace

TEST_CASE("every orphan is reaped however fast its parent ends, and the waited children keep their statuses") {
    const int outcome = apart([] {
        if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
            return 10;
        utils::note_child_starts();
        if (!utils::wake_on_child_exits(false))
            return 11;
        utils::note_descendants();
        constexpr int kThreads = 4;
        constexpr int kOrphans = 300; // per thread
        std::atomic<int> wrong{0}, finished{0};
        std::atomic<bool> release{false};
        std::vector<std::thread> models;
        {
            // The main thread waits meanwhile, as in a runner's start(): what hangs under it was adopted.
            utils::MainThreadWaits waiting(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(30)); // past the tick that it began in
            for (int t = 0; t < kThreads; ++t)
                models.emplace_back([&, t] {
                    for (int i = 0; i < kOrphans; ++i) {
                        const int k = (t * kOrphans + i) % 7 + 1;
                        if (leave_orphan(k, (i % 3) * 2000) != k)
                            ++wrong;
                    }
                    ++finished;
                    // Alive until the end: a thread that started children and has ended may have started what
                    // hangs under the main thread, which the reaper then leaves alone.
                    while (!release)
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                });
            while (finished < kThreads)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // The last orphans end within a few milliseconds; the reaper takes each as it exits. One that it
            // took for a child of the process's own would stand for good, a zombie.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (left() != 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            release = true;
        }
        for (auto &m : models)
            m.join();
        if (wrong != 0)
            return 12;
        const int standing = left();
        return standing == 0 ? 0 : 20 + (standing > 99 ? 99 : standing);
    });
    CHECK(outcome == 0);
}
