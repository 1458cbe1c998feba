#pragma once
// A protocol header that includes a fleet header: scripts/check-layers.sh must reject it even
// though no protocol source includes it (test layers.check_refuses_upward).
#include "fleet/miner_table.h"
