#pragma once
// The migration runner's internal steps, declared here so that tests can drive them with
// scripts of their own. Not part of the db module's API.
#include <span>
#include <string_view>

#include "common/embedded.h"
#include "db/db.h"

namespace orvex::db {

// The line that makes a script run with foreign-key enforcement switched off.
inline constexpr std::string_view kDisableForeignKeysMarker = "-- +disable-foreign-keys";

// Applies the ".sql" entries of `files` that the database has not recorded yet, in byte order
// of their names. Migrate is this over the embedded scripts.
Status migrateFiles(const DB& db, std::span<const EmbeddedFile> files);

// Runs `script` and records `name` in one transaction on any connection of the pool.
Status runMigration(const DB& db, std::string_view name, std::string_view script);

// Same, with foreign-key enforcement off on one dedicated connection for the whole run, and a
// foreign-key check after the commit.
Status runMigrationNoFK(const DB& db, std::string_view name, std::string_view script);

}  // namespace orvex::db
