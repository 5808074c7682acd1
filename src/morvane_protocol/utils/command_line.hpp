// Command lines of the child programs ffprobe and ffmpeg: the credential header, its redaction for
// logs and the POSIX shell quoting of the logged line. No interpreter is involved.
#pragma once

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

// A copy of `args` in which the value after each "-headers" that contains "Authorization" reads
// kRedactedHeader.
std::vector<std::string> redact_args(const std::vector<std::string> &args);

// One word quoted for a POSIX shell: unchanged when it is not empty and holds only ASCII letters,
// digits and _@%+=:,./- ; otherwise in single quotes, each inner single quote written as '"'"'.
std::string shell_quote(const std::string &word);

// The words quoted and joined by single blanks.
std::string shell_join(const std::vector<std::string> &words);

} // namespace utils::command_line
