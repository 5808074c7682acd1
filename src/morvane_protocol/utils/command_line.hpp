// Command lines of the child programs ffprobe and ffmpeg: the credential header, a task's ffmpeg
// argument list, their redaction for logs and the POSIX shell quoting of the logged line. No
// interpreter is involved.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace utils::command_line {

// The protocols that ffprobe and ffmpeg may use to open the input.
inline constexpr const char *kDefaultProtocolWhitelist = "https,tcp,tls,crypto";

// What redact_args puts in place of the value of an authorization header.
inline constexpr const char *kRedactedHeader = "Authorization: Key ***REDACTED***";

// Appends "-headers", "Authorization: Key <credential>" and right after them "-tls_verify", "1": the
// credential only ever goes to a TLS peer whose certificate the system's authorities vouch for.
void append_credential_header(std::vector<std::string> &args, const std::string &credential);

// What a task's ffmpeg command line is made of, each word already in the form it is passed in.
struct FfmpegCommand {
    std::vector<std::string> global_args;  // before everything else
    std::optional<std::string> credential; // sent in an authorization header when set
    std::string protocol_whitelist;
    std::vector<std::string> input_args; // before "-i"
    std::string video_url;
    std::vector<std::string> output_args; // after the input
    std::string stream_index;             // the input's stream to decode, in decimal
    long long sample_ms = 0;              // one frame every that many milliseconds; 0 keeps every frame
};

// The argument list (starting with "ffmpeg") that decodes the chosen stream of the video and writes
// it to standard output as MJPEG frames in NUT, with the input's timestamps. The credential header is
// followed by -tls_verify 1 (see append_credential_header).
std::vector<std::string> ffmpeg_args(const FfmpegCommand &command);

// A copy of `args` in which the value after each "-headers" that contains "Authorization" reads
// kRedactedHeader.
std::vector<std::string> redact_args(const std::vector<std::string> &args);

// One word quoted for a POSIX shell: unchanged when it is not empty and holds only ASCII letters,
// digits and _@%+=:,./- ; otherwise in single quotes, each inner single quote written as '"'"'.
std::string shell_quote(const std::string &word);

// The words quoted and joined by single blanks.
std::string shell_join(const std::vector<std::string> &words);

} // namespace utils::command_line
