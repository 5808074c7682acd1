// ffprobe's outputs with the credential masked: their log form, and the standard output as the reader gets it.
#include "glue/checks.hpp"
#include "morvane_protocol/utils/child_wait.hpp"
#include "morvane_protocol/utils/command_line.hpp"
#include "morvane_protocol/utils/video_metadata/video_metadata.hpp"

namespace nb = nanobind;

namespace morvane_protocol::utils::video_metadata {

// The log form of one of ffprobe's outputs: its text (child_wait::output_text: a byte that is no part of a UTF-8
// character shows as an escape), cut at LOG_BUFFER_LIMIT characters.
nb::str format_ffprobe_output_log(nb::bytes output) {
    if (output.size() == 0)
        return nb::str("");
    nb::str text = utils::child_wait::output_text(std::string(output.c_str(), output.size()));
    nb::object limit = g_module.attr("LOG_BUFFER_LIMIT");
    if (compare(nb::int_(nb::len(text)), limit, Py_LE))
        return text;
    nb::object head = text[nb::slice(nb::none(), limit, nb::none())];
    return nb::borrow<nb::str>(head + nb::str("... (truncated, total {} bytes)").format(output.size()));
}

nb::bytes as_bytes(const std::string &data) {
    return nb::bytes(data.data(), data.size());
}

// The log form of one of ffprobe's outputs with every occurrence of the credential masked, so that
// nothing ffprobe echoes brings it into a log line. The bytes are masked, whatever is around the credential; the
// cut is made after, so that no part of the credential survives at its edge.
nb::str output_log(const std::string &raw, const std::string &credential) {
    if (credential.empty() || raw.find(credential) == std::string::npos)
        return format_ffprobe_output_log(as_bytes(raw));
    return format_ffprobe_output_log(
        as_bytes(utils::command_line::masked(raw, credential, utils::command_line::kMaskedCredential)));
}

namespace {

// `value` (a parsed JSON value) with every occurrence of the credential in its texts, names included,
// masked; `changed` tells whether anything was.
nb::object masked_json(nb::handle value, nb::handle credential, bool &changed) {
    PyObject *v = value.ptr();
    if (PyUnicode_Check(v)) {
        int found = glue::check(PyUnicode_Contains(v, credential.ptr()));
        if (!found)
            return nb::borrow(value);
        changed = true;
        return glue::steal_or_raise(
            PyUnicode_Replace(v, credential.ptr(), nb::str(utils::command_line::kMaskedCredential).ptr(), -1));
    }
    if (PyList_Check(v)) {
        nb::list out;
        for (nb::handle element : nb::borrow<nb::list>(value))
            out.append(masked_json(element, credential, changed));
        return out;
    }
    if (PyDict_Check(v)) {
        nb::dict out;
        for (auto [key, element] : nb::borrow<nb::dict>(value))
            out[masked_json(key, credential, changed)] = masked_json(element, credential, changed);
        return out;
    }
    return nb::borrow(value);
}

} // namespace

// ffprobe's standard output as the reader gets it: every value read from it reaches log lines (the
// setters' warnings, the record's text form), so the credential that ffprobe may echo into them is
// masked in the parsed texts, as in the output's own log line. Without a credential in them the text
// is passed on unchanged.
nb::object masked_output(nb::str text, nb::str credential) {
    if (nb::len(credential) == 0)
        return text;
    nb::object json = glue::import("json");
    bool changed = false;
    nb::object masked = masked_json(json.attr("loads")(text), credential, changed);
    if (!changed)
        return text;
    return json.attr("dumps")(masked);
}

} // namespace morvane_protocol::utils::video_metadata
