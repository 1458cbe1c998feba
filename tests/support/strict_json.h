/*
 * check is the only entry point: it builds a parser whose cursor at_ walks s_ once from the start,
 * and each grammar method consumes its own piece and leaves at_ just past it. Each method returns
 * false on a fault. failed records the message with the current offset, and callers only pass the
 * false upward, so the innermost fault is the one reported. Whitespace is skipped around the top
 * value, and any bytes left after it are a fault.
 */
#pragma once
// A strict check of a JSON text (RFC 8259) as the strictest readers apply it: the grammar, no
// raw control character inside a string, only the defined escapes, a \u escape of four hex
// digits whose surrogates pair up, and the whole text valid UTF-8. Returns the first fault found
// (with its byte offset), or the empty text when the document is well formed.
//
// Reading a document into values goes through the simulated fleet's own reader
// (minersim::json::parse, tools/minersim/json.h), which tests reach only through this header: what
// the tool wrote is read back by code that is not the tool's.

#include <cstdint>
#include <string>
#include <string_view>

#include "../../tools/minersim/json.h"

namespace tarnix::testing {

class StrictJson {
public:
    // Worked example: "[1,]" reads 1, takes the comma, then asks for a value at ']', which falls
    // to number and yields "bad number at byte 3".
    static std::string check(std::string_view text) {
        StrictJson j(text);
        j.blanks();
        if (!j.value(0)) return j.error_;
        j.blanks();
        // For "1 2", the value ends at byte 1, blanks skip to byte 2, and the leftover '2' is
        // reported here.
        if (j.at_ != text.size()) return j.fail("text after the value");
        return {};
    }

private:
    explicit StrictJson(std::string_view text) : s_(text) {}

