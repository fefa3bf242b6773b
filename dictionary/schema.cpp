/*
 * Accepts a database only when its schema is exactly the expected set of tables, by reading
 * sqlite_schema once and throwing at the first entry that does not fit.
 */
#include "dictionary/schema.h"

#include <algorithm>
#include <iterator>

#include "base/text.h"
#include "dictionary/error.h"
#include "dictionary/sqlite_calls.h"

namespace dictionary {

void CheckSchema(sqlite3* db, const std::string& path) {
  Statement entries(db, "SELECT type, name, sql FROM sqlite_schema", path);
  size_t tables = 0;
  while (entries.Step()) {
    const std::string type = entries.Text(0), name = entries.Text(1), sql = entries.Text(2);
    if (type != "table") {
      FailDamaged(path, "it holds a " + type + " " + base::Quoted(name) +
                            ", which a data dictionary never has");
    }
    // sql is a std::string, so find compares contents and not pointers. The match is exact: even
    // an extra space in the stored statement is refused.
    if (std::find(std::begin(kTableStatements), std::end(kTableStatements), sql) ==
        std::end(kTableStatements)) {
      FailDamaged(path, "its table " + base::Quoted(name) + " is not the one a dictionary has");
    }
    ++tables;
  }
  // Each statement found, none twice (SQLite keeps one entry per name): all of them.
  if (tables != kSchemaEntries) FailDamaged(path, "a table of a data dictionary is missing");
}

}  // namespace dictionary
