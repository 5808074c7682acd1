// Command lines of the child programs; see command_line.hpp.
#include "morvane_protocol/utils/command_line.hpp"

#include "morvane_protocol/utils/input_formats.hpp"
#include "morvane_protocol/utils/settings.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iterator>
#include <string_view>
#include <utility>

namespace morvane_protocol::utils::command_line {

void append_credential_header(std::vector<std::string> &args, const std::string &credential) {
    args.emplace_back("-headers");
    args.push_back("Authorization: Key " + credential + "\r\n");
    for (const char *word : {"-tls_verify", "1", "-max_redirects", "0", "-protocol_blacklist", "http"})
        args.emplace_back(word);
    args.emplace_back("-format_whitelist");
    args.push_back(input_formats::credential_whitelist());
}

std::vector<std::string> ffmpeg_args(const FfmpegCommand &command) {
    std::vector<std::string> args{"ffmpeg"};
    args.insert(args.end(), command.global_args.begin(), command.global_args.end());
    if (command.credential)
        append_credential_header(args, *command.credential);
    args.emplace_back("-protocol_whitelist");
    args.push_back(command.protocol_whitelist);
    args.insert(args.end(), std::begin(kKeepRestarts), std::end(kKeepRestarts));
    if (command.input_format) {
        args.emplace_back("-f");
        args.push_back(*command.input_format);
    }
    args.insert(args.end(), command.input_args.begin(), command.input_args.end());
    args.emplace_back("-i");
    args.push_back(command.video_url);
    // A video filter of the output's options runs after the one that keeps the times going forward (the last
    // filter option given would be the only one).
    const std::string times = command.times_may_jump ? frame_times_filter(command.max_time_step_us) : "";
    bool chained = times.empty();
    const std::vector<std::string> &output = command.output_args;
    for (std::size_t i = 0; i < output.size(); ++i) {
        const bool filter = !chained && i > 0 && (output[i - 1] == "-vf" || output[i - 1] == "-filter:v");
        args.push_back(filter ? times + "," + output[i] : output[i]);
        chained = chained || filter;
    }
    args.emplace_back("-map");
    args.push_back("0:" + command.stream_index);
    args.emplace_back("-copyts");
    if (!chained) {
        args.emplace_back("-vf");
        args.push_back(times);
    }
    for (const char *word : {"-codec", "mjpeg", "-f", "nut"})
        args.emplace_back(word);
    if (command.sample_ms != 0) {
        args.emplace_back("-r");
        args.push_back("1000/" + std::to_string(command.sample_ms));
    } else {
        // Every frame at its own time: the frames are stamped in the input stream's time base. In the default,
        // one tick of the stream's nominal frame rate, frames closer together than that (bursts of a screen
        // recording, a varying frame rate) would fall on one time and all but one be dropped.
        args.emplace_back("-enc_time_base");
        args.emplace_back("-1");
    }
    args.emplace_back("-progress");
    args.emplace_back("pipe:3");
    args.emplace_back("pipe:1");
    return args;
}

std::string frame_times_filter(std::int64_t max_step_us) {
    // setpts keeps its variables from frame to frame (st() stores one, ld() loads it). PTS is in ticks of TB.
    //   0: the offset added to the source's times    1: the previous frame's time    2: its time as passed on
    //   3: the last step of the source's own          4, 5: the previous frame's time and the offset before the
    //   last jump, while 6 is set (the frames may come back to them)    7: set from the first frame on
    //   8: set when the previous frame stepped ahead by more than a few of the source's steps (yet no more than
    //   the limit): a gap, or a damaged time    9: the time of the frame before that step
    //   @ stands for the limit of a step, in ticks.
    // A frame that comes back to the time that the previous frame left, a few steps on, shows that frame's time
    // to have been damaged: the times go on from the line that it left, and the frames that would come before
    // the damaged time are dropped (their times do not go forward) rather than shifted past the video's end.
    // A step ahead that is that long is never taken for the source's own step.
    const std::string expression =
        "setpts='if(isnan(PTS),PTS,"
        "if(ld(7),"
        "if(ld(8)*lt(PTS,ld(1))*gt(PTS-ld(9),0)*lte(PTS-ld(9),4*ld(3)),st(8,0),"
        "st(8,gt(PTS-ld(1),4*ld(3))*lte(PTS-ld(1),@));st(9,ld(1));"
        "if(gt(PTS-ld(1),0)*lte(PTS-ld(1),@),if(ld(8),0,st(3,PTS-ld(1))),"
        "if(lt(PTS-ld(1),0)+gt(PTS-ld(1),@),"
        "if(ld(6)*gt(PTS-ld(4),0)*lte(PTS-ld(4),@)*gt(PTS+ld(5),ld(2)),"
        "st(0,ld(5));st(6,0),"
        "st(4,ld(1));st(5,ld(0));st(6,1);st(0,ld(2)+ld(3)-PTS))))),"
        "st(7,1);st(0,0);st(6,0);st(8,0);st(3,if(gt(FRAME_RATE,0),1/(FRAME_RATE*TB),0.04/TB)));"
        "st(1,PTS);st(2,PTS+ld(0)))'";
    std::string limit = "(";
    limit.append(std::to_string(max_step_us)).append("/1000000/TB)");
    std::string filter;
    for (char c : expression) {
        if (c == '@')
            filter += limit;
        else
            filter += c;
    }
    return filter;
}

bool times_may_jump(const std::string &format_name) {
    static constexpr std::string_view kJumping[] = {"mpegts",   "mpegtsraw", "mpeg", "hls", "flv",
                                                    "live_flv", "rtsp",      "rtp",  "sdp"};
    std::size_t from = 0;
    while (from <= format_name.size()) {
        std::size_t end = format_name.find(',', from);
        if (end == std::string::npos)
            end = format_name.size();
        const std::string_view name(format_name.data() + from, end - from);
        if (std::find(std::begin(kJumping), std::end(kJumping), name) != std::end(kJumping))
            return true;
        from = end + 1;
    }
    return false;
}

std::vector<std::string> redact_args(const std::vector<std::string> &args) {
    std::vector<std::string> redacted = args;
    for (std::size_t i = 0; i + 1 < redacted.size(); ++i) {
        if (redacted[i] == "-headers" && redacted[i + 1].find("Authorization") != std::string::npos)
            redacted[i + 1] = kRedactedHeader;
        else if (redacted[i] == "-format_whitelist" && redacted[i + 1] == input_formats::credential_whitelist())
            redacted[i + 1] = input_formats::credential_whitelist_shown();
    }
    return redacted;
}

std::string masked(const std::string &text, const std::string &secret, const std::string &mask) {
    if (secret.empty())
        return text;
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, from)) {
        out.append(text, from, at - from).append(mask);
        from = at + secret.size();
    }
    out.append(text, from, std::string::npos);
    return out;
}

