#pragma once
// The board list ("edevs"), the pool list ("pools"), the status section of the typed
// replies that joins them with the summary, and the chip-type text.

#include <array>
#include <string>
#include <string_view>

#include "record/miner_record.h"
#include "status/reply_context.h"

namespace tarnix {

// Writes per-board values into four cells by the board count and the slots: 4 and 3 boards
// in order, 2 and 1 boards at their slot (a slot outside 0 to 3 writes nothing), any other
// count nothing.
void placePerBoard(MinerRecord& record, int firstCell, int boardCount, const std::array<int, 4>& slots,
                   const std::array<std::string, 4>& values);

// Board list: per-board hash rate, frequency, chips, serial numbers and chip types, and the
// latest valid work of boards 0 to 2.
void parseBoardList(std::string_view text, MinerRecord& record);

// Pool list: "Active Pool" and pools 1 to 3 with their workers.
void parsePoolList(std::string_view text, MinerRecord& record);

// The status section of the type-19 and type-22 replies: the summary, board and pool parts.
// Sets the status text to the running word, or to the fault word with a message in
// "Status Description" for each missing part.
void parseStatusSection(std::string_view text, MinerRecord& record, std::string& status, const ParseContext& context);

// The chip-type text of a chip data text.
std::string chipTypeText(std::string_view chipData);

}  // namespace tarnix
