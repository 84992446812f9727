#pragma once
// A temporary folder per test and small query helpers over the db layer.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/db.h"
#include "unit/temp_dir.h"

namespace orvex::db::testing {

using ::orvex::unittest::TempDir;

// Opens the pool at `path`, failing the test when that does not work.
inline DB MustOpen(const std::string& path) {
  auto db = Open(path);
  EXPECT_TRUE(db.has_value()) << db.error().Message();
  return db ? *db : nullptr;
}

inline void MustExec(const DB& db, std::string_view sql) {
  auto conn = db->Borrow();
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  auto st = (*conn)->ExecScript(sql);
  ASSERT_TRUE(st.has_value()) << sql << ": " << st.error().Message();
}

// Every row of `sql`, each row's columns joined with "|"; NULL reads as "NULL".
inline std::vector<std::string> Rows(const DB& db, std::string_view sql) {
  std::vector<std::string> out;
  auto conn = db->Borrow();
  if (!conn) {
    ADD_FAILURE() << conn.error().Message();
    return out;
  }
  auto stmt = (*conn)->Prepare(sql);
  if (!stmt) {
    ADD_FAILURE() << sql << ": " << stmt.error().Message();
    return out;
  }
  for (;;) {
    auto row = stmt->Step();
    if (!row) {
      ADD_FAILURE() << sql << ": " << row.error().Message();
      break;
    }
    if (!*row) break;
    std::string line;
    for (int c = 0; c < stmt->ColumnCount(); ++c) {
      if (c > 0) line += '|';
      line += stmt->IsNull(c) ? "NULL" : stmt->Text(c);
    }
    out.push_back(line);
  }
  return out;
}

// The single value of a one-row, one-column query.
inline std::string Scalar(const DB& db, std::string_view sql) {
  auto rows = Rows(db, sql);
  if (rows.size() != 1) {
    ADD_FAILURE() << sql << ": expected one row, got " << rows.size();
    return {};
  }
  return rows[0];
}

}  // namespace orvex::db::testing
