#include "server/server.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace orvex::server {

namespace {

using http::Handler;
using domain::kInventoryRead;
using domain::kInventoryWrite;
using domain::kMasterdataRead;
using domain::kMasterdataWrite;
using domain::kRolesManage;
using domain::kUsersManage;

// How a protected route is guarded beyond authentication and CSRF.
enum class Guard { Permission, Admin, None };

// Kept a literal type so that the table can be constexpr and the checks below can read it. The
// handler is a pointer to member and can't run alone; bind joins it to an object.
struct Route {
  const char* pattern;  // "METHOD /path"
  Guard guard;
  std::string_view key;  // permission key for Guard::Permission, one of the catalogue's
  void (handlers::Handlers::*handler)(http::ResponseWriter&, http::Request&);
};

using H = handlers::Handlers;

// The protected routes, in the order of registration.
constexpr Route kProtectedRoutes[] = {
    {"GET /{$}", Guard::None, {}, &H::GetHome},
    {"GET /dashboard", Guard::Permission, kInventoryRead, &H::GetDashboard},
    {"GET /dashboard/reorder", Guard::Permission, kInventoryRead, &H::GetReorder},
    {"GET /vehicles", Guard::Permission, kInventoryRead, &H::GetVehicles},
    {"GET /vehicles.csv", Guard::Permission, kInventoryRead, &H::GetVehiclesCSV},
    {"GET /vehicles/new", Guard::Permission, kInventoryWrite, &H::GetVehicleNew},
    {"POST /vehicles", Guard::Permission, kInventoryWrite, &H::PostVehicleCreate},
    {"GET /vehicles/{id}/edit", Guard::Permission, kInventoryWrite, &H::GetVehicleEdit},
    {"POST /vehicles/{id}", Guard::Permission, kInventoryWrite, &H::PostVehicleUpdate},
    {"POST /vehicles/{id}/status", Guard::Permission, kInventoryWrite, &H::PostVehicleSetStatus},
    {"POST /vehicles/{id}/sold", Guard::Permission, kInventoryWrite, &H::PostVehicleSetSold},
    {"POST /vehicles/{id}/delete", Guard::Permission, kInventoryWrite, &H::PostVehicleDelete},
    {"GET /vehicles/{id}/protocol", Guard::Permission, kInventoryRead, &H::GetVehicleProtocol},
    {"POST /vehicles/{id}/sold-at/reset", Guard::Permission, kInventoryWrite, &H::PostVehicleResetSoldAt},
    {"GET /stats/sales", Guard::Permission, kInventoryRead, &H::GetSalesStats},
    {"GET /pinnwand", Guard::Permission, kInventoryRead, &H::GetPinnwand},
    {"GET /api/models/{id}/colors", Guard::Permission, kInventoryRead, &H::GetModelColorsJSON},
    {"GET /admin/manufacturers", Guard::Permission, kMasterdataRead, &H::GetManufacturers},
    {"POST /admin/manufacturers", Guard::Permission, kMasterdataWrite, &H::PostManufacturerCreate},
    {"POST /admin/manufacturers/{id}/delete", Guard::Permission, kMasterdataWrite, &H::PostManufacturerDelete},
    {"GET /admin/models", Guard::Permission, kMasterdataRead, &H::GetModels},
    {"POST /admin/models", Guard::Permission, kMasterdataWrite, &H::PostModelCreate},
    {"POST /admin/models/{id}/toggle", Guard::Permission, kMasterdataWrite, &H::PostModelToggle},
    {"POST /admin/models/{id}/colors/{colorID}/toggle", Guard::Permission, kMasterdataWrite, &H::PostModelColorToggle},
    {"POST /admin/models/{id}/delete", Guard::Permission, kMasterdataWrite, &H::PostModelDelete},
    {"GET /admin/colors", Guard::Permission, kMasterdataRead, &H::GetColors},
    {"POST /admin/colors", Guard::Permission, kMasterdataWrite, &H::PostColorCreate},
    {"POST /admin/colors/{id}/delete", Guard::Permission, kMasterdataWrite, &H::PostColorDelete},
    {"GET /admin/users", Guard::Permission, kUsersManage, &H::GetUsers},
    {"POST /admin/users", Guard::Permission, kUsersManage, &H::PostUserCreate},
    {"POST /admin/users/{id}/reset", Guard::Permission, kUsersManage, &H::PostUserResetPassword},
    {"POST /admin/users/{id}/role", Guard::Permission, kUsersManage, &H::PostUserAssignRole},
    {"POST /admin/users/{id}/delete", Guard::Permission, kUsersManage, &H::PostUserDelete},
    {"GET /admin/roles", Guard::Permission, kRolesManage, &H::GetRoles},
    {"POST /admin/roles", Guard::Permission, kRolesManage, &H::PostRoleCreate},
    {"POST /admin/roles/{name}", Guard::Permission, kRolesManage, &H::PostRoleUpdate},
    {"POST /admin/roles/{name}/delete", Guard::Permission, kRolesManage, &H::PostRoleDelete},
    {"GET /account", Guard::None, {}, &H::GetAccount},
    {"POST /account/password", Guard::None, {}, &H::PostAccountPassword},
    {"POST /account/passkeys/{id}/delete", Guard::None, {}, &H::PostPasskeyDelete},
    {"POST /passkey/register/begin", Guard::None, {}, &H::PostPasskeyRegisterBegin},
    {"POST /passkey/register/finish", Guard::None, {}, &H::PostPasskeyRegisterFinish},
    {"GET /admin/update", Guard::Admin, {}, &H::GetUpdate},
    {"GET /admin/update/status", Guard::Admin, {}, &H::GetUpdateStatus},
    {"POST /admin/update/check", Guard::Admin, {}, &H::PostUpdateCheck},
    {"POST /admin/update/install", Guard::Admin, {}, &H::PostUpdateInstall},
    {"GET /admin/backup", Guard::Admin, {}, &H::GetBackup},
    {"POST /admin/backup/create", Guard::Admin, {}, &H::PostBackupCreate},
    {"POST /admin/backup/upload", Guard::Admin, {}, &H::PostBackupUpload},
    {"GET /admin/backup/download/{name}", Guard::Admin, {}, &H::GetBackupDownload},
    {"POST /admin/backup/{name}/restore", Guard::Admin, {}, &H::PostBackupRestore},
    {"POST /admin/backup/{name}/delete", Guard::Admin, {}, &H::PostBackupDelete},
};
// Adding or removing a row means changing this number too, so a row lost in an edit or a merge
// stops the build.
static_assert(std::size(kProtectedRoutes) == 52);

}  // namespace

