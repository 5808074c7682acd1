// The input formats of a credentialed input; see input_formats.hpp.
#include "morvane_protocol/utils/input_formats.hpp"

#include "morvane_protocol/utils/command_line.hpp"

#include <algorithm>
#include <set>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

namespace morvane_protocol::utils::input_formats {

namespace {

// The demuxers that read what libavformat opened for them and then open further addresses of their
// own. (mov opens a file's external references only when asked to, with -enable_drefs.)
constexpr const char *kOpeningFurther[] = {"concat", "dash", "hls", "imf", "sdp", "vobsub"};

std::vector<std::string> names_of(const char *names) {
    std::vector<std::string> out;
    std::string text = names ? names : "";
    std::size_t from = 0;
    while (from <= text.size()) {
        std::size_t comma = text.find(',', from);
        if (comma == std::string::npos)
            comma = text.size();
        if (comma > from)
            out.push_back(text.substr(from, comma - from));
        from = comma + 1;
    }
    return out;
}

struct Formats {
    std::string whitelist;
    std::string shown;
    std::set<std::string> allowed;
};

// ffmpeg matches a demuxer against the whitelist by each of its names, so a name of a demuxer that is
// left out is left out everywhere, also where another demuxer shares it.
Formats make_formats() {
    std::set<std::string> refused(std::begin(kOpeningFurther), std::end(kOpeningFurther));
    std::vector<const AVInputFormat *> demuxers;
    void *opaque = nullptr;
    while (const AVInputFormat *format = av_demuxer_iterate(&opaque)) {
        demuxers.push_back(format);
        if (format->flags & AVFMT_NOFILE)
            for (std::string &name : names_of(format->name))
                refused.insert(std::move(name));
    }
    Formats formats;
    std::set<std::string> present_refused; // sorted, each once
    for (const AVInputFormat *format : demuxers) {
        for (std::string &name : names_of(format->name)) {
            if (refused.count(name))
                present_refused.insert(name);
            else if (formats.allowed.insert(name).second)
                formats.whitelist += (formats.whitelist.empty() ? "" : ",") + name;
        }
    }
    formats.shown = "<every demuxer but ";
    const char *separator = "";
    for (const std::string &name : present_refused) {
        formats.shown += separator + name;
        separator = ",";
    }
    formats.shown += ">";
    return formats;
}

const Formats &formats() {
    static const Formats made = make_formats();
    return made;
}

} // namespace

const std::string &credential_whitelist() {
    return formats().whitelist;
}

const std::string &credential_whitelist_shown() {
    return formats().shown;
}

std::string shortened(const std::string &text) {
    return command_line::masked(text, credential_whitelist(), credential_whitelist_shown());
}

bool left_out(const std::string &name) {
    const std::vector<std::string> names = names_of(name.c_str());
    return std::none_of(names.begin(), names.end(),
                        [](const std::string &one) { return formats().allowed.count(one) != 0; });
}

} // namespace morvane_protocol::utils::input_formats
