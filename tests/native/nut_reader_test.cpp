// Reading ffmpeg's NUT stream of JPEG images (utils/nut_reader): whole streams, damaged ones, interrupts.
#include "morvane_protocol/utils/nut_reader.hpp"

#include <doctest/doctest.h>

#include <atomic>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using morvane_protocol::utils::nut_reader::NutReader;
using morvane_protocol::utils::nut_reader::Packet;
using morvane_protocol::utils::nut_reader::Status;

namespace {

// A NUT stream of `frames` JPEG images, made by ffmpeg once per count.
std::string nut_stream(int frames) {
    const std::string command = "ffmpeg -v error -nostdin -f lavfi -i testsrc=size=64x48:rate=10 -frames:v " +
                                std::to_string(frames) + " -c:v mjpeg -f nut pipe:1";
    FILE *out = popen(command.c_str(), "r");
    REQUIRE(out != nullptr);
    std::string bytes;
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, out)) > 0)
        bytes.append(buf, got);
    REQUIRE(pclose(out) == 0);
    return bytes;
}

// The read end of a pipe whose writer, on a thread, writes `bytes` and closes.
struct Feed {
    int fd = -1;
    std::thread writer;
    explicit Feed(std::string bytes) {
        int fds[2];
        REQUIRE(pipe(fds) == 0);
        fd = fds[0];
        writer = std::thread([w = fds[1], bytes = std::move(bytes)] {
            size_t done = 0;
            while (done < bytes.size()) {
                ssize_t n = write(w, bytes.data() + done, bytes.size() - done);
                if (n <= 0)
                    break;
                done += static_cast<size_t>(n);
            }
            close(w);
        });
    }
    ~Feed() { writer.join(); }
};

struct Read {
    Status status;
    std::vector<Packet> packets;
    std::string error;
};

Read read_all(NutReader &reader) {
    Read out;
    Packet packet;
    while ((out.status = reader.next(packet)) == Status::Packet)
        out.packets.push_back(packet);
    out.error = reader.error();
    return out;
}

} // namespace

TEST_CASE("every frame of a whole stream, in order, then the end") {
    const std::string stream = nut_stream(5);
    Feed feed(stream);
    NutReader reader(feed.fd);
    Read read = read_all(reader);
    CHECK(read.status == Status::End);
    REQUIRE(read.packets.size() == 5);
    for (size_t i = 0; i < read.packets.size(); ++i) {
        CAPTURE(i);
        CHECK(read.packets[i].size > 0);
        CHECK(read.packets[i].has_pts);
        // Frame i is at i / 10 s: pts * num / den.
        CHECK(read.packets[i].pts * read.packets[i].time_base_num * 10 ==
              static_cast<std::int64_t>(i) * read.packets[i].time_base_den);
    }
    // The end is sticky.
    Packet packet;
    CHECK(reader.next(packet) == Status::End);
}

TEST_CASE("damaged, cut, empty and foreign streams end in an error that says so") {
    const std::string stream = nut_stream(3);
    struct Case {
        const char *what;
        std::string bytes;
        const char *error;
    };
    const Case cases[] = {
        {"an empty stream", "", "the stream is empty"},
        {"no NUT stream", std::string(4096, 'x'), "cannot open the NUT stream"},
        {"cut inside the last packet", stream.substr(0, stream.size() - 100), "ends inside a packet"},
    };
    for (const Case &c : cases) {
        CAPTURE(c.what);
        Feed feed(c.bytes);
        NutReader reader(feed.fd);
        Read read = read_all(reader);
        CHECK(read.status == Status::Error);
        CHECK(read.error.find(c.error) != std::string::npos);
        CHECK(read.packets.size() < 3);
    }
}

TEST_CASE("an interrupt wakes a read that waits on an empty pipe, and sticks") {
    int fds[2];
    REQUIRE(pipe(fds) == 0);
    NutReader reader(fds[0]);
    std::thread waker([&] {
        usleep(50 * 1000);
        reader.interrupt();
    });
    Packet packet;
    const Status status = reader.next(packet); // the writer never writes: only the interrupt ends this
    waker.join();
    close(fds[1]);
    CHECK(status == Status::Interrupted);
    CHECK(reader.interrupted());
    CHECK(reader.next(packet) == Status::Interrupted);
}

