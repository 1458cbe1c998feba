/*
 * Keeps a fleet's mining history in one SQLite file, written by HistoryStore and read by
 * HistoryReader through the free query functions. Each append stores one cycle in a single
 * transaction: a per-miner blob in cycles and a tier-0 row in fleet. At most once per hour an
 * upkeep moves finished hours from cycles into per-miner tier-0 chunks, rolls older chunks and
 * fleet rows into tiers 1 and 2, drops tier-2 data past its age and trims the oldest data to a
 * size cap. Opening checks that the file has this tool's format and is whole; a damaged file is
 * renamed aside with its journal, a new one is started and readable rows are salvaged into it. The
 * reader reopens when the path's inode changes, runs its queries under a mutex and reports partial
 * reads through a thread-local failure text.
 */
#include "history/history_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <set>

#include "common/log.h"
#include "common/strings.h"
#include "history/history_text.h"
#include "history/query_stop.h"
#include "history/sample_codec.h"

namespace tarnix::history {

namespace {

// The format of the file: 2 adds to format 1 the known counts of rolled-up figures (a file of
// format 1 is read as it is and marked 2 when opened for writing). A tool that knows only format 1
// moves a file of format 2 aside rather than misreading its chunks.
constexpr const char* kFormatText = "tarnixtool-history 2";
constexpr const char* kFormat1Text = "tarnixtool-history 1";
// Either format text is accepted. Any other value, or a meta table with no format row, makes
// openFile and HistoryReader::open treat the file as foreign.
bool isOurFormat(std::string_view text) { return text == kFormatText || text == kFormat1Text; }

// Run on every open; IF NOT EXISTS leaves an existing file's tables alone. miners gives each
// address the integer id that chunks and cycles use. cycles holds raw per-cycle blobs keyed by
// time until upkeep transposes them. fleet keeps one totals row per time with its tier. chunks
// holds encoded per-miner samples, unique per (miner, tier, start); chunks_by_age serves the
// per-tier, oldest-first scans.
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

// Rounds toward negative infinity, not toward zero, so times before the epoch still land in the
// bucket that contains them. floorTo(7250, 3600): q=2, remainder 50, result 7200. floorTo(-1,
// 3600): q=0, remainder -1, result -3600. span must not be zero.
int64_t floorTo(int64_t t, int64_t span) {
    const int64_t q = t / span;
    return (t % span < 0 ? q - 1 : q) * span;
}

// Only these two codes count as a damaged file. Callers move such a file aside; every other error
// leaves the file where it is and retries it later.
bool isDamage(int rc) { return rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB; }

// What went wrong, in the operator's words where SQLite's are vague.
std::string causeOf(int rc, const std::string& message, int systemErrno) {
    // The extended code is masked down to its primary code, so for instance an IOERR variant still
    // matches the IOERR case.
    switch (rc & 0xff) {
        case SQLITE_FULL:
            return "disk full";
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return "the file is locked by another program";
        case SQLITE_READONLY:
            return "the file cannot be written (read-only)";
        case SQLITE_IOERR:
        case SQLITE_CANTOPEN:
            // The OS's ENOSPC is reported as disk full even when SQLite only says an I/O error
            // occurred.
            if (systemErrno == ENOSPC) return "disk full";
            if (systemErrno != 0) return message + " (" + std::strerror(systemErrno) + ")";
            break;
        default:
            break;
    }
    // SQLite's generic text for the code stands in when the message says nothing useful.
    if (rc == SQLITE_OK || message.empty() || message == "not an error") return sqlite3_errstr(rc);
    return message;
}

// Formats epoch seconds as UTC, e.g. 0 gives "19700101-000000". It is used as the suffix of a
// moved-aside file, so those names sort by time.
std::string utcStamp(int64_t t) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y%m%d-%H%M%S", &tm);
    return buffer;
}

// Only the last folder of the path is created (owner-only permissions), not its ancestors. A
// failure here is not reported; it shows up as the open failing.
void makeParentFolder(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return;
    const std::string folder = path.substr(0, slash);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return;
}

// A fleet row read back.
FleetPoint fleetRow(const Statement& s) {
    // The columns are in the order of the fleet SELECTs that use this; column 1 (tier) is not read
    // back.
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

// INSERT OR REPLACE is keyed on t alone, so a row for a time already present replaces it whatever
// its tier.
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
    // points must be sorted by time, because a bucket ends at the first point outside it. Each
    // figure is weighted by samples. Step 300, (t=10, samples 1, hashrate 100) and (t=200, samples
    // 3, hashrate 200) give one point at t=0 with samples 4 and hashrate (100+600)/4 = 175.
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
        // When every point has zero samples the bucket keeps default totals rather than dividing
        // by zero.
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

// The store's file under the given home folder; the WAL and shm files sit beside it.
std::string historyFilePath(const std::string& home) { return home + "/history/history.sqlite"; }

// --- HistoryStore ---

HistoryStore::HistoryStore(std::string path, HistorySettings settings, const Clock& clock)
    : path_(std::move(path)), settings_(settings), clock_(clock) {}

HistoryStore::~HistoryStore() = default;

// The caches of the previous file are reset first, so nothing from it survives into this one. fail
// flags damage from the SQLite code. damagedFile always flags damage, which makes open() move the
// file aside.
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
    // The default of -1 marks a failed count. A count of 0 is a new or empty file, which skips the
    // ownership checks.
    if (tables < 0) return fail(sqlite3_errcode(db_.handle()));
    if (tables > 0) {
        Statement format(db_, "SELECT value FROM meta WHERE key='format'");
        rc = format.ok() ? format.step() : format.prepareResult();
        // Damaged (a file cut short, say) is not foreign: its message says which.
        if (isDamage(rc)) return damagedFile(db_.lastError());
        // A busy, locked or I/O error is passing trouble, not damage: it is reported, the file
        // stays in place and open() is tried again later.
        if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED || (rc & 0xff) == SQLITE_IOERR) return fail(rc);
        if (rc != SQLITE_ROW || !isOurFormat(format.text(0))) return damagedFile("not a history store of this tool");
        // quick_check(1) stops at the first problem found; a whole file gives the single row "ok".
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
    // journal_size_limit caps the WAL left on disk after checkpoints at 64 MiB.
    if ((rc = db_.exec("PRAGMA synchronous=NORMAL; PRAGMA journal_size_limit=67108864;")) != SQLITE_OK) return fail(rc);
    if ((rc = db_.exec(kSchema)) != SQLITE_OK) return fail(rc);
    {
        // The current format text is written on every open; this is how a format-1 file becomes
        // marked 2.
        Statement meta(db_, "INSERT OR REPLACE INTO meta(key, value) VALUES('format', ?)");
        meta.bind(std::string_view(kFormatText));
        if ((rc = meta.step()) != SQLITE_DONE) return fail(rc);
    }
    // loadMiners returns the last step result, which is SQLITE_DONE when the whole table was read.
    if ((rc = loadMiners()) != SQLITE_DONE) return fail(rc);
    loadAgeClock();
    return {};
}

// Rebuilds the address-to-id cache from the table. On a failed read the cache is emptied and
// marked stale, so the next append reloads it inside its own transaction.
int HistoryStore::loadMiners() {
    miners_.clear();
    Statement known(db_, "SELECT id, address, mac, rated FROM miners");
    int rc;
    while ((rc = known.step()) == SQLITE_ROW) {
        KnownMiner& m = miners_[std::string(known.text(1))];
        m.id = known.integer(0);
        m.mac = std::string(known.text(2));
        // A NULL rated value leaves the optional empty.
        if (!known.isNull(3)) m.rated = known.real(3);
    }
    if (rc != SQLITE_DONE) miners_.clear();
    minersStale_ = rc != SQLITE_DONE;
    return rc;
}

void HistoryStore::loadAgeClock() {
    // INT64_MIN means unknown. It is kept when the key is absent and the fleet table is empty too,
    // and agesJudgedAt then takes the current time.
    ageClock_ = db_.integer("SELECT CAST(value AS INTEGER) FROM meta WHERE key='age_clock'", INT64_MIN);
    if (ageClock_ == INT64_MIN) {
        // Files written before the age clock was kept: the newest stored cycle.
        Statement newest(db_, "SELECT max(t) FROM fleet");
        if (newest.step() == SQLITE_ROW && !newest.isNull(0)) ageClock_ = newest.integer(0);
    }
    // This stays INT64_MIN unless a wait for an ahead clock was saved.
    aheadSince_ = db_.integer("SELECT CAST(value AS INTEGER) FROM meta WHERE key='clock_ahead_since'", INT64_MIN);
}

bool HistoryStore::moveAside() {
    // The connection is closed first so that no handle holds the file while it is renamed.
    db_.close();
    const std::string target = path_ + ".damaged-" + utcStamp(clock_.now());
    // When the rename fails the file stays where it is and problem_ says so. The caller then gives
    // up rather than writing into a damaged file.
    if (std::rename(path_.c_str(), target.c_str()) != 0) {
        problem_ = format("The history file %s is damaged and could not be moved aside (%s); no history is kept.",
                          path_.c_str(), std::strerror(errno));
        return false;
    }
    // The journal belongs to the damaged file: it goes with it, never into the new one.
    for (const char* suffix : {"-wal", "-shm"}) {
        const std::string from = path_ + suffix;
        struct stat st {};
        // Only journal files that exist are moved; a failed rename of one of them is not checked.
        if (::stat(from.c_str(), &st) == 0) std::rename(from.c_str(), (target + suffix).c_str());
    }
    movedAside_ = target;
    return true;
}

void HistoryStore::report() {
    // A store that cannot be opened is tried again at each cycle: the same message is logged once.
    if (problem_ == reported_) return;
    // The message is remembered so that an identical problem on a later cycle stays silent.
    reported_ = problem_;
    logInfo(problem_);
}

bool HistoryStore::open() {
    // The parent folder must exist before SQLite can create the file.
    makeParentFolder(path_);
    const auto first = openFile();
    if (first) {
        // Recovery after an earlier "cannot be opened" problem is logged once and both texts are
        // cleared, so a later failure is logged again.
        if (problem_.find("cannot be opened") != std::string::npos) {
            logInfo(format("The history file %s is written again.", path_.c_str()));
            problem_.clear();
            reported_.clear();
        }
        return true;
    }
    // Failures that are not damage leave the file untouched; open() is simply called again at a
    // later cycle.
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
    // The path is now free after the rename, so this opens a new empty file there.
    if (const auto fresh = openFile(); !fresh) {
        problem_ = format("The history file %s was damaged (%s) and was moved to %s; a new one cannot be opened (%s).",
                          path_.c_str(), reason.c_str(), movedAside_.c_str(), fresh.error().message.c_str());
        report();
        return false;
    }
    // Salvage runs only once the new file is open; its text, empty when nothing was copied, is
    // appended to the message.
    problem_ = format("The history file %s was damaged (%s): it was moved to %s and a new history was started%s.",
                      path_.c_str(), reason.c_str(), movedAside_.c_str(), salvage(movedAside_).c_str());
    report();
    return true;
}

// Copies what can still be read from a moved-aside file into the freshly opened one, in one
// transaction. Returns an empty text when the old file cannot be opened, is not this tool's
// format, or nothing was copied or committed.
std::string HistoryStore::salvage(const std::string& from) {
    // Read-only: the file aside stays as it was found.
    Database old;
    if (!old.open(from, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX)) return {};
    {
        Statement format(old, "SELECT value FROM meta WHERE key='format'");
        if (!format.ok() || format.step() != SQLITE_ROW || !isOurFormat(format.text(0))) return {};
    }
    // A single write transaction: either every salvaged row lands, or, after a failed commit, none
    // does.
    if (db_.exec("BEGIN IMMEDIATE") != SQLITE_OK) return {};
    // Each table up to its first damaged page: what SQLite can still read, and of that only rows
    // that make sense (a damaged page can still read as rows of other bytes).
    auto copy = [&](const char* select, const char* insert, int columns,
                    const std::function<bool(const Statement&)>& sound) -> int64_t {
        // Values are bound by their stored type, so they pass through unconverted. A table's copy
        // stops at the first step that is not a row, so damage ends that table but not the next
        // one. INSERT OR IGNORE keeps any row already present. The result counts inserted rows.
        Statement in(old, select);
        Statement out(db_, insert);
        int64_t rows = 0;
        while (in.ok() && out.ok() && in.step() == SQLITE_ROW) {
            if (!sound(in)) continue;
            out.reset();
            for (int c = 0; c < columns; ++c) {
                switch (sqlite3_column_type(in.handle(), c)) {
                    case SQLITE_INTEGER:
                        out.bind(in.integer(c));
                        break;
                    case SQLITE_FLOAT:
                        out.bind(in.real(c));
                        break;
                    case SQLITE_TEXT:
                        out.bind(in.text(c));
                        break;
                    case SQLITE_BLOB:
                        out.bindBlob(in.blob(c));
                        break;
                    default:
                        out.bindNull();
                }
            }
            if (out.step() == SQLITE_DONE) ++rows;
        }
        return rows;
    };
    constexpr int64_t kLastTime = 253402300799;  // 9999-12-31
    // Accepts only integer times above zero and not past kLastTime.
    auto time = [](const Statement& r, int column) {
        return sqlite3_column_type(r.handle(), column) == SQLITE_INTEGER && r.integer(column) > 0 &&
               r.integer(column) <= kLastTime;
    };
    const int64_t miners =
        copy("SELECT id, address, mac, rated FROM miners ORDER BY id",
             "INSERT OR IGNORE INTO miners(id, address, mac, rated) VALUES(?,?,?,?)", 4, [](const Statement& r) {
                 const std::string_view address = r.text(1);
                 return r.integer(0) > 0 && address.size() >= 7 && address.size() <= 15 &&
                        address.find_first_not_of("0123456789.") == std::string_view::npos;
             });
    const int64_t fleet = copy(
        "SELECT t, tier, samples, hashrate, power, miners, running, fault, shutdown, other FROM fleet ORDER BY t",
        "INSERT OR IGNORE INTO fleet(t, tier, samples, hashrate, power, miners, running, fault, shutdown, other)"
        " VALUES(?,?,?,?,?,?,?,?,?,?)",
        10, [&](const Statement& r) {
            // Tier 0 to 2, at least one sample, fitting the uint32 count, and every figure finite
            // and between 0 and 1e12.
            if (!time(r, 0) || r.integer(1) < 0 || r.integer(1) > 2 || r.integer(2) < 1 || r.integer(2) > UINT32_MAX)
                return false;
            for (int c = 3; c < 10; ++c)
                if (!std::isfinite(r.real(c)) || r.real(c) < 0 || r.real(c) > 1e12) return false;
            return true;
        });
    // A chunk is copied only when its miner was copied (the EXISTS guard) and its blob decodes to
    // samples whose last lies before start + kChunkSpan[tier]. The chunk's own id is not copied;
    // the new file assigns one.
    const int64_t chunks = copy("SELECT miner, tier, start, data FROM chunks ORDER BY id",
                                "INSERT OR IGNORE INTO chunks(miner, tier, start, data) SELECT ?1, ?2, ?3, ?4 WHERE"
                                " EXISTS (SELECT 1 FROM miners WHERE id=?1)",
                                4, [&](const Statement& r) {
                                    std::vector<StoredSample> samples;
                                    const int64_t tier = r.integer(1);
                                    return time(r, 2) && tier >= 0 && tier <= 2 &&
                                           decodeChunk(r.blob(3), r.integer(2), samples) && !samples.empty() &&
                                           samples.back().time < r.integer(2) + kChunkSpan[tier];
                                });
    // A cycle row must have a sound time and a blob that decodes.
    const int64_t cycles = copy("SELECT t, data FROM cycles ORDER BY t",
                                "INSERT OR IGNORE INTO cycles(t, data) VALUES(?,?)", 2, [&](const Statement& r) {
                                    std::vector<CycleEntry> entries;
                                    return time(r, 0) && decodeCycle(r.blob(1), r.integer(0), entries);
                                });
    // The age clock and any pending clock-ahead wait carry over unchecked. They replace whatever
    // the new file holds, so ageing goes on from where the old file stood.
    copy("SELECT key, value FROM meta WHERE key IN ('age_clock', 'clock_ahead_since')",
         "INSERT OR REPLACE INTO meta(key, value) VALUES(?,?)", 2, [](const Statement&) { return true; });
    // On a failed commit nothing from the old file stays in the new one.
    if (db_.exec("COMMIT") != SQLITE_OK) {
        db_.exec("ROLLBACK");
        return {};
    }
    // The caches are refreshed from the file, since the salvage added miners and may have set the
    // age clock.
    loadMiners();
    loadAgeClock();
    // The age clock alone does not count as salvaged history.
    if (miners + fleet + chunks + cycles == 0) return {};
    return format(" with what could still be read of it (%lld miners, %lld fleet rows, %lld miner rows, %lld cycles)",
                  static_cast<long long>(miners), static_cast<long long>(fleet), static_cast<long long>(chunks),
                  static_cast<long long>(cycles));
}

// Always returns false, so callers can return its result directly. Every failed write is rolled
// back and counted. Damage moves the file aside and starts a new one; any other cause is recorded
// in failingCause_ for the recovery message.
bool HistoryStore::handleWriteError(int rc) {
    // The cause is read before the rollback, which has a result (and a message) of its own.
    const std::string message = db_.lastError();
    const int systemErrno = db_.handle() ? sqlite3_system_errno(db_.handle()) : 0;
    // Some callers pass SQLITE_OK; the connection's own last code is used for them instead.
    if (rc == SQLITE_OK && db_.handle()) rc = sqlite3_errcode(db_.handle());
    db_.exec("ROLLBACK");
    minersStale_ = true;  // the rollback undoes miners the cache may hold
    // The number of failed writes since the last full success, logged by reportWritten.
    ++failures_;
    // When moveAside fails, problem_ already holds its message and report() logs it.
    if (isDamage(rc)) {
        // Damaged while in use: keep it aside and go on with a new file.
        const std::string reason = message;
        if (moveAside()) {
            const auto fresh = openFile();
            if (fresh) {
                problem_ =
                    format("The history file %s was damaged (%s): it was moved to %s and a new history was started%s.",
                           path_.c_str(), reason.c_str(), movedAside_.c_str(), salvage(movedAside_).c_str());
            } else {
                problem_ =
                    format("The history file %s was damaged and was moved to %s; a new one cannot be opened (%s).",
                           path_.c_str(), movedAside_.c_str(), fresh.error().message.c_str());
            }
        }
        report();
        return false;
    }
    // Other causes leave the file in place; append retries at the next cycle.
    failingCause_ = causeOf(rc, message, systemErrno);
    problem_ = format("The history cannot be written (%s); it is tried again at each cycle.", failingCause_.c_str());
    report();
    return false;
}

// Called after an append and its upkeep both succeeded. The recovery is logged only when a cause
// was recorded; the damage path records none, so it only resets the count.
void HistoryStore::reportWritten() {
    if (failures_ == 0) return;
    if (!failingCause_.empty()) {
        logInfo(format("The history is written again after %llu failed writes (%s).",
                       static_cast<unsigned long long>(failures_), failingCause_.c_str()));
        problem_.clear();
        reported_.clear();  // the same trouble later is told again
    }
    failingCause_.clear();
    failures_ = 0;
}

// Returns the cached id, inserting a row for an unknown address. It must run inside append's
// transaction: the cache entry is added before the commit, which is why a rollback marks the cache
// stale. Returns -1 on failure and leaves the error on the connection for the caller.
int64_t HistoryStore::minerId(const MinerReading& reading) {
    auto it = miners_.find(reading.address);
    if (it == miners_.end()) {
        Statement s(db_, "INSERT INTO miners(address, mac, rated) VALUES(?,?,?)");
        s.bind(std::string_view(reading.address)).bind(std::string_view(reading.mac));
        if (reading.ratedHashRate) s.bind(*reading.ratedHashRate);
        else s.bindNull();
        if (s.step() != SQLITE_DONE) return -1;
        // The rowid SQLite just assigned becomes the miner's id.
        KnownMiner m{sqlite3_last_insert_rowid(db_.handle()), reading.mac, reading.ratedHashRate};
        return miners_.emplace(reading.address, std::move(m)).first->second.id;
    }
    KnownMiner& m = it->second;
    // The row is written only when the reading differs from the cache, so a miner that is
    // unchanged costs no write.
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

// Stores one cycle (miner blob and tier-0 fleet row) in one transaction, then runs the hourly
// upkeep. Returns false only when the cycle itself was not stored.
bool HistoryStore::append(const CycleReading& cycle) {
    if (!db_.isOpen()) return false;
    int rc = db_.exec("BEGIN IMMEDIATE");
    if (rc != SQLITE_OK) return handleWriteError(rc);
    // After a failed write the cache of miner ids is read again: the rollback may have undone some.
    if (minersStale_ && (rc = loadMiners()) != SQLITE_DONE) return handleWriteError(rc);
    std::vector<CycleEntry> entries;
    entries.reserve(cycle.miners.size());
    for (const MinerReading& m : cycle.miners) {
        const int64_t id = minerId(m);
        if (id < 0) return handleWriteError(sqlite3_errcode(db_.handle()));
        entries.push_back({id, storedSampleOf(cycle.time, m)});
    }
    // Sorting groups equal ids together; std::unique only removes duplicates that are adjacent.
    std::sort(entries.begin(), entries.end(),
              [](const CycleEntry& a, const CycleEntry& b) { return a.minerId < b.minerId; });
    // One address twice in a cycle: the first reading counts.
    entries.erase(std::unique(entries.begin(), entries.end(),
                              [](const CycleEntry& a, const CycleEntry& b) { return a.minerId == b.minerId; }),
                  entries.end());
    const std::string blob = encodeCycle(entries);
    {
        // Writing the same cycle time again replaces that cycle's blob.
        Statement s(db_, "INSERT OR REPLACE INTO cycles(t, data) VALUES(?,?)");
        s.bind(cycle.time).bindBlob(blob);
        if ((rc = s.step()) != SQLITE_DONE) return handleWriteError(rc);
    }
    FleetPoint f;
    f.time = cycle.time;
    f.samples = 1;
    f.totals = fleetTotalsOf(cycle.miners);
    if (!insertFleet(db_, f, 0)) return handleWriteError(sqlite3_errcode(db_.handle()));
    if ((rc = db_.exec("COMMIT")) != SQLITE_OK) return handleWriteError(rc);
    // now is never older than the newest cycle, so upkeep does not judge ages by a time behind the
    // data it just stored.
    const int64_t now = std::max(clock_.now(), cycle.time);
    // The upkeep of a new hour; one that failed is tried again with the next cycle.
    if (floorTo(now, kHour) != lastUpkeepHour_ && !upkeep(now)) return true;
    reportWritten();
    return true;
}

// --- Upkeep ---

namespace {

// Reads one miner's chunk (empty when there is none).
std::vector<StoredSample> readChunk(Database& db, int64_t miner, int tier, int64_t start) {
    // An empty result means no chunk row; callers treat that the same as an empty chunk.
    std::vector<StoredSample> out;
    Statement s(db, "SELECT data FROM chunks WHERE miner=? AND tier=? AND start=?");
    s.bind(miner).bind(int64_t{tier}).bind(start);
    if (s.step() == SQLITE_ROW) decodeChunk(s.blob(0), start, out);
    return out;
}

// Writes (or deletes, when empty) one chunk.
bool writeChunk(Database& db, int64_t miner, int tier, int64_t start, const std::vector<StoredSample>& samples) {
    // An empty chunk is deleted rather than stored empty, so rolling up the last samples of a
    // chunk removes its row.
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
    // The new samples go first and the stored ones after them. The stable sort keeps that order
    // among equal times, so at tier 0 the new sample wins a duplicate time.
    std::vector<StoredSample> existing = readChunk(db, miner, tier, start);
    if (!existing.empty()) {
        samples.insert(samples.end(), existing.begin(), existing.end());
    }
    std::stable_sort(samples.begin(), samples.end(),
                     [](const StoredSample& a, const StoredSample& b) { return a.time < b.time; });
    // Coarser tiers merge everything in one kBucket[tier] bucket into a single sample.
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

// Handles the oldest finished hour, one hour per loop pass, until no cycle is older than the hour
// containing now. The hour's cycles are grouped per miner, merged into the tier-0 chunk that
// starts at that hour, then deleted. It runs inside upkeep's transaction, so a failure leaves the
// cycles in place for the next try.
bool HistoryStore::transposeFinishedHours(int64_t now) {
    const int64_t hourStart = floorTo(now, kHour);
    for (;;) {
        // INT64_MAX stands in for an empty table. The count below is what ends the loop in that
        // case.
        const int64_t first = db_.integer("SELECT min(t) FROM cycles", INT64_MAX);
        Statement none(db_, "SELECT count(*) FROM cycles");
        if (none.step() != SQLITE_ROW || none.integer(0) == 0) return true;
        if (first >= hourStart) return true;
        // With cycles at 08:59 and 09:30 and now at 10:20, the pass for 08:00 runs first, then the
        // one for 09:00.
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
            // A failed read stops before the merge and the delete, so no cycle of the hour is
            // lost.
            if (rc != SQLITE_DONE) return false;
        }
        for (auto& [miner, samples] : byMiner)
            if (!mergeIntoChunk(db_, miner, 0, hour, std::move(samples))) return false;
        Statement del(db_, "DELETE FROM cycles WHERE t>=? AND t<?");
        del.bind(hour).bind(hour + kHour);
        if (del.step() != SQLITE_DONE) return false;
    }
}

// Each chunk of the tier that starts before cutoff is split there: samples before cutoff go, later
// ones stay. The part that goes is rolled into kBucket[next] buckets and grouped by miner and by
// the start of the next tier's chunk. The targets are merged only after every source is rewritten,
// so each target chunk is written once. For tier 2, next is 3, so the old samples are simply
// dropped.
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
        // partition_point needs the samples in time order, which mergeIntoChunk sorts them into.
        const auto split = std::partition_point(samples.begin(), samples.end(),
                                                [cutoff](const StoredSample& s) { return s.time < cutoff; });
        std::vector<StoredSample> old(samples.begin(), split);
        std::vector<StoredSample> keep(split, samples.end());
        if (next <= 2) {
            for (const StoredSample& s : rollUp(old, kBucket[next]))
                targets[{row.miner, floorTo(s.time, kChunkSpan[next])}].push_back(s);
        }
        // The kept part replaces the chunk; writeChunk deletes it when nothing is left.
        if (!writeChunk(db_, row.miner, tier, row.start, keep)) return false;
    }
    for (auto& [key, samples] : targets)
        if (!mergeIntoChunk(db_, key.first, next, key.second, std::move(samples))) return false;
    return true;
}

// Tier 2 has no next tier, so rolling it up drops its samples older than cutoff.
bool HistoryStore::expireChunks(int tier, int64_t cutoff) { return rollUpChunks(tier, cutoff); }

// Moves fleet rows of the tier older than cutoff into bucket means of the next tier. Rows of tier
// 2 and above are only deleted. The rows are read before they are deleted and written back, all
// within upkeep's transaction.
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
    // Pages in use times page size, e.g. (1000 − 200) × 4096 = 3,276,800. Free pages are left out,
    // so the figure drops right after deletes, before any vacuum.
    const int64_t pages = db_.integer("PRAGMA page_count");
    const int64_t free = db_.integer("PRAGMA freelist_count");
    return (pages - free) * db_.integer("PRAGMA page_size", 4096);
}

