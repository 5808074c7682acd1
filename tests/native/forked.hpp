// Running a scenario of a native test in a forked process, for cases that change what a process holds (its
// children, its signal dispositions, its descriptors) and must leave the test binary as it was.
#pragma once

#include <functional>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace native_tests {

// Runs `scenario` in a forked process and returns what it returns (its exit status), or -1 when it ended
// otherwise.
inline int apart(const std::function<int()> &scenario) {
    pid_t pid = fork();
    if (pid == 0)
        _exit(scenario());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace native_tests
