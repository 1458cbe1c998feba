#pragma once
// The realistic reply texts of tests/data/replies, for the benchmarks.

#include <fstream>
#include <sstream>
#include <string>
#include "tarnix_source_dir.h"

namespace tarnix::bench {

inline std::string replyFixture(const char* name) {
    std::ifstream in(std::string(TARNIX_SOURCE_DIR) + "/tests/data/replies/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace tarnix::bench
