/*
 * Turns a fatal signal into a dump file, then ends the process with that same signal. InitMinDump
 * records the time zone offset, loads the unwinder, gives the calling thread a static alternate
 * stack and installs crashHandler; other threads get their own stack from AlternateSignalStack.
 * crashHandler calls writeDump, which writes through write() with fixed-size buffers, copies the
 * stack through process_vm_readv and passes that copy through redactDumpMemory before writing it.
 * Secrets reach the redaction through a fixed table that addCrashDumpSecret fills under a mutex
 * and publishes through an atomic count, which the handler reads without locking.
 */
#include "diagnostics/crash_handler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

extern char** environ;

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/log.h"

namespace tarnix {

namespace {

// The set that install registers and that ensureCrashHandler checks and restores one by one.
constexpr int kSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
constexpr size_t kAltStackSize = 64 * 1024;
// The most stack bytes the dump copies; a failed read is retried with half the size, down to 256
// bytes.
constexpr size_t kStackCopy = 64 * 1024;

constexpr int kMaxSecrets = 32;
constexpr size_t kMaxSecretBytes = 255;
// Filled by addCrashDumpSecret before the count that publishes them.
char gSecrets[kMaxSecrets][kMaxSecretBytes];
// Only the entries below gSecretCount are valid; each holds the length of the bytes in the
// matching gSecrets row.
size_t gSecretSizes[kMaxSecrets];
// Stored only after a slot is fully written, so a reader that loads the count without the mutex
// never sees a half-copied secret.
std::atomic<int> gSecretCount{0};
// Serialises writers against each other only; the dump writer never takes it.
std::mutex gSecretMutex;

long gUtcOffsetSeconds = 0;  // local time = UTC + offset, taken when installed
// The alternate stack InitMinDump gives its own thread; it is static, so it needs no allocation
// and is never freed.
alignas(16) char gAltStack[kAltStackSize];
// A global and not a local: a 64 KiB array on the 64 KiB alternate stack would use it all up.
char gStackCopy[kStackCopy];

// --- async-signal-safe writing ---

void writeAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    // A short write continues with the remainder; EINTR retries; any other error or a zero-byte
    // write ends the output silently.
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        size -= static_cast<size_t>(n);
    }
}

void writeText(int fd, const char* text) { writeAll(fd, text, std::strlen(text)); }

// Digits are produced least significant first and then reversed, with zeros padded up to width.
// For example, writeNumber(fd, 255, 16, 4) builds "ff00", pads it and writes "00ff". At most 30
// digits are written.
void writeNumber(int fd, unsigned long long v, unsigned base = 10, int width = 0) {
    char buffer[32];
    int n = 0;
    do {
        const unsigned digit = static_cast<unsigned>(v % base);
        buffer[n++] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
        v /= base;
    } while (v != 0 && n < 30);
    while (n < width && n < 30) buffer[n++] = '0';
    char out[32];
    for (int i = 0; i < n; ++i) out[i] = buffer[n - 1 - i];
    writeAll(fd, out, static_cast<size_t>(n));
}

// Always 16 hex digits after "0x", so 0x1000 is written as 0x0000000000001000 and addresses line
// up in the dump.
void writeHex(int fd, unsigned long long v) {
    writeText(fd, "0x");
    writeNumber(fd, v, 16, 16);
}

// Copies a whole file (the kernel's view of the process) into the dump.
void copyFile(int fd, const char* path) {
    // A file that cannot be opened adds nothing; a read error ends the copy with whatever part was
    // already written.
    int in = ::open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0) return;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        writeAll(fd, buffer, static_cast<size_t>(n));
    }
    ::close(in);
}

// Days since 1970-01-01 → civil date (proleptic Gregorian).
void civilFromDays(long long z, int& y, unsigned& m, unsigned& d) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long yy = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int>(yy + (m <= 2));
}

// Like writeNumber in base 10, but into a buffer. Digits that do not fit before `end` are dropped,
// so the output is cut short rather than overflowing.
void appendNumber(char*& p, char* end, unsigned long long v, int width) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0 && n < 20);
    while (n < width && n < 20) digits[n++] = '0';
    while (n > 0 && p < end) *p++ = digits[--n];
}

