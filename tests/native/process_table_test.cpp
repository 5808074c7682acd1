// The process table read from /proc, and the descendants of a process in it (utils/process_table).
#include "morvane_protocol/utils/process_table.hpp"

#include <doctest/doctest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace pt = morvane_protocol::utils::process_table;

TEST_CASE("the table holds this process, its parent and a child it started") {
    pid_t child = fork();
    REQUIRE(child >= 0);
    if (child == 0) {
        pause();
        _exit(0);
    }
    std::vector<pt::Entry> table;
    int error = 0;
    const bool listed = pt::list_processes(table, error);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    REQUIRE(listed);
    auto find = [&](pid_t pid) {
        return std::find_if(table.begin(), table.end(), [&](auto &e) { return e.pid == pid; });
    };
    auto self = find(getpid());
    REQUIRE(self != table.end());
    CHECK(self->ppid == getppid());
    CHECK(self->state == 'R');
    CHECK(self->start > 0);
    auto kid = find(child);
    REQUIRE(kid != table.end());
    CHECK(kid->ppid == getpid());
    CHECK(kid->start >= self->start);
}

TEST_CASE("descendants come generation by generation, each once, and never the root") {
    // 1 -> 2 -> {4, 5}; 1 -> 3 -> 6 -> 7; 8 is another tree; 9 and 10 form a loop below 5 (pids reused while
    // the table was read), which must not make the walk endless; 1 and 11 are each other's parent.
    const std::vector<pt::Entry> table = {
        {7, 6, 0, 'S'}, {2, 1, 0, 'S'}, {3, 1, 0, 'S'},  {4, 2, 0, 'S'},  {5, 2, 0, 'Z'},  {6, 3, 0, 'S'},
        {8, 0, 0, 'S'}, {9, 5, 0, 'S'}, {10, 9, 0, 'S'}, {9, 10, 0, 'S'}, {1, 11, 0, 'S'}, {11, 1, 0, 'S'},
    };
    const auto found = pt::descendants_of(1, table);
    CHECK(found == std::vector<pid_t>{2, 3, 11, 4, 5, 6, 9, 7, 10});
    CHECK(pt::descendants_of(8, table).empty());
    CHECK(pt::descendants_of(42, table).empty());
}

// Starts a child whose own child (the grandchild) pauses, as the child does: the grandchild started by the child's
// main thread, or by a second thread of the child's, which lives on. Lists the tree under this process while both
// live into `tree` (what the listing returned into `listed`), then ends both.
static void list_child_and_grandchild(bool from_a_thread, pid_t &child, pid_t &grandchild,
                                      std::vector<pt::Entry> &tree, bool &listed) {
    int ready[2];
    REQUIRE(pipe(ready) == 0);
    child = fork();
    REQUIRE(child >= 0);
    if (child == 0) {
        auto start_grandchild = [&] {
            const pid_t pid = fork();
            if (pid == 0) {
                close(ready[0]);
                close(ready[1]);
                pause();
                _exit(0);
            }
            (void)!write(ready[1], &pid, sizeof pid);
            pause();
        };
        if (from_a_thread)
            std::thread(start_grandchild).detach();
        else
            start_grandchild();
        pause();
        _exit(0);
    }
    close(ready[1]);
    grandchild = -1;
    (void)!read(ready[0], &grandchild, sizeof grandchild);
    close(ready[0]);
    int error = 0;
    listed = pt::list_descendants(getpid(), tree, error);
    kill(grandchild, SIGKILL);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

TEST_CASE("the tree under a process says in whose list each descendant was found") {
    pid_t child = -1;
    pid_t grandchild = -1;
    std::vector<pt::Entry> tree;
    bool listed = false;
    list_child_and_grandchild(false, child, grandchild, tree, listed);
    REQUIRE(listed);
    auto find = [&](pid_t pid) {
        return std::find_if(tree.begin(), tree.end(), [&](auto &e) { return e.pid == pid; });
    };
    REQUIRE(find(child) != tree.end());
    REQUIRE(find(grandchild) != tree.end());
    CHECK(find(child)->listed_under == getpid());
    CHECK(find(grandchild)->listed_under == child);
    CHECK(find(grandchild)->ppid == child);
}

TEST_CASE("the tree under a process holds the children of every thread of a descendant") {
    // The child starts the grandchild from a second thread, which lives on: the grandchild hangs under that
    // thread.
    pid_t child = -1;
    pid_t grandchild = -1;
    std::vector<pt::Entry> tree;
    bool listed = false;
    list_child_and_grandchild(true, child, grandchild, tree, listed);
    REQUIRE(listed);
    auto find = [&](pid_t pid) {
        return std::find_if(tree.begin(), tree.end(), [&](auto &e) { return e.pid == pid; });
    };
    REQUIRE(find(child) != tree.end());
    CHECK(find(child)->threads == 2);
    REQUIRE(find(grandchild) != tree.end());
    CHECK(find(grandchild)->listed_under == child);
    CHECK(find(grandchild)->threads == 1);
}
