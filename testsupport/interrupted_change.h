// For tests: leaves a dictionary as a writer killed in the middle of a change leaves it.
#pragma once

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace testsupport {

// A child process starts a change of the file at path that is large enough for SQLite to write
// pages into the file itself (a cache of one page), and ends without committing: the journal
// stays beside the file, hot, and the file holds half a change. Returns false if it did not work.
inline bool InterruptChange(const std::string& path) {
  pid_t child = fork();
  if (child == 0) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) _exit(1);
    const char* sql =
        "PRAGMA cache_size = 1; BEGIN IMMEDIATE;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
        " INSERT INTO users SELECT 'half' || i, salt, iterations, stored_key, server_key"
        " FROM users, n LIMIT 3000;";
    _exit(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : 1);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0 && access((path + "-journal").c_str(), F_OK) == 0;
}

}  // namespace testsupport
