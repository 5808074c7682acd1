// What an input URL names as ffmpeg and ffprobe open it. No interpreter is involved.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace morvane_protocol::utils::input_source {

// A "file://" URL that names no local file (another host) or holds a broken percent escape.
struct BadFileUrl : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// The URL as ffprobe and ffmpeg are given it. ffmpeg reads what follows "file:" as a path, byte for byte, so
// a "file://" URL as RFC 8089 writes it ("file:///path", "file://localhost/path", with percent escapes such
// as "%20") is given as "file:" and its decoded path. Every other URL, "file:" without "//" included, is
// given unchanged. Throws BadFileUrl for a "file://" URL of another host or with a broken escape.
std::string ffmpeg_input(const std::string &url);

// The path of the local file that `url` names, as ffmpeg reads it (after ffmpeg_input): a URL without a
// protocol (no "name:" in front made of letters, digits, "+", "-" and "."), or one of the "file:" protocol,
// whose path is what follows "file:". std::nullopt for every other protocol (http, rtsp, pipe, ...) and for a
// "file://" URL that ffmpeg_input refuses.
std::optional<std::string> local_path(const std::string &url);

// Whether `url` names a local file whose size is fixed: a regular file or a block device that exists
// now (not a named pipe, a character device such as a camera, or a missing file).
bool is_fixed_size_file(const std::string &url);

// Whether `url` names a local source that can be read only once: a named pipe (FIFO) or a socket. The probe
// would consume what ffmpeg needs (and its writer then usually dies of SIGPIPE).
bool is_read_once(const std::string &url);

} // namespace morvane_protocol::utils::input_source
