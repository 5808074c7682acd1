// Splitting a setting into command-line words the way a POSIX shell reads them. Needs no interpreter.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace aat {

// Thrown by split_shell_words for an unclosed quote or a trailing backslash.
struct ShellSyntaxError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Splits `text` into words: runs of blanks, tabs and line breaks separate words; single quotes are
// literal; inside double quotes a backslash escapes only a double quote or a backslash; outside
// quotes a backslash makes the next character literal; "#" is an ordinary character.
std::vector<std::string> split_shell_words(const std::string &text);

} // namespace aat