// The size on disk of the main file plus the WAL; a missing file counts zero.
int64_t HistoryStore::fileBytes() const {
    int64_t total = 0;
    for (const char* suffix : {"", "-wal"}) {
        struct stat st {};
        if (::stat((path_ + suffix).c_str(), &st) == 0) total += st.st_size;
    }
    return total;
}

// The earliest sample time of any miner: the first sample of the earliest-starting chunks of each
// tier, and the oldest cycle. Empty when no miner data remains. One statement serves all tiers
// through reset().
std::optional<int64_t> HistoryStore::oldestMinerTime() {
    std::optional<int64_t> oldest;
    auto older = [&oldest](int64_t t) { oldest = oldest ? std::min(*oldest, t) : t; };
    Statement chunks(db_,
                     "SELECT start, data FROM chunks WHERE tier=?1 AND start=(SELECT min(start) FROM chunks WHERE "
                     "tier=?1)");
    for (int tier = 0; tier < 3; ++tier) {
        chunks.reset().bind(int64_t{tier});
        while (chunks.step() == SQLITE_ROW)
            if (const auto t = firstChunkTime(chunks.blob(1), chunks.integer(0))) older(*t);
    }
    Statement cycles(db_, "SELECT min(t) FROM cycles");
    if (cycles.step() == SQLITE_ROW && !cycles.isNull(0)) older(cycles.integer(0));
    return oldest;
}

