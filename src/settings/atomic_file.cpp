/*
 * Reads and writes whole files with POSIX calls. readFileBytes opens without blocking, accepts
 * only a regular file within a byte bound, and reads it in 64 KiB chunks. Every write entry point
 * ends in writeFileAtomicallyFrom. It resolves the target by the link policy and refuses links and
 * non-regular files. It then creates an exclusive temporary file beside the target, gives it the
 * old file's owner and mode, streams the content, syncs, closes and renames it over the target,
 * and finally syncs the folder. The export writers first sweep the temporary files that dead
 * processes left for that target, while removeLeftoverTemporaryFiles removes every matching name
 * in a folder.
 */
#include "settings/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>

#include "common/strings.h"
#include "common/unique_fd.h"

namespace tarnix {
namespace {

// Together with the pid, it makes each temporary name distinct across the threads and processes
// that write into one folder.
std::atomic<unsigned> gTempCounter{0};

}  // namespace

Result<std::string, int> readFileBytes(const std::string& path, size_t maxBytes) {
    // O_NONBLOCK: opening a pipe without a writer would wait; a regular file ignores the flag.
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file) return Unexpected(errno);
    const int fd = file.get();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Unexpected(errno);
    if (S_ISDIR(st.st_mode)) return Unexpected(EISDIR);
    if (!S_ISREG(st.st_mode)) return Unexpected(ENODEV);
    if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > maxBytes) return Unexpected(EFBIG);
    std::string content;
    content.reserve(static_cast<size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A read interrupted by a signal is retried; any other failure returns its errno.
            if (errno == EINTR) continue;
            return Unexpected(errno);
        }
        if (n == 0) break;
        // A file that grows while it is read is held to the same bound.
        if (content.size() + static_cast<size_t>(n) > maxBytes) return Unexpected(EFBIG);
        content.append(buffer, static_cast<size_t>(n));
    }
    return content;
}

namespace {

// The file a write to `path` replaces: symbolic links followed to their end (the last one may
// point to a file that does not exist yet). Empty when the links loop.
std::string writeTarget(const std::string& path) {
    namespace fs = std::filesystem;
    // Follows at most 40 links. A relative link is taken from the folder of the link that holds
    // it, so conf/a.json pointing to b.json leads to conf/b.json.
    std::string current = path;
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st {};
        // A name that does not exist or is not a link ends the chain, so a link to a missing file
        // makes the write create that file.
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        std::string link(PATH_MAX, '\0');
        const ssize_t n = ::readlink(current.c_str(), link.data(), link.size());
        // A link that cannot be read also ends the chain at the link itself, and the caller then
        // turns it down with ELOOP.
        if (n <= 0) return current;
        link.resize(static_cast<size_t>(n));
        if (link.front() == '/') {
            current = link;
        } else {
            const fs::path folder = fs::path(current).parent_path();
            current = (folder.empty() ? fs::path(link) : folder / link).string();
        }
    }
    return {};
}

// Loops over short writes and retries on EINTR; it returns false with errno left as the failing
// write set it.
bool writeAll(int fd, std::string_view content) {
    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// Syncing the folder makes the rename itself last across a crash. A failure to open or sync the
// folder is ignored, since the file is already in place.
void syncFolderOf(const std::string& file) {
    const std::filesystem::path folder = std::filesystem::path(file).parent_path();
    const UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.get());
}

}  // namespace

bool writeFileAtomically(const std::string& path, std::string_view content, unsigned newFileMode) {
    return writeFileAtomically(path, content, newFileMode, LinkPolicy::Follow).written;
}

FileWriteResult writeFileAtomically(const std::string& path, std::string_view content, unsigned newFileMode,
                                    LinkPolicy links) {
    return writeFileAtomicallyFrom(
        path, [content](const FileContentWriter& write) { return write(content); }, newFileMode, links);
}

bool writeFileAtomicallyFrom(const std::string& path, const std::function<bool(const FileContentWriter&)>& produce,
                             unsigned newFileMode) {
    return writeFileAtomicallyFrom(path, produce, newFileMode, LinkPolicy::Follow).written;
}

