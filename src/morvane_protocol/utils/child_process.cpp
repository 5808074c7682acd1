// Child programs started from argument lists; see child_process.hpp.
#include "morvane_protocol/utils/child_process.hpp"

#include "morvane_protocol/utils/child_registry.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace utils::child_process {

namespace {

using Millis = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

void close_fd(int &fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// A pidfd makes the wait for the child's end a poll(); older kernels fall back to short sleeps.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#endif
    (void)pid;
    return -1;
}

int poll_timeout(Millis limit) {
    if (limit.count() <= 0)
        return 0;
    if (limit.count() > 1000000)
        return 1000000;
    return static_cast<int>(limit.count());
}

// Everything spawn() allocates, released on every path.
struct SpawnResources {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool actions_ok = false;
    bool attr_ok = false;
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};

    ~SpawnResources() {
        if (actions_ok)
            posix_spawn_file_actions_destroy(&actions);
        if (attr_ok)
            posix_spawnattr_destroy(&attr);
        for (int *fd : {&out[0], &out[1], &err[0], &err[1]})
            close_fd(*fd);
    }
};

void check(int rc, const std::string &program) {
    if (rc != 0)
        throw SpawnError(rc, program);
}

} // namespace

SpawnError::SpawnError(int error, std::string program)
    : std::runtime_error(program + ": " + std::strerror(error)), error_(error), program_(std::move(program)) {}

int returncode_from_status(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return -WTERMSIG(status);
    return 0;
}

std::unique_ptr<Child> Child::spawn(const std::vector<std::string> &argv, const Options &options) {
    if (argv.empty())
        throw SpawnError(EINVAL, "");
    const std::string &program = argv[0];
    SpawnResources res;
    if (options.pipe_stdout && ::pipe2(res.out, O_CLOEXEC) != 0)
        throw SpawnError(errno, program);
    if (options.pipe_stderr && ::pipe2(res.err, O_CLOEXEC) != 0)
        throw SpawnError(errno, program);

    check(posix_spawn_file_actions_init(&res.actions), program);
    res.actions_ok = true;
    // Standard input is the null device: nothing meant for the runner reaches the child (ffmpeg, for
    // one, reads interactive commands from it).
    check(posix_spawn_file_actions_addopen(&res.actions, 0, "/dev/null", O_RDONLY, 0), program);
    if (options.pipe_stdout)
        check(posix_spawn_file_actions_adddup2(&res.actions, res.out[1], 1), program);
    if (options.pipe_stderr)
        check(posix_spawn_file_actions_adddup2(&res.actions, res.err[1], 2), program);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors that were opened without close-on-exec stay ours as well.
    check(posix_spawn_file_actions_addclosefrom_np(&res.actions, 3), program);
#endif

    check(posix_spawnattr_init(&res.attr), program);
    res.attr_ok = true;
    // The interpreter ignores SIGPIPE and SIGXFSZ; the child gets their default actions back, and no
    // blocked signal of the spawning thread.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    sigset_t mask;
    sigemptyset(&mask);
    check(posix_spawnattr_setsigdefault(&res.attr, &defaults), program);
    check(posix_spawnattr_setsigmask(&res.attr, &mask), program);
    check(posix_spawnattr_setflags(&res.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK), program);

    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const auto &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    {
        // The reaper holds back until the new pid is registered, so it can never collect its status.
        utils::ChildSpawnGuard guard;
        int rc = posix_spawnp(&pid, program.c_str(), &res.actions, &res.attr, args.data(), environ);
        if (rc != 0)
            throw SpawnError(rc, program);
        utils::register_waited_child(pid);
    }
    close_fd(res.out[1]);
    close_fd(res.err[1]);
    std::unique_ptr<Child> child(new Child(pid, open_pidfd(pid), res.out[0], res.err[0]));
    res.out[0] = -1;
    res.err[0] = -1;
    return child;
}

