#pragma once
// Crash dumps: a fatal signal writes log/minidump<yyyymmddHHMMSS>.dmp below the working folder
// (signal, registers, the crashing thread's backtrace and stack memory, the threads of the
// process and the map of loaded modules), then lets the process end with that signal.

#include <cstddef>
#include <thread>
#include <utility>

namespace tarnix {

// Installs the handler for SIGSEGV, SIGABRT, SIGBUS, SIGFPE and SIGILL on an alternate stack.
// Writes "InitMinDump Failure" to the log when it cannot.
void InitMinDump();

// Puts our handler back for every signal where other code replaced it (call after library
// initialisation). Returns the number of handlers restored.
int ensureCrashHandler();

// An alternate signal stack for the calling thread while the object lives, so that the crash
// handler can run (and write its dump) even when the thread's own stack is exhausted. Leaves a
// thread that already has one as it is. Every thread the tool creates holds one for its whole
// body: start them with startThread.
class AlternateSignalStack {
public:
    AlternateSignalStack();
    ~AlternateSignalStack();
    AlternateSignalStack(const AlternateSignalStack&) = delete;
    AlternateSignalStack& operator=(const AlternateSignalStack&) = delete;

    // True when this object installed the thread's alternate stack.
    bool installed() const { return mapping_ != nullptr; }
    static constexpr size_t kSize = 64 * 1024;

private:
    void* mapping_ = nullptr;
    size_t mappingSize_ = 0;
};

// A std::thread whose body runs with an AlternateSignalStack. Throws std::system_error when the
// thread cannot be created, as std::thread does.
template <class Body>
std::thread startThread(Body&& body) {
    return std::thread([body = std::forward<Body>(body)]() mutable {
        AlternateSignalStack crashStack;
        body();
    });
}

// True when the calling thread has an alternate signal stack.
bool threadHasAlternateSignalStack();

// The dump file name for a time: "log/minidump" + "%Y%m%d%H%M%S" + ".dmp".
void crashDumpName(long long localSeconds, char* out, unsigned size);

}  // namespace tarnix
