#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Text rules shared by the value types and the app-group store. Strings are UTF-8; malformed
// sequences are treated as U+FFFD and never crash.
namespace velto::rt::text {

// Whether the code point is in the Unicode white-space-and-newline set (White_Space property:
// tab, line feed, vertical tab, form feed, carriage return, space, next line, no-break space,
// the Zs/Zl/Zp separators).
bool isWhitespaceOrNewline(char32_t c);

// Removes white space and line breaks from both ends and nothing else.
std::string trimmed(std::string_view s);

// Locale-independent Unicode lower-casing.
std::string lowercased(std::string_view s);

// First letter of each word upper case, the rest lower case (locale-independent).
std::string capitalized(std::string_view s);

// User-perceived characters (extended grapheme clusters).
std::size_t graphemeCount(std::string_view s);
// The same count, stopping at `atMost`: reads only as far into `s` as that needs, so a bound on
// a long text costs what its first characters do.
std::size_t graphemeCount(std::string_view s, std::size_t atMost);

// The non-empty pieces between white-space and line-break characters.
std::vector<std::string> splitOnWhitespace(std::string_view s);
// How many substrings splitOnWhitespace finds, without making them.
std::size_t wordCount(std::string_view s);

// A-Z to a-z and every other byte as it is: for protocol tokens (schemes, hosts, header and
// attribute names, file extensions), which are compared without regard to ASCII case only.
constexpr char asciiLowercased(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string asciiLowercased(std::string_view s);
// a-z to A-Z, for codes and names shown in capitals ("IT", not the "iT" of toupper in tr_TR).
std::string asciiUppercased(std::string_view s);
// Whether the two are the same but for ASCII case, as protocol tokens compare.
bool equalIgnoringAsciiCase(std::string_view a, std::string_view b);

// The parts with the separator between each two.
std::string joined(const std::vector<std::string>& parts, std::string_view separator);
std::string joined(const std::vector<std::string_view>& parts, std::string_view separator);

// A duration for the log, as people read one: "250 ms", "1 s", "1.5 s", "2 min 30 s",
// "2 h 5 min" (at most two decimals, whole seconds from a minute on, whole minutes from an hour
// on).
std::string durationText(double seconds);

// A number for the log as it reads: the shortest text that reads back as the same value, with
// no trailing zeros ("48000", "4.95", "0.001", "1e+16", "nan").
std::string numberText(double value);

// strtod as it reads in the C locale, whatever locale the process has: Qt sets the person's, where
// "0.5" ends at the "." (de_DE, fr_FR, tr_TR, ru_RU). For numbers in files, settings and programs.
double parseCNumber(const char* text, char** end);

// The value with `decimals` digits after a "." ("%.*f" in the C locale), whatever the process's
// locale: for text that a program reads back.
std::string fixedText(double value, int decimals);

}  // namespace velto::rt::text
