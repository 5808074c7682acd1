// The NUT demuxer over a pipe; see nut_reader.hpp.
#include "morvane_protocol/utils/nut_reader.hpp"
#include "glue/clock.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string_view>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace morvane_protocol::utils::nut_reader {

namespace {

constexpr int kBufferSize = 64 * 1024;
// The pipe's capacity that the reader asks for: ffmpeg writes a frame in pieces of 32 KiB, and in the
// default 64 KiB pipe it waits for the reader after every second piece while the reader, when it
// keeps up, wakes for every piece. A larger pipe lets ffmpeg write frames ahead and the reader take up
// a large frame in a few reads.
constexpr int kPipeSize = 1024 * 1024;

// The largest pipe an unprivileged process may ask for, read once; 0 when it cannot be read.
int pipe_max_size() {
    static const int value = [] {
        int size = 0;
        if (std::FILE *f = std::fopen("/proc/sys/fs/pipe-max-size", "re")) {
            if (std::fscanf(f, "%d", &size) != 1)
                size = 0;
            std::fclose(f);
        }
        return size;
    }();
    return value;
}

// Enlarges the pipe `fd` (nothing else) up to kPipeSize, within the system's limit; the system may
// refuse (the user's pipe pages are used up), and the pipe then keeps its capacity.
void enlarge_pipe(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode))
        return;
    int want = kPipeSize;
    const int limit = pipe_max_size();
    if (limit > 0 && limit < want)
        want = limit;
    const int now = ::fcntl(fd, F_GETPIPE_SZ);
    if (now < 0 || now >= want)
        return;
    ::fcntl(fd, F_SETPIPE_SZ, want);
}

// Gathering: the frames to wait for when the pipe runs empty (at most half the pipe, so that the writer never
// blocks on a full pipe meanwhile), the shortest sleep, the first sleep (before the writer's rate is known), and
// the longest gathering in all.
constexpr std::size_t kGatherFrames = 8;
constexpr std::int64_t kShortestWaitUs = 500;
constexpr std::int64_t kFirstWaitUs = 2'000;
constexpr std::int64_t kLongestGatherUs = 200'000;

// Bytes waiting in the pipe `fd`, -1 when that cannot be told.
int pending_bytes(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// Every NUT stream begins with this text and its terminating zero byte.
constexpr std::string_view kFileId{"nut/multimedia container\0", 25};

std::string av_error_text(int averror) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(averror, text, sizeof text);
    return text;
}

// A pipe counts as full by its bytes, when no better test is possible, when less room is left in it than
// this (and than half of it): a pipe keeps each write in pages of its own, and one that its writer waits
// on may still have much room in pages that are partly filled (small frames leave more of it).
constexpr int kFullPipeRoom = 128 * 1024;

// Whether a writer of the pipe whose read end is `fd` would have to wait: the kernel's own test, which
// counts the pipe's pages, not its bytes. Asked through a write end of the same pipe, opened for the
// question and closed at once (nothing is written). std::nullopt when no such end can be opened.
std::optional<bool> writer_would_wait(int fd) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const int write_fd = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (write_fd < 0)
        return std::nullopt;
    pollfd p{write_fd, POLLOUT, 0};
    int r;
    do
        r = ::poll(&p, 1, 0);
    while (r < 0 && errno == EINTR);
    ::close(write_fd);
    if (r < 0)
        return std::nullopt;
    return !(p.revents & POLLOUT);
}

} // namespace

bool pipe_full(int fd) {
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode))
        return false;
    if (std::optional<bool> full = writer_would_wait(fd))
        return *full;
    const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
    const int pending = pending_bytes(fd);
    if (capacity <= 0 || pending < 0)
        return false;
    return capacity - pending < std::min(kFullPipeRoom, capacity / 2);
}

bool shut_pipe(int fd) {
    if (fd < 0)
        return false;
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0)
        return false;
    const bool done = ::dup3(null_fd, fd, O_CLOEXEC) == fd;
    ::close(null_fd);
    return done;
}

NutReader::NutReader(int fd) : fd_(fd), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0)
        return;
    enlarge_pipe(fd_);
    struct stat st;
    if (::fstat(fd_, &st) == 0 && S_ISFIFO(st.st_mode))
        pipe_size_ = std::max(0, ::fcntl(fd_, F_GETPIPE_SZ));
    // Reads do not block: a read that finds data costs one call, and only an empty pipe is waited for.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK))
        ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

NutReader::~NutReader() {
    close();
}

void NutReader::interrupt_locked() {
    interrupted_.store(true);
    if (wake_fd_ >= 0) {
        std::uint64_t one = 1;
        ssize_t rc = ::write(wake_fd_, &one, sizeof one);
        (void)rc;
    }
}

void NutReader::interrupt() {
    interrupted_.store(true); // at once, without waiting for the lock
    MutexLock lock(wake_mutex_);
    interrupt_locked();
}

bool NutReader::pipe_is_full() {
    MutexLock lock(wake_mutex_);
    return pipe_full(fd_);
}

