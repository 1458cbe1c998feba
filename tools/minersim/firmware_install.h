#pragma once
// What a simulated miner does with a firmware image: it takes the stream that follows command
// type 7 (or "MT03") piece by piece — the length, then the image — keeping only a checksum and the
// first bytes, checks the image the way a miner would (a known header, its own platform, a
// declared length that fits what arrived), answers, and installs an accepted image: off the
// network for installMs, back with the firmware date of the image's build time and an upgrade
// result for the query of type 21.
//
// The miner's own reading of the image layout; it shares nothing with the tool's file check.
// The journal gets one line per image (bytes announced and received, their CRC-32, verdict),
// never the image itself.

#include <memory>
#include <optional>
#include <string>

#include "event_loop.h"
#include "journal.h"
#include "sim_miner.h"

namespace minersim {

enum class FirmwareGeneration { Typed, Legacy };

// The receiver of one firmware stream. `configuredOutcome`: the reply code (typed) or byte 6
// (legacy) configured for the command, which replaces the miner's own verdict; a refusal installs
// nothing.
std::shared_ptr<StreamReceiver> firmwareReceiver(Journal& journal, uint16_t port, FirmwareGeneration generation,
                                                 std::optional<int> configuredOutcome);

// The text of the upgrade-result query: "upgrade=success", "upgrade=failed" or "upgrade=<word>"
// after an installation, "status=idle" (no result) before one or when the miner never reports.
std::string upgradeResultText(const SimMiner& miner);

}  // namespace minersim