namespace {

constexpr std::size_t kMaxErrorLine = 400;

std::string trimmed(const std::string &line) {
    const char *blanks = " \t\r\n";
    std::size_t first = line.find_first_not_of(blanks);
    if (first == std::string::npos)
        return {};
    std::size_t last = line.find_last_not_of(blanks);
    return line.substr(first, last - first + 1);
}

bool is_note(const std::string &line) {
    return line.rfind("Last message repeated", 0) == 0;
}

// Drops the memory address in a library's context ("[tcp @ 0x55d0f18bc240] ..." reads
// "[tcp] ..."): it tells nothing and differs from run to run.
void drop_address(std::string &line) {
    if (line.empty() || line.front() != '[')
        return;
    std::size_t at = line.find(" @ 0x");
    std::size_t close = line.find(']');
    if (at == std::string::npos || close == std::string::npos || at > close)
        return;
    for (std::size_t i = at + 5; i < close; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(line[i])))
            return;
    line.erase(at, close - at);
}

// Without its address, at most kMaxErrorLine bytes, never cut inside a UTF-8 sequence.
std::string cut(std::string line) {
    drop_address(line);
    if (line.size() <= kMaxErrorLine)
        return line;
    std::size_t end = kMaxErrorLine;
    while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80)
        --end;
    line.resize(end);
    return line + "...";
}

} // namespace

std::string last_error_line(const std::string &err) {
    // The meaningful lines from the last one back: the last, and the one before it when that one is a
    // library's report ("[tcp @ 0x...] Connection to ... failed: ..."), which names the cause that the
    // last line only sums up ("<url>: Connection refused").
    std::vector<std::string> found;
    std::size_t end = err.size();
    while (end > 0 && found.size() < 2) {
        std::size_t start = err.find_last_of("\r\n", end - 1);
        std::size_t from = start == std::string::npos ? 0 : start + 1;
        std::string line = trimmed(err.substr(from, end - from));
        if (!line.empty() && !is_note(line)) {
            std::string shown = cut(line);
            // The line before joins only when it is a library's report other than the last line (compared as
            // shown: without its address).
            if (!found.empty() &&
                (line.front() != '[' || line.find(" @ ") == std::string::npos || shown == found[0]))
                break;
            found.push_back(std::move(shown));
        }
        if (start == std::string::npos)
            break;
        end = start;
    }
    if (found.size() == 2)
        return found[1] + "; " + found[0];
    return found.empty() ? std::string() : found[0];
}

