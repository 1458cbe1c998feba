// Power table files: the input becomes the table, then a few lookups read it.
#include <cstdio>

#include "fuzz_support.h"
#include "status/power_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tarnix;
    const std::string path = fuzz::tableFolder() + "/t3_v20.tsv";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    for (int voltage : {0, 1360, -1}) {
        (void)PowerTables::lookupFresh(fuzz::tableFolder(), "t3_v20", voltage, 600, 96000);
        (void)PowerTables::lookupFresh(fuzz::tableFolder(), "", voltage, -1, 0);
    }
    (void)PowerTables::parseRow(fuzz::asText(data, size));
    return 0;
}
