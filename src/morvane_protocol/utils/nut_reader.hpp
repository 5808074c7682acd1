// Reads the NUT stream of JPEG images that ffmpeg writes to a pipe, packet by packet, with
// libavformat. No interpreter is involved: the blocking calls are meant to run with the GIL released.
//
//     nut_reader::NutReader reader(fd);          // takes the descriptor over
//     nut_reader::Packet packet;
//     for (;;) {
//         auto status = reader.next(packet);     // blocks; opens the container at the first call
//         if (status != nut_reader::Status::Packet) break;
//         ... packet.size, packet.pts, packet.time_base_num / _den, packet.data ...
//     }
//     // Status::End: the stream ended; Status::Error: reader.error() says why;
//     // Status::Interrupted: interrupt() was called.
//
// interrupt() may be called from any thread at any time: a read that blocks on the pipe returns at
// once and every later call returns Status::Interrupted. shut_if_full() may be too. close() (also run
// by the destructor) frees the container and closes the descriptor; it must not run while another
// thread is inside next().
#pragma once

#include "morvane_protocol/utils/thread_safety.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

struct AVFormatContext;
struct AVIOContext;
struct AVPacket;

namespace morvane_protocol::utils::nut_reader {

// Whether the pipe whose read end is `fd` is full, so that its writer cannot write on (the kernel counts
// a pipe's room in pages, and a full pipe may hold far fewer bytes than its capacity). False when `fd` is
// no pipe.
bool pipe_full(int fd);

// Closes the pipe's read end `fd` under its number, which then reads as the null device: once no
// other descriptor holds that end, the writer's next write fails (EPIPE) instead of waiting for a
// reader. Returns whether it did.
bool shut_pipe(int fd);

enum class Status {
    Packet,      // `packet` holds the next packet
    End,         // the stream ended after its last complete packet
    Interrupted, // interrupt() was called
    Error,       // the stream could not be read (damaged, cut in a packet, of no known format); see error()
};

// One packet as the container gives it. `data` stays valid until the next call of next() or close().
struct Packet {
    const std::uint8_t *data = nullptr;
    std::size_t size = 0;
    bool has_pts = false;
    std::int64_t pts = 0;
    // The time base of the packet's stream: one pts unit is time_base_num / time_base_den seconds.
    int time_base_num = 0;
    int time_base_den = 1;
    int stream_index = 0;
};

class NutReader {
public:
    // Takes `fd` over (it is closed by close()); it should be the read end of a pipe or a file. The
    // descriptor is made non-blocking, and a pipe is enlarged when the system allows it (up to 1 MiB,
    // within /proc/sys/fs/pipe-max-size); a refused enlargement leaves the pipe as it was.
    explicit NutReader(int fd);
    ~NutReader();
    NutReader(const NutReader &) = delete;
    NutReader &operator=(const NutReader &) = delete;

    // Reads the container's header; next() calls it when needed. Returns Status::Packet on success,
    // otherwise End / Interrupted / Error as next() would. A NUT stream that ends after its header,
    // before any frame, gives Status::End; an empty stream and one of no known format give Status::Error.
    Status open();

    // The next packet of the stream, in stream order. Packets of size 0 are passed on as they are.
    Status next(Packet &packet);

    // What went wrong, after Status::Error.
    const std::string &error() const { return error_; }

    // Gathering: when the pipe runs empty, wait until several frames (judged by the size of the last packet) are
    // in it before reading on, instead of waking for every piece that the writer puts in. Fewer wake-ups for
    // the same frames, at the price of latency: for sources whose frames need not be read as soon as they come.
    // Off by default; set it before or between calls of next(), from the reading thread.
    void set_gathering(bool on) { gathering_ = on; }

    // The idle limit: a read that waits this long (in microseconds) for the pipe without getting a byte ends the
    // stream with Status::Error, and idle() tells why; the verdict is final, also when bytes come afterwards.
    // `first_us`, when larger, is the limit for the stream's first byte (its writer may have work to do before
    // it writes anything). 0, the default, sets no limit. Set it before or between calls of open() and next(),
    // from the reading thread.
    void set_idle_limit(std::int64_t us, std::int64_t first_us = 0) {
        idle_limit_us_ = us;
        first_idle_limit_us_ = std::max(us, first_us);
    }
    bool idle() const { return idle_; }

    // Thread-safe; wakes a blocked read. Sticky: the reader stays interrupted.
    void interrupt() MORVANE_EXCLUDES(wake_mutex_);
    bool interrupted() const { return interrupted_.load(); }

    // Whether the reader's pipe is full (pipe_full). Thread-safe.
    bool pipe_is_full() MORVANE_EXCLUDES(wake_mutex_);
    // When the pipe is full (pipe_full), interrupts the reader and shuts the pipe (shut_pipe), so that
    // its writer ends instead of waiting for reads that will not come; what was in the pipe is not read.
    // Returns whether it did. Thread-safe.
    bool shut_if_full() MORVANE_EXCLUDES(wake_mutex_);

    void close() MORVANE_EXCLUDES(wake_mutex_);

private:
    static int read_callback(void *opaque, std::uint8_t *buf, int size);
    static int interrupt_callback(void *opaque);
    // Marks the reader interrupted and wakes its wait.
    void interrupt_locked() MORVANE_REQUIRES(wake_mutex_);
    Status fail(int averror, const char *what);
    void gather();

    // fd_ and wake_fd_ are closed (and set to -1) by the reading thread under wake_mutex_ (close()), which it
    // reads them without; the other threads (interrupt(), shut_if_full(), pipe_is_full()) use them under it.
    // So they carry no MORVANE_GUARDED_BY: the reading thread's reads need no lock.
    int fd_;
    utils::Mutex wake_mutex_;
    int wake_fd_;
    std::atomic<bool> interrupted_{false};
    bool opened_ = false;
    bool finished_ = false;
    Status final_status_ = Status::End;
    AVFormatContext *format_ = nullptr;
    AVIOContext *io_ = nullptr;
    AVPacket *packet_ = nullptr;
    std::string error_;
    std::string head_; // the first bytes of the stream, to recognise a NUT stream without frames
    // The idle limits (see set_idle_limit), and whether a read reached one.
    std::int64_t idle_limit_us_ = 0, first_idle_limit_us_ = 0;
    bool idle_ = false;
    // What the pipe's reading ended with (its end, the idle limit, a failure), 0 while it goes on; every later
    // read gives the same.
    int read_end_ = 0;
    // Gathering (see set_gathering): the pipe's capacity (0 when fd_ is no pipe), the size of the last packet,
    // the bytes read in all, and the writer's rate in bytes per microsecond (averaged over the spells between
    // the times the pipe ran empty, the last of which is gathered_at_, when bytes_read_ was gathered_bytes_).
    bool gathering_ = false;
    int pipe_size_ = 0;
    std::size_t last_packet_size_ = 0;
    std::uint64_t bytes_read_ = 0, gathered_bytes_ = 0;
    std::int64_t gathered_at_ = 0;
    double fill_rate_ = 0.0;
};

} // namespace morvane_protocol::utils::nut_reader
