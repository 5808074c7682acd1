// The input formats that ffprobe and ffmpeg may read while they send the video's credential. No
// interpreter is involved.
//
// The credential's options (-tls_verify, -max_redirects) hold for the input's own address only. A
// demuxer that opens further addresses of its own (an HLS or DASH playlist's segments, the files of a
// concat list or an IMF composition, the numbered files of an image pattern, the RTP streams of a
// session description) opens them without those options, and the playlists pass the credential's
// header on to every segment: the credential would reach servers whose certificates nobody checked,
// and follow their redirects to plain http. Such demuxers are left out of the formats that a
// credentialed input may have ("-format_whitelist"): every other demuxer of the installed libavformat
// stays usable.
#pragma once

#include <string>

namespace morvane_protocol::utils::input_formats {

// The names of the formats, comma-separated as "-format_whitelist" takes them: each name of every
// demuxer of the installed libavformat, except those of the demuxers that open further addresses of
// their own (concat, dash, hls, imf, sdp, vobsub, and every demuxer that opens its input itself
// instead of reading what libavformat opened: image2, rtp, rtsp, sap).
const std::string &credential_whitelist();

// What logs show in place of credential_whitelist(), which is long:
// "<every demuxer but concat,dash,...>", naming the demuxers left out.
const std::string &credential_whitelist_shown();

// `text` with every occurrence of credential_whitelist() replaced by credential_whitelist_shown().
std::string shortened(const std::string &text);

// Whether credential_whitelist() refuses the demuxer `name` (its names, comma-separated, as ffmpeg
// names a demuxer in its reports): none of its names is on it.
bool left_out(const std::string &name);

} // namespace morvane_protocol::utils::input_formats
