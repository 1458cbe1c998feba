// The binding list file (setting/ip-binding.ini) as the window, `listen`, `bind` and the
// scanner's position lookup read it: whatever Count says, the rows come from the keys the file
// holds, so memory follows the file's size.
#include <cstdlib>

#include "bind/binding_file.h"
#include "fuzz_support.h"
#include "settings/ini_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tarnix;
    const IniDocument document = IniDocument::fromBytes(fuzz::asText(data, size));
    const IniSection section = document.section("IP");
    const BindingFileContents contents = bindingFileContents(section);
    // Every row needs a key line of at least "IP0=" in the input.
    if (contents.rows.size() > size / 4) std::abort();
    for (const BindingRow& row : contents.rows) {
        const BindingRow back = bindingRowFromText(bindingRowText(row));
        if (back[BindingColumn::SourceIp] != row[BindingColumn::SourceIp]) std::abort();
    }
    return 0;
}