bool HistoryStore::keepSizeCap() {
    // Nothing happens while the store is under the cap. Above it, data is deleted down to 90% of
    // the cap (cap 100 MB, goal 90 MB), so the next cycles do not start trimming again at once.
    const int64_t cap = settings_.maxSizeBytes();
    if (usedBytes() <= cap) return true;
    const int64_t goal = cap - cap / 10;
    // Each pass drops the chunks of every miner that share the oldest start in the coarsest tier
    // that has data. Then it drops the fleet rows older than the oldest remaining miner sample.
    // When no miner data remains, they are dropped up to the end of the span just removed.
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
        // The fleet's totals go as far as the miners' data went, no further.
        const std::optional<int64_t> oldest = oldestMinerTime();
        Statement fleet(db_, "DELETE FROM fleet WHERE t<?");
        fleet.bind(oldest.value_or(start + kChunkSpan[tier]));
        if (fleet.step() != SQLITE_DONE) return false;
        Log(2, "History above %d MB: the data from %lld on resolution %d was dropped", settings_.maxSizeMB,
            static_cast<long long>(start), tier);
    }
    return true;
}

// Returns the time by which upkeep judges ages. While now is within the limit of the stored age
// clock, the clock moves forward only, never back. When now jumps past it, ages stay at the old
// clock until the new time has held for the limit. With clock T and limit L: now = T+L+1 starts
// the wait, and ages stay at T until now − aheadSince_ ≥ L.
int64_t HistoryStore::agesJudgedAt(int64_t now) {
    const int64_t limit = settings_.clockAheadSeconds();
    if (ageClock_ == INT64_MIN || now <= ageClock_ + limit) {
        if (aheadSince_ != INT64_MIN)
            logInfo(format("The clock (%s) is no longer far ahead of the history: it ages by the clock again.",
                           utcText(now).c_str()));
        aheadSince_ = INT64_MIN;
        ageClock_ = std::max(ageClock_, now);
        return ageClock_;
    }
    // A clock far ahead of the newest data (set wrong, or jumped) would roll up or drop all of
    // it at once: nothing ages until the clock has kept its new time for the limit.
    if (aheadSince_ == INT64_MIN || now < aheadSince_) {
        aheadSince_ = now;
        logInfo(
            format("The clock (%s) is %lld hours ahead of the newest history (%s): nothing is rolled up "
                   "or dropped until it has kept this time for %d hours ([History] ClockAheadHours).",
                   utcText(now).c_str(), static_cast<long long>((now - ageClock_) / kHour), utcText(ageClock_).c_str(),
                   settings_.clockAheadHours));
        return ageClock_;
    }
    if (now - aheadSince_ < limit) return ageClock_;
    logInfo(format("The clock has kept its time (%s) for %d hours: the older history ages by it from now on.",
                   utcText(now).c_str(), settings_.clockAheadHours));
    aheadSince_ = INT64_MIN;
    ageClock_ = now;
    return ageClock_;
}

