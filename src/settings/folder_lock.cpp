#include "settings/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace tarnix {

ProgramFolderLock::~ProgramFolderLock() { release(); }

std::string ProgramFolderLock::lockFilePath(const std::string& settingFolder) {
    return settingFolder + "/tarnixtool.lock";
}

ProgramFolderLock::Result ProgramFolderLock::acquire(const std::string& settingFolder) {
    if (fd_) return Result::Acquired;
    const std::string path = lockFilePath(settingFolder);
    // Reading is enough for flock; the file holds nothing and only its owner may lock it.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return Result::Unavailable;
    int rc;
    do {
        rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return errno == EWOULDBLOCK ? Result::HeldElsewhere : Result::Unavailable;
    fd_ = std::move(fd);
    return Result::Acquired;
}

void ProgramFolderLock::release() {
    fd_.reset();  // closing the only descriptor releases the lock
}

}  // namespace tarnix
