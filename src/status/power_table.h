#pragma once
// Power tables: files in the program's data folder, one per model-version text, one
// tab-separated line per core voltage:
//   label <TAB> core voltage <TAB> reference frequency <TAB> reference power (W) <TAB> reference hash rate (GH/s)
// The lookup estimates the power of a miner that does not report it.

#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnix {

struct PowerTableMatch {
    bool found = false;
    double efficiency = 0.0;  // reference power × 1000 / reference hash rate: W per TH/s
    double divisor = 0.0;     // G × reference frequency / (F × reference hash rate)
    bool operator==(const PowerTableMatch&) const = default;
};

// Lookups are serialised. The folder listing and the parsed files are kept between lookups
// and read again when the folder or the file changed, so a lookup always gives what a fresh
// read of the folder would give.
class PowerTables {
public:
    explicit PowerTables(std::string folder);

    const std::string& folder() const { return folder_; }

    // The file is the first one (by name) whose name contains modelVersion (the empty text
    // matches the first file); the row is its first line whose core voltage equals voltage.
    // averageFrequency is read as an unsigned 32-bit number; gigaHash is G in GH/s.
    PowerTableMatch lookup(std::string_view modelVersion, int voltage, int averageFrequency, long long gigaHash);

    // The same without any cache: lists the folder and reads the file now.
    static PowerTableMatch lookupFresh(const std::string& folder, std::string_view modelVersion, int voltage,
                                       int averageFrequency, long long gigaHash);

    struct Row {
        int voltage = 0;
        double frequency = 0.0;
        double power = 0.0;
        double hashRate = 0.0;
    };
    // One line of a table file; lines with fewer fields give empty (zero) fields.
    static Row parseRow(std::string_view line);
    static PowerTableMatch matchOf(const Row& row, int averageFrequency, long long gigaHash);

private:
    struct Stamp {
        std::uintmax_t device = 0;
        std::uintmax_t inode = 0;
        std::intmax_t size = -1;
        std::int64_t modifiedNs = -1;
        bool operator==(const Stamp&) const = default;
    };
    struct CachedFile {
        Stamp stamp;
        std::vector<Row> rows;
    };
    // The stamp of a file or folder; none when it cannot be examined.
    static std::optional<Stamp> stampOf(const std::string& path);
    static bool trustworthy(const Stamp& stamp);
    static std::vector<std::string> listFiles(const std::string& folder);
    // Every line of a table as a row; none when the file cannot be read.
    static std::optional<std::vector<Row>> readRows(const std::string& path);

    const std::string folder_;
    std::mutex mutex_;
    bool listingValid_ = false;
    Stamp folderStamp_;
    std::vector<std::string> names_;
    std::map<std::string, CachedFile, std::less<>> files_;
};

}  // namespace tarnix
