#pragma once
// The vendor's notices and release history: the periodic notification refresh (at start and then
// every 30 minutes, both languages), the one release-history download at start, the scrolling
// notification text of the window caption and the vendor pages the window opens.
//
// The downloads run on two threads of their own; the window reads the texts through
// VendorDownloads::notificationTexts() on its own thread, so no transfer ever holds up the window
// or a scan cycle.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/text_table.h"
#include "settings/paths.h"
#include "settings/tool_settings.h"
#include "vendor/downloads.h"

namespace tarnix {

// Where the documents come from (settings of the TOOL section).
struct DownloadSources {
    std::string notificationChinese;
    std::string notificationEnglish;
    std::string releaseHistoryChinese;
    std::string releaseHistoryEnglish;

    static DownloadSources from(const ToolSettings& settings);
};

// data/NotificationMessage{Chinese,English}.txt (temporary) and
// ReleaseHistory/ReleaseHistory{Chinese,English}.txt (kept between runs).
std::string notificationFile(const ProgramPaths& paths, Language language);
std::string releaseHistoryFile(const ProgramPaths& paths, Language language);

// Removes the partial downloads an earlier process left beside those files.
void removeDownloadLeftovers(const ProgramPaths& paths);

// The page of the Contact Us button and the vendor's firmware download page of a language.
std::string contactUsUrl(const ToolSettings& settings, Language language);
std::string firmwareDownloadPageUrl(Language language);

// How the attempts at one document went.
struct DocumentFetch {
    std::string text;  // the valid document; empty when none arrived
    bool valid = false;
    int attempts = 0;  // downloads tried
    int invalid = 0;   // downloads that arrived but were rejected by isValidDocument
};

// Up to `attempts` downloads of `url` into `file`, each read back and checked, until a valid
// document arrives. Stops early (no further attempt) once `stop` is set.
DocumentFetch fetchDocument(const std::string& url, const std::string& file, int attempts, const DownloadLimits& limits,
                            const std::atomic<bool>* stop);

struct NotificationTexts {
    std::string chinese;
    std::string english;
    uint64_t generation = 0;  // counts the refreshes that published texts

    const std::string& of(Language language) const { return language == Language::Chinese ? chinese : english; }
};

// One notification refresh: both languages fetched (up to `attempts` each) and the two temporary
// files deleted. A language whose attempts all failed has an empty text.
NotificationTexts refreshNotifications(const ProgramPaths& paths, const DownloadSources& sources, int attempts,
                                       const DownloadLimits& limits, const std::atomic<bool>* stop);

// The release-history download: per language up to `attempts` tries; a valid document replaces
// the kept file; when every attempt brought an invalid document, the kept file is deleted; when
// transfers failed, the previous file stays. An invalid document never reaches the kept file.
void downloadReleaseHistory(const ProgramPaths& paths, const DownloadSources& sources, int attempts,
                            const DownloadLimits& limits, const std::atomic<bool>* stop);

// The scrolling text: the notification split into characters behind `width` leading blanks.
// Each step shows the characters from the start position until their width exceeds the marquee
// width (or the text ends), then moves the start one character on, back to 0 after the last.
// A character is one UTF-8 sequence; it is one column wide below U+0080, else two.
class Marquee {
public:
    static constexpr int kNormalWidth = 100;
    static constexpr int kMaximisedWidth = 150;
    static constexpr int kCaptionGap = 31;  // blanks between the caption and the text

    // Line breaks and tabs become single blanks; an empty text leaves no characters.
    void rebuild(std::string_view text, int width);
    // What the caption gets at this step (empty without characters); advances the start.
    std::string step();

    size_t count() const { return characters_.size(); }
    size_t start() const { return start_; }
    int width() const { return width_; }

private:
    std::vector<std::string> characters_;
    size_t start_ = 0;
    int width_ = kNormalWidth;
};

// The caption's view of the notification texts: rebuilds its marquee when new texts arrive, the
// language changes or the window is maximised or restored, then steps it.
class NotificationCaption {
public:
    std::string step(const NotificationTexts& texts, Language language, bool maximised);
    const Marquee& marquee() const { return marquee_; }

private:
    Marquee marquee_;
    uint64_t generation_ = 0;
    Language language_ = Language::Chinese;
    bool built_ = false;
};

// The two download threads of the window.
class VendorDownloads {
public:
    struct Options {
        DownloadLimits limits;
        std::chrono::milliseconds refreshInterval = std::chrono::minutes(30);
        int attempts = 5;
    };

    VendorDownloads(ProgramPaths paths, DownloadSources sources, Options options);
    VendorDownloads(ProgramPaths paths, DownloadSources sources)
        : VendorDownloads(std::move(paths), std::move(sources), Options{}) {}
    ~VendorDownloads();
    VendorDownloads(const VendorDownloads&) = delete;
    VendorDownloads& operator=(const VendorDownloads&) = delete;

    // Removes leftovers of earlier runs, then starts the periodic notification refresh (first one
    // at once) and the release-history download. Once only.
    void start();
    // Cuts running transfers short and waits for both threads; quick (about a second at most).
    void stop();

    NotificationTexts notificationTexts() const;
    uint64_t notificationRefreshes() const;
    // Bounded waits for tests and for callers that need the first result.
    bool waitForNotificationRefreshes(uint64_t count, std::chrono::milliseconds limit) const;
    bool waitForReleaseHistory(std::chrono::milliseconds limit) const;

private:
    void runNotificationRefresh();
    void runReleaseHistory();

    ProgramPaths paths_;
    DownloadSources sources_;
    Options options_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    NotificationTexts texts_;          // under mutex_
    uint64_t refreshes_ = 0;           // under mutex_
    bool releaseHistoryDone_ = false;  // under mutex_
    bool started_ = false;
    std::thread refreshThread_;
    std::thread releaseHistoryThread_;
};

}  // namespace tarnix