std::size_t ProtectedRouteCount() { return std::size(kProtectedRoutes); }

namespace {

// Every permission route names a key of the catalogue, and only those routes name one.
constexpr bool routeKeysInCatalogue() {
  for (const Route& route : kProtectedRoutes) {
    // Comparing the two booleans catches both mistakes at once: a Permission row with an unknown
    // key gives true against false, and an Admin row carrying kUsersManage gives false against
    // true.
    if ((route.guard == Guard::Permission) != domain::InCatalogue(route.key)) return false;
  }
  return true;
}
static_assert(routeKeysInCatalogue());

// Captures the object by reference and the member pointer by value, so the handler depends on `h`
// staying alive but not on the route row it came from.
Handler bind(H& h, void (H::*m)(http::ResponseWriter&, http::Request&)) {
  return [&h, m](http::ResponseWriter& w, http::Request& r) { (h.*m)(w, r); };
}

// Both routing tables, kept alive by the handler tree that New returns.
struct Tables {
  // Entry point of each request; its "/" pattern leads on to protected_routes.
  http::Router public_routes;
  // Served solely from inside the RequireAuth and RequireCSRF chain, so a route added here gets
  // both without asking for them.
  http::Router protected_routes;
};

}  // namespace

http::Handler New(handlers::Handlers& h, auth::Service& auth, http::Handler static_files,
                  std::string updates_dir) {
  auto tables = std::make_shared<Tables>();
  auto& pub = tables->public_routes;

  if (!updates_dir.empty()) {
    pub.Handle("GET /updates/", http::StripPrefix("/updates/", UpdatesFolder(updates_dir)));
    pub.Handle("GET /download", bind(h, &H::GetDownload));
    h.SetDownloads(updates_dir);
  }
  pub.Handle("GET /static/", http::StripPrefix("/static/", std::move(static_files)));
  pub.Handle("GET /login", bind(h, &H::GetLogin));
  pub.Handle("POST /login", bind(h, &H::PostLogin));
  pub.Handle("POST /logout", bind(h, &H::PostLogout));
  pub.Handle("POST /passkey/login/begin", bind(h, &H::PostPasskeyLoginBegin));
  pub.Handle("POST /passkey/login/finish", bind(h, &H::PostPasskeyLoginFinish));

  auto& prot = tables->protected_routes;
  for (const Route& route : kProtectedRoutes) {
    Handler handler = bind(h, route.handler);
    switch (route.guard) {
      case Guard::Permission:
        handler = auth::RequirePermission(std::string(route.key))(std::move(handler));
        break;
      case Guard::Admin:
        handler = auth::RequireAdmin(std::move(handler));
        break;
      case Guard::None:
        break;
    }
    prot.Handle(route.pattern, std::move(handler));
  }

  Tables* t = tables.get();
  pub.Handle("/", auth.RequireAuth(auth.RequireCSRF(
                      [t](http::ResponseWriter& w, http::Request& r) { t->protected_routes.Serve(w, r); })));

  // A refusal that a person reaches by navigating is shown as a page; scripts keep the text.
  return http::FramedErrors(
      [tables](http::ResponseWriter& w, http::Request& r) { tables->public_routes.Serve(w, r); },
      [&h](http::ResponseWriter& w, http::Request& r, int status, std::string_view text) {
        h.RefusalPage(w, r, status, text);
      });
}

}  // namespace orvex::server
