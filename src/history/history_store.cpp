#include "history/history_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>

#include "common/log.h"
#include "common/strings.h"
#include "history/sample_codec.h"

namespace tarnix::history {

namespace {

constexpr const char* kFormatText = "tarnixtool-history 1";

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS miners(id INTEGER PRIMARY KEY, address TEXT NOT NULL UNIQUE,"
    " mac TEXT NOT NULL DEFAULT '', rated REAL);"
    "CREATE TABLE IF NOT EXISTS cycles(t INTEGER PRIMARY KEY, data BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS fleet(t INTEGER PRIMARY KEY, tier INTEGER NOT NULL, samples INTEGER NOT NULL,"
    " hashrate REAL NOT NULL, power REAL NOT NULL, miners REAL NOT NULL, running REAL NOT NULL,"
    " fault REAL NOT NULL, shutdown REAL NOT NULL, other REAL NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS chunks(id INTEGER PRIMARY KEY, miner INTEGER NOT NULL, tier INTEGER NOT NULL,"
    " start INTEGER NOT NULL, data BLOB NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS chunks_by_miner ON chunks(miner, tier, start);"
    "CREATE INDEX IF NOT EXISTS chunks_by_age ON chunks(tier, start);";

int64_t floorTo(int64_t t, int64_t span) {
    const int64_t q = t / span;
    return (t % span < 0 ? q - 1 : q) * span;
}

bool isDamage(int rc) { return rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB; }

std::string utcStamp(int64_t t) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y%m%d-%H%M%S", &tm);
    return buffer;
}

void makeParentFolder(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return;
    const std::string folder = path.substr(0, slash);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return;
}

// A fleet row read back.
FleetPoint fleetRow(const Statement& s) {
    FleetPoint p;
    p.time = s.integer(0);
    p.samples = static_cast<uint32_t>(s.integer(2));
    p.totals.hashRate = s.real(3);
    p.totals.power = s.real(4);
    p.totals.miners = s.real(5);
    p.totals.running = s.real(6);
    p.totals.fault = s.real(7);
    p.totals.shutdown = s.real(8);
    p.totals.other = s.real(9);
    return p;
}

bool insertFleet(Database& db, const FleetPoint& p, int tier) {
    Statement s(
        db,
        "INSERT OR REPLACE INTO fleet(t, tier, samples, hashrate, power, miners, running, fault, shutdown, other)"
        " VALUES(?,?,?,?,?,?,?,?,?,?)");
    s.bind(p.time).bind(int64_t{tier}).bind(int64_t{p.samples}).bind(p.totals.hashRate).bind(p.totals.power);
    s.bind(p.totals.miners).bind(p.totals.running).bind(p.totals.fault).bind(p.totals.shutdown).bind(p.totals.other);
    return s.step() == SQLITE_DONE;
}

// Weighted means of fleet points per bucket.
std::vector<FleetPoint> meansOf(const std::vector<FleetPoint>& points, int64_t step) {
    std::vector<FleetPoint> out;
    for (size_t i = 0; i < points.size();) {
        const int64_t bucket = floorTo(points[i].time, step);
        FleetPoint r;
        r.time = bucket;
        long double w = 0, h = 0, pw = 0, m = 0, ru = 0, fa = 0, sh = 0, ot = 0;
        for (; i < points.size() && floorTo(points[i].time, step) == bucket; ++i) {
            const FleetPoint& p = points[i];
            const long double k = p.samples;
            w += k;
            h += p.totals.hashRate * k;
            pw += p.totals.power * k;
            m += p.totals.miners * k;
            ru += p.totals.running * k;
            fa += p.totals.fault * k;
            sh += p.totals.shutdown * k;
            ot += p.totals.other * k;
            r.samples += p.samples;
        }
        if (w > 0) {
            r.totals = {static_cast<double>(h / w),  static_cast<double>(pw / w), static_cast<double>(m / w),
                        static_cast<double>(ru / w), static_cast<double>(fa / w), static_cast<double>(sh / w),
                        static_cast<double>(ot / w)};
        }
        out.push_back(r);
    }
    return out;
}

}  // namespace

std::string historyFilePath(const std::string& home) { return home + "/history/history.sqlite"; }

// --- HistoryStore ---

HistoryStore::HistoryStore(std::string path, HistorySettings settings, const Clock& clock)
    : path_(std::move(path)), settings_(settings), clock_(clock) {}

HistoryStore::~HistoryStore() = default;

Result<void, HistoryStore::OpenFailure> HistoryStore::openFile() {
    miners_.clear();
    lastUpkeepHour_ = INT64_MIN;
    const auto opened = db_.open(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    if (!opened) return Unexpected(OpenFailure{opened.error().message, isDamage(opened.error().code)});
    int rc = SQLITE_OK;
    auto fail = [&](int code) -> Result<void, OpenFailure> {
        OpenFailure failed{db_.lastError(), isDamage(code)};
        db_.close();
        return Unexpected(std::move(failed));
    };
    // A file that is not this tool's store, or not whole: moved aside as it is.
    auto damagedFile = [&](std::string message) -> Result<void, OpenFailure> {
        db_.close();
        return Unexpected(OpenFailure{std::move(message), true});
    };
    // An existing file must be ours and whole before anything is written to it (not even the
    // journal mode): a damaged or foreign file is moved aside exactly as it was.
    const int64_t tables = db_.integer("SELECT count(*) FROM sqlite_master", -1);
    if (tables < 0) return fail(sqlite3_errcode(db_.handle()));
    if (tables > 0) {
        Statement format(db_, "SELECT value FROM meta WHERE key='format'");
        if (!format.ok() || format.step() != SQLITE_ROW || format.text(0) != kFormatText)
            return damagedFile("not a history store of this tool");
        Statement check(db_, "PRAGMA quick_check(1)");
        rc = check.ok() ? check.step() : check.prepareResult();
        if (rc != SQLITE_ROW) return fail(rc);
        if (check.text(0) != "ok") return damagedFile("integrity check: " + std::string(check.text(0)));
    }
    // Settings of a new file (an existing one keeps its own), then the journal.
    if ((rc = db_.exec("PRAGMA page_size=4096; PRAGMA auto_vacuum=INCREMENTAL;")) != SQLITE_OK) return fail(rc);
    {
        Statement wal(db_, "PRAGMA journal_mode=WAL");
        rc = wal.ok() ? wal.step() : wal.prepareResult();
        if (rc != SQLITE_ROW) return fail(rc);
    }
    if ((rc = db_.exec("PRAGMA synchronous=NORMAL; PRAGMA journal_size_limit=67108864;")) != SQLITE_OK) return fail(rc);
    if ((rc = db_.exec(kSchema)) != SQLITE_OK) return fail(rc);
    {
        Statement meta(db_, "INSERT OR IGNORE INTO meta(key, value) VALUES('format', ?)");
        meta.bind(std::string_view(kFormatText));
        if ((rc = meta.step()) != SQLITE_DONE) return fail(rc);
    }
    Statement known(db_, "SELECT id, address, mac, rated FROM miners");
    while ((rc = known.step()) == SQLITE_ROW) {
        KnownMiner& m = miners_[std::string(known.text(1))];
        m.id = known.integer(0);
        m.mac = std::string(known.text(2));
        if (!known.isNull(3)) m.rated = known.real(3);
    }
    if (rc != SQLITE_DONE) return fail(rc);
    return {};
}

bool HistoryStore::moveAside() {
    db_.close();
    const std::string target = path_ + ".damaged-" + utcStamp(clock_.now());
    if (std::rename(path_.c_str(), target.c_str()) != 0) {
        problem_ = format("The history file %s is damaged and could not be moved aside (%s); no history is kept.",
                          path_.c_str(), std::strerror(errno));
        return false;
    }
    // The journal belongs to the damaged file: it goes with it, never into the new one.
    for (const char* suffix : {"-wal", "-shm"}) {
        const std::string from = path_ + suffix;
        struct stat st {};
        if (::stat(from.c_str(), &st) == 0) std::rename(from.c_str(), (target + suffix).c_str());
    }
    movedAside_ = target;
    return true;
}

void HistoryStore::report() {
    // A store that cannot be opened is tried again at each cycle: the same message is logged once.
    if (problem_ == reported_) return;
    reported_ = problem_;
    logInfo(problem_);
}

bool HistoryStore::open() {
    makeParentFolder(path_);
    const auto first = openFile();
    if (first) return true;
    if (!first.error().damaged) {
        problem_ = format("The history file %s cannot be opened (%s); no history is kept.", path_.c_str(),
                          first.error().message.c_str());
        report();
        return false;
    }
    if (!moveAside()) {
        report();
        return false;
    }
    const std::string& reason = first.error().message;
    if (const auto fresh = openFile(); !fresh) {
        problem_ = format("The history file %s was damaged (%s) and was moved to %s; a new one cannot be opened (%s).",
                          path_.c_str(), reason.c_str(), movedAside_.c_str(), fresh.error().message.c_str());
        report();
        return false;
    }
    problem_ = format("The history file %s was damaged (%s): it was moved to %s and a new history was started.",
                      path_.c_str(), reason.c_str(), movedAside_.c_str());
    report();
    return true;
}

bool HistoryStore::handleWriteError(int rc) {
    db_.exec("ROLLBACK");
    if (isDamage(rc)) {
        // Damaged while in use: keep it aside and go on with a new file.
        const std::string reason = db_.lastError();
        if (moveAside()) {
            const auto fresh = openFile();
            if (fresh) {
                problem_ =
                    format("The history file %s was damaged (%s): it was moved to %s and a new history was started.",
                           path_.c_str(), reason.c_str(), movedAside_.c_str());
            } else {
                problem_ =
                    format("The history file %s was damaged and was moved to %s; a new one cannot be opened (%s).",
                           path_.c_str(), movedAside_.c_str(), fresh.error().message.c_str());
            }
        }
        report();
        return false;
    }
    problem_ = format("The history could not be written (%s).", db_.lastError().c_str());
    report();
    return false;
}

int64_t HistoryStore::minerId(const MinerReading& reading) {
    auto it = miners_.find(reading.address);
    if (it == miners_.end()) {
        Statement s(db_, "INSERT INTO miners(address, mac, rated) VALUES(?,?,?)");
        s.bind(std::string_view(reading.address)).bind(std::string_view(reading.mac));
        if (reading.ratedHashRate) s.bind(*reading.ratedHashRate);
        else s.bindNull();
        if (s.step() != SQLITE_DONE) return -1;
        KnownMiner m{sqlite3_last_insert_rowid(db_.handle()), reading.mac, reading.ratedHashRate};
        return miners_.emplace(reading.address, std::move(m)).first->second.id;
    }
    KnownMiner& m = it->second;
    if (m.mac != reading.mac || m.rated != reading.ratedHashRate) {
        // Only what is known replaces what was: a cycle without the MAC keeps the last one.
        if (!reading.mac.empty()) m.mac = reading.mac;
        if (reading.ratedHashRate) m.rated = reading.ratedHashRate;
        Statement s(db_, "UPDATE miners SET mac=?, rated=? WHERE id=?");
        s.bind(std::string_view(m.mac));
        if (m.rated) s.bind(*m.rated);
        else s.bindNull();
        s.bind(m.id);
        if (s.step() != SQLITE_DONE) return -1;
    }
    return m.id;
}

bool HistoryStore::append(const CycleReading& cycle) {
    if (!db_.isOpen()) return false;
    int rc = db_.exec("BEGIN IMMEDIATE");
    if (rc != SQLITE_OK) return handleWriteError(rc);
    std::vector<CycleEntry> entries;
    entries.reserve(cycle.miners.size());
    for (const MinerReading& m : cycle.miners) {
        const int64_t id = minerId(m);
        if (id < 0) {
            miners_.clear();  // the cache may hold what the rollback undoes
            return handleWriteError(sqlite3_errcode(db_.handle()));
        }
        entries.push_back({id, storedSampleOf(cycle.time, m)});
    }
    std::sort(entries.begin(), entries.end(),
              [](const CycleEntry& a, const CycleEntry& b) { return a.minerId < b.minerId; });
    // One address twice in a cycle: the first reading counts.
    entries.erase(std::unique(entries.begin(), entries.end(),
                              [](const CycleEntry& a, const CycleEntry& b) { return a.minerId == b.minerId; }),
                  entries.end());
    const std::string blob = encodeCycle(entries);
    {
        Statement s(db_, "INSERT OR REPLACE INTO cycles(t, data) VALUES(?,?)");
        s.bind(cycle.time).bindBlob(blob);
        if ((rc = s.step()) != SQLITE_DONE) {
            miners_.clear();
            return handleWriteError(rc);
        }
    }
    FleetPoint f;
    f.time = cycle.time;
    f.samples = 1;
    f.totals = fleetTotalsOf(cycle.miners);
    if (!insertFleet(db_, f, 0)) {
        miners_.clear();
        return handleWriteError(sqlite3_errcode(db_.handle()));
    }
    if ((rc = db_.exec("COMMIT")) != SQLITE_OK) {
        miners_.clear();
        return handleWriteError(rc);
    }
    const int64_t now = std::max(clock_.now(), cycle.time);
    if (floorTo(now, kHour) != lastUpkeepHour_) upkeep(now);
    return true;
}

// --- Upkeep ---

namespace {

// Reads one miner's chunk (empty when there is none).
std::vector<StoredSample> readChunk(Database& db, int64_t miner, int tier, int64_t start) {
    std::vector<StoredSample> out;
    Statement s(db, "SELECT data FROM chunks WHERE miner=? AND tier=? AND start=?");
    s.bind(miner).bind(int64_t{tier}).bind(start);
    if (s.step() == SQLITE_ROW) decodeChunk(s.blob(0), start, out);
    return out;
}

// Writes (or deletes, when empty) one chunk.
bool writeChunk(Database& db, int64_t miner, int tier, int64_t start, const std::vector<StoredSample>& samples) {
    if (samples.empty()) {
        Statement s(db, "DELETE FROM chunks WHERE miner=? AND tier=? AND start=?");
        s.bind(miner).bind(int64_t{tier}).bind(start);
        return s.step() == SQLITE_DONE;
    }
    const std::string blob = encodeChunk(start, samples);
    Statement s(db,
                "INSERT INTO chunks(miner, tier, start, data) VALUES(?,?,?,?)"
                " ON CONFLICT(miner, tier, start) DO UPDATE SET data=excluded.data");
    s.bind(miner).bind(int64_t{tier}).bind(start).bindBlob(blob);
    return s.step() == SQLITE_DONE;
}

// Adds samples to a chunk: merged in time order; samples of one bucket (coarser tiers) become one.
bool mergeIntoChunk(Database& db, int64_t miner, int tier, int64_t start, std::vector<StoredSample> samples) {
    std::vector<StoredSample> existing = readChunk(db, miner, tier, start);
    if (!existing.empty()) {
        samples.insert(samples.end(), existing.begin(), existing.end());
    }
    std::stable_sort(samples.begin(), samples.end(),
                     [](const StoredSample& a, const StoredSample& b) { return a.time < b.time; });
    if (tier > 0) {
        samples = rollUp(samples, kBucket[tier]);
    } else {
        // Full resolution: one sample per time (a cycle written again replaces its sample).
        std::vector<StoredSample> unique;
        for (const StoredSample& s : samples) {
            if (!unique.empty() && unique.back().time == s.time) continue;
            unique.push_back(s);
        }
        samples = std::move(unique);
    }
    return writeChunk(db, miner, tier, start, samples);
}

}  // namespace

bool HistoryStore::transposeFinishedHours(int64_t now) {
    const int64_t hourStart = floorTo(now, kHour);
    for (;;) {
        const int64_t first = db_.integer("SELECT min(t) FROM cycles", INT64_MAX);
        Statement none(db_, "SELECT count(*) FROM cycles");
        if (none.step() != SQLITE_ROW || none.integer(0) == 0) return true;
        if (first >= hourStart) return true;
        const int64_t hour = floorTo(first, kHour);
        std::map<int64_t, std::vector<StoredSample>> byMiner;
        {
            Statement s(db_, "SELECT t, data FROM cycles WHERE t>=? AND t<? ORDER BY t");
            s.bind(hour).bind(hour + kHour);
            std::vector<CycleEntry> entries;
            int rc;
            while ((rc = s.step()) == SQLITE_ROW) {
                entries.clear();
                decodeCycle(s.blob(1), s.integer(0), entries);  // what a damaged row held up to the damage
                for (const CycleEntry& e : entries) byMiner[e.minerId].push_back(e.sample);
            }
            if (rc != SQLITE_DONE) return false;
        }
        for (auto& [miner, samples] : byMiner)
            if (!mergeIntoChunk(db_, miner, 0, hour, std::move(samples))) return false;
        Statement del(db_, "DELETE FROM cycles WHERE t>=? AND t<?");
        del.bind(hour).bind(hour + kHour);
        if (del.step() != SQLITE_DONE) return false;
    }
}

bool HistoryStore::rollUpChunks(int tier, int64_t cutoff) {
    // Chunks of this tier that hold samples older than the cutoff.
    struct Row {
        int64_t id, miner, start;
    };
    std::vector<Row> rows;
    {
        Statement s(db_, "SELECT id, miner, start FROM chunks WHERE tier=? AND start<? ORDER BY start");
        s.bind(int64_t{tier}).bind(cutoff);
        int rc;
        while ((rc = s.step()) == SQLITE_ROW) rows.push_back({s.integer(0), s.integer(1), s.integer(2)});
        if (rc != SQLITE_DONE) return false;
    }
    const int next = tier + 1;
    // (miner, target chunk start) → the rolled-up samples going there.
    std::map<std::pair<int64_t, int64_t>, std::vector<StoredSample>> targets;
    for (const Row& row : rows) {
        std::vector<StoredSample> samples = readChunk(db_, row.miner, tier, row.start);
        const auto split = std::partition_point(samples.begin(), samples.end(),
                                                [cutoff](const StoredSample& s) { return s.time < cutoff; });
        std::vector<StoredSample> old(samples.begin(), split);
        std::vector<StoredSample> keep(split, samples.end());
        if (next <= 2) {
            for (const StoredSample& s : rollUp(old, kBucket[next]))
                targets[{row.miner, floorTo(s.time, kChunkSpan[next])}].push_back(s);
        }
        if (!writeChunk(db_, row.miner, tier, row.start, keep)) return false;
    }
    for (auto& [key, samples] : targets)
        if (!mergeIntoChunk(db_, key.first, next, key.second, std::move(samples))) return false;
    return true;
}

bool HistoryStore::expireChunks(int tier, int64_t cutoff) { return rollUpChunks(tier, cutoff); }

bool HistoryStore::rollUpFleet(int tier, int64_t cutoff) {
    std::vector<FleetPoint> old;
    {
        Statement s(db_,
                    "SELECT t, tier, samples, hashrate, power, miners, running, fault, shutdown, other"
                    " FROM fleet WHERE tier=? AND t<? ORDER BY t");
        s.bind(int64_t{tier}).bind(cutoff);
        int rc;
        while ((rc = s.step()) == SQLITE_ROW) old.push_back(fleetRow(s));
        if (rc != SQLITE_DONE) return false;
    }
    if (old.empty()) return true;
    {
        Statement del(db_, "DELETE FROM fleet WHERE tier=? AND t<?");
        del.bind(int64_t{tier}).bind(cutoff);
        if (del.step() != SQLITE_DONE) return false;
    }
    if (tier >= 2) return true;  // past the last resolution: gone
    for (const FleetPoint& p : meansOf(old, kBucket[tier + 1])) {
        // A bucket already there (a cycle that came late) is merged with it.
        FleetPoint merged = p;
        Statement s(db_,
                    "SELECT t, tier, samples, hashrate, power, miners, running, fault, shutdown, other"
                    " FROM fleet WHERE t=?");
        s.bind(p.time);
        if (s.step() == SQLITE_ROW) merged = meansOf({fleetRow(s), p}, kBucket[tier + 1]).front();
        if (!insertFleet(db_, merged, tier + 1)) return false;
    }
    return true;
}

int64_t HistoryStore::usedBytes() {
    const int64_t pages = db_.integer("PRAGMA page_count");
    const int64_t free = db_.integer("PRAGMA freelist_count");
    return (pages - free) * db_.integer("PRAGMA page_size", 4096);
}

int64_t HistoryStore::fileBytes() const {
    int64_t total = 0;
    for (const char* suffix : {"", "-wal"}) {
        struct stat st {};
        if (::stat((path_ + suffix).c_str(), &st) == 0) total += st.st_size;
    }
    return total;
}

bool HistoryStore::keepSizeCap() {
    const int64_t cap = settings_.maxSizeBytes();
    if (usedBytes() <= cap) return true;
    const int64_t goal = cap - cap / 10;
    while (usedBytes() > goal) {
        // The oldest span of the coarsest tier that has data goes.
        int tier = -1;
        int64_t start = 0;
        for (int t = 2; t >= 0 && tier < 0; --t) {
            Statement s(db_, "SELECT min(start) FROM chunks WHERE tier=?");
            s.bind(int64_t{t});
            if (s.step() == SQLITE_ROW && !s.isNull(0)) {
                tier = t;
                start = s.integer(0);
            }
        }
        if (tier < 0) break;  // nothing left but the current hour's cycles
        Statement del(db_, "DELETE FROM chunks WHERE tier=? AND start=?");
        del.bind(int64_t{tier}).bind(start);
        if (del.step() != SQLITE_DONE) return false;
        Statement fleet(db_, "DELETE FROM fleet WHERE t<?");
        fleet.bind(start + kChunkSpan[tier]);
        if (fleet.step() != SQLITE_DONE) return false;
        Log(2, "History above %d MB: the data from %lld on resolution %d was dropped", settings_.maxSizeMB,
            static_cast<long long>(start), tier);
    }
    return true;
}

bool HistoryStore::upkeep(int64_t now) {
    if (!db_.isOpen()) return false;
    lastUpkeepHour_ = floorTo(now, kHour);
    int rc = db_.exec("BEGIN IMMEDIATE");
    if (rc != SQLITE_OK) return handleWriteError(rc);
    const int64_t fullEnd = floorTo(now - settings_.fullResolutionSeconds(), kFiveMinutes);
    const int64_t fiveEnd = floorTo(now - settings_.fiveMinuteEndSeconds(), kHour);
    const int64_t hourlyEnd = floorTo(now - settings_.hourlyEndSeconds(), kHour);
    const bool ok = transposeFinishedHours(now) && rollUpChunks(0, fullEnd) && rollUpChunks(1, fiveEnd) &&
                    expireChunks(2, hourlyEnd) && rollUpFleet(0, fullEnd) && rollUpFleet(1, fiveEnd) &&
                    rollUpFleet(2, hourlyEnd) && keepSizeCap();
    if (!ok) return handleWriteError(sqlite3_errcode(db_.handle()));
    if ((rc = db_.exec("COMMIT")) != SQLITE_OK) return handleWriteError(rc);
    // Pages freed by roll-ups go back to the system; the journal is folded into the file.
    db_.exec("PRAGMA incremental_vacuum");
    db_.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    return true;
}

// --- Queries ---

std::vector<FleetPoint> bucketFleet(const std::vector<FleetPoint>& points, int64_t step) {
    return step > 0 ? meansOf(points, step) : points;
}

std::vector<MinerPoint> bucketMiner(const std::vector<MinerPoint>& points, int64_t step) {
    if (step <= 0) return points;
    std::vector<MinerPoint> out;
    for (size_t i = 0; i < points.size();) {
        const int64_t bucket = floorTo(points[i].time, step);
        MinerPoint r;
        r.time = bucket;
        std::array<long double, kFigureCount> sum{};
        std::array<long double, kFigureCount> weight{};
        for (; i < points.size() && floorTo(points[i].time, step) == bucket; ++i) {
            const MinerPoint& p = points[i];
            r.samples += p.samples;
            r.status = p.status;
            for (size_t f = 0; f < kFigureCount; ++f) {
                if (!p.figures[f]) continue;
                sum[f] += *p.figures[f] * static_cast<long double>(p.samples);
                weight[f] += p.samples;
            }
        }
        for (size_t f = 0; f < kFigureCount; ++f)
            if (weight[f] > 0) r.figures[f] = static_cast<double>(sum[f] / weight[f]);
        out.push_back(r);
    }
    return out;
}

std::vector<FleetPoint> queryFleet(Database& db, int64_t from, int64_t to, int64_t step) {
    std::vector<FleetPoint> points;
    Statement s(db,
                "SELECT t, tier, samples, hashrate, power, miners, running, fault, shutdown, other"
                " FROM fleet WHERE t>=? AND t<=? ORDER BY t");
    s.bind(from).bind(to);
    while (s.step() == SQLITE_ROW) points.push_back(fleetRow(s));
    return bucketFleet(points, step);
}

namespace {

std::optional<int64_t> idOf(Database& db, const std::string& address) {
    Statement s(db, "SELECT id FROM miners WHERE address=?");
    s.bind(std::string_view(address));
    if (s.step() != SQLITE_ROW) return std::nullopt;
    return s.integer(0);
}

std::vector<StoredSample> minerSamples(Database& db, int64_t id, int64_t from, int64_t to) {
    std::vector<StoredSample> samples;
    Statement chunks(db,
                     "SELECT start, data FROM chunks WHERE miner=? AND tier=? AND start>? AND start<=?"
                     " ORDER BY start");
    for (int tier = 0; tier < 3; ++tier) {
        chunks.reset().bind(id).bind(int64_t{tier}).bind(from - kChunkSpan[tier]).bind(to);
        while (chunks.step() == SQLITE_ROW) {
            std::vector<StoredSample> decoded;
            decodeChunk(chunks.blob(1), chunks.integer(0), decoded);
            for (const StoredSample& x : decoded)
                if (x.time >= from && x.time <= to) samples.push_back(x);
        }
    }
    Statement cycles(db, "SELECT t, data FROM cycles WHERE t>=? AND t<=? ORDER BY t");
    cycles.bind(from).bind(to);
    while (cycles.step() == SQLITE_ROW) {
        if (auto x = findInCycle(cycles.blob(1), cycles.integer(0), id)) samples.push_back(*x);
    }
    std::stable_sort(samples.begin(), samples.end(),
                     [](const StoredSample& a, const StoredSample& b) { return a.time < b.time; });
    return samples;
}

std::vector<MinerPoint> pointsOf(const std::vector<StoredSample>& samples) {
    std::vector<MinerPoint> points;
    points.reserve(samples.size());
    for (const StoredSample& x : samples) points.push_back({x.time, x.count, x.status, figuresOf(x)});
    return points;
}

}  // namespace

std::optional<std::vector<MinerPoint>> queryMiner(Database& db, const std::string& address, int64_t from, int64_t to,
                                                  int64_t step) {
    const std::optional<int64_t> id = idOf(db, address);
    if (!id) return std::nullopt;
    return bucketMiner(pointsOf(minerSamples(db, *id, from, to)), step);
}

// --- HistoryReader ---

HistoryReader::HistoryReader(std::string path) : path_(std::move(path)) {}

Result<void, std::string> HistoryReader::open() {
    std::lock_guard lock(mutex_);
    if (db_.isOpen()) return {};
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) return Unexpected("no history has been written yet (" + path_ + ")");
    if (const auto opened = db_.open(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX); !opened)
        return Unexpected(opened.error().message);
    db_.exec("PRAGMA query_only=1");
    Statement format(db_, "SELECT value FROM meta WHERE key='format'");
    if (!format.ok() || format.step() != SQLITE_ROW || format.text(0) != kFormatText) {
        db_.close();
        return Unexpected(path_ + " is not a history store of this tool");
    }
    return {};
}

std::vector<FleetPoint> HistoryReader::fleet(int64_t from, int64_t to, int64_t step) {
    std::lock_guard lock(mutex_);
    return queryFleet(db_, from, to, step);
}

std::optional<std::vector<MinerPoint>> HistoryReader::miner(const std::string& address, int64_t from, int64_t to,
                                                            int64_t step) {
    std::lock_guard lock(mutex_);
    return queryMiner(db_, address, from, to, step);
}

std::vector<FleetPoint> HistoryReader::minersTotal(const std::vector<std::string>& addresses, int64_t from, int64_t to,
                                                   int64_t step) {
    std::lock_guard lock(mutex_);
    // Per time: the sum over the miners of that time's points.
    std::map<int64_t, FleetPoint> byTime;
    for (const std::string& address : addresses) {
        const std::optional<int64_t> id = idOf(db_, address);
        if (!id) continue;
        for (const StoredSample& x : minerSamples(db_, *id, from, to)) {
            FleetPoint& p = byTime[x.time];
            p.time = x.time;
            p.samples = std::max(p.samples, x.count);
            const Figures f = figuresOf(x);
            if (f[HashRateAvg]) p.totals.hashRate += *f[HashRateAvg];
            if (f[Power]) p.totals.power += *f[Power];
            p.totals.miners += 1;
            switch (x.status) {
                case MinerStatus::Running:
                    p.totals.running += 1;
                    break;
                case MinerStatus::Fault:
                    p.totals.fault += 1;
                    break;
                case MinerStatus::Shutdown:
                    p.totals.shutdown += 1;
                    break;
                case MinerStatus::Other:
                    p.totals.other += 1;
                    break;
            }
        }
    }
    std::vector<FleetPoint> points;
    points.reserve(byTime.size());
    for (auto& [t, p] : byTime) points.push_back(p);
    return bucketFleet(points, step);
}

std::optional<MinerInfo> HistoryReader::minerInfo(const std::string& address) {
    std::lock_guard lock(mutex_);
    Statement s(db_, "SELECT address, mac, rated FROM miners WHERE address=?");
    s.bind(std::string_view(address));
    if (s.step() != SQLITE_ROW) return std::nullopt;
    MinerInfo m{std::string(s.text(0)), std::string(s.text(1)), std::nullopt};
    if (!s.isNull(2)) m.ratedHashRate = s.real(2);
    return m;
}

std::vector<MinerInfo> HistoryReader::miners() {
    std::lock_guard lock(mutex_);
    std::vector<MinerInfo> out;
    Statement s(db_, "SELECT address, mac, rated FROM miners ORDER BY id");
    while (s.step() == SQLITE_ROW) {
        MinerInfo m{std::string(s.text(0)), std::string(s.text(1)), std::nullopt};
        if (!s.isNull(2)) m.ratedHashRate = s.real(2);
        out.push_back(std::move(m));
    }
    return out;
}

}  // namespace tarnix::history