FileWriteResult writeFileAtomicallyFrom(const std::string& path,
                                        const std::function<bool(const FileContentWriter&)>& produce,
                                        unsigned newFileMode, LinkPolicy links) {
    FileWriteResult result;
    auto failed = [&result](int error) {
        result.error = error;
        return result;
    };
    std::string target = path;
    if (links == LinkPolicy::Follow) {
        target = writeTarget(path);
        if (target.empty()) return failed(ELOOP);
    }
    struct stat existing {};
    // With Follow, this name is the end of the chain; with Refuse, it is the path itself, so a
    // link there is refused here.
    const bool replacing = ::lstat(target.c_str(), &existing) == 0;
    if (replacing && S_ISLNK(existing.st_mode)) {
        // A followed chain ends at a name that is no link unless a link could not be read.
        result.refusedLink = links == LinkPolicy::Refuse;
        return failed(ELOOP);
    }
    if (replacing && !S_ISREG(existing.st_mode)) return failed(EISDIR);  // never replace a folder or a device

    std::string temporary;
    UniqueFd file;
    // O_EXCL never reuses an existing name, and O_NOFOLLOW refuses a link placed at it; only
    // EEXIST leads to another name, for up to 8 tries. The file starts at 0600, so only its owner
    // can open it until its final mode is set.
    for (int attempt = 0; attempt < 8 && !file; ++attempt) {
        temporary = target + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(gTempCounter.fetch_add(1));
        file.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file && errno != EEXIST) return failed(errno);
    }
    if (!file) return failed(EEXIST);
    const int fd = file.get();

    bool ok = true;
    int error = 0;
    // Keeps the errno of the first failed step, or EIO when errno is 0, for example when produce
    // returns false without a system error.
    auto note = [&](bool step) {
        if (!step && error == 0) error = errno != 0 ? errno : EIO;
        return step;
    };
    if (replacing) {
        // The owner first: changing it may clear set-id bits, which the mode then restores.
        struct stat mine {};
        // fchown runs only when the owner or group differs. When the owner cannot be changed, the
        // group alone is tried, and a failure there is ignored.
        if (::fstat(fd, &mine) == 0 && (mine.st_uid != existing.st_uid || mine.st_gid != existing.st_gid) &&
            ::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
            // Not allowed to give it away: keep at least the group when we may.
            if (::fchown(fd, static_cast<uid_t>(-1), existing.st_gid) != 0) { /* best effort */
            }
        }
        // 07777 keeps the permission, set-id and sticky bits and drops the file type bits.
        ok = note(::fchmod(fd, existing.st_mode & 07777) == 0);
    } else {
        ok = note(::fchmod(fd, static_cast<mode_t>(newFileMode & 07777)) == 0);
    }
    ok = ok && note(produce([fd](std::string_view piece) { return writeAll(fd, piece); }));
    // The order matters. The data is flushed before the rename, so the target never names a file
    // whose content is not on disk. close is checked because it can report a failed write.
    if (ok) ok = note(::fsync(fd) == 0);
    if (!file.close()) ok = note(false);
    if (ok) ok = note(std::rename(temporary.c_str(), target.c_str()) == 0);
    if (!ok) {
        ::unlink(temporary.c_str());
        return failed(error);
    }
    syncFolderOf(target);
    result.written = true;
    return result;
}

// Sweeps the temporaries that dead writers left for this name, then writes without following a
// link at it.
FileWriteResult writeExportFile(const std::string& path, std::string_view content, unsigned newFileMode) {
    removeStaleTemporaryFilesOf(path);
    return writeFileAtomically(path, content, newFileMode, LinkPolicy::Refuse);
}

FileWriteResult writeExportFileFrom(const std::string& path,
                                    const std::function<bool(const FileContentWriter&)>& produce,
                                    unsigned newFileMode) {
    removeStaleTemporaryFilesOf(path);
    return writeFileAtomicallyFrom(path, produce, newFileMode, LinkPolicy::Refuse);
}

size_t removeStaleTemporaryFilesOf(const std::string& path) {
    namespace fs = std::filesystem;
    const fs::path target(path);
    const std::string name = target.filename().string();
    if (name.empty()) return 0;
    const std::string folder = target.has_parent_path() ? target.parent_path().string() : std::string(".");
    const std::string prefix = name + ".tmp";
    size_t removed = 0;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view entryName(entry->d_name);
        if (entryName.size() <= prefix.size() || entryName.compare(0, prefix.size(), prefix) != 0) continue;
        // "<pid>.<n>", both plain digits.
        const std::string_view tail = entryName.substr(prefix.size());
        const size_t dot = tail.find('.');
        // Example: for list.csv, the name list.csv.tmp4242.7 has pid 4242 and counter 7; dot > 10
        // allows at most 10 pid digits.
        if (dot == std::string_view::npos || dot == 0 || dot + 1 == tail.size() || dot > 10) continue;
        const std::string_view pidText = tail.substr(0, dot);
        const std::string_view counterText = tail.substr(dot + 1);
        auto digits = [](std::string_view t) { return t.find_first_not_of("0123456789") == std::string_view::npos; };
        if (!digits(pidText) || !digits(counterText)) continue;
        const long long pid = parseLeadingInteger(pidText);
        // This process's own pid is skipped, since it may be writing one of these files now.
        if (pid <= 0 || pid > INT_MAX || pid == ::getpid()) continue;
        // A process that still lives (or that we may not signal) may be writing it.
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        const std::string file = (fs::path(folder) / std::string(entryName)).string();
        struct stat st {};
        // Only a regular file owned by the effective user is removed; a link, or another user's
        // file, stays.
        if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        if (::unlink(file.c_str()) == 0) ++removed;
    }
    ::closedir(dir);
    return removed;
}

// Example: a.json.tmp12.3 has 3 after the last dot and a.json.tmp12 before it. Once the trailing
// digits go, a.json.tmp is left, which ends in .tmp after at least one character, so it matches.
// .tmp1.2 does not match, since nothing precedes .tmp.
bool isLeftoverTemporaryName(std::string_view name) {
    // "<name>.tmp<digits>.<digits>"
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size()) return false;
    for (char c : name.substr(dot + 1))
        if (c < '0' || c > '9') return false;
    const std::string_view head = name.substr(0, dot);
    size_t digits = head.size();
    while (digits > 0 && head[digits - 1] >= '0' && head[digits - 1] <= '9') --digits;
    if (digits == head.size()) return false;
    const std::string_view before = head.substr(0, digits);
    return before.size() > 4 && before.substr(before.size() - 4) == ".tmp";
}

// Unlike removeStaleTemporaryFilesOf, it checks neither the pid nor the owner, so any regular file
// with a matching name is removed.
size_t removeLeftoverTemporaryFiles(const std::string& folder) {
    size_t removed = 0;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (!isLeftoverTemporaryName(entry->d_name)) continue;
        const std::string path = folder + "/" + entry->d_name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlink(path.c_str()) == 0) ++removed;
    }
    ::closedir(dir);
    return removed;
}

}  // namespace tarnix
