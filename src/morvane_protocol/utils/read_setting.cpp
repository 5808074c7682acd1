/*
 * Reads each kind of environment setting through glue::env_value and makes it a Python object: the
 * fallback when unset, an int through the interpreter's int(), a timedelta through float() or
 * int(), a bool from its spellings, or a list of words from split_shell_words. A value that cannot
 * be used is raised through refuse_value, which quotes the value's repr inside the message that
 * invalid_value builds. A value that is usable but not understood goes through warn_unrecognised,
 * and a set of setting names shared by the whole process, kept under a mutex, limits it to one
 * warning per name.
 */
#include "morvane_protocol/utils/read_setting.hpp"
#include "glue/checks.hpp"
#include "glue/errors.hpp"
#include "morvane_protocol/utils/shell_words.hpp"
#include "morvane_protocol/utils/thread_safety.hpp"

#include <cmath>
#include <set>

namespace nb = nanobind;

using namespace nb::literals;

namespace morvane_protocol::utils::settings {

namespace {

// Never returns: the message is the refusal of settings.cpp, with `detail` after ": " only when it
// is not empty.
[[noreturn]] void refuse_value(nb::handle type, const char *name, nb::handle value, const std::string &need,
                               const std::string &detail = "") {
    // repr() writes undecodable bytes (lone surrogates) as escapes.
    std::string message = invalid_value(name, nb::cast<std::string>(nb::repr(value)), need);
    if (!detail.empty())
        message += ": " + detail;
    glue::raise(type, message);
}

// int(value) of the interpreter, its ValueError made the setting's refusal.
nb::object to_int(const char *name, nb::handle value, const std::string &need) {
    try {
        return glue::import("builtins").attr("int")(value);
    } catch (nb::python_error &e) {
        // Only ValueError becomes the setting's refusal; any other error of int() is passed on
        // unchanged.
        if (!e.matches(PyExc_ValueError))
            throw;
        // refuse_value never returns, so this path needs no return value.
        refuse_value(PyExc_ValueError, name, value, need);
    }
}

// Whether the int `value` lies from `low` to `high` (`high` unchecked when `check_high` is false).
bool in_range(nb::handle value, long long low, long long high, bool check_high) {
    int overflow = 0;
    // On a value that fits no long long, the overflow flag is -1 for one below every long long (so
    // below any `low`) and +1 for one above every long long (so above any `high`). With
    // `check_high` false, 10**30 is therefore in range.
    long long n = glue::check_number(PyLong_AsLongLongAndOverflow(value.ptr(), &overflow));
    if (overflow < 0)
        return false;
    if (overflow > 0)
        return !check_high;
    return n >= low && (!check_high || n <= high);
}

// The settings already warned of in this process: each value that is not understood is told once.
utils::Mutex g_warned_mutex;
// Keyed by setting name, not by value, so a second unrecognised value of the same setting is not
// logged.
std::set<std::string> g_warned MORVANE_GUARDED_BY(g_warned_mutex);

bool first_warning(const char *name) {
    utils::MutexLock held(g_warned_mutex);
    // insert() reports true only for the first insertion of a name, and the lock lets only one of
    // several concurrent callers win.
    return g_warned.insert(name).second;
}

// Logs, once per setting and process, that the setting's value is not one that it understands, what is
// made of it and which values it understands: "Unrecognised value for NAME: 'VALUE' (OUTCOME)".
void warn_unrecognised(const char *name, nb::handle value, const std::string &outcome) {
    if (!first_warning(name))
        return;
    glue::from_import("morvane.utils.logging", "logger")
        .attr("warning")(std::string("Unrecognised value for ") + name + ": " +
                         nb::cast<std::string>(nb::repr(value)) + " (" + outcome + ")");
}

// For example, a bound of 0.01 s becomes 10000 µs.
long long micros(double seconds) {
    return std::llround(seconds * 1e6);
}

nb::list word_list(const std::vector<std::string> &words) {
    nb::list out;
    for (const auto &w : words)
        out.append(nb::str(w.c_str(), w.size()));
    return out;
}

} // namespace

nb::object read(const Text &setting) {
    return glue::env_value(setting.name);
}

nb::object read(const Integer &setting, nb::handle fallback, bool check_high) {
    nb::object value = glue::env_value(setting.name);
    // Neither fallback is checked against the range.
    if (value.is_none())
        return fallback.is_valid() ? nb::borrow(fallback) : nb::object(nb::int_(setting.fallback));
    const std::string need = needed(setting);
    nb::object number = to_int(setting.name, value, need);
    // The range is checked on the converted number, but the refusal quotes the raw text.
    if (!in_range(number, setting.low, setting.high, check_high))
        refuse_value(PyExc_ValueError, setting.name, value, need);
    return number;
}

nb::object read(const Interval &setting) {
    nb::object timedelta = glue::from_import("datetime", "timedelta");
    nb::object value = glue::env_value(setting.name);
    if (value.is_none()) {
        // A whole interval's fallback goes in as an int, so that kFrameDelayStop's 300 becomes
        // exactly timedelta(seconds=300).
        if (setting.whole)
            return timedelta("seconds"_a = nb::int_(static_cast<long long>(setting.fallback)));
        return timedelta("seconds"_a = nb::float_(setting.fallback));
    }
    const std::string need = needed(setting);
    if (setting.whole) {
        nb::object number = to_int(setting.name, value, need);
        // The double bounds are cast to integers, so kMaxSeconds (1e9) becomes 1000000000.
        if (!in_range(number, static_cast<long long>(setting.low), static_cast<long long>(setting.high), true))
            refuse_value(PyExc_ValueError, setting.name, value, need);
        return timedelta("seconds"_a = number);
    }
    nb::object interval;
    try {
        interval = timedelta("seconds"_a = glue::import("builtins").attr("float")(value));
    } catch (nb::python_error &e) {
        // Tested before ValueError so that the refusal keeps the OverflowError type; timedelta
        // raises it for a number too large for it, such as the infinity that float("1e400") gives.
        if (e.matches(PyExc_OverflowError))
            refuse_value(PyExc_OverflowError, setting.name, value, need);
        if (!e.matches(PyExc_ValueError))
            throw;
        refuse_value(PyExc_ValueError, setting.name, value, need);
    }
    // Compared once rounded to the microsecond, as the interval holds it.
    long long days = nb::cast<long long>(interval.attr("days"));
    long long us = (days * 86400 + nb::cast<long long>(interval.attr("seconds"))) * 1000000 +
                   nb::cast<long long>(interval.attr("microseconds"));
    // The comparison is made in whole microseconds, so 0.0099999 s, which rounds to 10000 µs,
    // meets the floor of 0.01 s.
    if (us < micros(setting.low) || us > micros(setting.high))
        refuse_value(PyExc_ValueError, setting.name, value, need);
    return interval;
}

bool read(const Flag &setting) {
    nb::object value = glue::env_value(setting.name);
    nb::object text = value.is_none() ? nb::object(nb::str(setting.fallback)) : value;
    // Not stripped: " true" is unrecognised, so it is read as false and warned of.
    nb::object lowered = text.attr("lower")();
    auto is = [&](const char *spelling) {
        return lowered.equal(nb::str(spelling));
    };
    if (is("true") || is("1") || is("yes"))
        return true;
    // An empty value is false without a warning.
    if (!(is("false") || is("0") || is("no") || is("")))
        warn_unrecognised(setting.name, value,
                          "read as false; true is \"true\", \"1\" or \"yes\" and false is \"false\", \"0\", "
                          "\"no\" or empty, in any case and without blanks");
    return false;
}

void check_level(const Text &setting) {
    nb::object value = glue::env_value(setting.name);
    if (value.is_none())
        return;
    // Stripped and upper-cased first, so " info " matches INFO.
    nb::object name = value.attr("strip")().attr("upper")();
    if (nb::len(name) == 0)
        return; // set to nothing (LOG_LEVEL= in a container's environment): the default level, as when unset
    nb::object names = glue::import("logging").attr("getLevelNamesMapping")();
    // A result of 1 means that the name is a key of the mapping of level names.
    if (glue::check(PySequence_Contains(names.ptr(), name.ptr())) == 1)
        return;
    warn_unrecognised(setting.name, value,
                      "not a level name, so the logger keeps its default level; a level is DEBUG, INFO, WARNING, "
                      "ERROR or CRITICAL, in any case");
}

std::optional<nb::list> read_words(const char *name) {
    nb::object value = glue::env_value(name);
    if (value.is_none())
        return std::nullopt;
    try {
        // The whole str is converted to a std::string and split as one shell text.
        return word_list(utils::split_shell_words(nb::cast<std::string>(value)));
    } catch (const utils::ShellSyntaxError &e) {
        // The splitter's reason, such as "No closing quotation", follows the refusal after ": ".
        refuse_value(PyExc_ValueError, name, value,
                     "a list of shell words with every quote closed and no backslash at the end", e.what());
    }
}

nb::list read(const Words &setting) {
    if (auto words = read_words(setting.name))
        return *words;
    // The fallback text goes through the same splitter: "" gives an empty list.
    return word_list(utils::split_shell_words(setting.fallback));
}

void refuse(nb::handle type, const Integer &setting, const std::string &detail) {
    nb::object value = glue::env_value(setting.name);
    // When unset there is no value to quote, so `detail` alone is the message (the caller's check
    // failed on the default).
    if (value.is_none())
        glue::raise(type, detail);
    refuse_value(type, setting.name, value, needed(setting), detail);
}

} // namespace morvane_protocol::utils::settings
