/*
 * Builds the texts of refusals: what an Integer or an Interval needs, with its bounds written the
 * way people write them, and the full "Invalid value" message that read_setting.cpp raises.
 */
#include "morvane_protocol/utils/settings.hpp"

#include <cmath>
#include <cstdio>

namespace morvane_protocol::utils::settings {

namespace {

// A bound as people write it: 0.01, 20, 1e9.
std::string number(double value) {
    char buf[64];
    // Only exact powers of ten from one million up are written as 1eN: 1e9 gives log10 9, whose
    // fraction is 0, so the text is "1e9".
    if (value >= 1e6 && std::fmod(std::log10(value), 1.0) == 0.0) {
        std::snprintf(buf, sizeof buf, "1e%d", static_cast<int>(std::log10(value)));
        return buf;
    }
    // Everything else is printed to six decimals and trimmed: 0.01 becomes "0.010000", then
    // "0.01"; 20 becomes "20.000000", then "20".
    std::snprintf(buf, sizeof buf, "%.6f", value);
    std::string text = buf;
    while (text.back() == '0')
        text.pop_back();
    if (text.back() == '.')
        text.pop_back();
    return text;
}

} // namespace

std::string needed(const Integer &setting) {
    // A `high` at the largest long long is written as no upper bound.
    if (setting.high == std::numeric_limits<long long>::max())
        return "an integer of at least " + std::to_string(setting.low);
    return "an integer from " + std::to_string(setting.low) + " to " + std::to_string(setting.high);
}

std::string needed(const Interval &setting) {
    // A whole interval's bounds are written as integers, without a decimal point.
    if (setting.whole)
        return "a whole number of seconds from " + std::to_string(static_cast<long long>(setting.low)) + " to " +
               std::to_string(static_cast<long long>(setting.high));
    return "a number of seconds from " + number(setting.low) + " to " + number(setting.high);
}

std::string invalid_value(const char *name, const std::string &value_repr, const std::string &needed) {
    return std::string("Invalid value for ") + name + ": " + value_repr + " (" + needed + " is needed)";
}

} // namespace morvane_protocol::utils::settings