bool ourHandlerInstalled(int sig);
void crashHandler(int sig, siginfo_t* info, void* context);

// The order matters: the cheap facts come first, so a dump that is cut short by a second fault
// still holds the signal, the registers and the backtrace.
void writeDump(int sig, siginfo_t* info, void* context) {
    char name[64];
    // localtime cannot be called safely here, so the local time is the UTC clock plus the offset
    // taken when InitMinDump ran.
    crashDumpName(static_cast<long long>(::time(nullptr)) + gUtcOffsetSeconds, name, sizeof name);
    // The dump holds raw stack memory (keys, passwords): the owner's alone, also when it
    // replaces an older dump of the same second.
    int fd = ::open(name, O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Only a missing folder is retried, once, after mkdir; any other open failure, or a second
    // failure, leaves no dump at all.
    if (fd < 0 && errno == ENOENT) {
        // A verb sets up no logging and so made no log folder: the dump makes it (the owner's only).
        ::mkdir("log", 0700);
        fd = ::open(name, O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
    }
    if (fd < 0) return;
    ::fchmod(fd, 0600);

    writeText(fd, "TarnixTool crash dump\nsignal: ");
    writeNumber(fd, static_cast<unsigned>(sig));
    writeText(fd, " (");
    writeText(fd, sigabbrev_np(sig) != nullptr ? sigabbrev_np(sig) : "?");
    writeText(fd, ")\ncode: ");
    writeNumber(fd, info != nullptr ? static_cast<unsigned>(info->si_code) : 0);
    writeText(fd, "\nfault address: ");
    writeHex(fd, info != nullptr ? reinterpret_cast<unsigned long long>(info->si_addr) : 0);
    writeText(fd, "\nprocess: ");
    writeNumber(fd, static_cast<unsigned>(::getpid()));
    writeText(fd, "\nthread: ");
    writeNumber(fd, static_cast<unsigned long long>(::syscall(SYS_gettid)));

    // Stays 0 on other architectures or without a context, and in that case the stack memory
    // section is skipped.
    unsigned long long stackPointer = 0;
#if defined(__x86_64__)
    if (context != nullptr) {
        const auto* uc = static_cast<const ucontext_t*>(context);
        writeText(fd, "\nrip: ");
        writeHex(fd, static_cast<unsigned long long>(uc->uc_mcontext.gregs[REG_RIP]));
        writeText(fd, "\nrsp: ");
        stackPointer = static_cast<unsigned long long>(uc->uc_mcontext.gregs[REG_RSP]);
        writeHex(fd, stackPointer);
        writeText(fd, "\nrbp: ");
        writeHex(fd, static_cast<unsigned long long>(uc->uc_mcontext.gregs[REG_RBP]));
    }
#else
    (void)context;
#endif

    writeText(fd, "\n\n== backtrace of the crashing thread ==\n");
    void* frames[128];
    // backtrace_symbols_fd writes the symbol text straight to the file instead of returning
    // allocated strings; at most 128 frames are kept.
    const int count = ::backtrace(frames, 128);
    ::backtrace_symbols_fd(frames, count, fd);

    writeText(fd, "\n== threads ==\n");
    // The status file carries the process's Threads count and its signal masks.
    copyFile(fd, "/proc/self/status");

    writeText(fd, "\n== loaded modules ==\n");
    copyFile(fd, "/proc/self/maps");

    // The environment's names only: its values (a password among them) stay out of the dump.
    writeText(fd, "\n== environment (names only) ==\n");
    // Only the bytes before the first '=' are written; an entry without '=' is written whole.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const char* text = *entry;
        size_t length = 0;
        while (text[length] != '\0' && text[length] != '=') ++length;
        writeAll(fd, text, length);
        writeText(fd, "\n");
    }

    if (stackPointer != 0) {
        // Read through the kernel: a bad address fails the call instead of faulting again.
        iovec local{gStackCopy, kStackCopy};
        iovec remote{reinterpret_cast<void*>(stackPointer), kStackCopy};
        ssize_t n = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
        // Halves the size while the read fails. For example, if only 5000 readable bytes lie above
        // rsp, 64, 32, 16 and 8 KiB fail, and 4 KiB is tried next.
        for (size_t size = kStackCopy / 2; n < 0 && size >= 256; size /= 2) {
            local.iov_len = remote.iov_len = size;
            n = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
        }
        if (n > 0) {
            // Redaction happens on the copy, before any byte of it reaches the file, with rsp as
            // the copy's address.
            redactDumpMemory(gStackCopy, static_cast<size_t>(n), stackPointer);
            writeText(fd, "\n== stack memory from rsp (");
            writeNumber(fd, static_cast<unsigned long long>(n));
            writeText(fd, " bytes) ==\n");
            writeAll(fd, gStackCopy, static_cast<size_t>(n));
            writeText(fd, "\n");
        }
    }
    ::fsync(fd);
    ::close(fd);
}

// During the handler the signal is blocked, because SA_NODEFER is not set; it is unblocked after
// the default action is restored, so raise ends the process. _exit covers a raise that returns.
void crashHandler(int sig, siginfo_t* info, void* context) {
    writeDump(sig, info, context);
    // End the process with the same signal (default action) so callers see what happened.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
}

// SA_ONSTACK runs the handler on the thread's alternate stack when it has one; the empty mask
// blocks only the signal being handled.
bool install(int sig) {
    struct sigaction action {};
    action.sa_sigaction = crashHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    return ::sigaction(sig, &action, nullptr) == 0;
}

// True only for a SA_SIGINFO handler that is this very function, so a replacement by a library
// counts as missing.
bool ourHandlerInstalled(int sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) return false;
    return (current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == crashHandler;
}

void blank(char* memory, size_t from, size_t to) {
    for (size_t k = from; k < to; ++k) memory[k] = '*';
}

}  // namespace

