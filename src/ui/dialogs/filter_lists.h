#pragma once
// The lists behind the table's right-click filters (no Qt: tested directly).

#include <string>
#include <string_view>
#include <vector>

namespace tarnix {

// The miner types offered by the chooser: walking the records' types in order, every non-empty
// type that the list does not yet contain (anywhere, as part of the text) is put in front,
// followed by a comma. The most recently met type comes first.
std::string minerTypeList(const std::vector<std::string>& types);

// The entries of a type list; "," and ";" separate alike, empty entries are skipped.
std::vector<std::string> splitMinerTypes(std::string_view list);

}  // namespace tarnix
