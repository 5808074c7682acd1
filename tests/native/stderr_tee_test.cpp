// A child's standard error passed on and kept (StderrTee, utils/stderr_tee.cpp): lines that arrive in pieces, the
// secret masked wherever the pieces split it, the bound on an endless line and on the lines kept, and the end.
#include "morvane_protocol/utils/child_process.hpp"
#include "morvane_protocol/utils/input_formats.hpp"

#include <doctest/doctest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cp = morvane_protocol::utils::child_process;
namespace input_formats = morvane_protocol::utils::input_formats;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

namespace {

// Long enough for the tee to take what was written on a loaded machine; only a failing test waits that long.
constexpr auto kLong = std::chrono::milliseconds(60000);
const std::string kSecret = "SECRETTOKEN";

// Where the tee passes the lines on: a pipe read by a thread of its own into `text`.
class Sink {
public:
    Sink() {
        REQUIRE(::pipe2(fds_, O_CLOEXEC) == 0);
        reader_ = std::thread([this] {
            char buf[65536];
            for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) {
                std::lock_guard<std::mutex> lock(mutex_);
                text_.append(buf, static_cast<std::size_t>(n));
                grew_.notify_all();
            }
        });
    }
    ~Sink() {
        close_write();
        reader_.join();
        ::close(fds_[0]);
    }
    int fd() const { return fds_[1]; }
    void close_write() {
        if (fds_[1] >= 0) {
            ::close(fds_[1]);
            fds_[1] = -1;
        }
    }
    // Waits until at least `size` bytes have come; what came.
    std::string wait_for(std::size_t size) {
        std::unique_lock<std::mutex> lock(mutex_);
        grew_.wait_for(lock, kLong, [&] { return text_.size() >= size; });
        return text_;
    }
    std::string text() {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }

private:
    int fds_[2]{-1, -1};
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable grew_;
    std::string text_;
};

// The child's side: the write end of the pipe that the tee reads.
struct Source {
    int fds[2]{-1, -1};
    Source() { REQUIRE(::pipe2(fds, O_CLOEXEC) == 0); }
    ~Source() { end(); }
    int take_read_end() {
        const int fd = fds[0];
        fds[0] = -1;
        return fd;
    }
    void write(const std::string &text) const {
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
            REQUIRE(n > 0);
            done += static_cast<std::size_t>(n);
        }
    }
    void end() {
        if (fds[1] >= 0) {
            ::close(fds[1]);
            fds[1] = -1;
        }
    }
};

std::string joined(const Lines &lines) {
    std::string text;
    for (const std::string &line : lines)
        text += line;
    return text;
}

} // namespace

TEST_CASE("lines that come in pieces are passed on and kept whole, the secret masked across the pieces") {
    Source source;
    Sink sink;
    auto tee = cp::StderrTee::start(source.take_read_end(), kSecret, "***", sink.fd());
    source.write("first li");
    source.write("ne\nkey=SEC");
    CHECK(sink.wait_for(11) == "first line\n"); // taken up: "SEC" waits for the rest of its line
    source.write("RETTOKEN and SECRETTOKEN\rprogress\rlast without an end");
    source.end();
    REQUIRE(tee->wait_end(kLong));
    const std::string shown = "first line\nkey=*** and ***\rprogress\rlast without an end";
    CHECK(sink.wait_for(shown.size()) == shown);
    CHECK(tee->lines() == Lines{"first line", "key=*** and ***", "progress", "last without an end"});
}

TEST_CASE("the last lines are kept, every line is passed on") {
    Source source;
    Sink sink;
    auto tee = cp::StderrTee::start(source.take_read_end(), "", "***", sink.fd());
    std::string all;
    for (int i = 0; i < 100; ++i)
        all += "line " + std::to_string(i) + "\n";
    source.write(all);
    source.end();
    REQUIRE(tee->wait_end(kLong));
    const Lines lines = tee->lines();
    REQUIRE(lines.size() == cp::StderrTee::kKeptLines);
    CHECK(lines.front() == "line 36");
    CHECK(lines.back() == "line 99");
    CHECK(sink.wait_for(all.size()) == all);
}

