#pragma once
// Whole files read and written safely: a write goes to a temporary file beside the target
// ("<target>.tmp<pid>.<n>"), is flushed to disk and renamed over the target, so a reader sees the
// old file or the new one, never a part; a replaced file keeps its mode and owner. The program's
// own files follow a symbolic link at their name; exports refuse one. Also the clean-up of the
// temporary files an interrupted write left.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tarnix {

// What a symbolic link at the name a file is written to means.
enum class LinkPolicy {
    Follow,  // the program's own files: a link the operator made is written through
    Refuse,  // exports: the name itself is replaced, never what a link there points to
};

// The outcome of a whole-file write.
struct FileWriteResult {
    bool written = false;
    bool refusedLink = false;  // LinkPolicy::Refuse and the name is a symbolic link: nothing written
    int error = 0;             // errno of a failure (ELOOP for a refused link)
    explicit operator bool() const { return written; }
};

// Writes a whole file atomically: temporary file "<target>.tmp<pid>.<n>" in the target's folder,
// flushed, then renamed over the target. A symbolic link is followed: its target is replaced and
// the link stays. A replaced file keeps its mode and owner; a new file is created with `newFileMode`.
bool writeFileAtomically(const std::string& path, std::string_view content, unsigned newFileMode = 0600);
// The same with the content written piece by piece, so a large file is never whole in memory:
// `produce` hands every piece to the writer it is given (which returns false when the file cannot
// be written; `produce` should then stop) and returns false to abandon the file. The target is
// replaced only when every piece was written.
using FileContentWriter = std::function<bool(std::string_view piece)>;
bool writeFileAtomicallyFrom(const std::string& path, const std::function<bool(const FileContentWriter&)>& produce,
                             unsigned newFileMode = 0600);
FileWriteResult writeFileAtomicallyFrom(const std::string& path,
                                        const std::function<bool(const FileContentWriter&)>& produce,
                                        unsigned newFileMode, LinkPolicy links);
FileWriteResult writeFileAtomically(const std::string& path, std::string_view content, unsigned newFileMode,
                                    LinkPolicy links);
// An export (CSV, JSON, the bind list): as writeFileAtomically with LinkPolicy::Refuse, so a
// symbolic link that someone else put at the name in a shared folder is never written through (the
// rename replaces names, not link targets, so a link made after the check is replaced, not
// followed). First removes this target's temporary files that a killed earlier export left.
FileWriteResult writeExportFile(const std::string& path, std::string_view content, unsigned newFileMode = 0644);
// The same written piece by piece (see writeFileAtomicallyFrom).
FileWriteResult writeExportFileFrom(const std::string& path,
                                    const std::function<bool(const FileContentWriter&)>& produce,
                                    unsigned newFileMode = 0644);
// Removes "<name>.tmp<pid>.<n>" files of the target `path` in its folder whose process is gone
// and that belong to this user; returns how many. Other names and live processes' files stay.
size_t removeStaleTemporaryFilesOf(const std::string& path);
// The largest settings file the tool reads (a profile file of the tool is a few KB).
inline constexpr size_t kMaxSettingsFileBytes = size_t{16} << 20;
// Reads a whole regular file of at most `maxBytes`: its bytes, or the errno of the failure
// (ENOENT: no such file; EISDIR: a folder; ENODEV: not a regular file, such as a device, a pipe
// or a socket, which is never read (a pipe would block, /dev/zero never ends); EFBIG: larger
// than `maxBytes`). Opening never waits (a pipe without a writer).
Result<std::string, int> readFileBytes(const std::string& path, size_t maxBytes = kMaxSettingsFileBytes);
// Removes the temporary files an interrupted writeFileAtomically left in a folder. Returns how
// many were removed. Only for a folder no other process is writing to (see ProgramFolderLock).
size_t removeLeftoverTemporaryFiles(const std::string& folder);
// True for a name of the form "<name>.tmp<digits>.<digits>".
bool isLeftoverTemporaryName(std::string_view fileName);

}  // namespace tarnix
