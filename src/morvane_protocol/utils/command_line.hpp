// Command lines of the child programs ffprobe and ffmpeg: the credential header, a task's ffmpeg
// argument list, their redaction for logs and the POSIX shell quoting of the logged line. No
// interpreter is involved.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morvane_protocol::utils::command_line {

// The protocols that ffprobe and ffmpeg may use to open the input.
inline constexpr const char *kDefaultProtocolWhitelist = "https,tcp,tls,crypto";

// What redact_args puts in place of the value of an authorization header.
inline constexpr const char *kRedactedHeader = "Authorization: Key ***REDACTED***";
// What stands for the credential wherever a text that carried it is shown.
inline constexpr const char *kMaskedCredential = "***REDACTED***";

// Appends "-headers", "Authorization: Key <credential>" followed by the CRLF that ends a header line,
// and right after them the options that keep the credential on https with a verified peer:
// "-tls_verify 1" (the peer's certificate must be one the system's authorities vouch for),
// "-max_redirects 0" (ffmpeg sends its headers to wherever a redirect points, plain http included),
// "-protocol_blacklist http" (no plain http address is opened) and "-format_whitelist" with
// input_formats::credential_whitelist() (no playlist or other format that opens further addresses of
// its own, without the options before it, is read).
void append_credential_header(std::vector<std::string> &args, const std::string &credential);

// Why ffprobe or ffmpeg, run with the credential header, refused the input `url`, when what it wrote to
// its standard error (`err`) shows one of the rules of append_credential_header at work: an input of a
// format that opens further addresses of its own (a playlist), a plain http address that the input
// listed, or a redirect that was not followed. Empty otherwise.
std::string credential_refusal(const std::string &err, const std::string &url);

// The demuxer that ffprobe or ffmpeg chose for its input and then refused because it is not on
// "-format_whitelist", as its report in `err` names it; std::nullopt when there is no such report.
std::optional<std::string> refused_format(const std::string &err);

// The format a credentialed input is read with when libavformat took it for an image file pattern: the image2
// demuxer, which libavformat chooses by the name's extension (.jpg) when the image's content does not tell its
// kind within the first bytes (a JPEG with a large EXIF block), opens its files itself and is not read with the
// credential. image2pipe reads the one image from what libavformat opened, its kind told from its content.
inline constexpr const char *kImagePattern = "image2";
inline constexpr const char *kSingleImage = "image2pipe";

// `said` (what the child said last of its failure), followed by the credential_refusal of `err` and `url`
// where there is one.
std::string with_credential_refusal(std::string said, const std::string &err, const std::string &url);

// `said` (what ffprobe or ffmpeg said last of its failure), followed, when `err` reports that the input needs a
// protocol that the whitelist leaves out ("Protocol 'file' not on whitelist 'https,tcp,tls,crypto'!"), by the
// setting that holds the whitelist and the protocol to add to it.
std::string with_whitelist_advice(std::string said, const std::string &err);

// The shortest step ahead between two frames' times that may be a jump of the source's times: ffmpeg's own bound
// for a jump of the times of MPEG-TS and the other formats whose times may jump, where it is not told to keep
// them.
inline constexpr std::int64_t kMinTimeJumpUs = 10'000'000;

// The video filter that keeps the frames' times going forward where the source's times jump, so that ffmpeg, which
// keeps the source's times (-copyts) and drops the frames whose times do not go forward, passes every frame on.
// Times that go forward by more than nothing and at most `max_step_us` stay as the source has them, offset by what
// earlier jumps added. At a jump (a time that goes back: a restarted source, two recordings joined, or a step
// ahead longer than `max_step_us`: a damaged time) the times go on from where they were, one frame step (the last
// step of the source's own, else one frame at the stream's rate) after the frame before the jump. Frames that come
// back to the times of those before the jump, within `max_step_us` after the last of them, take their own times
// again: a single time damaged beyond `max_step_us` moves only its own frame. A frame without a time passes as it
// is.
std::string frame_times_filter(std::int64_t max_step_us);

// Whether the times of a container of `format_name` (as ffprobe names it: one or more names separated by commas)
// may jump: those that carry the clock of a source in their packets (MPEG-TS and -PS, HLS, FLV, RTP), whose source
// may restart it and whose times wrap, and which two recordings joined end to end make go back. The times of a
// container with an index of its frames (MP4, Matroska) go forward unless the index is damaged.
bool times_may_jump(const std::string &format_name);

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
    // Whether the source's times may jump (times_may_jump): they are then kept going forward by
    // frame_times_filter, for which a step ahead longer than `max_time_step_us` is a jump.
    bool times_may_jump = false;
    std::int64_t max_time_step_us = kMinTimeJumpUs;
    // The input's format ("-f", before "-i") when it must not be probed (see kSingleImage); none by default.
    std::optional<std::string> input_format;
};

