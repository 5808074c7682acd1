// The command lines of ffprobe and ffmpeg (utils/command_line): the logged line quoted as a shell reads it back,
// the credential never shown, and what is read out of the programs' standard error.
#include "morvane_protocol/utils/command_line.hpp"
#include "morvane_protocol/utils/input_formats.hpp"
#include "morvane_protocol/utils/shell_words.hpp"

#include <doctest/doctest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace cl = morvane_protocol::utils::command_line;
namespace input_formats = morvane_protocol::utils::input_formats;
using morvane_protocol::utils::split_shell_words;
using Words = std::vector<std::string>;

// The cases show the rule: a word made only of characters a shell reads literally (letters, digits
// and, as here, "-", ":", "@", "/", "_", "+", "=", ".") stays bare; any other word is wrapped in
// single quotes, and each quote inside it becomes '"'"', which closes the quoted run, adds a
// double-quoted quote and reopens. So "it's" becomes 'it' + "'" + 's', read back as one word.
TEST_CASE("a word is left bare only when a shell reads it as it is") {
    struct Case {
        const char *word;
        const char *quoted;
    };
    const Case cases[] = {
        {"", "''"},
        {"-i", "-i"},
        {"https://h.example/v.mp4?a=1,b=2%20", "'https://h.example/v.mp4?a=1,b=2%20'"}, // "?" is a pattern
        {"0:v:0", "0:v:0"},
        {"user@host:/p_q+r=s.t", "user@host:/p_q+r=s.t"},
        {"a b", "'a b'"},
        {"it's", "'it'\"'\"'s'"},
        {"'", "''\"'\"''"},
        {"$HOME", "'$HOME'"},
        {"~", "'~'"},
        {"*", "'*'"},
        {"a\nb", "'a\nb'"},
        {"back\\slash", "'back\\slash'"},
        {"\"", "'\"'"},
        {"caf\xc3\xa9", "'caf\xc3\xa9'"},
    };
    for (const Case &c : cases) {
        CAPTURE(c.word);
        CHECK(cl::shell_quote(c.word) == c.quoted);
    }
}

// A round trip through split_shell_words. Each word here would be split, expanded, substituted or
// cut off by a shell if left bare, and a failure shows as a changed vector.
TEST_CASE("a joined line splits back into the same words") {
    const Words words = {"ffmpeg",
                         "",
                         " ",
                         "it's",
                         "''",
                         "a'b'c",
                         "\"x\"",
                         "a\\b",
                         "$(rm -rf /)",
                         "`id`",
                         "a;b",
                         "a|b",
                         "a&b",
                         "#",
                         "!",
                         "a\tb\nc",
                         "\r\n",
                         "-headers",
                         "Authorization: Key x\r\n",
                         "caf\xc3\xa9",
                         std::string(1, '\x01'),
                         "%",
                         "=",
                         "-",
                         "--"};
    const std::string line = cl::shell_join(words);
    CHECK(split_shell_words(line) == words);
    // An empty list gives an empty line, not a pair of quotes.
    CHECK(cl::shell_join({}).empty());
    // Words are joined by one space, and only the word that needs quotes gets them.
    CHECK(cl::shell_join({"a", "b c"}) == "a 'b c'");
}

namespace {

// Each field gets a value of its own, so that the test can find every part of the line by its
// word. A credential of nullopt means no header is added.
cl::FfmpegCommand command(const std::optional<std::string> &credential) {
    cl::FfmpegCommand c;
    c.global_args = {"-hide_banner", "-loglevel", "error"};
    c.credential = credential;
    c.protocol_whitelist = cl::kDefaultProtocolWhitelist;
    c.input_args = {"-rw_timeout", "5000000"};
    c.video_url = "https://h.example/v.mp4";
    c.output_args = {"-vf", "scale=640:-1"};
    c.stream_index = "2";
    c.sample_ms = 500;
    return c;
}

// Gives -1 when the word is absent. A check such as args[at(args, w) + 1] then reads args[0],
// "ffmpeg", so it fails instead of reading out of range.
std::ptrdiff_t at(const Words &args, const std::string &word) {
    auto it = std::find(args.begin(), args.end(), word);
    return it == args.end() ? -1 : it - args.begin();
}

} // namespace

