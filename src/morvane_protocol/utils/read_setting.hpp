// The one reader of the environment settings of utils/settings.hpp. A value that cannot work raises
// "Invalid value for NAME: 'VALUE' (WHAT is needed)": ValueError for text that is no number of the
// setting's kind or a number out of its range, OverflowError for a real number too large for an
// interval. A value that works but is not understood (a flag's misspelling, a level that is none) is
// logged once as a warning, "Unrecognised value for NAME: 'VALUE' (WHAT IS MADE OF IT; WHAT IS UNDERSTOOD)".
#pragma once

#include "glue/glue.hpp"
#include "morvane_protocol/utils/settings.hpp"

#include <optional>
#include <string>

namespace morvane_protocol::utils::settings {

// The variable's text, unchanged, as os.environ holds it (a str), or None when unset.
nanobind::object read(const Text &setting);

// A Python int: the converted value, or `fallback` (the setting's own when none is given) when unset.
// With `check_high` false a value above the setting's `high` is let through (its user checks it, and
// refuses it with `refuse`).
nanobind::object read(const Integer &setting, nanobind::handle fallback = nanobind::handle(),
                      bool check_high = true);

// A datetime.timedelta.
nanobind::object read(const Interval &setting);

// True for a true spelling; false for a false one and for any other value, which is also warned of once.
bool read(const Flag &setting);

// Warns once when the variable is set to what is no level name of the logging module (a setting whose
// level the platform's logger reads, LOG_LEVEL): such a value sets no level. An empty (or blank) value is the
// default level, as an unset one, and no warning.
void check_level(const Text &setting);

// The words of the variable as a new list of str, or std::nullopt when unset.
std::optional<nanobind::list> read_words(const char *name);
// The words, or a new list of the default words when unset.
nanobind::list read(const Words &setting);

// Raises `type` with the refusal of the setting's current value; `detail`, when given, follows it
// after ": " (the check that the value failed).
[[noreturn]] void refuse(nanobind::handle type, const Integer &setting, const std::string &detail = "");

} // namespace morvane_protocol::utils::settings
