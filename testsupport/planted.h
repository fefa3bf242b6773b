// For tests: turns a dictionary into one that someone who may write into a served folder could
// plant there, with a right header but a users table that is a view of endless rows.
#pragma once

#include <sqlite3.h>

#include <string>

namespace testsupport {

// The SQL that replaces the users table of a dictionary by a view of endless users.
inline constexpr const char* kEndlessUsersView =
    "DROP TABLE users; CREATE VIEW users (name, salt, iterations, stored_key, server_key) AS"
    " WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n)"
    " SELECT 'user' || i, 'AAAAAAAAAAAAAAAAAAAAAA==', 4096, 'k', 'k' FROM n";

// Runs sql on the file at path with SQLite's own calls; false when SQLite refuses it.
inline bool Plant(const std::string& path, const char* sql = kEndlessUsersView) {
  sqlite3* db = nullptr;
  const bool planted = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                       sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return planted;
}

}  // namespace testsupport
