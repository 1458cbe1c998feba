#pragma once
// The lock on a program folder: one process at a time may change the files of `setting/`.
// An exclusive flock on setting/tarnixtool.lock, held for the life of the process (the kernel
// releases it when the process ends, however it ends). Read-only uses (the detect verb, one
// headless cycle) do not take it.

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

    // Takes the lock of a setting folder without waiting.
    Result acquire(const std::string& settingFolder);
    void release();
    bool held() const { return fd_.valid(); }

    static std::string lockFilePath(const std::string& settingFolder);

private:
    UniqueFd fd_;  // the only descriptor of the lock file: closing it releases the lock
};

}  // namespace tarnix
