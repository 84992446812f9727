#include "server/server.h"

#include <memory>
#include <utility>

namespace orvex::server {

namespace {

using http::Handler;

// How a protected route is guarded beyond authentication and CSRF.
enum class Guard { Permission, Admin, None };

struct Route {
  const char* pattern;  // "METHOD /path"
  Guard guard;
  const char* key;      // permission key for Guard::Permission
  void (handlers::Handlers::*handler)(http::ResponseWriter&, http::Request&);
};

using H = handlers::Handlers;

// The protected routes, in the order of registration.
constexpr Route kProtectedRoutes[] = {
    {"GET /{$}", Guard::None, nullptr, &H::GetHome},
    {"GET /dashboard", Guard::Permission, "inventory.read", &H::GetDashboard},
    {"GET /dashboard/reorder", Guard::Permission, "inventory.read", &H::GetReorder},
    {"GET /vehicles", Guard::Permission, "inventory.read", &H::GetVehicles},
    {"GET /vehicles.csv", Guard::Permission, "inventory.read", &H::GetVehiclesCSV},
    {"GET /vehicles/new", Guard::Permission, "inventory.write", &H::GetVehicleNew},
    {"POST /vehicles", Guard::Permission, "inventory.write", &H::PostVehicleCreate},
    {"GET /vehicles/{id}/edit", Guard::Permission, "inventory.write", &H::GetVehicleEdit},
    {"POST /vehicles/{id}", Guard::Permission, "inventory.write", &H::PostVehicleUpdate},
    {"POST /vehicles/{id}/status", Guard::Permission, "inventory.write", &H::PostVehicleSetStatus},
    {"POST /vehicles/{id}/sold", Guard::Permission, "inventory.write", &H::PostVehicleSetSold},
    {"POST /vehicles/{id}/delete", Guard::Permission, "inventory.write", &H::PostVehicleDelete},
    {"GET /vehicles/{id}/protocol", Guard::Permission, "inventory.read", &H::GetVehicleProtocol},
    {"POST /vehicles/{id}/sold-at/reset", Guard::Permission, "inventory.write", &H::PostVehicleResetSoldAt},
    {"GET /stats/sales", Guard::Permission, "inventory.read", &H::GetSalesStats},
    {"GET /pinnwand", Guard::Permission, "inventory.read", &H::GetPinnwand},
    {"GET /api/models/{id}/colors", Guard::Permission, "inventory.read", &H::GetModelColorsJSON},
    {"GET /admin/manufacturers", Guard::Permission, "masterdata.read", &H::GetManufacturers},
    {"POST /admin/manufacturers", Guard::Permission, "masterdata.write", &H::PostManufacturerCreate},
    {"POST /admin/manufacturers/{id}/delete", Guard::Permission, "masterdata.write", &H::PostManufacturerDelete},
    {"GET /admin/models", Guard::Permission, "masterdata.read", &H::GetModels},
    {"POST /admin/models", Guard::Permission, "masterdata.write", &H::PostModelCreate},
    {"POST /admin/models/{id}/toggle", Guard::Permission, "masterdata.write", &H::PostModelToggle},
    {"POST /admin/models/{id}/colors/{colorID}/toggle", Guard::Permission, "masterdata.write", &H::PostModelColorToggle},
    {"POST /admin/models/{id}/delete", Guard::Permission, "masterdata.write", &H::PostModelDelete},
    {"GET /admin/colors", Guard::Permission, "masterdata.read", &H::GetColors},
    {"POST /admin/colors", Guard::Permission, "masterdata.write", &H::PostColorCreate},
    {"POST /admin/colors/{id}/delete", Guard::Permission, "masterdata.write", &H::PostColorDelete},
    {"GET /admin/users", Guard::Permission, "users.manage", &H::GetUsers},
    {"POST /admin/users", Guard::Permission, "users.manage", &H::PostUserCreate},
    {"POST /admin/users/{id}/reset", Guard::Permission, "users.manage", &H::PostUserResetPassword},
    {"POST /admin/users/{id}/role", Guard::Permission, "users.manage", &H::PostUserAssignRole},
    {"POST /admin/users/{id}/delete", Guard::Permission, "users.manage", &H::PostUserDelete},
    {"GET /admin/roles", Guard::Permission, "roles.manage", &H::GetRoles},
    {"POST /admin/roles", Guard::Permission, "roles.manage", &H::PostRoleCreate},
    {"POST /admin/roles/{name}", Guard::Permission, "roles.manage", &H::PostRoleUpdate},
    {"POST /admin/roles/{name}/delete", Guard::Permission, "roles.manage", &H::PostRoleDelete},
    {"GET /account", Guard::None, nullptr, &H::GetAccount},
    {"POST /account/password", Guard::None, nullptr, &H::PostAccountPassword},
    {"POST /account/passkeys/{id}/delete", Guard::None, nullptr, &H::PostPasskeyDelete},
    {"POST /passkey/register/begin", Guard::None, nullptr, &H::PostPasskeyRegisterBegin},
    {"POST /passkey/register/finish", Guard::None, nullptr, &H::PostPasskeyRegisterFinish},
    {"GET /admin/update", Guard::Admin, nullptr, &H::GetUpdate},
    {"GET /admin/update/status", Guard::Admin, nullptr, &H::GetUpdateStatus},
    {"POST /admin/update/check", Guard::Admin, nullptr, &H::PostUpdateCheck},
    {"POST /admin/update/install", Guard::Admin, nullptr, &H::PostUpdateInstall},
    {"GET /admin/backup", Guard::Admin, nullptr, &H::GetBackup},
    {"POST /admin/backup/create", Guard::Admin, nullptr, &H::PostBackupCreate},
    {"POST /admin/backup/upload", Guard::Admin, nullptr, &H::PostBackupUpload},
    {"GET /admin/backup/download/{name}", Guard::Admin, nullptr, &H::GetBackupDownload},
    {"POST /admin/backup/{name}/restore", Guard::Admin, nullptr, &H::PostBackupRestore},
    {"POST /admin/backup/{name}/delete", Guard::Admin, nullptr, &H::PostBackupDelete},
};
static_assert(std::size(kProtectedRoutes) == 52);

Handler bind(H& h, void (H::*m)(http::ResponseWriter&, http::Request&)) {
  return [&h, m](http::ResponseWriter& w, http::Request& r) { (h.*m)(w, r); };
}

// The update folder's file handler is not built yet; the route exists so that the table
// already has its final shape.
void notYetAvailable(http::ResponseWriter& w, http::Request&) {
  http::Error(w, "Noch nicht verfügbar", 501);
}

// Both routing tables, kept alive by the handler tree that New returns.
struct Tables {
  http::Router public_routes;
  http::Router protected_routes;
};

}  // namespace

http::Handler New(handlers::Handlers& h, auth::Service& auth, http::Handler static_files,
                  std::string updates_dir) {
  auto tables = std::make_shared<Tables>();
  auto& pub = tables->public_routes;

  if (!updates_dir.empty()) {
    pub.Handle("GET /updates/", http::StripPrefix("/updates/", notYetAvailable));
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
        handler = auth::RequirePermission(route.key)(std::move(handler));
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

  return [tables](http::ResponseWriter& w, http::Request& r) { tables->public_routes.Serve(w, r); };
}

}  // namespace orvex::server