// A duplicate is ignored, so registering the same password twice uses one slot; a 300-byte secret
// is stored as its first 255 bytes.
void addCrashDumpSecret(std::string_view secret) {
    if (secret.size() < 3) return;
    if (secret.size() > kMaxSecretBytes) secret = secret.substr(0, kMaxSecretBytes);
    std::lock_guard lock(gSecretMutex);
    const int count = gSecretCount.load();
    for (int k = 0; k < count; ++k)
        if (gSecretSizes[k] == secret.size() && std::memcmp(gSecrets[k], secret.data(), secret.size()) == 0) return;
    // Once all 32 slots are full, later secrets are dropped without notice.
    if (count >= kMaxSecrets) return;
    std::memcpy(gSecrets[count], secret.data(), secret.size());
    gSecretSizes[count] = secret.size();
    gSecretCount.store(count + 1);
}

int crashDumpSecretCount() { return gSecretCount.load(); }

// Works in two passes: the environment values that overlap the copied address range, then every
// copy of a registered secret found anywhere in the copy.
void redactDumpMemory(char* memory, size_t size, unsigned long long origin) {
    // The bytes of the environment's values that lie in the copied range.
    const unsigned long long end = origin + size;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const char* text = *entry;
        size_t length = 0;
        while (text[length] != '\0') ++length;
        size_t equals = 0;
        while (equals < length && text[equals] != '=') ++equals;
        const auto valueStart = reinterpret_cast<unsigned long long>(text) + equals + 1;
        const auto valueEnd = reinterpret_cast<unsigned long long>(text) + length;
        // Skips entries that have no '=' and values that lie wholly outside the range. For
        // example, with origin 1000, size 100 and a value at 1090 to 1110, the bytes from 90 to
        // 100 of the copy are blanked.
        if (equals >= length || valueEnd <= origin || valueStart >= end) continue;
        const unsigned long long from = valueStart > origin ? valueStart : origin;
        const unsigned long long to = valueEnd < end ? valueEnd : end;
        blank(memory, static_cast<size_t>(from - origin), static_cast<size_t>(to - origin));
    }
    // Copies of the registered secrets anywhere in the range.
    const int count = gSecretCount.load();
    for (int k = 0; k < count; ++k) {
        const size_t length = gSecretSizes[k];
        if (length == 0 || length > size) continue;
        // Matches are searched at every offset; after a match, the scan resumes at its end. For
        // "aaa" in "aaaa", bytes 0 to 3 are blanked and the last 'a' stays.
        for (size_t at = 0; at + length <= size; ++at) {
            if (memory[at] == gSecrets[k][0] && std::memcmp(memory + at, gSecrets[k], length) == 0) {
                blank(memory, at, at + length);
                at += length - 1;
            }
        }
    }
}