TEST_CASE("a line without an end is passed on in pieces past 64 KiB, nothing lost, up to 64 KiB it is one") {
    for (const std::size_t size : {std::size_t{65536}, std::size_t{300000}}) {
        CAPTURE(size);
        Source source;
        Sink sink;
        auto tee = cp::StderrTee::start(source.take_read_end(), kSecret, "***", sink.fd());
        std::string text;
        for (std::size_t i = 0; i < size; ++i)
            text += static_cast<char>('a' + i % 26);
        source.write(text);
        source.end();
        REQUIRE(tee->wait_end(kLong));
        CHECK(sink.wait_for(size) == text);
        const Lines lines = tee->lines();
        CHECK(joined(lines) == text);
        if (size == 65536)
            CHECK(lines.size() == 1);
        for (const std::string &line : lines)
            CHECK(line.size() <= 65536 + 8192);
    }
}

TEST_CASE("a secret across the point where an endless line is passed on is still masked") {
    // The line has just passed 64 KiB when the first part of the secret has come, and the rest comes after.
    for (std::size_t part = 1; part < kSecret.size(); ++part) {
        CAPTURE(part);
        Source source;
        Sink sink;
        auto tee = cp::StderrTee::start(source.take_read_end(), kSecret, "***", sink.fd());
        const std::string head = std::string(65537 - part, 'x') + kSecret.substr(0, part);
        source.write(head);
        // Taken up: the tee has passed on part of the line (what it may hold back is less than a secret).
        sink.wait_for(head.size() - (kSecret.size() - 1));
        source.write(kSecret.substr(part) + " done\n");
        source.end();
        REQUIRE(tee->wait_end(kLong));
        const std::string shown = sink.wait_for(65537 - part + 3 + 6);
        CHECK(shown == std::string(65537 - part, 'x') + "*** done\n");
        CHECK(joined(tee->lines()).find("ETTOKEN") == std::string::npos);
    }
}

TEST_CASE("muted, lines are kept and no longer passed on; with nowhere to pass them, kept all the same") {
    Source source;
    Sink sink;
    auto tee = cp::StderrTee::start(source.take_read_end(), "", "***", sink.fd());
    source.write("shown\n");
    CHECK(sink.wait_for(6) == "shown\n");
    tee->mute();
    source.write("kept only\n");
    source.end();
    REQUIRE(tee->wait_end(kLong));
    CHECK(tee->lines() == Lines{"shown", "kept only"});
    sink.close_write();
    CHECK(sink.text() == "shown\n");

    Source quiet;
    auto nowhere = cp::StderrTee::start(quiet.take_read_end(), "", "***", -1);
    quiet.write("a\nb");
    quiet.end();
    REQUIRE(nowhere->wait_end(kLong));
    CHECK(nowhere->lines() == Lines{"a", "b"});
}

TEST_CASE("the long list of formats of a credentialed input reads in its short form") {
    Source source;
    auto tee = cp::StderrTee::start(source.take_read_end(), "", "***", -1);
    source.write("[x @ 0x1] Format not on whitelist '" + input_formats::credential_whitelist() + "'\n");
    source.end();
    REQUIRE(tee->wait_end(kLong));
    CHECK(tee->lines() ==
          Lines{"[x @ 0x1] Format not on whitelist '" + input_formats::credential_whitelist_shown() + "'"});
}

TEST_CASE("the end: waited for up to a limit, reached when the pipe ends, also after its owner let go") {
    Source source;
    auto tee = cp::StderrTee::start(source.take_read_end(), "", "***", -1);
    CHECK_FALSE(tee->wait_end(0ms));
    CHECK_FALSE(tee->wait_end(20ms));
    source.end();
    CHECK(tee->wait_end(kLong));
    CHECK(tee->wait_end(0ms));
    CHECK(tee->lines().empty());

    // Let go while the pipe is open: the reading thread holds the tee until the pipe ends.
    Source left;
    std::weak_ptr<cp::StderrTee> weak;
    {
        auto dropped = cp::StderrTee::start(left.take_read_end(), "", "***", -1);
        weak = dropped;
    }
    left.write("still read\n");
    CHECK_FALSE(weak.expired());
    left.end();
    // The thread lets go of it after its end; waiting for that is waiting for the tee's own last step.
    for (auto deadline = std::chrono::steady_clock::now() + kLong;
         !weak.expired() && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::yield();
    CHECK(weak.expired());
}
