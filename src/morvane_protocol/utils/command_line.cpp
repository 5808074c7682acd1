// Command lines of the child programs; see command_line.hpp.
#include "morvane_protocol/utils/command_line.hpp"

namespace utils::command_line {

void append_credential_header(std::vector<std::string> &args, const std::string &credential) {
    args.emplace_back("-headers");
    args.push_back("Authorization: Key " + credential);
    args.emplace_back("-tls_verify");
    args.emplace_back("1");
}

std::vector<std::string> ffmpeg_args(const FfmpegCommand &command) {
    std::vector<std::string> args{"ffmpeg"};
    args.insert(args.end(), command.global_args.begin(), command.global_args.end());
    if (command.credential)
        append_credential_header(args, *command.credential);
    args.emplace_back("-protocol_whitelist");
    args.push_back(command.protocol_whitelist);
    args.insert(args.end(), command.input_args.begin(), command.input_args.end());
    args.emplace_back("-i");
    args.push_back(command.video_url);
    args.insert(args.end(), command.output_args.begin(), command.output_args.end());
    args.emplace_back("-map");
    args.push_back("0:" + command.stream_index);
    for (const char *word : {"-copyts", "-codec", "mjpeg", "-f", "nut"})
        args.emplace_back(word);
    if (command.sample_ms != 0) {
        args.emplace_back("-r");
        args.push_back("1000/" + std::to_string(command.sample_ms));
    }
    args.emplace_back("pipe:1");
    return args;
}

std::vector<std::string> redact_args(const std::vector<std::string> &args) {
    std::vector<std::string> redacted = args;
    for (std::size_t i = 0; i + 1 < redacted.size(); ++i) {
        if (redacted[i] == "-headers" && redacted[i + 1].find("Authorization") != std::string::npos)
            redacted[i + 1] = kRedactedHeader;
    }
    return redacted;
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

} // namespace utils::command_line
