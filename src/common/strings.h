#pragma once
// Text helpers shared by the parsers, the settings store and the protocol client.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnix {

std::string_view trim(std::string_view s);
std::string toLowerAscii(std::string_view s);
bool equalsIgnoreCase(std::string_view a, std::string_view b);
std::vector<std::string_view> split(std::string_view s, char separator);
bool startsWith(std::string_view s, std::string_view prefix);

// Numbers are read and written the same way whatever the process locale says: the window's
// toolkit sets LC_NUMERIC from the environment, and a decimal comma must never reach a cell, the
// data table or a settings value. While one lives, the calling thread formats and parses numbers
// with the "C" conventions (a thread-local switch; other threads are not affected).
class ClassicNumbers {
public:
    ClassicNumbers();
    ~ClassicNumbers();
    ClassicNumbers(const ClassicNumbers&) = delete;
    ClassicNumbers& operator=(const ClassicNumbers&) = delete;

private:
    void* previous_;
};

// printf-style formatting into a std::string, with "." as the decimal point in any locale.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Integer read the way the profile reader and the parsers read one: leading blanks,
// an optional sign, then decimal digits up to the first other character; no digits give 0.
// Values beyond the range of the result saturate.
long long parseLeadingInteger(std::string_view s);
int parseLeadingInt(std::string_view s);
// Real read like strtod in the "C" locale (whatever the process locale): leading blanks and a
// sign allowed, "." the decimal point, reading stops at the first character that does not fit,
// no digits give 0.
double parseLeadingReal(std::string_view s);

// Value lookup in a status text: the text after the first occurrence of key, up to the
// next "," or "|" (or to the end). Missing key gives the empty text.
std::string_view lookupValue(std::string_view text, std::string_view key);

// Key list lookup: items "name=value" separated by ","; each item trimmed, the name is the
// text before the first "=", the value the text between the first and a second "=" (or the
// end), both trimmed. The first item whose name equals `name` exactly gives the value.
std::string_view lookupKeyList(std::string_view text, std::string_view name);

// True when the bytes are valid UTF-8.
bool isValidUtf8(std::string_view s);
// Converts GBK bytes to UTF-8 (invalid sequences become U+FFFD).
std::string gbkToUtf8(std::string_view s);
// Returns the text unchanged when it is valid UTF-8, otherwise reads it as GBK.
std::string toUtf8(std::string_view s);
// Cuts a UTF-8 text to at most maxBytes bytes without splitting a character.
std::string_view cutUtf8(std::string_view s, size_t maxBytes);

}  // namespace tarnix