// Runs inside upkeep's transaction, so the saved clock is rolled back along with the roll-ups.
// clock_ahead_since is deleted when no wait is pending.
bool HistoryStore::saveAgeClock() {
    Statement s(db_, "INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)");
    s.bind(std::string_view("age_clock")).bind(std::string_view(std::to_string(ageClock_)));
    if (s.step() != SQLITE_DONE) return false;
    if (aheadSince_ == INT64_MIN) {
        Statement del(db_, "DELETE FROM meta WHERE key='clock_ahead_since'");
        return del.step() == SQLITE_DONE;
    }
    // The same insert is reused for the second key.
    s.reset().bind(std::string_view("clock_ahead_since")).bind(std::string_view(std::to_string(aheadSince_)));
    return s.step() == SQLITE_DONE;
}

// The order matters. Cycles of finished hours become chunks before tier 0 is rolled, and tier 0
// rolls into tier 1 before tier 1 rolls into tier 2, so old data can move two tiers in one upkeep.
// The size cap is measured last, after the roll-ups.
bool HistoryStore::upkeep(int64_t now) {
    if (!db_.isOpen()) return false;
    int rc = db_.exec("BEGIN IMMEDIATE");
    if (rc != SQLITE_OK) return handleWriteError(rc);
    // Ages are judged by the clock only while it is not far ahead of the stored data.
    const int64_t savedAgeClock = ageClock_, savedAheadSince = aheadSince_;
    const int64_t agesNow = agesJudgedAt(now);
    // Cutoffs fall on five-minute and hour boundaries, so no bucket is split between two tiers.
    // Transposing uses now, not agesNow, so finished hours move into chunks even while ages wait
    // on an ahead clock.
    const int64_t fullEnd = floorTo(agesNow - settings_.fullResolutionSeconds(), kFiveMinutes);
    const int64_t fiveEnd = floorTo(agesNow - settings_.fiveMinuteEndSeconds(), kHour);
    const int64_t hourlyEnd = floorTo(agesNow - settings_.hourlyEndSeconds(), kHour);
    const bool ok = saveAgeClock() && transposeFinishedHours(now) && rollUpChunks(0, fullEnd) &&
                    rollUpChunks(1, fiveEnd) && expireChunks(2, hourlyEnd) && rollUpFleet(0, fullEnd) &&
                    rollUpFleet(1, fiveEnd) && rollUpFleet(2, hourlyEnd) && keepSizeCap();
    // When a step failed, the code comes from the connection; when only the commit failed, its own
    // result is used.
    if (!ok || (rc = db_.exec("COMMIT")) != SQLITE_OK) {
        ageClock_ = savedAgeClock;
        aheadSince_ = savedAheadSince;
        return handleWriteError(ok ? rc : sqlite3_errcode(db_.handle()));
    }
    // Set only on success, so a failed upkeep is tried again with the next cycle.
    lastUpkeepHour_ = floorTo(now, kHour);
    // Pages freed by roll-ups go back to the system; the journal is folded into the file.
    db_.exec("PRAGMA incremental_vacuum");
    db_.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    return true;
}

