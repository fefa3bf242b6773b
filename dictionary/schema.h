// The tables of a dictionary, as Create writes them and as every open checks them: exactly these
// two tables, STRICT and WITHOUT ROWID, and nothing else in the schema. A view, a trigger, an
// index, a generated column or a column of another type could make reading run code, return endless
// or huge rows, or change what a statement of ours means; a file that holds one is damaged.
// Thread-safe.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <iterator>
#include <string>

namespace dictionary {

// The CREATE statements of the tables, each as SQLite keeps it in sqlite_schema.
inline constexpr const char* kTableStatements[] = {
    "CREATE TABLE users ("
    " name TEXT PRIMARY KEY COLLATE NOCASE,"
    " salt TEXT NOT NULL,"
    " iterations INTEGER NOT NULL,"
    " stored_key TEXT NOT NULL,"
    " server_key TEXT NOT NULL"
    ") STRICT, WITHOUT ROWID",
    "CREATE TABLE settings ("
    " name TEXT PRIMARY KEY,"
    " value BLOB NOT NULL"
    ") STRICT, WITHOUT ROWID",
};
inline constexpr size_t kSchemaEntries = std::size(kTableStatements);

// Throws Error(kDamaged), naming the first difference, unless the schema of db holds exactly the
// tables above (compared as text) and nothing else.
void CheckSchema(sqlite3* db, const std::string& path);

}  // namespace dictionary