// For example, 0 gives log/minidump19700101000000.dmp. For -1, C++ division gives days 0 and rest
// -1; the fix-up turns this into day -1 and rest 86399, which gives 19691231235959.
void crashDumpName(long long localSeconds, char* out, unsigned size) {
    if (size == 0) return;
    char* p = out;
    // One byte is kept for the terminator; a buffer too small for the whole name gets a cut-off
    // name.
    char* end = out + size - 1;
    for (const char* s = "log/minidump"; *s != '\0' && p < end; ++s) *p++ = *s;
    long long days = localSeconds / 86400;
    long long rest = localSeconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    int y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    appendNumber(p, end, static_cast<unsigned long long>(y), 4);
    appendNumber(p, end, m, 2);
    appendNumber(p, end, d, 2);
    appendNumber(p, end, static_cast<unsigned long long>(rest / 3600), 2);
    appendNumber(p, end, static_cast<unsigned long long>(rest % 3600 / 60), 2);
    appendNumber(p, end, static_cast<unsigned long long>(rest % 60), 2);
    for (const char* s = ".dmp"; *s != '\0' && p < end; ++s) *p++ = *s;
    *p = '\0';
}

// Must run before a crash can be caught and on a thread that should use gAltStack, since
// sigaltstack applies only to the calling thread.
void InitMinDump() {
    // Everything the handler needs is prepared now: the time zone offset, and the unwinder
    // (backtrace loads it lazily, which is not safe inside a signal handler).
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    gUtcOffsetSeconds = local.tm_gmtoff;
    void* warmUp[2];
    ::backtrace(warmUp, 2);

    stack_t alternate{};
    alternate.ss_sp = gAltStack;
    alternate.ss_size = sizeof gAltStack;
    // install is called before the && so that every signal is attempted even after an earlier
    // failure; the one log line covers all of them.
    bool ok = ::sigaltstack(&alternate, nullptr) == 0;
    for (int sig : kSignals) ok = install(sig) && ok;
    if (!ok) logInfo("InitMinDump Failure");
}

// Leaves the thread untouched when its stack setting cannot be read or it already has an alternate
// stack; in both cases installed() stays false.
AlternateSignalStack::AlternateSignalStack() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
    // A guard page below the stack: a handler that overflows it faults instead of writing over
    // other memory. Pages are committed only when the handler touches them.
    const long page = ::sysconf(_SC_PAGESIZE);
    // Falls back to 4096 when the page size cannot be read.
    const size_t guard = page > 0 ? static_cast<size_t>(page) : 4096;
    const size_t size = kSize + guard;
    void* mapping =
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) return;
    ::mprotect(mapping, guard, PROT_NONE);
    stack_t alternate{};
    alternate.ss_sp = static_cast<char*>(mapping) + guard;
    alternate.ss_size = kSize;
    // On failure the mapping is released and mapping_ stays null, so the destructor does nothing.
    if (::sigaltstack(&alternate, nullptr) != 0) {
        ::munmap(mapping, size);
        return;
    }
    mapping_ = mapping;
    mappingSize_ = size;
}

AlternateSignalStack::~AlternateSignalStack() {
    if (mapping_ == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    // Only unmapped once the thread no longer uses it (it cannot be on it here, but a failed
    // switch must never leave the kernel pointing at freed memory).
    if (::sigaltstack(&off, nullptr) == 0) ::munmap(mapping_, mappingSize_);
}

bool threadHasAlternateSignalStack() {
    stack_t current{};
    return ::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0;
}

// Counts only the signals that were missing and could be registered again, so 0 means nothing had
// been replaced, or that reinstalling failed.
int ensureCrashHandler() {
    int restored = 0;
    for (int sig : kSignals) {
        if (!ourHandlerInstalled(sig) && install(sig)) ++restored;
    }
    return restored;
}

}  // namespace tarnix