// --- Queries ---

std::vector<FleetPoint> bucketFleet(const std::vector<FleetPoint>& points, int64_t step) {
    // A step of zero or less returns the points unbucketed.
    return step > 0 ? meansOf(points, step) : points;
}

// Like meansOf, but each figure on its own, weighted by the cycles it was known in, and the
// bucket's status is the worst seen. Values 100 (known 2) and 130 (known 1) give (200 + 130) / 3 =
// 110 with known 3. A figure unknown in every point stays empty.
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
            // The first point sets the status, because there is nothing yet to compare it with.
            r.status = r.samples == 0 ? p.status : worseStatus(r.status, p.status);
            r.samples += p.samples;
            for (size_t f = 0; f < kFigureCount; ++f) {
                if (!p.figures[f]) continue;
                // Weighed by the cycles it was known in (a point without that count: all of its own).
                const uint32_t known = p.known[f] > 0 ? p.known[f] : p.samples;
                sum[f] += *p.figures[f] * static_cast<long double>(known);
                weight[f] += known;
            }
        }
        for (size_t f = 0; f < kFigureCount; ++f) {
            if (weight[f] <= 0) continue;
            r.figures[f] = static_cast<double>(sum[f] / weight[f]);
            r.known[f] = static_cast<uint32_t>(weight[f]);
        }
        out.push_back(r);
    }
    return out;
}

