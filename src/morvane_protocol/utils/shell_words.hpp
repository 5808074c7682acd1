// Splitting a setting into command-line words the way a POSIX shell reads them. Needs no interpreter.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace morvane_protocol::utils {

// Thrown by split_shell_words for an unclosed quote or a trailing backslash.
// Reaches the interpreter as ValueError (glue/errors.hpp translates std::invalid_argument so).
struct ShellSyntaxError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// Splits `text` into words: runs of blanks, tabs and line breaks separate words; single quotes are
// literal; inside double quotes a backslash escapes only a double quote or a backslash; outside
// quotes a backslash makes the next character literal; "#" is an ordinary character.
std::vector<std::string> split_shell_words(const std::string &text);

} // namespace morvane_protocol::utils
