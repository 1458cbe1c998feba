/*
 * Keeps the vendor's notices and release history up to date and turns the notices into a scrolling
 * caption. VendorDownloads::start clears leftover partial files and runs two threads: one
 * refreshes both notices every refreshInterval and publishes them under mutex_ with a rising
 * generation, the other downloads each release history once. Both go through fetchDocument's retry
 * loop, and the shared stop_ flag ends their waits and aborts transfers in flight.
 * NotificationCaption rebuilds its Marquee when the generation, language or width changes and
 * otherwise moves it on one character per step.
 */
#include "vendor/notifications.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "diagnostics/crash_handler.h"

namespace tarnix {

namespace {

// The vendor's firmware download page (a deployment value, like the home pages).
constexpr const char* kFirmwarePage = "https://www.tarnix.example/server/firmware.html";

bool stopped(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(); }

// Length in bytes of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
size_t sequenceLength(unsigned char lead) {
    // Example: 0xE4 gives 3 and 0xC3 gives 2; continuation bytes and 0xF8 or above give 1, so a
    // broken sequence is passed one byte at a time.
    if (lead >= 0xF0 && lead <= 0xF7) return 4;
    if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
    if (lead >= 0xC0) return 2;
    return 1;
}

}  // namespace

void removeDownloadLeftovers(const ProgramPaths& paths) {
    // Partial downloads are named after their target plus a suffix ("NAME.txt.XXXXXX",
    // "NAME.txt.download"); a process that ended during a transfer leaves them behind.
    std::vector<std::string> prefixes;
    for (const Language language : {Language::Chinese, Language::English}) {
        // The trailing dot spares the kept files: a name must be longer than the prefix, so only a
        // suffixed name matches.
        prefixes.push_back(notificationFile(paths, language) + ".");
        prefixes.push_back(releaseHistoryFile(paths, language) + ".");
    }
    for (const std::string* dir : {&paths.dataDir, &paths.releaseHistoryDir}) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(*dir, ec)) {
            const std::string name = entry.path().string();
            for (const std::string& prefix : prefixes)
                if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
                    ::unlink(name.c_str());
                    break;
                }
        }
    }
}

DownloadSources DownloadSources::from(const ToolSettings& s) {
    return {s.notificationMessageUrlCh, s.notificationMessageUrlEn, s.releaseHistoryUrlCh, s.releaseHistoryUrlEn};
}

std::string notificationFile(const ProgramPaths& paths, Language language) {
    return paths.dataDir +
           (language == Language::Chinese ? "/NotificationMessageChinese.txt" : "/NotificationMessageEnglish.txt");
}

std::string releaseHistoryFile(const ProgramPaths& paths, Language language) {
    return paths.releaseHistoryDir +
           (language == Language::Chinese ? "/ReleaseHistoryChinese.txt" : "/ReleaseHistoryEnglish.txt");
}

std::string contactUsUrl(const ToolSettings& settings, Language language) {
    return language == Language::Chinese ? settings.aboutUsServerUrlCn : settings.aboutUsServerUrlEn;
}

std::string firmwareDownloadPageUrl(Language language) {
    return std::string(kFirmwarePage) + (language == Language::Chinese ? "?locale=cn" : "?locale=en");
}

DocumentFetch fetchDocument(const std::string& url, const std::string& file, int attempts, const DownloadLimits& limits,
                            const std::atomic<bool>* stop) {
    DocumentFetch fetch;
    // Example with attempts 3: a failed transfer, an error page, then a valid text gives attempts
    // 3, invalid 1, valid true. Stop is checked before each attempt; attempts of 0 or less tries
    // nothing.
    while (fetch.attempts < attempts && !stopped(stop)) {
        ++fetch.attempts;
        // A failed transfer counts as an attempt but not as invalid.
        if (!CUtils::DownloadRemoteUrlToLocalFile(url, file, limits, stop)) continue;
        std::string text = CUtils::ReadTextFile(file);
        if (isValidDocument(text)) {
            fetch.text = std::move(text);
            fetch.valid = true;
            break;
        }
        ++fetch.invalid;
    }
    return fetch;
}

NotificationTexts refreshNotifications(const ProgramPaths& paths, const DownloadSources& sources, int attempts,
                                       const DownloadLimits& limits, const std::atomic<bool>* stop) {
    NotificationTexts texts;
    // Both files are scratch space, unlinked after both fetches whatever the outcome, so the
    // notices live only in the returned texts; fetchDocument sets text only for a valid document.
    const std::string chineseFile = notificationFile(paths, Language::Chinese);
    const std::string englishFile = notificationFile(paths, Language::English);
    texts.chinese = fetchDocument(sources.notificationChinese, chineseFile, attempts, limits, stop).text;
    texts.english = fetchDocument(sources.notificationEnglish, englishFile, attempts, limits, stop).text;
    ::unlink(chineseFile.c_str());
    ::unlink(englishFile.c_str());
    return texts;
}

void downloadReleaseHistory(const ProgramPaths& paths, const DownloadSources& sources, int attempts,
                            const DownloadLimits& limits, const std::atomic<bool>* stop) {
    for (const Language language : {Language::Chinese, Language::English}) {
        if (stopped(stop)) return;
        const std::string kept = releaseHistoryFile(paths, language);
        // Each attempt lands beside the kept file; only a valid document replaces it.
        const std::string arriving = kept + ".download";
        const std::string& url =
            language == Language::Chinese ? sources.releaseHistoryChinese : sources.releaseHistoryEnglish;
        const DocumentFetch fetch = fetchDocument(url, arriving, attempts, limits, stop);
        if (fetch.valid) {
            if (std::rename(arriving.c_str(), kept.c_str()) != 0) ::unlink(arriving.c_str());
            continue;
        }
        ::unlink(arriving.c_str());
        // The kept file goes only when every attempt ran and each brought an error page. Example:
        // attempts 3 with invalid 3 removes it; invalid 2 plus one failed transfer, or a stop,
        // keeps it.
        if (fetch.attempts == attempts && fetch.invalid == attempts) ::unlink(kept.c_str());
    }
}