namespace {

// One text per thread, so a query on one thread cannot report another thread's failure. Each query
// clears it at its start.
thread_local std::string readFailure;

// A statement's last result: anything but a row or the end is why the query read less than asked.
void noteRead(Database& db, int rc) {
    // Only the first failure of a query is kept; later results do not overwrite it.
    if (rc == SQLITE_ROW || rc == SQLITE_DONE || !readFailure.empty()) return;
    // An interrupt comes from the reader's progress handler when nobody waits any more.
    readFailure = (rc & 0xff) == SQLITE_INTERRUPT ? std::string("stopped")
                  : isDamage(rc)                  ? "the file is damaged (" + db.lastError() + ")"
                                                  : causeOf(rc, db.lastError(), 0);
}

}  // namespace

const std::string& lastReadFailure() { return readFailure; }

// Reads every fleet row with from ≤ t ≤ to, whatever its tier, in time order, then buckets them.
// When the statement failed to prepare, its prepare result is what gets noted.
std::vector<FleetPoint> queryFleet(Database& db, int64_t from, int64_t to, int64_t step) {
    readFailure.clear();
    std::vector<FleetPoint> points;
    Statement s(db,
                "SELECT t, tier, samples, hashrate, power, miners, running, fault, shutdown, other"
                " FROM fleet WHERE t>=? AND t<=? ORDER BY t");
    s.bind(from).bind(to);
    int rc;
    while ((rc = s.ok() ? s.step() : s.prepareResult()) == SQLITE_ROW) points.push_back(fleetRow(s));
    noteRead(db, rc);
    return bucketFleet(points, step);
}