Child::Child(pid_t pid, int pidfd, int stdout_fd, int stderr_fd)
    : pid_(pid), pidfd_(pidfd), stdout_fd_(stdout_fd), stderr_fd_(stderr_fd) {}

Child::~Child() {
    close_fd(stdout_fd_);
    close_fd(stderr_fd_);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!poll_locked()) {
        // Not collected: the SIGCHLD reaper (when enabled) may have it once it ends.
        utils::unregister_waited_child(pid_);
    }
    close_fd(pidfd_);
}

std::optional<int> Child::poll_locked() {
    if (status_)
        return status_;
    int status = 0;
    for (;;) {
        pid_t rc = ::waitpid(pid_, &status, WNOHANG);
        if (rc == pid_) {
            status_ = returncode_from_status(status);
            break;
        }
        if (rc == 0)
            return std::nullopt;
        if (errno == EINTR)
            continue;
        // ECHILD: someone else collected it; it counts as ended with status 0.
        status_ = 0;
        break;
    }
    utils::unregister_waited_child(pid_);
    close_fd(pidfd_);
    return status_;
}

std::optional<int> Child::poll() {
    std::lock_guard<std::mutex> lock(mutex_);
    return poll_locked();
}

std::optional<int> Child::returncode() {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

bool Child::send_signal(int signal) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (poll_locked())
        return false;
    return ::kill(pid_, signal) == 0;
}

bool Child::terminate() { return send_signal(SIGTERM); }

bool Child::kill() { return send_signal(SIGKILL); }

std::optional<int> Child::wait_for(Millis limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        int pidfd = -1;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (auto rc = poll_locked())
                return rc;
            if (pidfd_ >= 0)
                pidfd = ::dup(pidfd_); // stays valid while we poll without the lock
        }
        auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        if (left.count() <= 0) {
            if (pidfd >= 0)
                ::close(pidfd);
            return std::nullopt;
        }
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            ::poll(&p, 1, poll_timeout(left));
            ::close(pidfd);
        } else {
            std::this_thread::sleep_for(std::min(left, Millis(5)));
        }
    }
}

bool Child::communicate_for(Millis limit, Output &output) {
    const auto deadline = Clock::now() + limit;
    char buf[65536];
    while (stdout_fd_ >= 0 || stderr_fd_ >= 0) {
        pollfd fds[2];
        int *owners[2];
        std::string *sinks[2];
        nfds_t n = 0;
        if (stdout_fd_ >= 0) {
            fds[n] = pollfd{stdout_fd_, POLLIN, 0};
            owners[n] = &stdout_fd_;
            sinks[n++] = &output.out;
        }
        if (stderr_fd_ >= 0) {
            fds[n] = pollfd{stderr_fd_, POLLIN, 0};
            owners[n] = &stderr_fd_;
            sinks[n++] = &output.err;
        }
        auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        int ready = ::poll(fds, n, poll_timeout(left));
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready <= 0) {
            if (Clock::now() >= deadline)
                return false;
            continue;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (!fds[i].revents)
                continue;
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0)
                sinks[i]->append(buf, static_cast<size_t>(got));
            else if (got == 0 || (errno != EINTR && errno != EAGAIN))
                close_fd(*owners[i]);
        }
    }
    return true;
}

bool Child::drain_stdout_for(Millis limit) {
    const auto deadline = Clock::now() + limit;
    char buf[65536];
    while (stdout_fd_ >= 0) {
        auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        pollfd p{stdout_fd_, POLLIN, 0};
        int ready = ::poll(&p, 1, poll_timeout(left));
        if (ready < 0 && errno != EINTR)
            close_fd(stdout_fd_);
        else if (ready <= 0) {
            if (Clock::now() >= deadline)
                return false;
        } else {
            ssize_t got = ::read(stdout_fd_, buf, sizeof buf);
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
                close_fd(stdout_fd_);
        }
    }
    return true;
}

int Child::take_stdout() {
    int fd = stdout_fd_;
    stdout_fd_ = -1;
    return fd;
}

} // namespace utils::child_process
