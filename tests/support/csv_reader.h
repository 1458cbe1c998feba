#pragma once
// A CSV reader as a spreadsheet reads a file (RFC 4180): fields separated by commas, records by
// CR LF (a lone LF ends a record too); a field that starts with a quotation mark runs to the
// next lone quotation mark, doubled ones standing for one, and may hold commas and line breaks.
// Written for the tests, independent of the tool's writer.

#include <string>
#include <string_view>
#include <vector>

namespace tarnix::testing {

using CsvRecords = std::vector<std::vector<std::string>>;

// False when the text is not well formed (a quotation mark inside an unquoted field, text after
// a closing quotation mark, an unclosed quoted field).
inline bool readCsv(std::string_view text, CsvRecords& records) {
    records.clear();
    std::vector<std::string> record;
    std::string field;
    size_t i = 0;
    bool fieldStarted = false;
    auto endField = [&] {
        record.push_back(std::move(field));
        field.clear();
        fieldStarted = false;
    };
    auto endRecord = [&] {
        endField();
        records.push_back(std::move(record));
        record.clear();
    };
    while (i < text.size()) {
        const char c = text[i];
        if (!fieldStarted && c == '"') {
            ++i;
            for (;;) {
                if (i >= text.size()) return false;
                if (text[i] == '"') {
                    if (i + 1 < text.size() && text[i + 1] == '"') {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                field += text[i++];
            }
            fieldStarted = true;
            if (i < text.size() && text[i] != ',' && text[i] != '\r' && text[i] != '\n') return false;
            continue;
        }
        if (c == ',') {
            endField();
            ++i;
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            endRecord();
            i += 2;
        } else if (c == '\n') {
            endRecord();
            ++i;
        } else {
            if (c == '"') return false;
            field += c;
            fieldStarted = true;
            ++i;
        }
    }
    if (fieldStarted || !record.empty()) endRecord();
    return true;
}

}  // namespace tarnix::testing