namespace {

// An unknown address returns empty without recording a failure, because SQLITE_DONE is not noted.
std::optional<int64_t> idOf(Database& db, const std::string& address) {
    Statement s(db, "SELECT id FROM miners WHERE address=?");
    s.bind(std::string_view(address));
    const int rc = s.ok() ? s.step() : s.prepareResult();
    noteRead(db, rc);
    if (rc != SQLITE_ROW) return std::nullopt;
    return s.integer(0);
}

// A chunk is read when it starts after from − span, so one that starts before from but covers it
// is included. A chunk starting exactly at from − span holds only earlier samples. The samples are
// clipped to [from, to], joined with the miner's samples from current cycles and stable-sorted by
// time.
std::vector<StoredSample> minerSamples(Database& db, int64_t id, int64_t from, int64_t to) {
    std::vector<StoredSample> samples;
    Statement chunks(db,
                     "SELECT start, data FROM chunks WHERE miner=? AND tier=? AND start>? AND start<=?"
                     " ORDER BY start");
    for (int tier = 0; tier < 3; ++tier) {
        chunks.reset().bind(id).bind(int64_t{tier}).bind(from - kChunkSpan[tier]).bind(to);
        int rc;
        while ((rc = chunks.ok() ? chunks.step() : chunks.prepareResult()) == SQLITE_ROW) {
            std::vector<StoredSample> decoded;
            decodeChunk(chunks.blob(1), chunks.integer(0), decoded);
            for (const StoredSample& x : decoded)
                if (x.time >= from && x.time <= to) samples.push_back(x);
        }
        noteRead(db, rc);
    }
    Statement cycles(db, "SELECT t, data FROM cycles WHERE t>=? AND t<=? ORDER BY t");
    cycles.bind(from).bind(to);
    int rc;
    while ((rc = cycles.ok() ? cycles.step() : cycles.prepareResult()) == SQLITE_ROW) {
        if (auto x = findInCycle(cycles.blob(1), cycles.integer(0), id)) samples.push_back(*x);
    }
    noteRead(db, rc);
    std::stable_sort(samples.begin(), samples.end(),
                     [](const StoredSample& a, const StoredSample& b) { return a.time < b.time; });
    return samples;
}

// Turns each stored sample into a chart point, keeping its count, status, figures and known
// counts.
std::vector<MinerPoint> pointsOf(const std::vector<StoredSample>& samples) {
    std::vector<MinerPoint> points;
    points.reserve(samples.size());
    for (const StoredSample& x : samples) points.push_back({x.time, x.count, x.status, figuresOf(x), x.known});
    return points;
}

}  // namespace

