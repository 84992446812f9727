#pragma once
// Fills a database with a realistic stock for benchmarks: the six seeded manufacturers, 150
// models, twelve colours with the colours each model comes in, three staff accounts and N
// vehicles, each with the change-log rows its history would have left (created, ordered,
// delivered, perhaps used as a demonstrator, perhaps sold), its FIN once it has reached the
// stock (two in three with a matching check digit) and its first time in stock.
//
// No administrator is created, so a server started on the file still creates its first admin
// (or takes one from "init-admin"); the staff accounts cannot log in.
#include <cstdint>
#include <string>

#include "common/error.h"
#include "db/db.h"

namespace orvex::bench {

struct GenOptions {
  int vehicles = 1000;
  std::uint64_t seed = 1;  // the same seed gives the same database
};

// Writes the stock into `db`, which must be migrated and hold no models or vehicles yet.
Status Generate(const db::DB& db, const GenOptions& options);

// Opens (creating) the file at `path`, migrates it and generates the stock.
Status GenerateFile(const std::string& path, const GenOptions& options);

}  // namespace orvex::bench
