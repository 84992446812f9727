// The command "init-admin".
#include <cstdio>
#include <string>

#include "app/app.h"
#include "auth/auth.h"
#include "common/system.h"
#include "config/config.h"
#include "db/db.h"

namespace orvex::app {

Status initAdmin() {
  const std::string password = GetEnv("ORVEX_INIT_ADMIN_PASSWORD").value_or("");
  if (password.empty()) return Fail("ORVEX_INIT_ADMIN_PASSWORD ist nicht gesetzt");

  const config::Config cfg = config::Load();
  auto db = db::Open(cfg.DBPath);
  if (!db) return Fail(Wrap("DB öffnen", db.error()));
  // The pool closes its connections when the last handle goes at the end of this function.
  ORVEX_TRY_WRAP(db::Migrate(*db), "Migration");

  auto service = auth::NewService(*db, cfg.SessionTTL, cfg.BehindProxy);
  ORVEX_ASSIGN_OR_RETURN(created, service->EnsureAdminWithPassword(password));
  // The password itself is never printed.
  if (!created.empty())
    std::fputs("Admin-Account \"admin\" angelegt.\n", stdout);
  else
    std::fputs("Es existiert bereits ein Admin-Account — nichts geändert.\n", stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace orvex::app
