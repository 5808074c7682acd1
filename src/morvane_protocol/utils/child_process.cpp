// Child programs started from argument lists; see child_process.hpp.
#include "morvane_protocol/utils/child_process.hpp"
#include "glue/clock.hpp"

#include "morvane_protocol/utils/child_registry.hpp"
#include "morvane_protocol/utils/command_line.hpp"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace morvane_protocol::utils::child_process {

namespace {

using Millis = std::chrono::milliseconds;
using glue::Clock;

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

// The pipes that spawn() makes, closed on every path but the ends handed to the Child.
struct SpawnPipes {
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    int fd3[2] = {-1, -1};

    ~SpawnPipes() {
        for (int *fd : {&out[0], &out[1], &err[0], &err[1], &fd3[0], &fd3[1]})
            close_fd(*fd);
    }
};

// The program's file as a search of PATH finds it (PATH unset: /bin and /usr/bin; an empty entry:
// the current directory); a name with a slash is taken as it is. std::nullopt with the error
// (ENOENT, or EACCES when only files that cannot be run were found).
std::optional<std::string> find_program(const std::string &program, int &error) {
    if (program.empty()) {
        error = ENOENT;
        return std::nullopt;
    }
    if (program.find('/') != std::string::npos)
        return program;
    const char *env = ::getenv("PATH");
    std::string path = env ? env : "/bin:/usr/bin";
    error = ENOENT;
    std::size_t from = 0;
    for (;;) {
        std::size_t colon = path.find(':', from);
        std::string dir = path.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (::access(candidate.c_str(), X_OK) == 0)
                return candidate;
            error = EACCES;
        }
        if (colon == std::string::npos)
            break;
        from = colon + 1;
    }
    return std::nullopt;
}

// What the new child does between its creation and the exec, prepared by the parent: it shares the
// parent's memory until the exec, so it only makes system calls.
struct ChildPlan {
    const char *path;
    char *const *argv;
    char *const *envp;
    int out_write;
    int err_write;
    int fd3_write;
    pid_t parent;
    int reset[_NSIG];
    int n_reset;
    volatile int error;
};

// The kernel's form of a signal action with SIG_DFL: a handler of 0 and no flags, no mask.
struct KernelSigaction {
    unsigned long words[4];
};

[[noreturn]] __attribute__((no_sanitize("address", "undefined"))) void child_fail(ChildPlan *plan, long rc) {
    plan->error = rc < 0 ? static_cast<int>(-rc) : EINVAL;
    for (;;)
        ::syscall(SYS_exit_group, 127);
}

__attribute__((no_sanitize("address", "undefined"))) long raw(long rc) {
    return rc < 0 ? -errno : rc;
}

__attribute__((no_sanitize("address", "undefined"))) int child_main(void *arg) {
    auto *plan = static_cast<ChildPlan *>(arg);
    // Handlers of the interpreter are meaningless in the new program: their signals get their
    // default action (an ignored signal stays ignored across the exec, as it would with exec alone).
    for (int i = 0; i < plan->n_reset; ++i) {
        KernelSigaction dfl{};
        ::syscall(SYS_rt_sigaction, plan->reset[i], &dfl, nullptr, sizeof(std::uint64_t));
    }
    // The child dies with this process, however this process ends (even by SIGKILL). The signal is
    // tied to the thread that made the child, the spawner thread below, which lives as long as the
    // process. A parent that died before the request took effect shows as a changed parent pid.
    long rc = raw(::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0));
    if (rc < 0)
        child_fail(plan, rc);
    if (::syscall(SYS_getppid) != plan->parent)
        child_fail(plan, -ESRCH);
    // Standard input is the null device: nothing meant for the runner reaches the child (ffmpeg, for
    // one, reads interactive commands from it).
    long null_fd = raw(::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY, 0));
    if (null_fd < 0)
        child_fail(plan, null_fd);
    if (null_fd != 0) {
        if ((rc = raw(::syscall(SYS_dup3, null_fd, 0, 0))) < 0)
            child_fail(plan, rc);
        ::syscall(SYS_close, null_fd);
    }
    const int targets[2] = {plan->out_write, plan->err_write};
    for (int i = 0; i < 2; ++i) {
        int fd = targets[i];
        if (fd < 0)
            continue;
        if (fd == i + 1)
            rc = raw(::syscall(SYS_fcntl, fd, F_SETFD, 0));
        else
            rc = raw(::syscall(SYS_dup3, fd, i + 1, 0));
        if (rc < 0)
            child_fail(plan, rc);
    }
    // Descriptors that were opened without close-on-exec stay ours as well (where the kernel can).
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    // The third output pipe, on descriptor 3 (made after the close-on-exec marks, which it must not get).
    if (plan->fd3_write >= 0) {
        if (plan->fd3_write == 3)
            rc = raw(::syscall(SYS_fcntl, 3, F_SETFD, 0));
        else
            rc = raw(::syscall(SYS_dup3, plan->fd3_write, 3, 0));
        if (rc < 0)
            child_fail(plan, rc);
    }
    std::uint64_t no_signals = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &no_signals, nullptr, sizeof no_signals);
    rc = raw(::syscall(SYS_execve, plan->path, plan->argv, plan->envp));
    child_fail(plan, rc);
}

// All children are made by one native thread that lives as long as the process, so that their
// parent-death signal comes with the end of the process, not with the end of the thread that asked
// for them. It blocks every signal; a forked process gets its own thread at its first spawn.
class Spawner {
public:
    static void run(const std::function<void()> &job) {
        static auto *self = new Spawner(); // never destroyed: its thread may wait in it at exit
        self->submit(job);
    }

private:
    struct Job {
        const std::function<void()> *fn;
        bool done = false;
    };