TEST_CASE("ffmpeg's command line: its parts in their places") {
    const Words args = cl::ffmpeg_args(command(std::nullopt));
    CHECK(args.front() == "ffmpeg");
    CHECK(args.back() == "pipe:1");
    CHECK(at(args, "-headers") == -1);
    CHECK(at(args, "-tls_verify") == -1);
    CHECK(at(args, "-f") > at(args, "-i")); // only the output's format: the input is probed
    // The global arguments come right after the program name.
    CHECK(at(args, "-hide_banner") == 1);
    CHECK(at(args, "-protocol_whitelist") < at(args, "-i"));
    // This is the value of cl::kDefaultProtocolWhitelist, which command() sets.
    CHECK(args[at(args, "-protocol_whitelist") + 1] == "https,tcp,tls,crypto");
    CHECK(at(args, "-rw_timeout") < at(args, "-i"));
    CHECK(args[at(args, "-i") + 1] == "https://h.example/v.mp4");
    CHECK(at(args, "-vf") > at(args, "-i"));
    CHECK(args[at(args, "-vf") + 1] == "scale=640:-1");
    // "0:2" is input 0 and stream_index "2".
    CHECK(args[at(args, "-map") + 1] == "0:2");
    // The rate is written as the fraction 1000 / sample_ms: with sample_ms 500 that is two frames
    // a second.
    CHECK(args[at(args, "-r") + 1] == "1000/500");
    // ffmpeg's pipe: protocol names a descriptor; progress goes to descriptor 3, and pipe:1 at the
    // end is standard output.
    CHECK(args[at(args, "-progress") + 1] == "pipe:3");
    CHECK(args[at(args, "-correct_ts_overflow") + 1] == "0");
    CHECK(at(args, "-correct_ts_overflow") < at(args, "-i"));
    CHECK(at(args, "-enc_time_base") == -1); // sampled: the interval is the time base

    // With sample_ms 0 no "-r" is given. times_may_jump adds the frame-times filter, built from
    // max_time_step_us, and kSingleImage gives the input a format of its own.
    cl::FfmpegCommand every_frame = command(std::nullopt);
    every_frame.sample_ms = 0;
    every_frame.output_args = {"-write_index", "0"};
    every_frame.times_may_jump = true;
    every_frame.max_time_step_us = 12'500'000;
    every_frame.input_format = cl::kSingleImage;
    const Words other = cl::ffmpeg_args(every_frame);
    CHECK(at(other, "-r") == -1);
    // The output's arguments here have no "-vf", so the filter stands alone, after "-copyts" and
    // before "-codec".
    CHECK(other[at(other, "-vf") + 1] == cl::frame_times_filter(12'500'000));
    CHECK(at(other, "-vf") > at(other, "-copyts"));
    CHECK(at(other, "-vf") < at(other, "-codec"));
    // Every frame at its own time, in the input stream's time base, where "-r" stands when sampled.
    CHECK(other[at(other, "-enc_time_base") + 1] == "-1");
    // "-enc_time_base" follows the output format "nut" directly and sits just before "-progress".
    CHECK(at(other, "-enc_time_base") == at(other, "nut") + 1);
    CHECK(at(other, "-enc_time_base") + 2 == at(other, "-progress"));
    CHECK(other[at(other, "-f") + 1] == "image2pipe");
    CHECK(at(other, "-f") < at(other, "-i"));

    // The output's own video filter runs after the one that keeps the frame times going forward, which has no
    // option of its own then (ffmpeg would use only the last).
    cl::FfmpegCommand filtered = command(std::nullopt);
    filtered.times_may_jump = true;
    const Words chained = cl::ffmpeg_args(filtered);
    // max_time_step_us is left as command() leaves it, and the filter is built from
    // kMinTimeJumpUs. The output's own filter follows it after a comma.
    CHECK(chained[at(chained, "-vf") + 1] == cl::frame_times_filter(cl::kMinTimeJumpUs) + ",scale=640:-1");
    // Both filters share one "-vf" word.
    CHECK(std::count(chained.begin(), chained.end(), "-vf") == 1);
}

