#pragma once
// Text helpers shared by the parsers, the settings store and the protocol client.

#include <cstdint>
#include <optional>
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

// "%.<precision>f" of a value (precision 0 to 17): the very text printf writes in the "C" locale,
// "inf", "-inf", "nan" and "-nan" included, made by std::to_chars (no format string, no locale).
std::string fixedText(double value, int precision);
// "%lld" of an integer.
std::string integerText(long long value);

// Integer read the way the profile reader and the parsers read one: leading blanks,
// an optional sign, then decimal digits up to the first other character; no digits give 0.
// Values beyond the range of the result saturate.
long long parseLeadingInteger(std::string_view s);
int parseLeadingInt(std::string_view s);
// Real read like strtod in the "C" locale (whatever the process locale): leading blanks and a
// sign allowed, "." the decimal point, reading stops at the first character that does not fit,
// no digits give 0. Decimal only: a hexadecimal "0x..." reads as its leading 0.
double parseLeadingReal(std::string_view s);

// The rate a cell holds (a hash rate, a power, a speed), read as parseLeadingReal reads it: none
// when the cell is empty, and none when the value is not finite, is negative or is above ten
// million, which no rate of one machine can be, or is written in hexadecimal: such a value is
// unknown and left out of every total. A text that is no number reads 0.
std::optional<double> knownRate(std::string_view cell);

// Value lookup in a status text: the text after the first occurrence of key, up to the
// next "," or "|" (or to the end). Missing key gives the empty text.
std::string_view lookupValue(std::string_view text, std::string_view key);

// Key list lookup: items "name=value" separated by ","; each item trimmed, the name is the
// text before the first "=", the value the text between the first and a second "=" (or the
// end), both trimmed. The first item whose name equals `name` exactly gives the value.
std::string_view lookupKeyList(std::string_view text, std::string_view name);

// True when the bytes are valid UTF-8.
bool isValidUtf8(std::string_view s);
// Length of the valid UTF-8 character that starts at s[i] (1 for ASCII), 0 when the bytes there
// do not form one.
size_t utf8CharacterLength(std::string_view s, size_t i);
// Converts GBK bytes to UTF-8 (invalid sequences become U+FFFD).
std::string gbkToUtf8(std::string_view s);
// Returns the text unchanged when it is valid UTF-8, otherwise reads it as GBK.
std::string toUtf8(std::string_view s);
// Text of unknown encoding (a miner's) as valid UTF-8: unchanged when it is valid UTF-8;
// otherwise every stretch between two separators is kept when it is valid UTF-8 and read as GBK
// when it is not, a byte that neither reads becoming U+FFFD. Separators are the bytes below 0x40
// (ASCII digits, blanks and punctuation, never part of a multibyte character of UTF-8 or GBK) and
// "|", which the miners' replies use as one (and which the parsers split at in any case). A text
// that mixes the two encodings keeps its UTF-8 parts; the separators stay where they were.
std::string toValidUtf8(std::string_view s);

// A text of unknown encoding seen as valid UTF-8 (toValidUtf8): a view of the bytes themselves
// when they already are (no copy), else of a converted copy that this object owns.
class ValidUtf8Text {
public:
    explicit ValidUtf8Text(std::string_view text);
    ValidUtf8Text(const ValidUtf8Text&) = delete;
    ValidUtf8Text& operator=(const ValidUtf8Text&) = delete;
    std::string_view view() const { return view_; }
    // Whether the bytes were not valid UTF-8 and a converted copy is seen.
    bool converted() const { return converted_; }

private:
    bool converted_ = false;
    std::string copy_;
    std::string_view view_;
};
// Cuts a UTF-8 text to at most maxBytes bytes without splitting a character.
std::string_view cutUtf8(std::string_view s, size_t maxBytes);

}  // namespace tarnix
