// Loading the settings at start-up: every section of system.ini from one reading of the file,
// however large the file has grown (comments, keys of other tools, long values).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "settings/ini_file.h"
#include "settings/tool_settings.h"

namespace {

using namespace tarnix;

// A system.ini of about `megabytes` MB: the real sections and many foreign keys and comments.
std::string makeSystemIni(int megabytes) {
    std::string pattern = "/tmp/tarnix-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    const std::string path = pattern + "/system.ini";
    std::ofstream out(path, std::ios::binary);
    out << "[SETTING]\nLangTypeSel=1\nMinerConnections=500\n[POOLS]\nWorker1=rig\n[TOOL]\nHttpPort=8800\n";
    out << "[EXTRA]\n";
    const size_t target = static_cast<size_t>(megabytes) << 20;
    size_t written = 0;
    for (int i = 0; written < target; ++i) {
        const std::string line =
            "; note " + std::to_string(i) + "\nKey" + std::to_string(i) + "=" + std::string(64, 'v') + "\n";
        out << line;
        written += line.size();
    }
    out << "[CALCULATOR]\nPowerRate=0.5\n";
    return path;
}

void BM_LoadAllSettings(benchmark::State& state) {
    const std::string path = makeSystemIni(static_cast<int>(state.range(0)));
    const IniFile ini(path);
    for (auto _ : state) {
        ToolSettings s = loadAllSettings(ini);
        benchmark::DoNotOptimize(s);
    }
    state.SetLabel(std::to_string(state.range(0)) + " MB");
    std::remove(path.c_str());
}
BENCHMARK(BM_LoadAllSettings)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
