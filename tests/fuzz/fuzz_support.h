#pragma once
// What every parser fuzz target shares: a context with a small power table folder and a
// position list, so the lookups run too.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "status/power_table.h"
#include "status/reply_context.h"

namespace tarnix::fuzz {

inline std::string_view asText(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

// A data folder made once per process, removed at exit.
inline const std::string& tableFolder() {
    static const std::string folder = [] {
        char pattern[] = "/tmp/tarnix-fuzz-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        std::string path = made != nullptr ? made : "/tmp";
        if (FILE* f = std::fopen((path + "/t3_v20.tsv").c_str(), "w")) {
            std::fputs("T3_V20\t1360\t600\t3352\t96000\nT3_V20\t0\t0\t0\t0\nT3_V20\t-1\t600\t0\t96000\n", f);
            std::fclose(f);
        }
        static std::string removeAtExit = path;
        std::atexit([] {
            std::remove((removeAtExit + "/t3_v20.tsv").c_str());
            ::rmdir(removeAtExit.c_str());
        });
        return path;
    }();
    return folder;
}

inline ParseContext& context(Language lang = Language::English) {
    static PowerTables tables(tableFolder());
    static const PositionList positions = {{"00:00:00:00:00:00", "R0"}, {"A4:BF:01:22:3C:5E", "R1-S2"}, {"", ""}};
    static ParseContext english = [] {
        ParseContext c;
        c.language = Language::English;
        c.powerTables = &tables;
        c.positions = &positions;
        return c;
    }();
    static ParseContext chinese = [] {
        ParseContext c = english;
        c.language = Language::Chinese;
        return c;
    }();
    return lang == Language::English ? english : chinese;
}

}  // namespace tarnix::fuzz
