#pragma once
// A small JSON reader and writer for the simulator's fleet files and journal lines (the tests
// read the journal with it too).

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace minersim::json {

// A tagged record: only the member matching kind carries the value, the rest keep their defaults.
// Objects are a std::map, so keys come out sorted, and a repeated key keeps the last value read.
struct Value {
    enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
    bool boolean = false;
    double number = 0;
    std::string string;
    std::vector<Value> array;
    std::map<std::string, Value> object;

    bool isNull() const { return kind == Kind::Null; }
    bool has(const std::string& key) const { return kind == Kind::Object && object.count(key) != 0; }
    // Returns a shared static null for a non-object or a missing key, so chained lookups such as
    // doc["a"]["b"] never throw and the reference stays valid.
    const Value& operator[](const std::string& key) const {
        static const Value kNull;
        if (kind != Kind::Object) return kNull;
        auto it = object.find(key);
        return it == object.end() ? kNull : it->second;
    }
    long long asInt(long long fallback = 0) const {
        // Numbers are truncated toward zero by the cast: 3.9 gives 3, -3.9 gives -3.
        if (kind == Kind::Number) return static_cast<long long>(number);
        if (kind == Kind::String) {
            try {
                // Base 0 accepts prefixes: "0x1a" gives 26 and "017" gives 15 (octal); stoll stops
                // at the first invalid character, so "12abc" gives 12.
                return std::stoll(string, nullptr, 0);
            } catch (...) {
                return fallback;
            }
        }
        if (kind == Kind::Bool) return boolean ? 1 : 0;
        return fallback;
    }
    std::string asString(const std::string& fallback = {}) const {
        if (kind == Kind::String) return string;
        if (kind == Kind::Number) {
            char b[64];
            // Seventeen significant digits keep a double's value exactly: 3 gives "3", 0.1 gives
            // "0.10000000000000001".
            std::snprintf(b, sizeof b, "%.17g", number);
            return b;
        }
        if (kind == Kind::Bool) return boolean ? "true" : "false";
        return fallback;
    }
    bool asBool(bool fallback = false) const {
        if (kind == Kind::Bool) return boolean;
        // Strings never count as booleans here; "true" as a string returns the fallback.
        if (kind == Kind::Number) return number != 0;
        return fallback;
    }
};

class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}
    Value parse() {
        Value v = value();
        space();
        // Only whitespace may follow the top-level value.
        if (i_ != s_.size()) fail("trailing characters");
        return v;
    }

private:
    [[noreturn]] void fail(const char* what) {
        throw std::runtime_error(std::string("JSON: ") + what + " at offset " + std::to_string(i_));
    }
    void space() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    // Skips whitespace, then consumes c only if it is next; the caller decides whether its absence
    // is an error.
    bool eat(char c) {
        space();
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    void expect(char c) {
        if (!eat(c)) fail("unexpected character");
    }
    bool word(std::string_view w) {
        if (s_.substr(i_, w.size()) == w) {
            i_ += w.size();
            return true;
        }
        return false;
    }
    Value value() {
        // Caps nesting at 64 levels so deeply nested input fails instead of exhausting the stack.
        if (++depth_ > 64) fail("nesting too deep");
        space();
        if (i_ >= s_.size()) fail("unexpected end");
        Value v;
        const char c = s_[i_];
        if (c == '{') {
            ++i_;
            v.kind = Value::Kind::Object;
            if (!eat('}')) {
                // A trailing comma before } fails in stringBody with "string expected", since
                // another key must follow each comma.
                do {
                    space();
                    std::string key = stringBody();
                    expect(':');
                    v.object[key] = value();
                } while (eat(','));
                expect('}');
            }
        } else if (c == '[') {
            ++i_;
            v.kind = Value::Kind::Array;
            if (!eat(']')) {
                // A trailing comma before ] sends ']' to value(), which falls to the number branch
                // and fails there.
                do v.array.push_back(value());
                while (eat(','));
                expect(']');
            }
        } else if (c == '"') {
            v.kind = Value::Kind::String;
            v.string = stringBody();
        } else if (word("true")) {
            v.kind = Value::Kind::Bool;
            v.boolean = true;
        } else if (word("false")) {
            v.kind = Value::Kind::Bool;
        } else if (word("null")) {
        } else {
            const size_t start = i_;
            while (i_ < s_.size() && std::string_view("+-0123456789.eE").find(s_[i_]) != std::string_view::npos) ++i_;
            if (start == i_) fail("unexpected character");
            v.kind = Value::Kind::Number;
            try {
                v.number = std::stod(std::string(s_.substr(start, i_ - start)));
            } catch (...) {
                fail("bad number");
            }
        }
        --depth_;
        return v;
    }
    std::string stringBody() {
        // Expects the offset on the opening quote; callers skip whitespace first.
        if (i_ >= s_.size() || s_[i_] != '"') fail("string expected");
        ++i_;
        std::string out;
        while (i_ < s_.size() && s_[i_] != '"') {
            char c = s_[i_++];
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i_ >= s_.size()) fail("bad escape");
            c = s_[i_++];
            switch (c) {
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'u': {
                    if (i_ + 4 > s_.size()) fail("bad escape");
                    const unsigned code = unsigned(std::stoul(std::string(s_.substr(i_, 4)), nullptr, 16));
                    i_ += 4;
                    if (code < 0x100) {
                        out += char(code);  // a byte, as quote() writes it
                    } else if (code < 0x800) {
                        out += char(0xC0 | (code >> 6));
                        out += char(0x80 | (code & 0x3F));
                    } else {
                        out += char(0xE0 | (code >> 12));
                        out += char(0x80 | ((code >> 6) & 0x3F));
                        out += char(0x80 | (code & 0x3F));
                    }
                    break;
                }
                default:
                    out += c;
            }
        }
        if (i_ >= s_.size()) fail("unterminated string");
        ++i_;
        return out;
    }

    std::string_view s_;
    size_t i_ = 0;
    int depth_ = 0;
};

inline Value parse(std::string_view text) { return Parser(text).parse(); }

// A JSON string literal; bytes that are not printable ASCII are written as \u00XX so any byte
// sequence survives the round trip through the reader above.
inline std::string quote(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        // Only the quote and the backslash need a backslash; printable ASCII from 0x20 to 0x7E is
        // copied.
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += char(c);
        } else {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        }
    }
    return out + "\"";
}

}  // namespace minersim::json
