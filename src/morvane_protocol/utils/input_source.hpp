// What an input URL names as ffmpeg and ffprobe open it. No interpreter is involved.
#pragma once

#include <optional>
#include <string>

namespace utils::input_source {

// The path of the local file that `url` names, as ffmpeg reads it: a URL without a protocol (no
// "name:" in front made of letters, digits, "+", "-" and "."), or one of the "file:" protocol, whose
// path is what follows "file:". std::nullopt for every other protocol (http, rtsp, pipe, ...).
std::optional<std::string> local_path(const std::string &url);

// Whether `url` names a local file whose size is fixed: a regular file or a block device that exists
// now (not a named pipe, a character device such as a camera, or a missing file).
bool is_fixed_size_file(const std::string &url);

} // namespace utils::input_source
