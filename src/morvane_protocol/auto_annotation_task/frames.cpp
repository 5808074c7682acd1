// Frame reading: the container on ffmpeg's output pipe and the lazily produced sequence of
// (frame time, frame data) pairs, with the pacing of live streams (drops, skips, the stop on
// excessive delay; their arithmetic is utils/auto_annotation_task/live_pacing).
#include "morvane_protocol/auto_annotation_task/task.hpp"
#include "morvane_protocol/utils/auto_annotation_task/live_pacing.hpp"
#include "morvane_protocol/utils/nut_reader.hpp"

#include <memory>
#include <optional>

namespace nb = nanobind;

namespace morvane_protocol::auto_annotation_task {
namespace nut_reader = utils::nut_reader;

namespace {

namespace pacing = utils::auto_annotation_task::pacing;

// The demultiplexer on the pipe, which it takes over (and closes); opens and reads with the GIL
// released.
struct Container {
    explicit Container(int fd) : Container(std::make_shared<nut_reader::NutReader>(fd)) {}
    explicit Container(std::shared_ptr<nut_reader::NutReader> taken) : reader(std::move(taken)) {
        nut_reader::Status status;
        {
            glue::ReleaseGil nogil;
            status = reader->open();
        }
        if (status == nut_reader::Status::Error)
            fail();
        if (status != nut_reader::Status::Packet)
            finished = true;
    }
    [[noreturn]] void fail() {
        // A source that sent nothing for the module's SOURCE_IDLE_TIMEOUT ends the task with that reason.
        if (reader->idle())
            raise(PyExc_RuntimeError, nb::str("The video source sent nothing for {}")
                                          .format(nb::str(g_module.attr("SOURCE_IDLE_TIMEOUT"))));
        std::string text = "cannot read the video stream: " + reader->error();
        raise(PyExc_RuntimeError, text.c_str());
    }
    // The next packet, false at the end.
    bool next(nut_reader::Packet &packet) {
        if (finished || !reader)
            return false;
        nut_reader::Status status;
        {
            glue::ReleaseGil nogil;
            status = reader->next(packet);
        }
        if (status == nut_reader::Status::Packet)
            return true;
        finished = true;
        if (status == nut_reader::Status::Error)
            fail();
        return false;
    }
    void close() {
        if (reader)
            reader->close();
        finished = true;
    }
    std::shared_ptr<nut_reader::NutReader> reader;
    bool finished = false;
};

struct FrameSequence {
    nb::object task;
    nb::object container; // keeps the Container alive
    Container *native = nullptr;
    bool started = false;
    bool ended = false;

    // Settings, taken at the first request.
    bool live = false;
    nb::object controller, frame_logger;
    std::optional<pacing::LiveDelay> delay;

    void begin() {
        started = true;
        live = glue::truthy(task.attr("_is_livestream"));
        const std::int64_t sync_interval_us = duration_to_us(g_module.attr("FRAME_DELAY_SYNC_INTERVAL"));
        const std::int64_t skip_us = duration_to_us(g_module.attr("FRAME_DELAY_SKIP"));
        const std::int64_t stop_us = duration_to_us(g_module.attr("FRAME_DELAY_STOP"));
        delay.emplace(sync_interval_us, skip_us, stop_us);
        controller = task.attr("frame_drop_chance_controller");
        frame_logger = task.attr("frame_logger");
        // The frames of a file need not be read the moment ffmpeg writes them: the reader waits for several
        // at a time and wakes less often. A live stream's frames are read as they come (its pacing needs it).
        if (native->reader && !live)
            native->reader->set_gathering(glue::truthy(g_module.attr("_FRAME_READ_GATHERING")));
    }

    nb::object next() {
        if (ended)
            throw nb::stop_iteration();
        try {
            return next_item();
        } catch (...) {
            ended = true;
            throw;
        }
    }

