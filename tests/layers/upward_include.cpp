// A protocol source that reaches up into the fleet. It must not compile with the protocol layer's
// include path (the test layers.upward_include_refused expects the compiler to refuse it).
#include "fleet/miner_table.h"
#include "protocol/frame.h"

int main() { return 0; }
