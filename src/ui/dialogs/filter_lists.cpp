/*
 * Builds the miner-type list the type chooser shows and splits such a list back into its entries.
 */
#include "ui/dialogs/filter_lists.h"

namespace tarnix {

std::string minerTypeList(const std::vector<std::string>& types) {
    std::string list;
    for (const std::string& type : types) {
        if (type.empty() || list.find(type) != std::string::npos) continue;
        // Example: types A, B, A give "A,", then "B,A,"; the second A is already found and
        // skipped.
        list = type + "," + list;
    }
    return list;
}

std::vector<std::string> splitMinerTypes(std::string_view list) {
    std::vector<std::string> out;
    size_t start = 0;
    // A trailing separator leaves end at the size, so that last pass pushes nothing and the loop
    // ends.
    while (start <= list.size()) {
        size_t end = list.find_first_of(",;", start);
        if (end == std::string_view::npos) end = list.size();
        if (end > start) out.emplace_back(list.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace tarnix
