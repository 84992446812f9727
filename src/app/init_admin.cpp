// The commands "init-admin" and "reset-admin-password".
#include <cstdio>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "app/app.h"
#include "auth/auth.h"
#include "common/system.h"
#include "config/config.h"
#include "db/db.h"
#include "domain/domain.h"
#include "store/store.h"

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

Status resetAdminPassword(bool to_file) {
  const config::Config cfg = config::Load();
  auto db = db::Open(cfg.DBPath);
  if (!db) return Fail(Wrap("DB öffnen", db.error()));
  ORVEX_TRY_WRAP(db::Migrate(*db), "Migration");
  auto service = auth::NewService(*db, cfg.SessionTTL, cfg.BehindProxy);
  store::Store store(*db);

  // "admin" first; without that user the oldest administrator (the lowest id).
  ORVEX_ASSIGN_OR_RETURN(users, store.Users());
  std::optional<domain::User> target;
  for (const domain::User& u : users) {
    if (u.Username == "admin") {
      target = u;
      break;
    }
    if (u.Role == "admin" && (!target || u.ID < target->ID)) target = u;
  }

  std::string password;
  std::string title = "Neues Admin-Passwort";
  if (!target) {
    // No administrator at all: the first start's account.
    ORVEX_ASSIGN_OR_RETURN(created, service->EnsureAdminWithPassword(""));
    password = std::move(created);
    title = "Initialer Admin-Account";
    ORVEX_ASSIGN_OR_RETURN(again, store.Users());
    for (const domain::User& u : again)
      if (u.Username == "admin") target = u;
    if (!target) return Fail("Admin-Account wurde nicht angelegt");
  } else {
    ORVEX_ASSIGN_OR_RETURN(generated, auth::GenerateRandomPassword());
    password = std::move(generated);
    ORVEX_ASSIGN_OR_RETURN(hash, auth::HashPassword(password));
    ORVEX_TRY_WRAP(store.UpdateUserPassword(target->ID, hash), "Passwort speichern");
  }
  // The audit names no acting user: the change came from the command line.
  ORVEX_TRY_WRAP(store.LogAudit(0, auth::kAuditPasswordReset, "user", target->ID), "Audit");

  if (to_file)
    return SaveAdminPasswordFile(cfg.DBPath, title,
                                 fmt::format("Neues Passwort für \"{}\" gesetzt", target->Username),
                                 password);
  const std::string rule(64, '=');
  const std::string text = fmt::format(
      "\n{0}\n  ORVEX — {1}\n  Username: {2}\n  Passwort: {3}\n"
      "  Bitte SOFORT nach Login ändern. Dieses Passwort wird nicht erneut angezeigt.\n{0}\n\n",
      rule, title + (title.starts_with("Initial") ? " angelegt" : " gesetzt"), target->Username,
      password);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace orvex::app
