// What an input URL names; see input_source.hpp.
#include "morvane_protocol/utils/input_source.hpp"

#include <cstring>
#include <sys/stat.h>

namespace utils::input_source {

namespace {

// The characters of a protocol name, as ffmpeg tells a protocol from a path.
constexpr const char *kSchemeChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.";

} // namespace

std::optional<std::string> local_path(const std::string &url) {
    const std::size_t scheme = std::strspn(url.c_str(), kSchemeChars);
    if (scheme >= url.size() || url[scheme] != ':' || scheme == 0)
        return url;
    if (url.compare(0, scheme, "file") == 0)
        return url.substr(scheme + 1);
    return std::nullopt;
}

bool is_fixed_size_file(const std::string &url) {
    std::optional<std::string> path = local_path(url);
    if (!path || path->empty())
        return false;
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0)
        return false;
    return S_ISREG(st.st_mode) || S_ISBLK(st.st_mode);
}

} // namespace utils::input_source