namespace {

// The demuxer that ffmpeg's report "[<demuxer> @ 0x...] Format not on whitelist ..." in `err` names, or
// std::nullopt when there is no such report.
std::optional<std::string> format_not_on_whitelist(const std::string &err) {
    const std::size_t at = err.find("] Format not on whitelist");
    if (at == std::string::npos)
        return std::nullopt;
    const std::size_t line = err.find_last_of("\r\n", at);
    const std::size_t open = line == std::string::npos ? 0 : line + 1;
    if (open >= at || err[open] != '[')
        return std::nullopt;
    std::string context = err.substr(open + 1, at - open - 1);
    return context.substr(0, context.find(" @ "));
}

} // namespace

std::optional<std::string> refused_format(const std::string &err) {
    return format_not_on_whitelist(err);
}

std::string credential_refusal(const std::string &err, const std::string &url) {
    if (std::optional<std::string> format = format_not_on_whitelist(err);
        format && input_formats::left_out(*format))
        return "the input is a playlist or another format that opens further addresses of its own (" + *format +
               "), which is not read while the video's credential is sent: the credential could go to those "
               "addresses with their servers' certificates unchecked and their redirects followed";
    if (err.find("Protocol 'http' on blacklist") != std::string::npos)
        return "the input lists a plain http address, which is not opened while the video's credential is sent";
    // ffmpeg says nothing of a redirect it does not follow: the input's bare input/output error, with no
    // library's report before it, is what it leaves.
    if (!url.empty() && last_error_line(err) == url + ": Input/output error")
        return "the video's host probably answered with a redirect, which is not followed while the video's "
               "credential is sent";
    return {};
}

std::string with_credential_refusal(std::string said, const std::string &err, const std::string &url) {
    std::string refusal = credential_refusal(err, url);
    if (refusal.empty())
        return said;
    return said.empty() ? refusal : said + "; " + refusal;
}

std::string with_whitelist_advice(std::string said, const std::string &err) {
    static const std::string report = "Protocol '";
    static const std::string refused = "' not on whitelist '";
    for (std::size_t at = err.rfind(report); at != std::string::npos;
         at = at == 0 ? std::string::npos : err.rfind(report, at - 1)) {
        const std::size_t name = at + report.size();
        const std::size_t end = err.find(refused, name);
        if (end == std::string::npos || err.find_first_of("'\r\n", name) != end)
            continue;
        return said + (said.empty() ? "" : "; ") + "the protocols that ffprobe and ffmpeg may open are those of " +
               settings::kFfmpegProtocolWhitelist.name + ": add '" + err.substr(name, end - name) +
               "' to it to open this input";
    }
    return said;
}

std::vector<std::string> input_error_lines(const std::vector<std::string> &lines, const std::string &url) {
    std::vector<std::string> found;
    const std::string prefix = url + ": ";
    for (const std::string &raw : lines) {
        std::string line = trimmed(raw);
        bool read_error =
            !url.empty() && line.rfind(prefix, 0) == 0 && line.compare(prefix.size(), 8, "corrupt ") != 0;
        if (!read_error && line.find("Error during demuxing") == std::string::npos &&
            line.find("Stream ends prematurely") == std::string::npos)
            continue;
        line = cut(line);
        if (std::find(found.begin(), found.end(), line) == found.end())
            found.push_back(line);
    }
    return found;
}

namespace {

// The lines among `lines` for which `wanted(line)` holds (trimmed), each once, cut.
template <typename Wanted>
std::vector<std::string> distinct_lines(const std::vector<std::string> &lines, Wanted wanted) {
    std::vector<std::string> found;
    for (const std::string &raw : lines) {
        std::string line = trimmed(raw);
        if (line.empty() || !wanted(line))
            continue;
        line = cut(line);
        if (std::find(found.begin(), found.end(), line) == found.end())
            found.push_back(line);
    }
    return found;
}

bool ends_with(const std::string &line, std::string_view tail) {
    return line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
}

bool reports_missing_data(const std::string &line) {
    return ends_with(line, ": partial file") || line.find("File ended prematurely") != std::string::npos ||
           (line.find("] Sample size ") != std::string::npos && ends_with(line, " is too large"));
}

} // namespace

