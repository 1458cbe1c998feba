/*
 * Owns a SQLite connection and its prepared statements, closing and finalizing them when they go
 * away. A Statement is prepared against an open Database. bind calls fill the parameters in the
 * order they are made, with an index that reset() sets back to 1, and step() runs the statement.
 * Failures are passed on as SQLite result codes and are not thrown.
 */
#pragma once
// Thin owners of a SQLite connection and its statements (the history's only use of SQLite).

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tarnix::history {

class Statement;

// A SQLite call that failed: its result code and message.
struct SqliteError {
    int code = SQLITE_ERROR;
    std::string message;
};

class Database {
public:
    Database() = default;
    ~Database() { close(); }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Opens (or creates, as `flags` say) the file: done, or SQLite's result code and message.
    Result<void, SqliteError> open(const std::string& path, int flags);
    void close();
    bool isOpen() const { return db_ != nullptr; }
    sqlite3* handle() const { return db_; }

    // Runs statements without results; SQLite's result code.
    int exec(const char* sql);
    std::string lastError() const { return db_ ? sqlite3_errmsg(db_) : "not open"; }
    // Gives fallback when the statement fails to prepare or returns no row.
    int64_t integer(const char* sql, int64_t fallback = 0);  // the first column of the first row

private:
    sqlite3* db_ = nullptr;
};

class Statement {
public:
    Statement(Database& db, const char* sql);
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    sqlite3_stmt* handle() const { return stmt_; }
    int prepareResult() const { return prepareResult_; }
    // Resets the statement, clears its bindings and sends the next bind back to parameter 1.
    Statement& reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        next_ = 1;
        return *this;
    }
    // Each bind moves on to the next parameter, so the order of the calls must match the order of
    // the statement's parameters.
    Statement& bind(int64_t v) {
        sqlite3_bind_int64(stmt_, next_++, v);
        return *this;
    }
    Statement& bind(double v) {
        sqlite3_bind_double(stmt_, next_++, v);
        return *this;
    }
    Statement& bindNull() {
        sqlite3_bind_null(stmt_, next_++);
        return *this;
    }
    Statement& bind(std::string_view v) {
        // SQLITE_TRANSIENT makes SQLite copy the text, so the view may end right after this call.
        sqlite3_bind_text(stmt_, next_++, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bindBlob(std::string_view v) {
        // With SQLITE_STATIC the bytes are not copied and must stay alive and unchanged until the
        // statement is reset, bound again or finalized.
        sqlite3_bind_blob(stmt_, next_++, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error.
    int step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_MISUSE; }
    int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
    double real(int column) const { return sqlite3_column_double(stmt_, column); }
    bool isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
    std::string_view text(int column) const {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        // The view points into SQLite's memory and holds only until the next step, reset or
        // finalize; NULL gives an empty view.
        return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, column))) : std::string_view();
    }
    std::string_view blob(int column) const {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
        // A zero-length blob can come back as a null pointer, which also gives an empty view.
        return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, column))) : std::string_view();
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
    int prepareResult_ = SQLITE_OK;
    int next_ = 1;
};

inline Result<void, SqliteError> Database::open(const std::string& path, int flags) {
    // Any earlier connection is closed first.
    close();
    const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open may still return a handle that carries the message; without one,
        // sqlite3_errstr gives the generic text for the code.
        SqliteError failed{rc, db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)};
        close();
        return Unexpected(std::move(failed));
    }
    // Extended codes are turned off, so callers compare primary codes such as SQLITE_BUSY.
    sqlite3_extended_result_codes(db_, 0);
    // Waits up to 5000 ms for another connection's lock before a call gives SQLITE_BUSY.
    sqlite3_busy_timeout(db_, 5000);
    return {};
}

inline void Database::close() {
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

inline int Database::exec(const char* sql) {
    return db_ ? sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) : SQLITE_MISUSE;
}

inline Statement::Statement(Database& db, const char* sql) {
    // Preparing against a closed database gives SQLITE_MISUSE; on any failure stmt_ becomes null,
    // so ok() is false.
    prepareResult_ = db.handle() ? sqlite3_prepare_v2(db.handle(), sql, -1, &stmt_, nullptr) : SQLITE_MISUSE;
    if (prepareResult_ != SQLITE_OK) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
    }
}

inline int64_t Database::integer(const char* sql, int64_t fallback) {
    Statement s(*this, sql);
    if (s.step() != SQLITE_ROW) return fallback;
    return s.integer(0);
}

}  // namespace tarnix::history
