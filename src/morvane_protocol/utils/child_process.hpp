// Child programs of the package (ffprobe, ffmpeg): started from an argument list, never through a
// shell, the program looked up by name on PATH at each start; standard input is the null device and
// standard output / standard error are pipes or inherited. A child gets SIGKILL when this process
// ends, however it ends (its parent-death signal), so that no child outlives the runner. Every child is registered
// with the runner's SIGCHLD reaper (child_registry.hpp) so that its exit status stays ours to collect.
//
// Nothing here touches the interpreter: the blocking calls take a time limit, so that a caller that
// holds an interpreter lock can release it around each call and run signal handlers between calls.
#pragma once

#include "morvane_protocol/utils/thread_safety.hpp"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace morvane_protocol::utils::child_process {

// Starting the program failed (not found on PATH, not executable, out of resources).
class SpawnError : public std::runtime_error {
public:
    SpawnError(int error, std::string program);
    int error() const { return error_; }
    const std::string &program() const { return program_; }

private:
    int error_;
    std::string program_;
};

struct Options {
    bool pipe_stdout = false; // otherwise inherited from this process
    bool pipe_stderr = false; // otherwise inherited from this process
    bool pipe_fd3 = false;    // a third output pipe, on the child's descriptor 3 (otherwise it has none)
};

// The outputs gathered by Child::communicate_for.
struct Output {
    std::string out;
    std::string err;
};

class Child {
public:
    // Starts `argv[0]` found on PATH with the arguments `argv` and this process's environment. Throws
    // SpawnError. No descriptor of this process but the three standard ones (and the pipe on descriptor 3
    // when asked for) reaches the child.
    static std::unique_ptr<Child> spawn(const std::vector<std::string> &argv, const Options &options);

    // Closes the pipes that are still ours. A child that has not been collected is left to the reaper:
    // owners collect it first (kill, then wait).
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return pid_; }

    // The exit status once the child has ended: its exit code, or minus the number of the signal that
    // ended it. A child whose status was collected elsewhere in the process counts as ended with 0.
    // Never blocks; std::nullopt while it runs. Thread-safe.
    std::optional<int> poll();
    std::optional<int> returncode();

    // Sends the signal unless the child has ended (its status is looked at first, under the same lock
    // as every collection, so an ended child, whose pid may be reused, is never signalled). Returns
    // whether it was sent. Thread-safe.
    bool send_signal(int signal);
    bool terminate();
    bool kill();

    // Waits at most `limit` for the child to end; returns its status once it has. Thread-safe.
    std::optional<int> wait_for(std::chrono::milliseconds limit);

    // Reads both pipes (whichever exist) into `output`, at most `limit` long; returns true once both
    // have reached their end (they are then closed). Call from one thread at a time.
    bool communicate_for(std::chrono::milliseconds limit, Output &output);

    // Reads standard output and discards it, at most `limit` long; returns true at its end (the pipe
    // is then closed). Returns true at once when the pipe was closed or handed over.
    bool drain_stdout_for(std::chrono::milliseconds limit);

    // The read end of standard output, or -1. take_stdout() hands it over: the caller then closes it.
    int stdout_fd() const { return stdout_fd_; }
    int take_stdout();
    // The read end of standard error, handed over likewise (-1 when it is not a pipe).
    int take_stderr();
    // The read end of the pipe on the child's descriptor 3, handed over likewise (-1 when there is none).
    int take_fd3();

private:
    Child(pid_t pid, int pidfd, int stdout_fd, int stderr_fd, int fd3);
    std::optional<int> poll_locked() MORVANE_REQUIRES(mutex_);

    const pid_t pid_;
    int pidfd_ MORVANE_GUARDED_BY(mutex_);
    int stdout_fd_;
    int stderr_fd_;
    int fd3_;
    Mutex mutex_;
    std::optional<int> status_ MORVANE_GUARDED_BY(mutex_);
};

// Passes a child's standard error on to this process's standard error line by line, every occurrence
// of a secret masked on the way, and keeps the last lines for the child's owner to look at. It reads
// on a native thread of its own, which never touches the interpreter and ends at the end of the pipe
// (once the child, and whatever inherited the pipe from it, has ended); the thread holds the tee, so
// an owner that drops it early leaves nothing behind it to wait for.
class StderrTee {
public:
    // Takes over `fd` (the read end of the child's standard error) and starts reading it; writes to
    // `forward_fd` (-1: nowhere).
    static std::shared_ptr<StderrTee> start(int fd, std::string secret, std::string mask, int forward_fd = 2);

    // Waits at most `limit` for the end of the pipe; returns whether it was reached.
    bool wait_end(std::chrono::milliseconds limit);

    // The last lines read (at most kKeptLines, oldest first), masked; a line still unfinished at the
    // end of the pipe counts as one.
    std::vector<std::string> lines();

    // From now on the lines are still kept but no longer passed on: for an owner that ends the child's
    // output itself and does not want the child's complaints about it shown. Thread-safe.
    void mute() { muted_.store(true); }

    static constexpr std::size_t kKeptLines = 64;

    StderrTee(std::string secret, std::string mask, int forward_fd);

private:
    void run(int fd);
    void line_done(std::string line);

    const std::string secret_;
    const std::string mask_;
    const int forward_fd_;
    std::atomic<bool> muted_{false};
    Mutex mutex_;
    std::condition_variable ended_cv_;
    bool ended_ MORVANE_GUARDED_BY(mutex_) = false;
    std::deque<std::string> lines_ MORVANE_GUARDED_BY(mutex_);
};

// The exit status in the form Child reports it, from a waitpid status word.
int returncode_from_status(int status);

} // namespace morvane_protocol::utils::child_process
