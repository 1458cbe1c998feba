#pragma once
// Texts for a terminal: what a miner sends (result words, reasons, cells) is shown with its
// control characters escaped, so that it can neither forge a line nor drive the terminal.

#include <string>
#include <string_view>

namespace tarnix::cli {

// C0 controls and DEL as \n, \r, \t or \xNN; C1 controls as \xNN (a raw byte 0x80-0x9f that
// starts no UTF-8 sequence) or \xc2\xNN (U+0080-U+009F encoded). Everything else unchanged.
std::string escapeControls(std::string_view text);

// "65,534": a count with thousands separators.
std::string withThousands(unsigned long long n);

}  // namespace tarnix::cli
