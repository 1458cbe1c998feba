#pragma once
// Crash dumps: a fatal signal writes log/minidump<yyyymmddHHMMSS>.dmp below the working folder
// (signal, registers, the crashing thread's backtrace and stack memory, the threads of the
// process, the map of loaded modules and the names of the environment's variables), then lets
// the process end with that signal. No value of the environment and no registered secret (the
// passwords and keys of the settings) is written: where stack memory holds one, its bytes are
// written as '*'.

#include <cstddef>
#include <string_view>
#include <thread>
#include <utility>

namespace tarnix {

// Installs the handler for SIGSEGV, SIGABRT, SIGBUS, SIGFPE and SIGILL on an alternate stack.
// Writes "InitMinDump Failure" to the log when it cannot.
void InitMinDump();

// A text the dumps must not show (a password, a key): up to 32 secrets of at most 255 bytes
// each; texts shorter than 3 bytes are not registered (they would blank common bytes). Safe to
// call from any thread; the dump writer reads them without a lock.
void addCrashDumpSecret(std::string_view secret);
// The number of secrets registered.
int crashDumpSecretCount();
// Overwrites with '*' every registered secret and every byte of `memory` (which was copied from
// the address `origin`) that lies inside an environment variable's value. Used by the dump
// writer; async-signal-safe.
void redactDumpMemory(char* memory, size_t size, unsigned long long origin);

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
