#include "morvane_protocol/utils/read_setting.hpp"
#include "glue/errors.hpp"
#include "morvane_protocol/auto_annotation_task/shell_words.hpp"

#include <cmath>

using namespace nb::literals;

namespace settings {

namespace {

nb::str as_str(const std::string &text) {
    return nb::str(text.c_str(), text.size());
}

[[noreturn]] void refuse_text(nb::handle type, const char *name, const std::string &text, const std::string &need,
                              const std::string &detail = "") {
    std::string message = invalid_value(name, nb::cast<std::string>(nb::repr(as_str(text))), need);
    if (!detail.empty())
        message += ": " + detail;
    glue::raise(type, message);
}

// int(text) of the interpreter, its ValueError made the setting's refusal.
nb::object to_int(const char *name, const std::string &text, const std::string &need) {
    try {
        return glue::import("builtins").attr("int")(as_str(text));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError))
            throw;
        refuse_text(PyExc_ValueError, name, text, need);
    }
}

// Whether the int `value` lies from `low` to `high` (`high` unchecked when `check_high` is false).
bool in_range(nb::handle value, long long low, long long high, bool check_high) {
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow < 0)
        return false;
    if (overflow > 0)
        return !check_high;
    return n >= low && (!check_high || n <= high);
}

long long micros(double seconds) {
    return std::llround(seconds * 1e6);
}

} // namespace

std::optional<std::string> read(const Text &setting) {
    return glue::env_text(setting.name);
}

nb::object read(const Integer &setting, nb::handle fallback, bool check_high) {
    auto text = glue::env_text(setting.name);
    if (!text)
        return fallback.is_valid() ? nb::borrow(fallback) : nb::object(nb::int_(setting.fallback));
    const std::string need = needed(setting);
    nb::object value = to_int(setting.name, *text, need);
    if (!in_range(value, setting.low, setting.high, check_high))
        refuse_text(PyExc_ValueError, setting.name, *text, need);
    return value;
}

nb::object read(const Interval &setting) {
    nb::object timedelta = glue::from_import("datetime", "timedelta");
    auto text = glue::env_text(setting.name);
    if (!text) {
        if (setting.whole)
            return timedelta("seconds"_a = nb::int_(static_cast<long long>(setting.fallback)));
        return timedelta("seconds"_a = nb::float_(setting.fallback));
    }
    const std::string need = needed(setting);
    nb::object interval;
    if (setting.whole) {
        nb::object value = to_int(setting.name, *text, need);
        if (!in_range(value, static_cast<long long>(setting.low), static_cast<long long>(setting.high), true))
            refuse_text(PyExc_ValueError, setting.name, *text, need);
        return timedelta("seconds"_a = value);
    }
    try {
        nb::object seconds = glue::import("builtins").attr("float")(as_str(*text));
        interval = timedelta("seconds"_a = seconds);
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_OverflowError))
            refuse_text(PyExc_OverflowError, setting.name, *text, need);
        if (!e.matches(PyExc_ValueError))
            throw;
        refuse_text(PyExc_ValueError, setting.name, *text, need);
    }
    // Compared once rounded to the microsecond, as the interval holds it.
    long long days = nb::cast<long long>(interval.attr("days"));
    long long us = (days * 86400 + nb::cast<long long>(interval.attr("seconds"))) * 1000000 +
                   nb::cast<long long>(interval.attr("microseconds"));
    if (us < micros(setting.low) || us > micros(setting.high))
        refuse_text(PyExc_ValueError, setting.name, *text, need);
    return interval;
}

bool read(const Flag &setting) {
    std::string text = glue::env_text(setting.name).value_or(setting.fallback);
    auto lowered = nb::cast<std::string>(as_str(text).attr("lower")());
    return lowered == "true" || lowered == "1" || lowered == "yes";
}

std::optional<nb::list> read_words(const char *name) {
    auto text = glue::env_text(name);
    if (!text)
        return std::nullopt;
    std::vector<std::string> words;
    try {
        words = aat::split_shell_words(*text);
    } catch (const aat::ShellSyntaxError &e) {
        refuse_text(PyExc_ValueError, name, *text,
                    "a list of shell words with every quote closed and no backslash at the end", e.what());
    }
    nb::list out;
    for (const auto &w : words)
        out.append(as_str(w));
    return out;
}

nb::list read(const Words &setting) {
    if (auto words = read_words(setting.name))
        return *words;
    nb::list out;
    for (const auto &w : aat::split_shell_words(setting.fallback))
        out.append(as_str(w));
    return out;
}

void refuse(nb::handle type, const Integer &setting, const std::string &detail) {
    auto text = glue::env_text(setting.name);
    if (!text)
        glue::raise(type, detail);
    refuse_text(type, setting.name, *text, needed(setting), detail);
}

} // namespace settings