TEST_CASE("the formats whose times may jump are those that carry a source's clock in their packets") {
    // A name is a comma-separated list of formats, as in "x,mpegts", and one listed format that
    // carries a source's clock is enough.
    for (const char *name : {"mpegts", "mpeg", "hls", "flv", "rtsp", "sdp", "x,mpegts"}) {
        CAPTURE(name);
        CHECK(cl::times_may_jump(name));
    }
    // Only whole names match: "mpegtsx" and "mpegvideo" are not "mpegts" or "mpeg", and "" or ","
    // lists no format at all.
    for (const char *name : {"", "mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm", "gif", "mpegtsx", "mpegvideo", ","}) {
        CAPTURE(name);
        CHECK_FALSE(cl::times_may_jump(name));
    }
}

TEST_CASE("the credential goes in a header with the options that keep it on https, and no log shows it") {
    // The secret holds a quote, a space and a "$" to show that it goes into the argument as it is,
    // with nothing escaped.
    const std::string secret = "s3cr'et \"key\" $x";
    const Words args = cl::ffmpeg_args(command(secret));
    const std::ptrdiff_t headers = at(args, "-headers");
    REQUIRE(headers > 0);
    CHECK(headers < at(args, "-i"));
    CHECK(args[headers + 1] == "Authorization: Key " + secret + "\r\n");
    const Words kept_on_https = {
        "-tls_verify",         "1",    "-max_redirects",    "0",
        "-protocol_blacklist", "http", "-format_whitelist", input_formats::credential_whitelist()};
    // The eight words that keep the header on https follow its value in this order. So the
    // header's value sits at headers + 1 and the format whitelist's value at headers + 9; the
    // checks below rely on both places.
    CHECK(Words(args.begin() + headers + 2, args.begin() + headers + 10) == kept_on_https);

    const Words shown = cl::redact_args(args);
    // redact_args replaces words and never adds or drops any, so the indexes taken from args also
    // hold in shown.
    REQUIRE(shown.size() == args.size());
    CHECK(shown[headers + 1] == cl::kRedactedHeader);
    // The format whitelist is shown in the shorter form that input_formats gives for logs.
    CHECK(shown[headers + 9] == input_formats::credential_whitelist_shown());
    const std::string line = cl::shell_join(shown);
    CHECK(line.find("s3cr") == std::string::npos);
    CHECK(line.find("Authorization: Key ***REDACTED***") != std::string::npos);
    // Only the header's value changes; the arguments are left as they are.
    for (std::size_t i = 0; i < args.size(); ++i)
        if (static_cast<std::ptrdiff_t>(i) != headers + 1 && static_cast<std::ptrdiff_t>(i) != headers + 9)
            CHECK(shown[i] == args[i]);
    // "-headers" as the last word, and a header without a credential, stay.
    CHECK(cl::redact_args({"x", "-headers"}) == Words{"x", "-headers"});
    // Only a value that starts "Authorization: Key" is redacted, and only when a value follows
    // "-headers" at all.
    CHECK(cl::redact_args({"-headers", "Accept: */*"}) == Words{"-headers", "Accept: */*"});
}

TEST_CASE("a secret is masked wherever it occurs, and only there") {
    struct Case {
        const char *text, *secret, *out;
    };
    const Case cases[] = {
        {"key=abc&x=abc", "abc", "key=***&x=***"},
        {"abcabc", "abc", "******"},
        {"aaaa", "aa", "******"},   // occurrences do not overlap
        {"ab", "abc", "ab"},        // a secret cut short is not the secret
        {"nothing", "", "nothing"}, // no secret: nothing masked
        {"", "abc", ""},
        {"abc", "abc", "***"},
    };
    for (const Case &c : cases) {
        CAPTURE(c.text);
        CAPTURE(c.secret);
        CHECK(cl::masked(c.text, c.secret, "***") == c.out);
    }
}

