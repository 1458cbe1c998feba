/*
 * Asks each given address for its API version and auxiliary number, and prints them. detectAll
 * runs a small pool of threads that claim address indices from a shared atomic counter and write
 * each answer into that address's slot of a vector of the same order. runDetectCommand loads only
 * the settings, builds a protocol context and client from them, and prints one "ADDRESS VERSION
 * AUX" line per address.
 */
#include "app/detect_command.h"

#include <atomic>
#include <cstdio>
#include <thread>

#include "cli/terminal_text.h"
#include "common/log.h"
#include "diagnostics/crash_handler.h"
#include "protocol/miner_interface.h"
#include "protocol/static_context.h"
#include "settings/startup.h"

namespace tarnix {

std::vector<DetectedMiner> detectAll(const CMinerInterface& client, const std::vector<std::string>& addresses,
                                     size_t parallel) {
    std::vector<DetectedMiner> results(addresses.size());
    std::atomic<size_t> next{0};
    auto worker = [&] {
        // Each index is taken once through the atomic counter, so each slot is written by one
        // thread only and results needs no lock.
        for (size_t i = next++; i < addresses.size(); i = next++) {
            results[i].address = addresses[i];
            const CMinerInterface::ApiIdentity found = client.getApiVersion(addresses[i]);
            results[i].version = found.version;
            results[i].auxiliary = found.auxiliary;
        }
    };
    // min(parallel, count), but at least one thread: 3 addresses with 256 allowed start 3 threads,
    // and an empty list starts one thread that ends at once.
    const size_t count = std::max<size_t>(1, std::min(parallel, addresses.size()));
    std::vector<std::thread> threads;
    threads.reserve(count);
    for (size_t t = 0; t < count; ++t) threads.push_back(startThread(worker));
    for (auto& thread : threads) thread.join();
    return results;
}

int runDetectCommand(const std::string& home, const std::string& workingFolder,
                     const std::vector<std::string>& addresses, FILE* out) {
    // Settings only: the verb's output is for scripts, so the logger is left unconfigured, and
    // whatever it writes stays off the standard output. The verb only reads: it takes no folder lock.
    (void)workingFolder;
    keepLogOffStandardOutput();
    raiseOpenFileLimit();
    ToolSettings settings;
    if (const auto problem = loadVerbSettings(home, settings)) {
        std::fprintf(stderr, "%s\n", problem->message.c_str());
        return 2;
    }
    const StaticProtocolContext context(settings);
    const CMinerInterface client(context);
    for (const auto& miner : detectAll(client, addresses))
        std::fprintf(out, "%s %d %x\n", cli::escapeControls(miner.address).c_str(), miner.version, miner.auxiliary);
    std::fflush(out);
    return 0;
}

}  // namespace tarnix
