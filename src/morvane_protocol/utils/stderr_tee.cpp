// A child's standard error passed on line by line and kept; see StderrTee in child_process.hpp.
#include "morvane_protocol/utils/child_process.hpp"
#include "morvane_protocol/utils/command_line.hpp"
#include "morvane_protocol/utils/input_formats.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <thread>
#include <unistd.h>

namespace morvane_protocol::utils::child_process {

using Millis = std::chrono::milliseconds;

StderrTee::StderrTee(std::string secret, std::string mask, int forward_fd)
    : secret_(std::move(secret)), mask_(std::move(mask)), forward_fd_(forward_fd) {}

std::shared_ptr<StderrTee> StderrTee::start(int fd, std::string secret, std::string mask, int forward_fd) {
    auto tee = std::make_shared<StderrTee>(std::move(secret), std::move(mask), forward_fd);
    // Detached: it blocks only in reading a pipe and writing a descriptor, and ends with the pipe; the
    // process may end while it waits (it never takes the interpreter's lock).
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    try {
        std::thread([tee, fd] { tee->run(fd); }).detach();
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        ::close(fd);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return tee;
}

namespace {

void write_all(int fd, const std::string &data) {
    std::size_t done = 0;
    while (fd >= 0 && done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EINTR)
            return;
    }
}

} // namespace

void StderrTee::line_done(std::string line) {
    // The long list of formats that a credentialed input may have reads in its short form (ffmpeg's
    // refusal of a format quotes it).
    line = input_formats::shortened(command_line::masked(line, secret_, mask_));
    if (!muted_.load())
        write_all(forward_fd_, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    MutexLock lock(mutex_);
    lines_.push_back(std::move(line));
    if (lines_.size() > kKeptLines)
        lines_.pop_front();
}

void StderrTee::run(int fd) {
    char buf[8192];
    std::string pending;
    for (;;) {
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        pending.append(buf, static_cast<std::size_t>(got));
        // A line ends at a line feed or a carriage return; a line is passed on whole, so that a
        // secret is never split between two writes.
        std::size_t from = 0;
        for (std::size_t end = pending.find_first_of("\r\n"); end != std::string::npos;
             end = pending.find_first_of("\r\n", from)) {
            line_done(pending.substr(from, end + 1 - from));
            from = end + 1;
        }
        pending.erase(0, from);
        // A line without an end that grows past any sensible length is passed on as it is, but for its last
        // bytes that may begin a secret whose rest has not come yet; a secret across that point goes whole.
        if (pending.size() > (1u << 16)) {
            std::size_t cut = pending.size();
            if (!secret_.empty()) {
                cut -= std::min(cut, secret_.size() - 1);
                const std::size_t at = pending.find(secret_, cut - std::min(cut, secret_.size() - 1));
                if (at != std::string::npos && at < cut)
                    cut = at + secret_.size();
            }
            if (cut > 0) {
                line_done(pending.substr(0, cut));
                pending.erase(0, cut);
            }
        }
    }
    if (!pending.empty())
        line_done(std::move(pending));
    ::close(fd);
    MutexLock lock(mutex_);
    ended_ = true;
    ended_cv_.notify_all();
}

bool StderrTee::wait_end(Millis limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    MutexLock lock(mutex_);
    while (!ended_)
        if (ended_cv_.wait_until(lock.unique(), deadline) == std::cv_status::timeout)
            return ended_;
    return true;
}

std::vector<std::string> StderrTee::lines() {
    MutexLock lock(mutex_);
    return std::vector<std::string>(lines_.begin(), lines_.end());
}

} // namespace morvane_protocol::utils::child_process
