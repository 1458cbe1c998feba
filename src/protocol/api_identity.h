#pragma once
// What the API version detection tells the frames of a miner: its API version (0 none, 1-3
// legacy frames, 4-14 typed frames, 15+ unsupported) and its auxiliary number (version 14 and
// higher; 0 otherwise).

#include <cstdint>

namespace tarnix {

struct ApiIdentity {
    int version = 0;
    uint32_t auxiliary = 0;
};

}  // namespace tarnix
