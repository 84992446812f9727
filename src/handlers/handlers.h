#pragma once
// The Handlers record: every HTTP handler of the route table is one of its methods. Built once
// at start-up and shared read-only by all requests; optional collaborators are attached with
// setters before the server starts.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "handlers/render.h"
#include "http/http.h"

namespace orvex::auth {
class Service;
class PasskeyService;
}
namespace orvex::store {
class Store;
}
namespace orvex::backup {
class Service;
}
namespace orvex::updater {
class Updater;
struct Manifest;
}

namespace orvex::handlers {

namespace admin {
class ShownOnce;
}

class Handlers {
 public:
  Handlers(Renderer& renderer, auth::Service& auth, store::Store& store,
           auth::PasskeyService& passkeys);

  // The update-distribution folder ("" when none); enables the login page's download block.
  void SetDownloads(std::string updates_dir);
  // The backup service of the backup page (attached before the server starts).
  void SetBackup(backup::Service* service);
  // The updater (nullptr when updates are switched off); the update page and the
  // administrators' hint work on it.
  void SetUpdater(updater::Updater* updater);
  // The days in stock from which an unsold vehicle counts on the dashboard's "Langsteher" card.
  void SetAgingDays(int days);
  // Tests only: the key the handed-out release must verify against ("" = the built-in key).
  void SetReleaseKey(std::string key);

  using W = http::ResponseWriter;
  using R = http::Request;

  // Login and logout (public routes).
  void GetLogin(W& w, R& r);
  void PostLogin(W& w, R& r);
  void PostLogout(W& w, R& r);
  void PostPasskeyLoginBegin(W& w, R& r);
  void PostPasskeyLoginFinish(W& w, R& r);
  // Setup download (public, only with an update folder).
  void GetDownload(W& w, R& r);

  // "/": the dashboard for users who may read the stock, otherwise 303 to the first page of
  // their sidebar.
  void GetHome(W& w, R& r);
  // Dashboard and reorder list.
  void GetDashboard(W& w, R& r);
  void GetReorder(W& w, R& r);
  // Vehicles.
  void GetVehicles(W& w, R& r);
  void GetVehiclesCSV(W& w, R& r);
  void GetVehicleNew(W& w, R& r);
  void PostVehicleCreate(W& w, R& r);
  void GetVehicleEdit(W& w, R& r);
  void PostVehicleUpdate(W& w, R& r);
  void PostVehicleSetStatus(W& w, R& r);
  void PostVehicleSetSold(W& w, R& r);
  void PostVehicleDelete(W& w, R& r);
  void GetVehicleProtocol(W& w, R& r);
  void PostVehicleResetSoldAt(W& w, R& r);
  void GetSalesStats(W& w, R& r);
  void GetPinnwand(W& w, R& r);
  void GetModelColorsJSON(W& w, R& r);
  // Master data.
  void GetManufacturers(W& w, R& r);
  void PostManufacturerCreate(W& w, R& r);
  void PostManufacturerDelete(W& w, R& r);
  void GetModels(W& w, R& r);
  void PostModelCreate(W& w, R& r);
  void PostModelToggle(W& w, R& r);
  void PostModelColorToggle(W& w, R& r);
  void PostModelDelete(W& w, R& r);
  void GetColors(W& w, R& r);
  void PostColorCreate(W& w, R& r);
  void PostColorDelete(W& w, R& r);
  // Users and roles.
  void GetUsers(W& w, R& r);
  void PostUserCreate(W& w, R& r);
  void PostUserResetPassword(W& w, R& r);
  void PostUserAssignRole(W& w, R& r);
  void PostUserDelete(W& w, R& r);
  void GetRoles(W& w, R& r);
  void PostRoleCreate(W& w, R& r);
  void PostRoleUpdate(W& w, R& r);
  void PostRoleDelete(W& w, R& r);
  // Own account and passkeys.
  void GetAccount(W& w, R& r);
  void PostAccountPassword(W& w, R& r);
  void PostPasskeyDelete(W& w, R& r);
  void PostPasskeyRegisterBegin(W& w, R& r);
  void PostPasskeyRegisterFinish(W& w, R& r);
  // System update (administrators).
  void GetUpdate(W& w, R& r);
  void GetUpdateStatus(W& w, R& r);
  void PostUpdateCheck(W& w, R& r);
  void PostUpdateInstall(W& w, R& r);
  // Backups (administrators).
  void GetBackup(W& w, R& r);
  void PostBackupCreate(W& w, R& r);
  void PostBackupUpload(W& w, R& r);
  void GetBackupDownload(W& w, R& r);
  void PostBackupRestore(W& w, R& r);
  void PostBackupDelete(W& w, R& r);

  // The page of a refusal reached by navigating (http::FramedErrors): the same status and text
  // inside the page frame with a way back (the user's first page, and the page the person came
  // from when it is one of ours), or inside the login frame for a visitor without a session.
  void RefusalPage(W& w, R& r, int status, std::string_view text);

 private:
  // The common page context: the request's user (set by the authentication guard), its CSRF
  // token, the version and the update badge; Flash stays empty.
  PageCtx baseCtx(const http::Request& r, std::string title, std::string section) const;
  // The message box from the query: a non-empty "err" gives an error, else a non-empty "ok"
  // gives an information, else a non-empty "warn" a warning; none of them gives none.
  static std::optional<FlashMsg> flashMsg(const http::Request& r);
  // Adds the setup download to the login page's values when a release can be handed out.
  LoginData loginData(LoginData data) const;
  // The release of the update folder, when there is one that verifies and whose setup exists.
  std::optional<updater::Manifest> latestRelease() const;
  // Writes a failed storage operation to the log, once, with the request's route. Refusals of
  // normal use (a duplicate name, an unknown record, the store's own rule messages) are not
  // failures of the storage and stay out of the log.
  static void logStoreFailure(const http::Request& r, const Error& e);
  // The text a person reads for `e`: our own texts as they are, SQLite's English text replaced
  // by its cause in German (the original then goes to the log, with the request's route).
  static std::string shownText(const http::Request& r, const Error& e);
  // Logs the failure and answers with a plain error reply of `status` carrying its text.
  static void storeFailure(W& w, R& r, const Error& e, int status);
  // Logs the failure and sends the browser back to `page` with its text in "err".
  static void storeFailureRedirect(W& w, R& r, std::string_view page, const Error& e);
  // Restores the backup file at `path` (shown to the user as `shown_name`) and logs out.
  void restore(W& w, R& r, const std::string& path, std::string_view shown_name);

  const Renderer& r_;
  auth::Service& auth_;
  store::Store& store_;
  auth::PasskeyService& passkeys_;
  std::string updates_dir_;
  backup::Service* backup_ = nullptr;
  std::string release_key_;
  updater::Updater* updater_ = nullptr;
  int aging_days_ = 180;
  // Generated passwords between the reset and the one page that shows them.
  std::shared_ptr<admin::ShownOnce> shown_once_;
};

// Starts the background task that purges expired sessions (auth.PurgeExpired) and then runs
// `purge_ceremonies` (the expired passkey ceremonies) every `interval`, the first time one
// interval after the start. It ends when `cancel` fires or when the returned thread is
// destroyed (which also joins it). Failures of a purge are ignored; the next tick tries again.
std::jthread StartSessionPurger(std::stop_token cancel, auth::Service& auth,
                                std::function<void()> purge_ceremonies,
                                std::chrono::nanoseconds interval);

}  // namespace orvex::handlers
