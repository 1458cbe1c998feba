/*
 * Gives the parsers and settings code text handling that does not depend on the process locale:
 * trimming, splitting and case-blind comparison on views, number formatting and reading under the
 * "C" conventions, lookups in status texts and key lists, and UTF-8 checking with GBK conversion.
 * Formatting runs under a ClassicNumbers guard that switches only the calling thread to the shared
 * locale from classicLocale, and parseLeadingReal hands that same locale to strtod_l. Encoding
 * work goes from isValidUtf8, built on utf8CharacterLength, to toUtf8 or toValidUtf8, which send
 * failing bytes through gbkToUtf8; ValidUtf8Text keeps any converted copy alive behind its view.
 */
#include "common/strings.h"

#include <iconv.h>
#include <locale.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace tarnix {

namespace {

// The "C" locale, made once; never freed (threads may use it until the process ends).
locale_t classicLocale() {
    // A function-local static is initialised once even when threads reach it together, so every
    // caller shares one locale object.
    static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

// The six blanks isspace accepts in the "C" locale, tested directly so the process locale cannot
// change the answer.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
}  // namespace

std::string_view trim(std::string_view s) {
    size_t b = 0;
    size_t e = s.size();
    while (b < e && isBlank(s[b])) ++b;
    while (e > b && isBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

std::string toLowerAscii(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char keeps bytes above 0x7F from reaching tolower as negative values,
    // which the standard leaves undefined.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Every separator yields a split, so an empty input gives one empty part and "a,,b" split at ','
// gives "a", "", "b"; the parts are views into s and live only as long as its bytes.
std::vector<std::string_view> split(std::string_view s, char separator) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t pos = s.find(separator, start);
        if (pos == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// uselocale returns the thread's locale from before the switch, kept so the destructor restores
// it; guards nested on one thread therefore unwind in reverse order.
ClassicNumbers::ClassicNumbers() : previous_(::uselocale(classicLocale())) {}

ClassicNumbers::~ClassicNumbers() { ::uselocale(static_cast<locale_t>(previous_)); }

std::string format(const char* fmt, ...) {
    const ClassicNumbers classic;
    va_list args;
    va_start(args, fmt);
    // The first vsnprintf consumes args, so a copy is taken beforehand for a second pass.
    va_list copy;
    va_copy(copy, args);
    char small[256];
    int n = std::vsnprintf(small, sizeof small, fmt, args);
    va_end(args);
    std::string out;
    // A formatting error gives the empty string.
    if (n < 0) {
        va_end(copy);
        return out;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        out.assign(small, static_cast<size_t>(n));
    } else {
        // A result that does not fit the 256-byte buffer, say 300 bytes, gets 301 bytes so
        // vsnprintf has room for its terminator, then is trimmed back to 300.
        out.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, copy);
        out.resize(static_cast<size_t>(n));
    }
    va_end(copy);
    return out;
}

std::string fixedText(double value, int precision) {
    // The longest: a sign, 309 integer digits, the point and the decimals.
    char buffer[352];
    // Clamping precision to 0..17 keeps the longest text within the 352 bytes; if to_chars still
    // fails, format under the classic locale writes the same text.
    if (precision < 0) precision = 0;
    if (precision > 17) precision = 17;
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, precision);
    if (result.ec != std::errc{}) return format("%.*f", precision, value);
    return std::string(buffer, result.ptr);
}

std::string integerText(long long value) {
    char buffer[24];
    // 24 bytes hold the longest value, -9223372036854775808 at 20 characters, so to_chars has room
    // for any input.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

long long parseLeadingInteger(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && isBlank(s[i])) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
        negative = s[i] == '-';
        ++i;
    }
    unsigned long long value = 0;
    // Digits build up unsigned; once the value passes LLONG_MAX further digits are consumed but
    // ignored and the result saturates, so "99999999999999999999" gives LLONG_MAX and
    // "-9223372036854775808" gives LLONG_MIN.
    constexpr unsigned long long kLimit = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
    bool overflow = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        if (!overflow) {
            value = value * 10 + static_cast<unsigned>(s[i] - '0');
            if (value > kLimit) overflow = true;
        }
    }
    if (overflow) return negative ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
    return negative ? -static_cast<long long>(value) : static_cast<long long>(value);
}

int parseLeadingInt(std::string_view s) {
    long long v = parseLeadingInteger(s);
    // Saturates again into int: "3000000000" gives INT_MAX.
    if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

double parseLeadingReal(std::string_view s) {
    // strtod needs a terminated buffer; values are short, cut very long inputs.
    char buffer[128];
    // At most 127 bytes are copied, leaving room for the terminator.
    size_t n = s.size() < sizeof buffer - 1 ? s.size() : sizeof buffer - 1;
    s.copy(buffer, n);
    buffer[n] = '\0';
    // Decimal only: "0x10" is the number 0 followed by text, not sixteen.
    size_t at = 0;
    while (at < n && (buffer[at] == ' ' || buffer[at] == '\t')) ++at;
    if (at < n && (buffer[at] == '-' || buffer[at] == '+')) ++at;
    // Ending the string right after the 0 stops strtod_l there, so "-0x1F" reads as a zero.
    if (at + 1 < n && buffer[at] == '0' && (buffer[at + 1] == 'x' || buffer[at + 1] == 'X')) buffer[at + 1] = '\0';
    char* end = nullptr;
    double v = ::strtod_l(buffer, &end, classicLocale());
    // No number at all gives 0.0, as parseLeadingInteger gives 0.
    if (end == buffer) return 0.0;
    return v;
}

std::optional<double> knownRate(std::string_view cell) {
    if (cell.empty()) return std::nullopt;
    const double value = parseLeadingReal(cell);
    // No figure of one machine (TH/s, W, W/T) reaches ten million: such a number is unknown.
    if (!std::isfinite(value) || value < 0 || value > 1e7) return std::nullopt;
    // Any x or X anywhere in the cell, as in "0x10" or "5x", makes the rate unknown even though a
    // leading number was read.
    if (cell.find_first_of("xX") != std::string_view::npos) return std::nullopt;
    return value;
}

std::string_view lookupValue(std::string_view text, std::string_view key) {
    // Only the first match counts and the key is found as a plain substring, so key "A=" also
    // matches inside "XA=5"; for "a=1,b=2|c" and key "b=" the result is "2".
    size_t pos = text.find(key);
    if (pos == std::string_view::npos) return {};
    std::string_view rest = text.substr(pos + key.size());
    size_t end = rest.find_first_of(",|");
    return end == std::string_view::npos ? rest : rest.substr(0, end);
}

std::string_view lookupKeyList(std::string_view text, std::string_view name) {
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        // An item with no "=" never matches; for "x = 1, y=2=3" and name "y" the item "y=2=3"
        // gives "2".
        std::string_view item =
            trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        size_t eq = item.find('=');
        if (eq != std::string_view::npos && trim(item.substr(0, eq)) == name) {
            std::string_view rest = item.substr(eq + 1);
            size_t second = rest.find('=');
            return trim(second == std::string_view::npos ? rest : rest.substr(0, second));
        }
        if (comma == std::string_view::npos) return {};
        start = comma + 1;
    }
}

size_t utf8CharacterLength(std::string_view s, size_t i) {
    if (i >= s.size()) return 0;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
    } else return 0;
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        const unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and code points past U+10FFFF are rejected: C0 80 decodes
    // to 0, below 0x80, so it gives 0.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

bool isValidUtf8(std::string_view s) {
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        // Eight ASCII bytes at a time: most texts are all ASCII.
        while (i + 8 <= n) {
            uint64_t word;
            // memcpy reads the eight bytes with no alignment need; a byte with its top bit set
            // ends the fast scan and the byte-wise check resumes at that word.
            std::memcpy(&word, s.data() + i, sizeof word);
            if ((word & 0x8080808080808080ULL) != 0) break;
            i += 8;
        }
        if (i >= n) break;
        const size_t len = utf8CharacterLength(s, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string gbkToUtf8(std::string_view s) {
    std::string out;
    // Input is read as GB18030, which covers GBK; when iconv cannot open the conversion the bytes
    // are returned unchanged.
    iconv_t cd = iconv_open("UTF-8", "GB18030");
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(s);
    out.reserve(s.size() * 3 / 2 + 4);
    // iconv takes a non-const char pointer, so the input is copied first.
    std::string input(s);
    char* in = input.data();
    size_t inLeft = input.size();
    char buffer[4096];
    while (inLeft > 0) {
        char* outPtr = buffer;
        size_t outLeft = sizeof buffer;
        size_t r = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        out.append(buffer, static_cast<size_t>(outPtr - buffer));
        if (r == static_cast<size_t>(-1)) {
            // E2BIG means the 4096-byte buffer filled; its bytes are already appended, so the loop
            // resumes where iconv stopped.
            if (errno == E2BIG) continue;
            // Invalid or incomplete sequence: replace one byte and go on.
            out += "\xEF\xBF\xBD";
            ++in;
            --inLeft;
        }
    }
    iconv_close(cd);
    return out;
}

std::string toUtf8(std::string_view s) { return isValidUtf8(s) ? std::string(s) : gbkToUtf8(s); }

std::string toValidUtf8(std::string_view s) {
    if (isValidUtf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + s.size() / 2);
    size_t start = 0;
    while (start < s.size()) {
        // A stretch ends before the next separator (which is copied as it is).
        size_t end = start;
        while (end < s.size() && static_cast<unsigned char>(s[end]) >= 0x40 && s[end] != '|') ++end;
        const std::string_view stretch = s.substr(start, end - start);
        if (isValidUtf8(stretch)) out.append(stretch);
        else out += gbkToUtf8(stretch);
        if (end < s.size()) out += s[end];
        // When the stretch reached the end, start passes s.size() and the loop ends.
        start = end + 1;
    }
    return out;
}

// Valid text is viewed in place, so the caller's bytes must outlive this object; copying is
// deleted, which also leaves no implicit move, because a copy's view_ would still point into the
// original's copy_.
ValidUtf8Text::ValidUtf8Text(std::string_view text) : view_(text) {
    if (isValidUtf8(text)) return;
    converted_ = true;
    copy_ = toValidUtf8(text);
    view_ = copy_;
}

std::string_view cutUtf8(std::string_view s, size_t maxBytes) {
    if (s.size() <= maxBytes) return s;
    size_t n = maxBytes;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

}  // namespace tarnix
