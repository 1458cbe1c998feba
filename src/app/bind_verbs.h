#pragma once
// The verbs of the binding list:
//   tarnixtool [--home DIR] listen [--address A] [--port N] [--room R --shelf S --layer L
//              --position P --step K] [--out FILE] [--count N]
//   tarnixtool [--home DIR] [--workers N] [--yes] [--dry-run] bind scan|set-ip|reboot
//              [--netmask M --gateway G --dns D --broadcast B] [--list FILE] [--save] [TARGET...]
// `listen` records announcements as rows with rack places until Ctrl-C; `bind` runs the three
// operations of the detect-and-bind window over the list, one line per row.

#include <string>
#include <string_view>
#include <vector>

#include "app/operation_verbs.h"

namespace tarnix {

bool isBindVerb(std::string_view word);
// True when the first word after the global options is `listen` or `bind`.
bool isBindCommandLine(const std::vector<std::string>& args);
// Exit code: 0 every row succeeded (listen: ended normally), 1 any failed, 2 bad usage or input.
int runBindCommandLine(const std::vector<std::string>& args, const VerbStreams& streams = {});

}  // namespace tarnix
