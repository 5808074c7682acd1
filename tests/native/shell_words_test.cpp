// Splitting a setting into command-line words (utils/shell_words).
#include "morvane_protocol/utils/shell_words.hpp"

#include <doctest/doctest.h>

#include <string>
#include <vector>

using morvane_protocol::utils::split_shell_words;
using Words = std::vector<std::string>;

TEST_CASE("words are split the way a POSIX shell reads them") {
    struct Case {
        const char *text;
        Words words;
    };
    const Case cases[] = {
        {"", {}},
        {" \t\r\n ", {}},
        {"-i  in.mp4\t-f nut", {"-i", "in.mp4", "-f", "nut"}},
        {"'a b' c", {"a b", "c"}},
        {"''", {""}},                            // an empty quoted word is a word
        {"a'' b", {"a", "b"}},                   // ... but adds nothing to a word it touches
        {"x'y z'\"w\"", {"xy zw"}},              // quoted parts join the word around them
        {R"('a\b')", {R"(a\b)"}},                // single quotes are literal, backslashes included
        {R"("a\"b\\c")", {R"(a"b\c)"}},          // inside double quotes \" and \\ are escapes
        {R"("a\nb")", {R"(a\nb)"}},              // ... and no other
        {R"(a\ b \'c)", {"a b", "'c"}},          // outside quotes a backslash makes the next one literal
        {"#comment here", {"#comment", "here"}}, // "#" is an ordinary character
        {"\"it's\"", {"it's"}},
    };
    for (const Case &c : cases) {
        CAPTURE(c.text);
        CHECK(split_shell_words(c.text) == c.words);
    }
}

TEST_CASE("an unclosed quote or a trailing backslash is refused") {
    struct Case {
        const char *text;
        const char *message;
    };
    const Case cases[] = {
        {"'abc", "No closing quotation"},
        {"a 'b c", "No closing quotation"},
        {"\"abc", "No closing quotation"},
        {R"("abc\")", "No closing quotation"}, // the escaped quote does not close
        {R"("abc\)", "No closing quotation"},  // a backslash at the end inside double quotes
        {"abc\\", "No escaped character"},
    };
    for (const Case &c : cases) {
        CAPTURE(c.text);
        CHECK_THROWS_WITH_AS(split_shell_words(c.text), c.message, morvane_protocol::utils::ShellSyntaxError);
    }
}