// The cases show the rules. Lines end at "\n" or "\r", blank ones and the "Last message repeated"
// notes are skipped, and "[name @ 0xhex]" shrinks to "[name]". Report lines right before the last
// line join it with "; ", once each, while a plain line does not. The result is cut at 400 bytes.
TEST_CASE("the last line that says something, with the library's report before it") {
    struct Case {
        const char *what;
        std::string err;
        std::string line;
    };
    const std::string long_line =
        std::string(399, 'x') + "\xc3\xa9" + "tail"; // a two-byte character across the cut
    const Case cases[] = {
        {"nothing", "", ""},
        {"blank lines", "\n \r\n\t\n", ""},
        {"one line, no end", "Input/output error", "Input/output error"},
        {"the last of several", "first\nsecond\n\n", "second"},
        {"notes passed over", "real error\nLast message repeated 3 times\n", "real error"},
        {"carriage returns end lines", "progress\rframe=1\rdone error  \r", "done error"},
        {"the library's report joins",
         "[tcp @ 0x55d0f18bc240] Connection to tcp://h:443 failed: Connection refused\nh: Connection refused\n",
         "[tcp] Connection to tcp://h:443 failed: Connection refused; h: Connection refused"},
        {"not another report", "[a @ 0x1] one\n[b @ 0x2] two\n", "[a] one; [b] two"},
        {"a plain line before is not joined", "plain\nlast\n", "last"},
        {"the same report twice is said once", "[a @ 0x1] x\n[a @ 0x1] x\n", "[a] x"},
        {"an address that is no number stays", "[a @ 0xzz] x\n", "[a @ 0xzz] x"},
        {"a long line is cut before a character", long_line, std::string(399, 'x') + "..."},
        {"a line of the limit is whole", std::string(400, 'y'), std::string(400, 'y')},
    };
    for (const Case &c : cases) {
        CAPTURE(c.what);
        CHECK(cl::last_error_line(c.err) == c.line);
    }
}

// These lines mix progress, damage, missing data and failed reads, and each function below picks
// its own kind out of them.
TEST_CASE("ffmpeg's reports of a failed read, a damaged input and a body's end") {
    const std::string url = "https://h.example/v.mp4";
    const Words lines = {
        "frame=  10 fps=0.0",
        url + ": corrupt input packet in stream 0",
        url + ": Input/output error",
        "[https @ 0x1234abcd] Stream ends prematurely at 100, should be 18446744073709551615",
        "Error during demuxing: Input/output error",
        url + ": Input/output error",
        "[mov,mp4 @ 0xabc] stream 0, offset 0x1000: partial file",
        "[h264 @ 0x1] Packet corrupt (stream = 0, dts = 5)",
    };
    // The URL's I/O error appears twice and is kept once. With an empty URL, the lines naming it
    // are not taken at all.
    CHECK(cl::input_error_lines(lines, url) ==
          Words{url + ": Input/output error",
                "[https] Stream ends prematurely at 100, should be 18446744073709551615",
                "Error during demuxing: Input/output error"});
    CHECK(cl::input_error_lines(lines, "") ==
          Words{"[https] Stream ends prematurely at 100, should be 18446744073709551615",
                "Error during demuxing: Input/output error"});
    CHECK(cl::missing_data_lines(lines) == Words{"[mov,mp4] stream 0, offset 0x1000: partial file"});
    // The missing-data line comes first in the result, although it comes after the URL's
    // corrupt-packet line in the input.
    CHECK(cl::damage_lines(lines) == Words{"[mov,mp4] stream 0, offset 0x1000: partial file",
                                           url + ": corrupt input packet in stream 0",
                                           "[h264] Packet corrupt (stream = 0, dts = 5)"});
    CHECK(cl::http_body_end(lines) == cl::BodyEnd::unannounced_length);
    // With one line of each kind of early end, the answer is short_of_announced.
    CHECK(cl::http_body_end({"Stream ends prematurely at 100, should be 200", lines[3]}) ==
          cl::BodyEnd::short_of_announced);
    CHECK(cl::http_body_end({}) == cl::BodyEnd::whole);
    // Dropping the unannounced end also drops the URL's I/O error, and only the demuxer's error is
    // left.
    CHECK(cl::without_unannounced_end(cl::input_error_lines(lines, url), url) ==
          Words{"Error during demuxing: Input/output error"});
    // Which stream a report of missing data names, if any.
    CHECK(cl::missing_data_stream(lines[6]) == 0);
    CHECK(cl::missing_data_stream("[mov,mp4] stream 12, offset 0x10: partial file") == 12);
    CHECK(cl::missing_data_stream("[matroska,webm] File ended prematurely") == std::nullopt);
    CHECK(cl::missing_data_stream("[mov,mp4] stream x, offset 0x10: partial file") == std::nullopt);
    CHECK(cl::missing_data_stream("[mov,mp4] stream 1, offset 0x10: other") == std::nullopt);
    // What the input's demuxer said besides missing data: its own lines only, each once.
    const Words demuxed = {
        "[matroska,webm @ 0x5640b54fc140] 0x00 at pos 1598 (0x63e) invalid as first byte of an EBML number",
        "[matroska,webm @ 0x5640b54fc140] File ended prematurely",
        "[matroska,webm @ 0x77] 0x00 at pos 1598 (0x63e) invalid as first byte of an EBML number",
        "[swscaler @ 0x1] deprecated pixel format used",
        "[matroska @ 0x1] not the input's demuxer",
    };
    // Only lines of exactly this demuxer are kept. Its two equal messages, differing only in
    // address, count once, and "File ended prematurely" is left out as missing data.
    CHECK(cl::demuxer_lines(demuxed, "matroska,webm") ==
          Words{"[matroska,webm] 0x00 at pos 1598 (0x63e) invalid as first byte of an EBML number"});
    CHECK(cl::demuxer_lines(demuxed, "").empty());
    // At most three lines are named; the rest are counted.
    CHECK(cl::joined_lines({"a", "b", "c", "d", "e"}) == "a; b; c (and 2 more)");
    CHECK(cl::joined_lines({"a", "b", "c"}) == "a; b; c");
    CHECK(cl::joined_lines({}) == "");
}