// Empty for an unknown address, which is distinct from an empty vector for a known miner with no
// data in the range.
std::optional<std::vector<MinerPoint>> queryMiner(Database& db, const std::string& address, int64_t from, int64_t to,
                                                  int64_t step) {
    readFailure.clear();
    const std::optional<int64_t> id = idOf(db, address);
    if (!id) return std::nullopt;
    return bucketMiner(pointsOf(minerSamples(db, *id, from, to)), step);
}

// --- HistoryReader ---

HistoryReader::HistoryReader(std::string path) : path_(std::move(path)) {}

Result<void, std::string> HistoryReader::open() {
    // Must be called before queries; when the path still holds the same file it returns at once.
    std::lock_guard lock(mutex_);
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
        db_.close();
        return Unexpected("no history has been written yet (" + path_ + ")");
    }
    // The file it has open is still the one of the path: nothing to do. Otherwise the writer has
    // moved a damaged file aside and started another: this one is read from now on.
    if (db_.isOpen() && st.st_ino == inode_ && st.st_dev == device_) return {};
    db_.close();
    // There is no CREATE flag, so a missing file is never created here.
    if (const auto opened = db_.open(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX); !opened)
        return Unexpected(path_ + " cannot be read (" + opened.error().message + ")");
    // query_only makes SQLite refuse writes through this connection.
    db_.exec("PRAGMA query_only=1");
    // A query nobody waits for any more (a chart closed) is interrupted.
    sqlite3_progress_handler(
        db_.handle(), 10000, [](void*) { return queryStopped() ? 1 : 0; }, nullptr);
    // A file locked by another program is waited for up to 5 s, less when nobody waits any more.
    sqlite3_busy_handler(
        db_.handle(),
        [](void*, int tries) {
            // 100 tries of 50 ms each give the 5 s wait.
            if (queryStopped() || tries >= 100) return 0;
            sqlite3_sleep(50);
            return 1;
        },
        nullptr);
    Statement format(db_, "SELECT value FROM meta WHERE key='format'");
    const int rc = format.ok() ? format.step() : format.prepareResult();
    // The same classification as openFile: damage, passing trouble, or a foreign file.
    if (rc != SQLITE_ROW || !isOurFormat(format.text(0))) {
        std::string why = isDamage(rc) ? path_ + " is damaged (" + db_.lastError() + ")"
                          : (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED || (rc & 0xff) == SQLITE_IOERR
                              ? path_ + " cannot be read (" + causeOf(rc, db_.lastError(), 0) + ")"
                              : path_ + " is not a history store of this tool";
        db_.close();
        return Unexpected(std::move(why));
    }
    // The identity is recorded only after the format check passes, so a failed open is tried in
    // full on the next call.
    inode_ = st.st_ino;
    device_ = st.st_dev;
    return {};
}

std::vector<FleetPoint> HistoryReader::fleet(int64_t from, int64_t to, int64_t step) {
    // One connection serves every thread, so each query holds the mutex.
    std::lock_guard lock(mutex_);
    return queryFleet(db_, from, to, step);
}

std::optional<std::vector<MinerPoint>> HistoryReader::miner(const std::string& address, int64_t from, int64_t to,
                                                            int64_t step) {
    std::lock_guard lock(mutex_);
    return queryMiner(db_, address, from, to, step);
}

// Sums the given miners' samples per time: hashrate and power are added, and miners and each
// status count one per miner with a sample at that time. samples is the largest count at that
// time. Unknown addresses are skipped, and the sums are bucketed like fleet rows.
std::vector<FleetPoint> HistoryReader::minersTotal(const std::vector<std::string>& addresses, int64_t from, int64_t to,
                                                   int64_t step) {
    std::lock_guard lock(mutex_);
    readFailure.clear();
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

// Empty for an unknown address or a failed read; lastReadFailure tells the two apart.
std::optional<MinerInfo> HistoryReader::minerInfo(const std::string& address) {
    std::lock_guard lock(mutex_);
    readFailure.clear();
    Statement s(db_, "SELECT address, mac, rated FROM miners WHERE address=?");
    s.bind(std::string_view(address));
    const int rc = s.ok() ? s.step() : s.prepareResult();
    noteRead(db_, rc);
    if (rc != SQLITE_ROW) return std::nullopt;
    MinerInfo m{std::string(s.text(0)), std::string(s.text(1)), std::nullopt};
    if (!s.isNull(2)) m.ratedHashRate = s.real(2);
    return m;
}

// Every known miner in id order; a failed read returns what was read before it.
std::vector<MinerInfo> HistoryReader::miners() {
    std::lock_guard lock(mutex_);
    readFailure.clear();
    std::vector<MinerInfo> out;
    Statement s(db_, "SELECT address, mac, rated FROM miners ORDER BY id");
    int rc;
    while ((rc = s.ok() ? s.step() : s.prepareResult()) == SQLITE_ROW) {
        MinerInfo m{std::string(s.text(0)), std::string(s.text(1)), std::nullopt};
        if (!s.isNull(2)) m.ratedHashRate = s.real(2);
        out.push_back(std::move(m));
    }
    noteRead(db_, rc);
    return out;
}

}  // namespace tarnix::history
