// The child programs (utils/child_process): how a child ends and is told (exit codes, signals, a status taken
// elsewhere), its pipes, what it inherits and what it does not, the errors of a start, and its end with ours.
#include "forked.hpp"
#include "morvane_protocol/utils/child_process.hpp"

#include <doctest/doctest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cp = morvane_protocol::utils::child_process;
using namespace std::chrono_literals;

namespace {

// Long enough for any child here to end on a loaded machine; no test waits for it unless something is wrong.
constexpr auto kEnd = std::chrono::milliseconds(60000);

std::unique_ptr<cp::Child> sh(const std::string &script, cp::Options options = {}) {
    return cp::Child::spawn({"sh", "-c", script}, options);
}

cp::Options piped(bool fd3 = false) {
    cp::Options o;
    o.pipe_stdout = true;
    o.pipe_stderr = true;
    o.pipe_fd3 = fd3;
    return o;
}

// What a child printed and how it ended.
struct Ran {
    cp::Output output;
    std::optional<int> status;
};

Ran run(const std::string &script, cp::Options options = piped()) {
    auto child = sh(script, options);
    Ran ran;
    REQUIRE(child->communicate_for(kEnd, ran.output));
    ran.status = child->wait_for(kEnd);
    return ran;
}

int spawn_error(const std::vector<std::string> &argv) {
    try {
        cp::Child::spawn(argv, {});
    } catch (const cp::SpawnError &e) {
        return e.error();
    }
    return 0;
}

using native_tests::apart;

// A folder of its own under the temporary folder, with the files made in it; removed with them.
struct Folder {
    std::string path;
    std::vector<std::string> made;
    Folder() {
        char name[] = "/tmp/child-process-XXXXXX";
        REQUIRE(::mkdtemp(name) != nullptr);
        path = name;
    }
    ~Folder() {
        for (auto it = made.rbegin(); it != made.rend(); ++it)
            if (::unlink(it->c_str()) != 0)
                ::rmdir(it->c_str());
        ::rmdir(path.c_str());
    }
    std::string script(const std::string &name, const std::string &text, mode_t mode) {
        const std::string p = path + "/" + name;
        const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, mode);
        REQUIRE(fd >= 0);
        REQUIRE(::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()));
        ::close(fd);
        made.push_back(p);
        return p;
    }
    std::string folder(const std::string &name) {
        const std::string p = path + "/" + name;
        REQUIRE(::mkdir(p.c_str(), 0700) == 0);
        made.push_back(p);
        return p;
    }
};

// Sets PATH for a scope.
struct PathSetting {
    std::optional<std::string> saved;
    explicit PathSetting(const std::string &value) {
        if (const char *old = ::getenv("PATH"))
            saved = old;
        ::setenv("PATH", value.c_str(), 1);
    }
    ~PathSetting() {
        if (saved)
            ::setenv("PATH", saved->c_str(), 1);
        else
            ::unsetenv("PATH");
    }
};

// Signals that the tests' own process ignores (a run under nohup ignores SIGHUP) are ignored by its children too,
// which then outlive the signal that should end them: the signals a case sends are at their default while it runs.
struct DefaultSignals {
    std::vector<std::pair<int, struct sigaction>> saved;
    explicit DefaultSignals(std::initializer_list<int> signals) {
        for (int sig : signals) {
            struct sigaction dfl = {};
            struct sigaction old = {};
            dfl.sa_handler = SIG_DFL;
            ::sigaction(sig, &dfl, &old);
            saved.emplace_back(sig, old);
        }
    }
    ~DefaultSignals() {
        for (auto &[sig, old] : saved)
            ::sigaction(sig, &old, nullptr);
    }
};

} // namespace

TEST_CASE("an exit code is told as it is, a signal as minus its number") {
    const DefaultSignals defaults{SIGTERM, SIGHUP, SIGINT};
    struct Case {
        const char *script;
        int status;
    };
    const Case cases[] = {
        {"exit 0", 0},
        {"exit 1", 1},
        {"exit 183", 183},
        {"exit 255", 255},
        {"kill -TERM $$", -SIGTERM},
        {"kill -KILL $$", -SIGKILL},
        {"kill -HUP $$", -SIGHUP},
        {"kill -INT $$", -SIGINT},
    };
    for (const Case &c : cases) {
        CAPTURE(std::string(c.script));
        auto child = sh(c.script);
        CHECK(child->wait_for(kEnd) == c.status);
        CHECK(child->poll() == c.status);
        CHECK(child->returncode() == c.status);
        CHECK_FALSE(child->terminate()); // an ended child is never signalled (its pid may be another's)
    }
    CHECK(cp::returncode_from_status(0) == 0);
}