    nb::object next_item() {
        if (!started)
            begin();
        TaskState &st = state(task);
        nut_reader::Packet packet;
        for (;;) {
            if (!native->next(packet)) {
                ended = true;
                throw nb::stop_iteration();
            }
            const size_t size = packet.size;
            if (size == 0)
                continue;
            const std::int64_t packet_us = monotonic_us();
            if (!packet.has_pts || packet.time_base_den == 0)
                raise(PyExc_TypeError, "a packet of the video stream has no presentation time");
            const std::int64_t frame_us =
                pacing::frame_time_us(packet.pts, packet.time_base_num, packet.time_base_den);
            nb::object frame_time = duration_from_us(frame_us);
            double chance = controller.is_none() ? 0.0 : nb::cast<double>(controller.attr("get")());
            if (live && chance > 0.0) {
                double draw = std::uniform_real_distribution<double>(0.0, 1.0)(st.random);
                if (draw < chance) {
                    frame_logger.attr("drop")(frame_time, chance);
                    continue;
                }
            }
            if (live) {
                const pacing::LiveDelay::Action action = delay->on_frame(packet_us, frame_us);
                if (action == pacing::LiveDelay::Action::Stop) {
                    nb::str shown(duration_from_us(delay->delay_us()));
                    task.attr("logger").attr("error")(
                        nb::str("stopping auto-annotation task {} due to excessive delay of {}")
                            .format(task.attr("task_id"), shown),
                        nb::arg("frame_time") = frame_time);
                    // The task thread reports the failure once the stop has ended its frames.
                    st.stop_failure = nb::cast<std::string>(
                        nb::str("Auto-annotation task stopped due to excessive delay of {}").format(shown));
                    task.attr("stop")(nb::arg("wait") = false);
                    ended = true;
                    throw nb::stop_iteration();
                }
                if (action == pacing::LiveDelay::Action::Skip) {
                    frame_logger.attr("skip")(frame_time, duration_from_us(delay->delay_us()), chance);
                    return nb::make_tuple(frame_time, nb::bytes("", 0));
                }
            }
            frame_logger.attr("process")(frame_time, duration_from_us(delay->delay_us()), chance);
            nb::bytes data(reinterpret_cast<const char *>(packet.data), size);
            return nb::make_tuple(frame_time, data);
        }
    }
};

nb::object read_frames(nb::handle self, nb::handle container) {
    auto seq = std::make_unique<FrameSequence>();
    seq->task = nb::borrow(self);
    seq->container = nb::borrow(container);
    seq->native = &nb::cast<Container &>(container);
    return nb::cast(seq.release(), nb::rv_policy::take_ownership);
}

} // namespace

nb::object open_task_container(TaskState &st, int fd, long long sample_ms) {
    std::shared_ptr<nut_reader::NutReader> reader;
    // The source is silent once ffmpeg has written nothing for SOURCE_IDLE_TIMEOUT beyond what it holds back by
    // design: a sampling interval's frames (it writes one frame per interval), and, before its first byte, the
    // part of the source that the probe read (it reads as much before it writes: a live source sends it at its
    // own pace).
    const std::int64_t idle_limit_us =
        duration_to_us(g_module.attr("SOURCE_IDLE_TIMEOUT")) + std::max<long long>(sample_ms, 0) * 1000;
    {
        ReleasedLock lock(st.pipe_mutex);
        if (fd < 0 || st.pipe_fd != fd)
            raise(PyExc_RuntimeError, "the task thread was not given the task's pipe");
        reader = std::make_shared<nut_reader::NutReader>(fd);
        reader->set_idle_limit(idle_limit_us, idle_limit_us + st.probe_us);
        st.reader = reader;
        st.pipe_fd = -1;
    }
    std::unique_ptr<Container> container;
    try {
        container = std::make_unique<Container>(reader);
    } catch (...) {
        reader->close(); // a container that could not be opened still gives its pipe up
        throw;
    }
    return nb::cast(container.release(), nb::rv_policy::take_ownership);
}

std::size_t drop_frames(nb::handle container) {
    Container &native = nb::cast<Container &>(container);
    std::size_t frames = 0;
    nut_reader::Packet packet;
    try {
        while (native.next(packet))
            if (packet.size != 0)
                ++frames;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_RuntimeError))
            throw;
        // Cut off by the stop's end of ffmpeg.
    }
    return frames;
}

void bind_frame_types(nb::module_ &m) {
    // Whether the frames of a file are read several at a time (see FrameSequence::begin); off only to compare.
    m.attr("_FRAME_READ_GATHERING") = true;
    if (glue::reattach_bound_type<Container>(m, "_Container")) {
        glue::reattach_bound_type<FrameSequence>(m, "_FrameSequence");
        return;
    }
    nb::class_<Container>(m, "_Container", "The demultiplexer of ffmpeg's NUT stream on a pipe.")
        .def(nb::init<int>(), nb::arg("fd"))
        .def("close", &Container::close);
    nb::class_<FrameSequence>(m, "_FrameSequence", "The frames of a task, read lazily from its container.")
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &FrameSequence::next);
}

void add_frames(glue::PyClass &cls) {
    cls.def("_read_frames", &read_frames, nb::arg("container"));
}

} // namespace morvane_protocol::auto_annotation_task
