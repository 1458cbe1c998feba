/*
 * Takes and inspects an exclusive, non-waiting flock on a lock file inside a setting folder.
 * acquire opens the file, read-write or else read-only, and checks that it is a regular file. It
 * then locks it and keeps the descriptor in fd_, writing this process's id into the file.
 * announceReloadOnHangup rewrites that text with the reload word added. holderOf, called from any
 * process, probes with a shared lock: a grant means nobody holds it, EWOULDBLOCK means someone
 * does, and then the pid and reload word are parsed from the file. release and the destructor drop
 * the lock by resetting fd_.
 */
#include "settings/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarnix {

namespace {

constexpr const char* kReloadWord = "reload=SIGHUP";

// Retries only when a signal interrupts the call; with LOCK_NB a lock held elsewhere fails at once
// with EWOULDBLOCK instead of waiting, and callers read errno after a nonzero return.
int lockWithoutWaiting(int fd, int operation) {
    int rc;
    do {
        rc = ::flock(fd, operation | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

}  // namespace

ProgramFolderLock::~ProgramFolderLock() { release(); }

std::string ProgramFolderLock::lockFilePath(const std::string& settingFolder) {
    return settingFolder + "/tarnixtool.lock";
}

ProgramFolderLock::Result ProgramFolderLock::acquire(const std::string& settingFolder) {
    // flock locks belong to an open file description, so opening the file again here would
    // conflict with the lock fd_ already holds; an object that holds it just reports success.
    if (fd_) return Result::Acquired;
    const std::string path = lockFilePath(settingFolder);
    // Only its owner may open it: a shared lock taken by anybody else would keep the owner out.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
        // A lock file this user may only read (made by an older version): still a lock.
        fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!fd) return Result::Unavailable;
    }
    struct stat st {};
    // O_NOFOLLOW already refuses a symlink at the path; this refuses a directory, FIFO or device,
    // so only a plain file is ever locked.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Result::Unavailable;
    if (lockWithoutWaiting(fd.get(), LOCK_EX) != 0)
        return errno == EWOULDBLOCK ? Result::HeldElsewhere : Result::Unavailable;
    // fd_ is set only once the lock is granted, so held() is true exactly while this object holds
    // it.
    fd_ = std::move(fd);
    // The result is ignored: with the read-only fallback descriptor, ftruncate fails and no id is
    // written, yet the lock still counts as acquired and holderOf then reports Held with pid 0.
    writeHolder(false);
    return Result::Acquired;
}

bool ProgramFolderLock::writeHolder(bool reloadsOnHangup) {
    if (!fd_) return false;
    char line[64];
    // Example: pid 4321 with reloadsOnHangup gives "4321\nreload=SIGHUP\n", and without it
    // "4321\n"; 64 bytes hold any long plus the word.
    const int length = std::snprintf(line, sizeof line, "%ld\n%s%s", static_cast<long>(::getpid()),
                                     reloadsOnHangup ? kReloadWord : "", reloadsOnHangup ? "\n" : "");
    // Truncating first drops a longer earlier text, such as the reload line when the holder
    // rewrites without it.
    if (::ftruncate(fd_.get(), 0) != 0) return false;
    return ::pwrite(fd_.get(), line, static_cast<size_t>(length), 0) == length;
}

bool ProgramFolderLock::announceReloadOnHangup() { return writeHolder(true); }

ProgramFolderLock::Holder ProgramFolderLock::holderOf(const std::string& settingFolder) {
    Holder holder;
    UniqueFd fd(::open(lockFilePath(settingFolder).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
        if (errno != ENOENT) holder.state = Holder::State::Unreadable;
        return holder;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        holder.state = Holder::State::Unreadable;
        return holder;
    }
    // A shared lock granted at once: nobody holds the exclusive one.
    if (lockWithoutWaiting(fd.get(), LOCK_SH) == 0) return holder;
    if (errno != EWOULDBLOCK) {
        holder.state = Holder::State::Unreadable;
        return holder;
    }
    holder.state = Holder::State::Held;
    char text[64] = {};
    // At most 63 bytes are read into a zeroed buffer, so strtol and strstr always find a
    // terminator.
    const ssize_t got = ::pread(fd.get(), text, sizeof text - 1, 0);
    if (got <= 0) return holder;
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    // The id counts only when digits are followed by a line feed and exceed 1:
    // "4321\nreload=SIGHUP\n" gives pid 4321, while an empty or half-written file leaves pid 0
    // with state Held.
    if (end != text && *end == '\n' && pid > 1) holder.pid = static_cast<pid_t>(pid);
    // The reload word is searched only after the pid line, and only when a pid was parsed.
    holder.reloadsOnHangup = holder.pid != 0 && std::strstr(end, kReloadWord) != nullptr;
    return holder;
}

void ProgramFolderLock::release() {
    fd_.reset();  // closing the only descriptor releases the lock
}

}  // namespace tarnix