TEST_CASE("a running child: polled without blocking, waited for up to a limit, ended by a signal") {
    auto child = cp::Child::spawn({"sleep", "1000"}, {});
    CHECK(child->pid() > 0);
    CHECK(child->poll() == std::nullopt);
    CHECK(child->returncode() == std::nullopt);
    CHECK(child->wait_for(0ms) == std::nullopt);
    CHECK(child->wait_for(20ms) == std::nullopt);
    CHECK(child->terminate());
    CHECK(child->wait_for(kEnd) == -SIGTERM);
    CHECK_FALSE(child->kill());
    CHECK(child->wait_for(0ms) == -SIGTERM);

    auto killed = cp::Child::spawn({"sleep", "1000"}, {});
    CHECK(killed->send_signal(SIGKILL));
    CHECK(killed->wait_for(kEnd) == -SIGKILL);
}

TEST_CASE("a child whose status was taken elsewhere counts as ended with 0") {
    auto child = cp::Child::spawn({"sh", "-c", "exit 3"}, {});
    int status = 0;
    REQUIRE(::waitpid(child->pid(), &status, 0) == child->pid());
    REQUIRE(WEXITSTATUS(status) == 3);
    CHECK(child->poll() == 0);
    CHECK(child->wait_for(0ms) == 0);
    CHECK_FALSE(child->kill());
}

TEST_CASE("standard output, standard error and the third pipe are read whole, however much comes") {
    const Ran small = run("printf out; printf err >&2; printf three >&3; exit 4", piped(true));
    CHECK(small.output.out == "out");
    CHECK(small.output.err == "err");
    CHECK(small.status == 4);

    // More than a pipe holds, on both at once, in turns: neither pipe may stall the other.
    const Ran large = run("i=0; while [ $i -lt 40 ]; do head -c 10000 /dev/zero; head -c 10000 /dev/zero >&2; "
                          "i=$((i+1)); done");
    CHECK(large.output.out.size() == 400000);
    CHECK(large.output.err.size() == 400000);
    CHECK(large.status == 0);

    // Nothing at all, and pipes that stay open after the child's end (a background process holds them).
    const Ran none = run("exit 0");
    CHECK(none.output.out.empty());
    CHECK(none.output.err.empty());
    // A process left behind holds the pipes: they do not end with the child, and end with it.
    auto held = sh("sleep 1000 & printf '%s ' $!; printf started", piped());
    cp::Output output;
    CHECK(held->wait_for(kEnd) == 0);
    CHECK_FALSE(held->communicate_for(50ms, output));
    const pid_t sleeper = static_cast<pid_t>(std::atoi(output.out.c_str()));
    if (sleeper > 0)
        ::kill(sleeper, SIGKILL); // ours: it outlives the child, so it is ended first, whatever the checks find
    CHECK(sleeper > 0);
    CHECK(output.out == std::to_string(sleeper) + " started");
    CHECK(held->communicate_for(kEnd, output));
}

TEST_CASE("the third pipe is read by its taker") {
    auto child = sh("printf three >&3; printf out", piped(true));
    const int fd3 = child->take_fd3();
    REQUIRE(fd3 >= 0);
    CHECK(child->take_fd3() == -1);
    cp::Output output;
    REQUIRE(child->communicate_for(kEnd, output));
    std::string three;
    char buf[64];
    for (ssize_t n; (n = ::read(fd3, buf, sizeof buf)) > 0;)
        three.append(buf, static_cast<std::size_t>(n));
    ::close(fd3);
    CHECK(three == "three");
    CHECK(output.out == "out");
    CHECK(child->wait_for(kEnd) == 0);
}

TEST_CASE("drained standard output lets a child that writes much end") {
    auto child = sh("head -c 3000000 /dev/zero", piped());
    CHECK(child->drain_stdout_for(kEnd));
    CHECK(child->stdout_fd() == -1);
    CHECK(child->wait_for(kEnd) == 0);
    CHECK(child->drain_stdout_for(0ms)); // closed: at once
}

TEST_CASE("a child reads nothing of ours: standard input is the null device, no other descriptor reaches it") {
    // Our descriptor 50, open and inheritable, and standard input a pipe that is never written to.
    int fds[2];
    REQUIRE(::pipe(fds) == 0);
    REQUIRE(::dup2(fds[0], 50) == 50);
    const int saved_stdin = ::dup(0);
    REQUIRE(::dup2(fds[0], 0) == 0);
    const Ran ran = run("cat; for fd in 3 50; do if [ -e /proc/self/fd/$fd ]; then echo open $fd; fi; done; "
                        "readlink /proc/self/fd/0");
    ::dup2(saved_stdin, 0);
    ::close(saved_stdin);
    ::close(50);
    ::close(fds[0]);
    ::close(fds[1]);
    CHECK(ran.output.out == "/dev/null\n");
    CHECK(ran.status == 0);
    // With the third pipe asked for, descriptor 3 is that pipe.
    CHECK(run("[ -p /proc/self/fd/3 ] && echo pipe", piped(true)).output.out == "pipe\n");
}