namespace {

// The read end of a pipe whose writer, on a thread, writes the first `split` bytes of `bytes`, then nothing for
// `pause_ms`, then the rest, and closes. `resumed` is set just before the rest is written.
struct PausedFeed {
    int fd = -1;
    std::atomic<bool> resumed{false};
    std::thread writer;
    PausedFeed(std::string bytes, size_t split, int pause_ms) {
        int fds[2];
        REQUIRE(pipe(fds) == 0);
        fd = fds[0];
        writer = std::thread([this, w = fds[1], bytes = std::move(bytes), split, pause_ms] {
            auto write_all = [w](const char *data, size_t size) {
                size_t done = 0;
                while (done < size) {
                    ssize_t n = write(w, data + done, size - done);
                    if (n <= 0)
                        return;
                    done += static_cast<size_t>(n);
                }
            };
            write_all(bytes.data(), split);
            usleep(static_cast<useconds_t>(pause_ms) * 1000);
            resumed = true;
            write_all(bytes.data() + split, bytes.size() - split);
            close(w);
        });
    }
    // Waits until the writer has written everything.
    void finish() {
        if (writer.joinable())
            writer.join();
    }
    ~PausedFeed() { finish(); }
};

} // namespace

TEST_CASE("a pipe silent for the idle limit ends the stream then, for good, with what came before it") {
    // The writer stops in the middle of a packet and comes back after one and a half limits: the verdict comes
    // before that, and nothing that follows it is read, then or later.
    const std::string stream = nut_stream(20);
    Read whole;
    {
        Feed feed(stream);
        NutReader reader(feed.fd);
        whole = read_all(reader);
    }
    REQUIRE(whole.packets.size() == 20);
    PausedFeed feed(stream, stream.size() / 2, 1500);
    NutReader reader(feed.fd);
    reader.set_idle_limit(1'000'000);
    Read read = read_all(reader);
    const bool came_back_before_the_verdict = feed.resumed;
    CHECK_FALSE(came_back_before_the_verdict);
    CHECK(read.status == Status::Error);
    CHECK(reader.idle());
    CHECK(read.error.find("no data came from the source") != std::string::npos);
    CHECK(read.packets.size() > 0);
    CHECK(read.packets.size() < 20);
    feed.finish();
    Packet packet;
    CHECK(reader.next(packet) == Status::Error); // the rest has come, and is not read
    CHECK(reader.idle());
}

TEST_CASE("a pipe silent for less than the idle limit is read whole") {
    const std::string stream = nut_stream(20);
    PausedFeed feed(stream, stream.size() / 2, 200);
    NutReader reader(feed.fd);
    reader.set_idle_limit(2'000'000);
    Read read = read_all(reader);
    CHECK(read.status == Status::End);
    CHECK(read.packets.size() == 20);
    CHECK_FALSE(reader.idle());
}

TEST_CASE("the first byte may take the first idle limit, the bytes after it the idle limit") {
    const std::string stream = nut_stream(5);
    SUBCASE("a writer that starts within the first limit") {
        PausedFeed feed(stream, 0, 600);
        NutReader reader(feed.fd);
        reader.set_idle_limit(200'000, 3'000'000);
        Read read = read_all(reader);
        CHECK(read.status == Status::End);
        CHECK(read.packets.size() == 5);
    }
    SUBCASE("a writer that stops after its first bytes") {
        PausedFeed feed(stream, stream.size() / 2, 2500);
        NutReader reader(feed.fd);
        reader.set_idle_limit(200'000, 60'000'000);
        Read read = read_all(reader);
        const bool came_back_before_the_verdict = feed.resumed;
        CHECK_FALSE(came_back_before_the_verdict);
        CHECK(read.status == Status::Error);
        CHECK(reader.idle());
        feed.finish(); // while the reader still holds the pipe open
    }
}
