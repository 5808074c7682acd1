// What an input URL names; see input_source.hpp.
#include "morvane_protocol/utils/input_source.hpp"

#include <cctype>
#include <cstring>
#include <sys/stat.h>

namespace morvane_protocol::utils::input_source {

namespace {

// The characters of a protocol name, as ffmpeg tells a protocol from a path.
constexpr const char *kSchemeChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.";

// The length of the protocol name in front of `url`'s ":", or 0 when it has none.
std::size_t scheme_length(const std::string &url) {
    const std::size_t scheme = std::strspn(url.c_str(), kSchemeChars);
    return scheme < url.size() && url[scheme] == ':' ? scheme : 0;
}

// The name must be exactly four characters and match "file" in any case: "FILE:" counts, while
// "files:" and "fil:" do not.
bool is_file_scheme(const std::string &url, std::size_t scheme) {
    if (scheme != 4)
        return false;
    for (std::size_t i = 0; i < 4; ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != "file"[i])
            return false;
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string percent_decoded(const std::string &text, const std::string &url) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text: in "a%2" (size 3, i = 1) the test 3 < 3 fails, so
        // the escape counts as broken.
        const int high = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
        if (high < 0 || low < 0)
            throw BadFileUrl("The video URL " + url +
                             " holds a broken percent escape (\"%\" and two hex digits).");
        // "%41" gives 4 * 16 + 1 = 65, an "A"; a decoded zero byte is refused because the path is
        // handed on as a C string and would end there.
        const char decoded = static_cast<char>(high * 16 + low);
        if (decoded == '\0')
            throw BadFileUrl("The video URL " + url + " holds an escaped zero byte, which no path can hold.");
        out += decoded;
        // Together with the loop's ++i, this steps past the "%" and both hex digits.
        i += 2;
    }
    return out;
}

} // namespace

std::string ffmpeg_input(const std::string &url) {
    const std::size_t scheme = scheme_length(url);
    if (!is_file_scheme(url, scheme) || url.compare(scheme + 1, 2, "//") != 0)
        return url;
    // "file://host/path": the host is empty or "localhost" (any case); the path is what follows it, decoded.
    const std::size_t host_from = scheme + 3;
    std::size_t path_from = url.find('/', host_from);
    if (path_from == std::string::npos)
        path_from = url.size();
    std::string host = url.substr(host_from, path_from - host_from);
    for (char &c : host)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!host.empty() && host != "localhost")
        throw BadFileUrl("The video URL " + url + " names a file on another host (" +
                         url.substr(host_from, path_from - host_from) + "); only local files can be read.");
    std::string path = url.substr(path_from);
    // A query or fragment is no part of a file's path.
    path = path.substr(0, path.find_first_of("?#"));
    if (path.empty())
        throw BadFileUrl("The video URL " + url + " names no file.");
    return "file:" + percent_decoded(path, url);
}

std::optional<std::string> local_path(const std::string &url) {
    std::string input;
    try {
        input = ffmpeg_input(url);
    } catch (const BadFileUrl &) {
        return std::nullopt;
    }
    const std::size_t scheme = scheme_length(input);
    if (scheme == 0)
        return input;
    if (input.compare(0, scheme, "file") == 0)
        return input.substr(scheme + 1);
    return std::nullopt;
}

namespace {

// stat follows symbolic links, so a link to a FIFO counts as a FIFO. A missing or unreadable file
// gives std::nullopt, which makes both predicates below false.
std::optional<struct stat> stat_of(const std::string &url) {
    std::optional<std::string> path = local_path(url);
    if (!path || path->empty())
        return std::nullopt;
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0)
        return std::nullopt;
    return st;
}

} // namespace

// A character device or a directory passes neither this test nor is_read_once.
bool is_fixed_size_file(const std::string &url) {
    std::optional<struct stat> st = stat_of(url);
    return st && (S_ISREG(st->st_mode) || S_ISBLK(st->st_mode));
}

bool is_read_once(const std::string &url) {
    std::optional<struct stat> st = stat_of(url);
    return st && (S_ISFIFO(st->st_mode) || S_ISSOCK(st->st_mode));
}

} // namespace morvane_protocol::utils::input_source
