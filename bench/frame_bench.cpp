// Building and enciphering typed frames, the work done for every request to a miner.

#include <benchmark/benchmark.h>

#include <array>

#include "protocol/frame.h"
#include "protocol/frame_cipher.h"
#include "settings/tool_settings.h"

namespace {

using namespace tarnix;

// A typical request: a version 14 miner's login text and a pool setting as the data part.
void BM_BuildAndEncipherTypicalFrame(benchmark::State& state) {
    // The cipher and its keys are set up once, outside the timed loop, so only the per-request
    // work is measured.
    const ProtocolConstants constants = defaults::protocolConstants();
    const FrameCipher cipher(constants.frameKeyA, constants.frameKeyB);
    // The data part carries three pool entries separated by semicolons, each with its URL, worker
    // and one more field.
    const std::string data =
        "stratum+tcp://pool.example.net:3333,worker.001,123;stratum+tcp://pool2.example.net:3333,worker.001,123;"
        "stratum+tcp://pool3.example.net:443,worker.001,123";
    std::array<uint8_t, kFrameBufferSize> frame;
    size_t length = 0;
    for (auto _ : state) {
        // The login text is rebuilt on every iteration, as each real request builds its own; the
        // fixed time keeps every frame the same length.
        const std::string login = buildLoginText("192.168.2.10", 1700000000, "super", "super", 14, 0x1a2b);
        // If the frame cannot be built, value_or gives a length of 0, so nothing is enciphered and
        // frame_bytes reports 0.
        length = buildTypedFrame(frame.data(), 2, login, data.data(), data.size()).value_or(0);
        cipher.encipher(frameKeyFor(14, 2), frame.data(), length);
        benchmark::DoNotOptimize(frame.data());
        // ClobberMemory makes the writes into the frame count as observed, so the build and
        // encipher cannot be optimised away.
        benchmark::ClobberMemory();
    }
    // Every iteration produces the same length, so iterations times the last length gives the
    // bytes processed.
    state.counters["frame_bytes"] = double(length);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(length));
}
BENCHMARK(BM_BuildAndEncipherTypicalFrame);

// The type-0 probe every detection attempt sends.
void BM_BuildAndEncipherProbe(benchmark::State& state) {
    const ProtocolConstants constants = defaults::protocolConstants();
    const FrameCipher cipher(constants.frameKeyA, constants.frameKeyB);
    std::array<uint8_t, kFrameBufferSize> frame;
    for (auto _ : state) {
        const std::string login = buildLoginText("192.168.2.10", 1700000000, "super", "super", 0, 0);
        const size_t length = buildTypedFrame(frame.data(), 0, login, nullptr, 0).value_or(0);
        // The probe passes FrameKey::A directly instead of choosing the key through frameKeyFor.
        cipher.encipher(FrameKey::A, frame.data(), length);
        benchmark::DoNotOptimize(frame.data());
    }
}
BENCHMARK(BM_BuildAndEncipherProbe);

// A full 8 KiB frame, the largest there is.
void BM_EncipherFullFrame(benchmark::State& state) {
    const ProtocolConstants constants = defaults::protocolConstants();
    const FrameCipher cipher(constants.frameKeyA, constants.frameKeyB);
    std::array<uint8_t, kFrameBufferSize> frame{};
    for (auto _ : state) {
        // The frame is enciphered in place, so each iteration enciphers the previous iteration's
        // output again, over all kFrameBufferSize bytes.
        cipher.encipher(FrameKey::B, frame.data(), frame.size());
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.size()));
}
BENCHMARK(BM_EncipherFullFrame);

}  // namespace