TEST_CASE("signals this process handles or ignores have their default action in the child") {
    struct sigaction ignore {
    }, handle{}, saved_pipe{}, saved_usr1{};
    ignore.sa_handler = SIG_IGN;
    handle.sa_handler = [](int) {
    };
    REQUIRE(::sigaction(SIGPIPE, &ignore, &saved_pipe) == 0);
    REQUIRE(::sigaction(SIGUSR1, &handle, &saved_usr1) == 0);
    auto usr1 = sh("kill -USR1 $$; exit 0");
    auto writer = cp::Child::spawn({"yes"}, piped());
    ::close(writer->take_stdout()); // nobody reads: yes dies of SIGPIPE
    CHECK(usr1->wait_for(kEnd) == -SIGUSR1);
    CHECK(writer->wait_for(kEnd) == -SIGPIPE);
    ::sigaction(SIGPIPE, &saved_pipe, nullptr);
    ::sigaction(SIGUSR1, &saved_usr1, nullptr);
}

TEST_CASE("a program that cannot be started is refused, saying why") {
    Folder folder;
    CHECK(spawn_error({}) == EINVAL);
    CHECK(spawn_error({""}) == ENOENT);
    CHECK(spawn_error({"no-such-program-here"}) == ENOENT);
    CHECK(spawn_error({folder.path + "/missing"}) == ENOENT);
    const std::string plain = folder.script("plain", "#!/bin/sh\nexit 0\n", 0600);
    CHECK(spawn_error({plain}) == EACCES);
    CHECK(spawn_error({folder.path}) == EACCES); // a folder
    try {
        cp::Child::spawn({"no-such-program-here"}, {});
        FAIL("started");
    } catch (const cp::SpawnError &e) {
        CHECK(std::string(e.what()) == "no-such-program-here: No such file or directory");
        CHECK(e.program() == "no-such-program-here");
    }
}

TEST_CASE(
    "the program is looked up on PATH at each start: the first that can run, folders and others passed over") {
    Folder folder;
    const std::string first = folder.folder("first"), second = folder.folder("second"),
                      third = folder.folder("third");
    folder.folder("first/prog");                               // a folder of the name
    folder.script("second/prog", "#!/bin/sh\nexit 1\n", 0600); // a file that cannot run
    folder.script("third/prog", "#!/bin/sh\nexit 7\n", 0700);
    {
        PathSetting path(first + ":" + second + ":" + third);
        CHECK(cp::Child::spawn({"prog"}, {})->wait_for(kEnd) == 7);
    }
    {
        PathSetting path(first + ":" + second);
        CHECK(spawn_error({"prog"}) == EACCES); // only a file that cannot run: said so
    }
    {
        PathSetting path(third);
        CHECK(cp::Child::spawn({"prog"}, {})->wait_for(kEnd) == 7);
        CHECK(spawn_error({"sh"}) == ENOENT); // this PATH has no shell
    }
}

TEST_CASE("a child ends with the process that started it, however that process ends") {
    // A child subreaper adopts the child once the process that started it is killed, and sees how it ended.
    const int result = apart([] {
        if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
            return 10;
        int ids[2];
        if (::pipe(ids) != 0)
            return 11;
        const pid_t starter = fork();
        if (starter == 0) {
            // Long enough to outlive the check by far; short enough that a child that does not end with its
            // starter leaves no process behind for long.
            auto child = cp::Child::spawn({"sleep", "60"}, {});
            const pid_t pid = child->pid();
            if (::write(ids[1], &pid, sizeof pid) != sizeof pid)
                _exit(1);
            for (;;)
                ::pause(); // until killed
        }
        ::close(ids[1]);
        pid_t sleeper = 0;
        if (::read(ids[0], &sleeper, sizeof sleeper) != sizeof sleeper)
            return 12;
        ::kill(starter, SIGKILL);
        int status = 0;
        if (::waitpid(starter, &status, 0) != starter)
            return 13;
        if (::waitpid(sleeper, &status, 0) != sleeper)
            return 14;
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? 0 : 15;
    });
    CHECK(result == 0);
}
