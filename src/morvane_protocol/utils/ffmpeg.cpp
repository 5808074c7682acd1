// The ffmpeg protocol whitelist and the redaction of command lines for logs.
#include "glue/checks.hpp"
#include "glue/errors.hpp"
#include "glue/glue.hpp"
#include "morvane_protocol/utils/command_line.hpp"
#include "morvane_protocol/utils/input_formats.hpp"
#include "morvane_protocol/utils/nut_reader.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <chrono>
#include <thread>
#include <unistd.h>

namespace nb = nanobind;

namespace morvane_protocol {
namespace {

// utils::command_line::redact_args over the interpreter's texts: any text is accepted (a file name with an
// undecodable byte holds a lone surrogate) and every element that is not replaced stays as it was.
nb::list redact_args(nb::handle args) {
    nb::list redacted = glue::steal_or_raise<nb::list>(PySequence_List(args.ptr()));
    nb::str headers("-headers"), authorization("Authorization");
    for (std::size_t i = 0; i + 1 < redacted.size(); ++i) {
        int is_headers = glue::check(PyObject_RichCompareBool(redacted[i].ptr(), headers.ptr(), Py_EQ));
        if (!is_headers)
            continue;
        int has = glue::check(PySequence_Contains(redacted[i + 1].ptr(), authorization.ptr()));
        if (has)
            redacted[i + 1] = nb::str(utils::command_line::kRedactedHeader);
    }
    return redacted;
}

// Reads the NUT stream from a copy of descriptor `fd` to its end and returns (packets, ending): the
// packets as tuples (size, pts, (time base numerator, denominator), payload), and "end",
// "interrupted" or the error text. `interrupt_after` interrupts the reader from another thread after
// that many seconds.
nb::tuple read_nut_packets(int fd, std::optional<double> interrupt_after, bool gathering) {
    int own = ::dup(fd);
    if (own < 0)
        glue::raise_errno(errno);
    utils::nut_reader::NutReader reader(own);
    reader.set_gathering(gathering);
    struct Joiner {
        std::thread thread;
        ~Joiner() {
            if (thread.joinable())
                thread.join();
        }
    } interrupter;
    if (interrupt_after) {
        auto delay = std::chrono::duration<double>(*interrupt_after);
        interrupter.thread = std::thread([&reader, delay] {
            std::this_thread::sleep_for(delay);
            reader.interrupt();
        });
    }
    nb::list packets;
    utils::nut_reader::Packet packet;
    utils::nut_reader::Status status;
    for (;;) {
        {
            glue::ReleaseGil nogil;
            status = reader.next(packet);
        }
        if (status != utils::nut_reader::Status::Packet)
            break;
        nb::object pts = packet.has_pts ? nb::object(nb::int_(packet.pts)) : nb::none();
        packets.append(nb::make_tuple(packet.size, pts, nb::make_tuple(packet.time_base_num, packet.time_base_den),
                                      nb::bytes(reinterpret_cast<const char *>(packet.data), packet.size)));
    }
    if (interrupter.thread.joinable()) {
        glue::ReleaseGil nogil;
        interrupter.thread.join();
    }
    const char *ending = status == utils::nut_reader::Status::End           ? "end"
                         : status == utils::nut_reader::Status::Interrupted ? "interrupted"
                                                                            : reader.error().c_str();
    return nb::make_tuple(packets, ending);
}

void body(nb::module_ &m) {
    m.attr("DEFAULT_PROTOCOL_WHITELIST") = utils::command_line::kDefaultProtocolWhitelist;
    m.def("redact_args", &redact_args, nb::arg("args"),
          nb::sig("def redact_args(args: collections.abc.Sequence[str]) -> list[str]"),
          "Return a copy of args with any Authorization header value replaced by ***REDACTED***.");
    m.def("_read_nut_packets", &read_nut_packets, nb::arg("fd"), nb::arg("interrupt_after") = nb::none(),
          nb::arg("gathering") = false,
          "Test hook: the packets of the NUT stream on a copy of `fd` (`gathering`: several frames per wake-up).");
    m.def(
        "_credential_format_whitelist", [] { return utils::input_formats::credential_whitelist(); },
        "Test hook: the formats that an input sent the video's credential may have (\"-format_whitelist\").");
}

glue::ModuleRegistrar reg("morvane_protocol.utils.ffmpeg", false, &body);

} // namespace
} // namespace morvane_protocol
