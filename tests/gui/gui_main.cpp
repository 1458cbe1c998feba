// Runs the window tests offscreen: `gui_tests [CLASS] [QtTest options]`.

#include <QApplication>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gui_support.h"

namespace tarnix::guitest {
// A function-local static, so registrations made while other files run their static initialisers
// find the map already built, whatever order those files initialise in.
std::map<std::string, TestFactory>& testRegistry() {
    static std::map<std::string, TestFactory> registry;
    return registry;
}
}  // namespace tarnix::guitest

int main(int argc, char** argv) {
    // Offscreen is set only when the caller has not chosen a platform already.
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    auto& registry = tarnix::guitest::testRegistry();
    std::vector<char*> args{argv[0]};
    std::string only;
    for (int i = 1; i < argc; ++i) {
        // Only the first argument naming a registered class selects it; every other argument, a
        // second class name included, goes on to QtTest.
        if (only.empty() && registry.count(argv[i]) != 0) only = argv[i];
        else args.push_back(argv[i]);
    }
    int failures = 0;
    for (auto& [name, factory] : registry) {
        if (!only.empty() && name != only) continue;
        auto test = factory();
        failures += QTest::qExec(test.get(), static_cast<int>(args.size()), args.data());
    }
    // One or more failures in any class gives exit status 1.
    return failures == 0 ? 0 : 1;
}