std::vector<std::string> missing_data_lines(const std::vector<std::string> &lines) {
    return distinct_lines(lines, reports_missing_data);
}

std::optional<long long> missing_data_stream(const std::string &line) {
    static constexpr std::string_view key = "] stream ";
    const std::size_t at = line.find(key);
    if (at == std::string::npos || !ends_with(line, ": partial file"))
        return std::nullopt;
    const char *digits = line.c_str() + at + key.size();
    char *end = nullptr;
    const long long index = std::strtoll(digits, &end, 10);
    if (end == digits || *end != ',')
        return std::nullopt;
    return index;
}

std::vector<std::string> demuxer_lines(const std::vector<std::string> &lines, const std::string &format_name) {
    if (format_name.empty())
        return {};
    const std::string named = "[" + format_name + " @ ", bare = "[" + format_name + "]";
    return distinct_lines(lines, [&](const std::string &line) {
        return (line.rfind(named, 0) == 0 || line.rfind(bare, 0) == 0) && !reports_missing_data(line) &&
               line.find("Last message repeated") == std::string::npos;
    });
}

std::vector<std::string> damage_lines(const std::vector<std::string> &lines) {
    std::vector<std::string> found = missing_data_lines(lines);
    for (std::string &line : distinct_lines(lines, [](const std::string &line) {
             return !reports_missing_data(line) &&
                    (line.find("Packet corrupt") != std::string::npos ||
                     line.find(": corrupt input packet in stream ") != std::string::npos ||
                     line.find("corrupt decoded frame") != std::string::npos);
         }))
        found.push_back(std::move(line));
    return found;
}

std::string joined_lines(const std::vector<std::string> &lines, std::size_t most) {
    std::string text;
    for (std::size_t i = 0; i < lines.size() && i < most; ++i)
        text += (text.empty() ? "" : "; ") + lines[i];
    if (lines.size() > most)
        text += " (and " + std::to_string(lines.size() - most) + " more)";
    return text;
}

namespace {

constexpr std::string_view kPrematureEnd = "Stream ends prematurely at ";
constexpr std::string_view kShouldBe = ", should be ";
// What ffmpeg's HTTP reader gives as the length of a body whose length it does not know.
constexpr std::string_view kUnknownLength = "18446744073709551615";

// For a report "Stream ends prematurely at X, should be Y": whether Y is the unknown length. std::nullopt for
// any other line.
std::optional<bool> premature_end_unannounced(const std::string &line) {
    const std::size_t at = line.find(kPrematureEnd);
    if (at == std::string::npos)
        return std::nullopt;
    const std::size_t should = line.find(kShouldBe, at + kPrematureEnd.size());
    if (should == std::string::npos)
        return false;
    return trimmed(line.substr(should + kShouldBe.size())) == kUnknownLength;
}

} // namespace

BodyEnd http_body_end(const std::vector<std::string> &lines) {
    BodyEnd end = BodyEnd::whole;
    for (const std::string &line : lines) {
        std::optional<bool> unannounced = premature_end_unannounced(line);
        if (!unannounced)
            continue;
        if (!*unannounced)
            return BodyEnd::short_of_announced;
        end = BodyEnd::unannounced_length;
    }
    return end;
}

std::vector<std::string> without_unannounced_end(const std::vector<std::string> &errors, const std::string &url) {
    std::vector<std::string> kept;
    const std::string read_error = url + ": Input/output error";
    for (const std::string &line : errors)
        if (premature_end_unannounced(line) != std::optional<bool>(true) && line != read_error)
            kept.push_back(line);
    return kept;
}

std::string failed_with_exit_code(const char *program, int code) {
    return std::string(program) + " failed with non-zero exit code: " + std::to_string(code);
}

namespace {

bool is_safe(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    switch (c) {
    case '_':
    case '@':
    case '%':
    case '+':
    case '=':
    case ':':
    case ',':
    case '.':
    case '/':
    case '-':
        return true;
    default:
        return false;
    }
}

} // namespace

std::string shell_quote(const std::string &word) {
    if (word.empty())
        return "''";
    bool safe = true;
    for (char c : word)
        safe = safe && is_safe(c);
    if (safe)
        return word;
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'')
            quoted += "'\"'\"'";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

std::string shell_join(const std::vector<std::string> &words) {
    std::string line;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i)
            line += ' ';
        line += shell_quote(words[i]);
    }
    return line;
}

} // namespace morvane_protocol::utils::command_line
