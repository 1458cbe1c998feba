#pragma once
// The lock on a program folder: one process at a time may change the files of `setting/`.
// An exclusive flock on setting/tarnixtool.lock, held for the life of the process (the kernel
// releases it when the process ends, however it ends). Read-only uses (the detect verb, one
// headless cycle) do not take it. The holder writes its process id into the file, and a
// headless service adds that it reloads its files on SIGHUP, so that `settings set` and
// `sections` can tell the running service about a change.

#include <sys/types.h>

#include <optional>
#include <string>

#include "common/unique_fd.h"

namespace tarnix {

class ProgramFolderLock {
public:
    enum class Result {
        Acquired,       // this process holds the lock
        HeldElsewhere,  // another process (or another lock object) holds it
        Unavailable,    // the lock file cannot be created (read-only folder): nothing is locked
    };

    ProgramFolderLock() = default;
    ~ProgramFolderLock();
    ProgramFolderLock(const ProgramFolderLock&) = delete;
    ProgramFolderLock& operator=(const ProgramFolderLock&) = delete;

    // Takes the lock of a setting folder without waiting; then the file holds this process's id.
    Result acquire(const std::string& settingFolder);
    void release();
    bool held() const { return fd_.valid(); }
    // Writes into the lock file that this process reloads its files on SIGHUP.
    bool announceReloadOnHangup();

    // The process that holds the lock of a setting folder, as its lock file says.
    struct Holder {
        enum class State {
            Free,        // nobody holds the lock (or there is no lock file)
            Held,        // a process holds it; `pid` when the file names one
            Unreadable,  // the lock file cannot be opened (another user's): unknown
        } state = State::Free;
        pid_t pid = 0;
        bool reloadsOnHangup = false;
    };
    static Holder holderOf(const std::string& settingFolder);

    static std::string lockFilePath(const std::string& settingFolder);

private:
    bool writeHolder(bool reloadsOnHangup);

    UniqueFd fd_;  // the only descriptor of the lock file: closing it releases the lock
};

}  // namespace tarnix