    void submit(const std::function<void()> &fn) MORVANE_EXCLUDES(mutex_) {
        Job job{&fn};
        MutexLock lock(mutex_);
        if (owner_ != ::getpid()) {
            queue_.clear();
            sigset_t all, saved;
            sigfillset(&all);
            pthread_sigmask(SIG_SETMASK, &all, &saved);
            std::thread([this] { loop(); }).detach();
            pthread_sigmask(SIG_SETMASK, &saved, nullptr);
            owner_ = ::getpid();
        }
        queue_.push_back(&job);
        cv_.notify_all();
        while (!job.done)
            cv_.wait(lock.unique());
    }

    void loop() MORVANE_EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        for (;;) {
            while (queue_.empty())
                cv_.wait(lock.unique());
            Job *job = queue_.front();
            queue_.pop_front();
            // The job runs without the lock (the analysis takes it as held for the whole scope).
            lock.unique().unlock();
            (*job->fn)();
            lock.unique().lock();
            job->done = true;
            cv_.notify_all();
        }
    }

    Mutex mutex_;
    std::condition_variable cv_;
    std::deque<Job *> queue_ MORVANE_GUARDED_BY(mutex_);
    pid_t owner_ MORVANE_GUARDED_BY(mutex_) = 0;
};

// Makes the child of `plan` on the calling thread (the spawner's); its pid, or minus the error.
pid_t clone_child(ChildPlan &plan) {
    constexpr std::size_t kStack = 256 * 1024;
    void *stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED)
        return -errno;
    // The parent thread waits until the child has run its exec (or ended), so the plan and the
    // stack stay valid for it.
    pid_t pid = ::clone(&child_main, static_cast<char *>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    int error = errno;
    ::munmap(stack, kStack);
    return pid < 0 ? -error : pid;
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
    int error = 0;
    std::optional<std::string> path = find_program(program, error);
    if (!path)
        throw SpawnError(error, program);
    SpawnPipes pipes;
    if (options.pipe_stdout && ::pipe2(pipes.out, O_CLOEXEC) != 0)
        throw SpawnError(errno, program);
    if (options.pipe_stderr && ::pipe2(pipes.err, O_CLOEXEC) != 0)
        throw SpawnError(errno, program);
    if (options.pipe_fd3 && ::pipe2(pipes.fd3, O_CLOEXEC) != 0)
        throw SpawnError(errno, program);

    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const auto &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);

    ChildPlan plan{};
    plan.path = path->c_str();
    plan.argv = args.data();
    plan.envp = environ;
    plan.out_write = pipes.out[1];
    plan.err_write = pipes.err[1];
    plan.fd3_write = pipes.fd3[1];
    plan.parent = ::getpid();
    // The interpreter ignores SIGPIPE and SIGXFSZ; the child gets their default actions back, and
    // every signal that has a handler here gets its default action.
    for (int sig = 1; sig < _NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP)
            continue;
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) != 0)
            continue;
        if (sig == SIGPIPE || sig == SIGXFSZ || (current.sa_handler != SIG_IGN && current.sa_handler != SIG_DFL))
            plan.reset[plan.n_reset++] = sig;
    }

    pid_t pid = -1;
    Spawner::run([&] {
        // The reaper holds back until the new pid is registered, so it can never collect its status.
        utils::ChildSpawnGuard guard;
        pid = clone_child(plan);
        if (pid < 0) {
            error = -pid;
            return;
        }
        if (plan.error != 0) {
            // The exec failed: the child has ended; collect it here.
            error = plan.error;
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
                ;
            pid = -1;
            return;
        }
        utils::register_waited_child(pid);
    });
    if (pid < 0)
        throw SpawnError(error, program);
    close_fd(pipes.out[1]);
    close_fd(pipes.err[1]);
    close_fd(pipes.fd3[1]);
    std::unique_ptr<Child> child(new Child(pid, open_pidfd(pid), pipes.out[0], pipes.err[0], pipes.fd3[0]));
    pipes.out[0] = -1;
    pipes.err[0] = -1;
    pipes.fd3[0] = -1;
    return child;
}

Child::Child(pid_t pid, int pidfd, int stdout_fd, int stderr_fd, int fd3)
    : pid_(pid), pidfd_(pidfd), stdout_fd_(stdout_fd), stderr_fd_(stderr_fd), fd3_(fd3) {}

Child::~Child() {
    close_fd(stdout_fd_);
    close_fd(stderr_fd_);
    close_fd(fd3_);
    MutexLock lock(mutex_);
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
    MutexLock lock(mutex_);
    return poll_locked();
}

std::optional<int> Child::returncode() {
    MutexLock lock(mutex_);
    return status_;
}

bool Child::send_signal(int signal) {
    MutexLock lock(mutex_);
    if (poll_locked())
        return false;
    return ::kill(pid_, signal) == 0;
}

bool Child::terminate() {
    return send_signal(SIGTERM);
}

bool Child::kill() {
    return send_signal(SIGKILL);
}

std::optional<int> Child::wait_for(Millis limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        int pidfd = -1;
        {
            MutexLock lock(mutex_);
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
            // No pidfd (a kernel before 5.3): nothing to wait on, so the child's end is looked for every
            // 5 ms. This is the blocking step inside the callers' timed waits, not a wait of its own.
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

int Child::take_stderr() {
    int fd = stderr_fd_;
    stderr_fd_ = -1;
    return fd;
}

int Child::take_fd3() {
    int fd = fd3_;
    fd3_ = -1;
    return fd;
}

} // namespace morvane_protocol::utils::child_process