TEST_CASE("a refusal is explained where the credential's rules caused it") {
    CHECK(cl::refused_format("[hls @ 0x5] Format not on whitelist 'x'\n") == std::optional<std::string>("hls"));
    CHECK(cl::refused_format("no such report") == std::nullopt);
    CHECK(cl::refused_format("text] Format not on whitelist") == std::nullopt);
    // The refusal names the format that was not on the whitelist, taken from the report's bracket.
    CHECK(cl::credential_refusal("[hls @ 0x5] Format not on whitelist 'x'\n", "u").find("(hls)") !=
          std::string::npos);
    CHECK(cl::credential_refusal("Protocol 'http' on blacklist", "u").find("plain http") != std::string::npos);
    // An I/O error on the URL alone is explained as a redirect. With a report of the tls layer
    // before it, or with no URL, no explanation is given.
    CHECK(cl::credential_refusal("u: Input/output error\n", "u").find("redirect") != std::string::npos);
    CHECK(cl::credential_refusal("[tls @ 0x1] x\nu: Input/output error\n", "u").empty());
    CHECK(cl::credential_refusal("u: Input/output error\n", "").empty());
    CHECK(cl::with_credential_refusal("said", "nothing", "u") == "said");
    // A message that says something is kept as it is; only an empty one is replaced by the
    // explanation.
    CHECK(cl::with_credential_refusal("", "Protocol 'http' on blacklist", "u").rfind("the input lists", 0) == 0);
    const std::string advice =
        cl::with_whitelist_advice("failed", "x\nProtocol 'file' not on whitelist 'https,tcp,tls,crypto'!\n");
    CHECK(advice.rfind("failed; the protocols that ffprobe and ffmpeg may open are those of ", 0) == 0);
    CHECK(advice.find("add 'file' to it") != std::string::npos);
    // A protocol name that spans a line break is not taken, and the message stays unchanged.
    CHECK(cl::with_whitelist_advice("failed", "Protocol 'a\nb' not on whitelist 'x'") == "failed");
    CHECK(cl::failed_with_exit_code("ffmpeg", 183) == "ffmpeg failed with non-zero exit code: 183");
}