bool NutReader::shut_if_full() {
    MutexLock lock(wake_mutex_);
    if (fd_ < 0 || !pipe_full(fd_))
        return false;
    interrupt_locked();
    return shut_pipe(fd_);
}

int NutReader::interrupt_callback(void *opaque) {
    return static_cast<NutReader *>(opaque)->interrupted_.load() ? 1 : 0;
}

int NutReader::read_callback(void *opaque, std::uint8_t *buf, int size) {
    auto *self = static_cast<NutReader *>(opaque);
    // A read that failed (or met the end) is final: libavformat reads again after a failure (avio_feof()
    // refills the buffer), and a second read would wait out the idle limit once more, or take up bytes that
    // come after the gap while the demuxer already holds a zero byte in place of the one that failed (it loses
    // its place and, with it, the frame).
    if (self->read_end_ != 0)
        return self->read_end_;
    std::int64_t waiting_since = 0; // when this read found the pipe empty first
    for (;;) {
        if (self->interrupted_.load())
            return AVERROR_EXIT;
        ssize_t got = ::read(self->fd_, buf, static_cast<size_t>(size));
        if (got > 0) {
            self->bytes_read_ += static_cast<std::uint64_t>(got);
            if (self->head_.size() < kFileId.size())
                self->head_.append(
                    reinterpret_cast<const char *>(buf),
                    std::min<std::size_t>(static_cast<std::size_t>(got), kFileId.size() - self->head_.size()));
            return static_cast<int>(got);
        }
        if (got == 0)
            return self->read_end_ = AVERROR_EOF;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return self->read_end_ = AVERROR(errno);
        // The pipe is empty: wait until it has data or ends, or until interrupt() wakes the wait, at most until
        // the idle limit.
        int timeout_ms = self->wake_fd_ >= 0 ? -1 : 100;
        const std::int64_t limit = self->bytes_read_ == 0 ? self->first_idle_limit_us_ : self->idle_limit_us_;
        if (limit > 0) {
            const std::int64_t now = glue::monotonic_us();
            if (waiting_since == 0)
                waiting_since = now;
            const std::int64_t left = waiting_since + limit - now;
            if (left <= 0) {
                self->idle_ = true;
                return self->read_end_ = AVERROR(ETIMEDOUT);
            }
            const std::int64_t left_ms = std::min<std::int64_t>((left + 999) / 1000, 60'000);
            timeout_ms = timeout_ms < 0 ? static_cast<int>(left_ms) : std::min<int>(timeout_ms, left_ms);
        }
        pollfd fds[2] = {{self->fd_, POLLIN, 0}, {self->wake_fd_, POLLIN, 0}};
        int ready = ::poll(fds, self->wake_fd_ >= 0 ? 2 : 1, timeout_ms);
        if (ready < 0 && errno != EINTR)
            return AVERROR(errno);
        if (ready > 0 && fds[0].revents != 0 && fds[1].revents == 0)
            self->gather();
    }
}

// The pipe has data after running empty: with gathering on, wait (in sleeps that interrupt() wakes) until it holds
// several frames, the writer stops adding to it (it ended or stalls), or the gathering takes too long. A sleep
// lasts as long as the writer, at its average rate since the pipe last ran empty, needs to fill the pipe up to the
// mark: a writer puts a frame in at once and then works on the next one, so its rate over a short wait says
// little.
void NutReader::gather() {
    const std::int64_t start = glue::monotonic_us();
    if (gathered_at_ > 0 && start > gathered_at_) {
        const double rate =
            static_cast<double>(bytes_read_ - gathered_bytes_) / static_cast<double>(start - gathered_at_);
        fill_rate_ = fill_rate_ > 0.0 ? 0.5 * fill_rate_ + 0.5 * rate : rate;
    }
    gathered_at_ = start;
    gathered_bytes_ = bytes_read_;
    if (!gathering_ || last_packet_size_ == 0 || pipe_size_ <= 0 || wake_fd_ < 0)
        return;
    const std::int64_t target =
        static_cast<std::int64_t>(std::min<std::size_t>(pipe_size_ / 2, kGatherFrames * last_packet_size_));
    std::int64_t have = pending_bytes(fd_);
    std::int64_t now = start;
    while (have >= 0 && have < target && !interrupted_.load() && now - start < kLongestGatherUs) {
        std::int64_t wait =
            fill_rate_ > 0.0 ? static_cast<std::int64_t>((target - have) / fill_rate_) : kFirstWaitUs;
        wait = std::min(std::max(wait, kShortestWaitUs), kLongestGatherUs - (now - start));
        const timespec timeout{static_cast<time_t>(wait / 1'000'000), static_cast<long>(wait % 1'000'000) * 1000};
        pollfd wake{wake_fd_, POLLIN, 0};
        if (::ppoll(&wake, 1, &timeout, nullptr) != 0)
            return; // interrupted (or a failed wait: read what is there)
        now = glue::monotonic_us();
        const std::int64_t more = pending_bytes(fd_);
        if (more <= have)
            return; // the writer added nothing: it closed its end or stalls
        have = more;
    }
}

Status NutReader::fail(int averror, const char *what) {
    finished_ = true;
    if (averror == AVERROR_EXIT || interrupted_.load()) {
        final_status_ = Status::Interrupted;
        return final_status_;
    }
    final_status_ = Status::Error;
    error_ = idle_ ? std::string("no data came from the source for ") +
                         std::to_string((bytes_read_ == 0 ? first_idle_limit_us_ : idle_limit_us_) / 1000) + " ms"
                   : std::string(what) + ": " + av_error_text(averror);
    return final_status_;
}

Status NutReader::open() {
    if (finished_)
        return final_status_;
    if (opened_)
        return Status::Packet;
    if (fd_ < 0) {
        finished_ = true;
        final_status_ = Status::Error;
        error_ = "the NUT stream is closed";
        return final_status_;
    }
    auto *buffer = static_cast<unsigned char *>(av_malloc(kBufferSize));
    if (!buffer)
        return fail(AVERROR(ENOMEM), "cannot read the NUT stream");
    io_ = avio_alloc_context(buffer, kBufferSize, 0, this, &NutReader::read_callback, nullptr, nullptr);
    if (!io_) {
        av_free(buffer);
        return fail(AVERROR(ENOMEM), "cannot read the NUT stream");
    }
    io_->seekable = 0;
    format_ = avformat_alloc_context();
    packet_ = av_packet_alloc();
    if (!format_ || !packet_)
        return fail(AVERROR(ENOMEM), "cannot read the NUT stream");
    format_->pb = io_;
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    format_->interrupt_callback.callback = &NutReader::interrupt_callback;
    format_->interrupt_callback.opaque = this;
    // The container is opened without a named format: its format is probed (ffmpeg writes NUT).
    int rc = avformat_open_input(&format_, nullptr, nullptr, nullptr);
    if (rc < 0) {
        // avformat_open_input frees the context on failure; the I/O context stays ours.
        format_ = nullptr;
        if (idle_)
            return fail(rc, "cannot open the NUT stream");
        if (!interrupted_.load() && avio_feof(io_) && head_ == kFileId) {
            // A NUT stream that ends before its first frame (ffmpeg found no frame, or ended early):
            // a stream without packets. Whether ffmpeg succeeded is its exit status's to tell.
            finished_ = true;
            final_status_ = Status::End;
            return final_status_;
        }
        if (!interrupted_.load() && head_.empty()) {
            finished_ = true;
            final_status_ = Status::Error;
            error_ = "cannot open the NUT stream: the stream is empty";
            return final_status_;
        }
        return fail(rc, "cannot open the NUT stream");
    }
    opened_ = true;
    return Status::Packet;
}

Status NutReader::next(Packet &packet) {
    packet = Packet{};
    Status status = open();
    if (status != Status::Packet)
        return status;
    av_packet_unref(packet_);
    int rc = av_read_frame(format_, packet_);
    if (rc == AVERROR_EOF && !interrupted_.load() && !idle_) {
        if (io_->error < 0 && io_->error != AVERROR_EOF)
            return fail(io_->error, "cannot read the NUT stream");
        finished_ = true;
        final_status_ = Status::End;
        return final_status_;
    }
    if (rc < 0)
        return fail(rc, "cannot read the NUT stream");
    // A packet whose reading met the end of the stream was cut short: the demuxer hands over what it
    // got, so the end is looked for here. (A complete packet never reads past its own last byte.)
    if (avio_feof(io_) || (packet_->flags & AV_PKT_FLAG_CORRUPT)) {
        av_packet_unref(packet_);
        if (idle_)
            return fail(AVERROR(ETIMEDOUT), "cannot read the NUT stream");
        finished_ = true;
        final_status_ = Status::Error;
        error_ = "the NUT stream ends inside a packet";
        return final_status_;
    }
    packet.data = packet_->data;
    packet.size = static_cast<std::size_t>(packet_->size);
    if (packet.size > 0)
        last_packet_size_ = packet.size;
    packet.has_pts = packet_->pts != AV_NOPTS_VALUE;
    packet.pts = packet.has_pts ? packet_->pts : 0;
    packet.stream_index = packet_->stream_index;
    if (packet_->stream_index >= 0 && static_cast<unsigned>(packet_->stream_index) < format_->nb_streams) {
        AVRational tb = format_->streams[packet_->stream_index]->time_base;
        packet.time_base_num = tb.num;
        packet.time_base_den = tb.den;
    }
    return Status::Packet;
}

void NutReader::close() {
    if (packet_)
        av_packet_free(&packet_);
    if (format_)
        avformat_close_input(&format_);
    if (io_) {
        av_freep(&io_->buffer);
        avio_context_free(&io_);
    }
    {
        MutexLock lock(wake_mutex_);
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        if (wake_fd_ >= 0) {
            ::close(wake_fd_);
            wake_fd_ = -1;
        }
    }
    if (!finished_) {
        finished_ = true;
        final_status_ = Status::Interrupted;
    }
}

} // namespace morvane_protocol::utils::nut_reader
