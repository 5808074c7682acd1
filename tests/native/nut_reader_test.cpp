// Reading ffmpeg's NUT stream of JPEG images (utils/nut_reader): whole streams, damaged ones, interrupts.
#include "morvane_protocol/utils/nut_reader.hpp"

#include <doctest/doctest.h>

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
