/*
 * Splits a text in one pass, character by character: blanks end a word, and quoted and escaped
 * parts are appended to the word being built, so a'b'"c" gives the single word abc. The `in_word`
 * flag, not the word's length, decides whether a word is emitted, so '' or "" gives an empty word
 * while blanks alone give none. An unclosed quote or a trailing backslash throws ShellSyntaxError.
 */
#include "morvane_protocol/utils/shell_words.hpp"

namespace morvane_protocol::utils {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

} // namespace

std::vector<std::string> split_shell_words(const std::string &text) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false; // a word has begun (possibly an empty quoted one)
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        char c = text[i];
        if (is_blank(c)) {
            if (in_word) {
                words.push_back(word);
                word.clear();
                in_word = false;
            }
            ++i;
        } else if (c == '\\') {
            // A backslash as the last character, as in "a\", has nothing to escape.
            if (i + 1 >= n)
                throw ShellSyntaxError("No escaped character");
            word += text[i + 1];
            in_word = true;
            i += 2;
        } else if (c == '\'') {
            // Inside single quotes nothing is special, so the word runs to the next quote.
            size_t end = text.find('\'', i + 1);
            if (end == std::string::npos)
                throw ShellSyntaxError("No closing quotation");
            // When `end` is i + 1 nothing is appended, but the empty word still counts.
            word.append(text, i + 1, end - i - 1);
            in_word = true;
            i = end + 1;
        } else if (c == '"') {
            ++i;
            bool closed = false;
            while (i < n) {
                char d = text[i];
                if (d == '"') {
                    closed = true;
                    ++i;
                    break;
                }
                if (d == '\\') {
                    if (i + 1 >= n)
                        break; // the quote is not closed
                    char e = text[i + 1];
                    if (e == '"' || e == '\\') {
                        word += e;
                    } else {
                        word += '\\';
                        word += e;
                    }
                    i += 2;
                    continue;
                }
                word += d;
                ++i;
            }
            if (!closed)
                throw ShellSyntaxError("No closing quotation");
            in_word = true;
        } else {
            word += c;
            in_word = true;
            ++i;
        }
    }
    // The last word has no blank after it to end it, so it is pushed here.
    if (in_word)
        words.push_back(word);
    return words;
}

} // namespace morvane_protocol::utils