    // Only the first message is kept, so later calls cannot overwrite the offset of the real
    // fault.
    std::string fail(const std::string& why) {
        if (error_.empty()) error_ = why + " at byte " + std::to_string(at_);
        return error_;
    }
    bool failed(const std::string& why) {
        fail(why);
        return false;
    }
    // Only the four JSON whitespace bytes are skipped; a form feed or a vertical tab stays and is
    // then reported as a fault.
    void blanks() {
        while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) ++at_;
    }
    bool literal(std::string_view word) {
        // substr stops at the end of the text, so a truncated "tru" compares unequal instead of
        // reading past it; "trueX" passes here and the caller reports the X.
        if (s_.substr(at_, word.size()) != word) return failed("bad literal");
        at_ += word.size();
        return true;
    }
    bool value(int depth) {
        // depth counts the enclosing containers, so a value inside more than 512 arrays or objects
        // is refused before recursion gets any deeper.
        if (depth > 512) return failed("nesting too deep");
        if (at_ >= s_.size()) return failed("value expected");
        switch (s_[at_]) {
            case '{':
                return object(depth);
            case '[':
                return array(depth);
            case '"':
                return string();
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case 'n':
                return literal("null");
            default:
                // Any other byte, including a stray '}' or a letter, lands in number and is
                // reported as a bad number.
                return number();
        }
    }
    bool object(int depth) {
        ++at_;
        blanks();
        if (at_ < s_.size() && s_[at_] == '}') return ++at_, true;
        for (;;) {
            blanks();
            // A trailing comma, as in {"a":1,}, comes back here on '}' and fails with "name
            // expected"; string consumes the opening quote itself.
            if (at_ >= s_.size() || s_[at_] != '"') return failed("name expected");
            if (!string()) return false;
            blanks();
            if (at_ >= s_.size() || s_[at_] != ':') return failed("':' expected");
            ++at_;
            blanks();
            if (!value(depth + 1)) return false;
            blanks();
            if (at_ < s_.size() && s_[at_] == ',') {
                ++at_;
                continue;
            }
            if (at_ < s_.size() && s_[at_] == '}') return ++at_, true;
            return failed("',' or '}' expected");
        }
    }
    bool array(int depth) {
        ++at_;
        blanks();
        if (at_ < s_.size() && s_[at_] == ']') return ++at_, true;
        for (;;) {
            blanks();
            if (!value(depth + 1)) return false;
            blanks();
            if (at_ < s_.size() && s_[at_] == ',') {
                ++at_;
                continue;
            }
            if (at_ < s_.size() && s_[at_] == ']') return ++at_, true;
            // "[1 2]" gets here on the '2', because elements need a comma between them.
            return failed("',' or ']' expected");
        }
    }
    // Returns whether at least one digit was consumed, which is what the integer, fraction and
    // exponent parts each require.
    bool digits() {
        const size_t start = at_;
        while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
        return at_ > start;
    }
    // A leading 0 takes no more digits, so for "01" this returns after the 0 and the caller
    // reports the '1'; "-", "1." and "1e" fail, and so does "+1", because no leading plus is
    // accepted.
    bool number() {
        if (at_ < s_.size() && s_[at_] == '-') ++at_;
        if (at_ < s_.size() && s_[at_] == '0') {
            ++at_;
        } else if (!digits()) {
            return failed("bad number");
        }
        if (at_ < s_.size() && s_[at_] == '.') {
            ++at_;
            if (!digits()) return failed("bad fraction");
        }
        if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
            ++at_;
            if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
            if (!digits()) return failed("bad exponent");
        }
        return true;
    }
    int hex4() {
        // On too few bytes or a non-hex digit it returns -1 and at_ does not move; otherwise it
        // consumes four digits, so "00e9" gives 233.
        if (at_ + 4 > s_.size()) return -1;
        int v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s_[at_ + static_cast<size_t>(k)];
            v *= 16;
            if (c >= '0' && c <= '9') v += c - '0';
            else if (c >= 'a' && c <= 'f') v += c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') v += c - 'A' + 10;
            else return -1;
        }
        at_ += 4;
        return v;
    }
    // One UTF-8 character at at_ (not ASCII).
    bool utf8Character() {
        // The lead byte sets the length and its payload bits. For the bytes C3 A9: length 2, code
        // 3, then (3<<6)|0x29 = 0xE9. A continuation byte or a byte from F8 up as the lead is
        // refused.
        const auto c = static_cast<unsigned char>(s_[at_]);
        size_t length;
        uint32_t code;
        if ((c & 0xE0) == 0xC0) length = 2, code = c & 0x1F;
        else if ((c & 0xF0) == 0xE0) length = 3, code = c & 0x0F;
        else if ((c & 0xF8) == 0xF0) length = 4, code = c & 0x07;
        else return failed("invalid UTF-8");
        if (at_ + length > s_.size()) return failed("invalid UTF-8");
        for (size_t k = 1; k < length; ++k) {
            const auto cc = static_cast<unsigned char>(s_[at_ + k]);
            if ((cc & 0xC0) != 0x80) return failed("invalid UTF-8");
            code = (code << 6) | (cc & 0x3F);
        }
        // This refuses overlong forms (C0 80 decodes to 0, below 0x80), UTF-16 surrogates encoded
        // directly, and anything above 0x10FFFF.
        if ((length == 2 && code < 0x80) || (length == 3 && code < 0x800) ||
            (length == 4 && (code < 0x10000 || code > 0x10FFFF)) || (code >= 0xD800 && code <= 0xDFFF))
            return failed("invalid UTF-8");
        at_ += length;
        return true;
    }
    bool string() {
        ++at_;  // the opening quote
        while (at_ < s_.size()) {
            const auto c = static_cast<unsigned char>(s_[at_]);
            if (c == '"') return ++at_, true;
            // Only bytes below 0x20 count here; DEL (0x7F) passes as ordinary text.
            if (c < 0x20) return failed("raw control character in a string");
            if (c >= 0x80) {
                if (!utf8Character()) return false;
                continue;
            }
            if (c != '\\') {
                ++at_;
                continue;
            }
            ++at_;
            // A backslash as the last byte leaves the loop and is reported as an unterminated
            // string.
            if (at_ >= s_.size()) break;
            const char e = s_[at_++];
            if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') continue;
            if (e != 'u') return failed("bad escape");
            const int unit = hex4();
            if (unit < 0) return failed("bad \\u escape");
            if (unit >= 0xDC00 && unit <= 0xDFFF) return failed("lone low surrogate");
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                if (s_.substr(at_, 2) != "\\u") return failed("lone high surrogate");
                at_ += 2;
                const int low = hex4();
                if (low < 0xDC00 || low > 0xDFFF) return failed("lone high surrogate");
            }
        }
        return failed("unterminated string");
    }

    // This is a view, so the checked text must outlive the checker; check's argument does for the
    // length of the call.
    std::string_view s_;
    size_t at_ = 0;
    // Empty means no fault has been recorded yet.
    std::string error_;
};

}  // namespace tarnix::testing