void Marquee::rebuild(std::string_view text, int width) {
    characters_.clear();
    start_ = 0;
    width_ = width;
    std::string flat;
    flat.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // CR LF becomes one blank; a lone CR, LF or tab becomes a blank of its own.
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // CR LF: one blank
        flat += (c == '\r' || c == '\n' || c == '\t') ? ' ' : c;
    }
    while (!flat.empty() && flat.back() == ' ') flat.pop_back();
    // An empty or all-blank text leaves no characters, so step returns an empty caption.
    if (flat.empty()) return;
    // width blanks in front make the text scroll in from the right; a negative width adds none.
    characters_.assign(static_cast<size_t>(width > 0 ? width : 0), " ");
    for (size_t i = 0; i < flat.size();) {
        // The min clamps a sequence cut off at the end of the text to the bytes that remain.
        const size_t n = std::min(sequenceLength(static_cast<unsigned char>(flat[i])), flat.size() - i);
        characters_.emplace_back(flat.substr(i, n));
        i += n;
    }
}

std::string Marquee::step() {
    if (characters_.empty()) return {};
    // Example with width 3 and characters three blanks, a, b: start 0 gives the gap, three blanks
    // and a, since a brings shown to 4; start 1 gives two blanks, a and b.
    std::string out(kCaptionGap, ' ');
    int shown = 0;
    for (size_t i = start_; i < characters_.size(); ++i) {
        out += characters_[i];
        // A non-ASCII character counts two columns; the loop stops after the character that passes
        // width, so it still shows.
        shown += static_cast<unsigned char>(characters_[i][0]) < 0x80 ? 1 : 2;
        if (shown > width_) break;
    }
    start_ = start_ + 1 >= characters_.size() ? 0 : start_ + 1;
    return out;
}

std::string NotificationCaption::step(const NotificationTexts& texts, Language language, bool maximised) {
    const int width = maximised ? Marquee::kMaximisedWidth : Marquee::kNormalWidth;
    // A new generation, language or width, maximising included, restarts the marquee from its
    // padding; otherwise it keeps its position.
    if (!built_ || texts.generation != generation_ || language != language_ || width != marquee_.width()) {
        marquee_.rebuild(texts.of(language), width);
        generation_ = texts.generation;
        language_ = language;
        built_ = true;
    }
    return marquee_.step();
}

VendorDownloads::VendorDownloads(ProgramPaths paths, DownloadSources sources, Options options)
    : paths_(std::move(paths)), sources_(std::move(sources)), options_(options) {}

VendorDownloads::~VendorDownloads() { stop(); }

void VendorDownloads::start() {
    if (started_) return;
    started_ = true;
    // Runs before the threads exist, so it cannot remove a file they are writing.
    removeDownloadLeftovers(paths_);
    refreshThread_ = startThread([this] { runNotificationRefresh(); });
    releaseHistoryThread_ = startThread([this] { runReleaseHistory(); });
}

void VendorDownloads::stop() {
    {
        std::lock_guard lock(mutex_);  // a waiter cannot miss the flag
        stop_ = true;
    }
    changed_.notify_all();
    // A second call finds the threads already joined, so the destructor may call it after an
    // explicit stop.
    if (refreshThread_.joinable()) refreshThread_.join();
    if (releaseHistoryThread_.joinable()) releaseHistoryThread_.join();
}

NotificationTexts VendorDownloads::notificationTexts() const {
    std::lock_guard lock(mutex_);
    return texts_;
}

uint64_t VendorDownloads::notificationRefreshes() const {
    std::lock_guard lock(mutex_);
    return refreshes_;
}

bool VendorDownloads::waitForNotificationRefreshes(uint64_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // True at once when count refreshes are already published; false when limit passes first.
    return changed_.wait_for(lock, limit, [&] { return refreshes_ >= count; });
}

bool VendorDownloads::waitForReleaseHistory(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return releaseHistoryDone_; });
}

void VendorDownloads::runNotificationRefresh() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        // The lock is released for the network work so readers and waiters are not held up.
        lock.unlock();
        NotificationTexts fresh = refreshNotifications(paths_, sources_, options_.attempts, options_.limits, &stop_);
        lock.lock();
        if (stop_) break;  // a refresh cut short publishes nothing
        // The raised generation is what makes NotificationCaption rebuild.
        fresh.generation = texts_.generation + 1;
        texts_ = std::move(fresh);
        ++refreshes_;
        changed_.notify_all();
        changed_.wait_for(lock, options_.refreshInterval, [this] { return stop_.load(); });
    }
}

void VendorDownloads::runReleaseHistory() {
    // Done is set whether the downloads succeeded, failed or were stopped, so
    // waitForReleaseHistory reports the end of the work, not its success.
    downloadReleaseHistory(paths_, sources_, options_.attempts, options_.limits, &stop_);
    std::lock_guard lock(mutex_);
    releaseHistoryDone_ = true;
    changed_.notify_all();
}

}  // namespace tarnix