// The options that keep a source's frame times as it has them, placed before "-i": libavformat would otherwise
// take a restart to more than 60 s before the first frame time of MPEG-TS or -PS for a 33-bit wrap and stamp the
// frames after it 2^33 ticks (about 26.5 hours) later, and when the first frame time lies within 60 s of a wrap it
// stamps the frames before the wrap below zero, where ffmpeg drops them. A real wrap still reads on in time:
// ffmpeg corrects one itself where it lands where the next frame was due.
inline constexpr const char *kKeepRestarts[] = {"-correct_ts_overflow", "0"};

// The argument list (starting with "ffmpeg") that decodes the chosen stream of the video and writes
// it to standard output as MJPEG frames in NUT, with the input's timestamps (kept going forward by
// frame_times_filter where they may jump, placed before a video filter of `output_args`), and its progress report
// (which counts the frames it dropped) to descriptor 3. The credential header is followed by the options
// that keep it on https (see append_credential_header).
std::vector<std::string> ffmpeg_args(const FfmpegCommand &command);

// A copy of `args` as logs show it: the value after each "-headers" that contains "Authorization" reads
// kRedactedHeader, and a "-format_whitelist" value that is input_formats::credential_whitelist() reads
// its short form.
std::vector<std::string> redact_args(const std::vector<std::string> &args);

// `text` with every occurrence of `secret` replaced by `mask` (unchanged when `secret` is empty).
std::string masked(const std::string &text, const std::string &secret, const std::string &mask);

// The last line of a program's standard error that says something (ffmpeg's and ffprobe's "Last
// message repeated" notes and blank lines are passed over), trimmed and cut to at most 400 bytes at a
// character boundary, preceded by the line before it (and "; ") when that one is a library's report
// ("[name @ 0x...] ..."); empty when there is none. A library's memory address is left out of its
// context ("[name] ...").
std::string last_error_line(const std::string &err);

// The lines of ffmpeg's standard error (the last ones it wrote, oldest first) that report that reading
// the input `url` failed before its end: ffmpeg's report of a read error for that input ("<url>: <the
// error>", but not its notes on corrupt packets or frames, which it reads past), "Error during
// demuxing", and an HTTP body that ended before its announced length ("Stream ends prematurely"). Each
// line once, cut and without addresses like last_error_line's.
std::vector<std::string> input_error_lines(const std::vector<std::string> &lines, const std::string &url);

// ffmpeg's reports, among the lines of its standard error, that the input lacks data that its own structure
// promises, so that frames of it could not be read (the file was cut, or its index is damaged): the MP4/MOV
// demuxer's "stream N, offset 0x...: partial file" (a frame that its index lists lies past the end of the data)
// and "Sample size N is too large" (its index is read no further), and the Matroska demuxer's "File ended
// prematurely" (an element goes past the end of the file). Each line once, cut and without addresses like
// last_error_line's.
std::vector<std::string> missing_data_lines(const std::vector<std::string> &lines);

// The stream that a report of missing_data_lines names ("stream N, offset 0x...: partial file"), or
// std::nullopt when it names none (the Matroska demuxer's and the MP4 index's reports concern the file).
std::optional<long long> missing_data_stream(const std::string &line);

// What the demuxer `format_name` (ffprobe's name of the input's format, as ffmpeg's demuxer reports under it:
// "[matroska,webm @ 0x...] ...") said of the input, other than missing_data_lines. Each line once, cut and without
// addresses like last_error_line's.
std::vector<std::string> demuxer_lines(const std::vector<std::string> &lines, const std::string &format_name);

// ffmpeg's reports of a damaged input: missing_data_lines, then its notes on corrupt packets and frames, which it
// reads past ("Packet corrupt ...", "<input>: corrupt input packet in stream N", "... corrupt decoded frame ...").
// Each line once, cut and without addresses.
std::vector<std::string> damage_lines(const std::vector<std::string> &lines);

// `lines` joined by "; ", the first `most` of them, then how many more there are ("(and N more)").
std::string joined_lines(const std::vector<std::string> &lines, std::size_t most = 3);

// How an HTTP body that ffmpeg read ended, from its reports on standard error ("Stream ends prematurely at X,
// should be Y"): it came whole (no such report); it had no announced length and ended where its connection
// closed, as HTTP/1.1 allows (Y is 18446744073709551615, ffmpeg's "unknown"), which is its end; or it ended
// before the length that its server announced.
enum class BodyEnd { whole, unannounced_length, short_of_announced };
BodyEnd http_body_end(const std::vector<std::string> &lines);

// `errors` (input_error_lines for `url`) without ffmpeg's reports of the end of a body whose length was not
// announced: "Stream ends prematurely ... should be 18446744073709551615" and the read error for `url` that
// follows it ("<url>: Input/output error").
std::vector<std::string> without_unannounced_end(const std::vector<std::string> &errors, const std::string &url);

// "<program> failed with non-zero exit code: <code>", how a child program's failure is told.
std::string failed_with_exit_code(const char *program, int code);

// One word quoted for a POSIX shell: unchanged when it is not empty and holds only ASCII letters,
// digits and _@%+=:,./- ; otherwise in single quotes, each inner single quote written as '"'"'.
std::string shell_quote(const std::string &word);

// The words quoted and joined by single blanks.
std::string shell_join(const std::vector<std::string> &words);

} // namespace morvane_protocol::utils::command_line
