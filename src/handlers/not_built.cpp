// Handlers whose pages are not built yet. They answer 501 so the route table is complete; whoever
// builds a page removes its handlers here and defines them in the page's own file.
#include "handlers/handlers.h"

namespace orvex::handlers {
namespace {

void notBuilt(http::ResponseWriter& w) { http::Error(w, "Noch nicht verfügbar", 501); }

}  // namespace

void Handlers::PostPasskeyLoginBegin(W& w, R&) { notBuilt(w); }
void Handlers::PostPasskeyLoginFinish(W& w, R&) { notBuilt(w); }
void Handlers::GetDownload(W& w, R&) { notBuilt(w); }
void Handlers::GetDashboard(W& w, R&) { notBuilt(w); }
void Handlers::GetReorder(W& w, R&) { notBuilt(w); }
void Handlers::GetVehicles(W& w, R&) { notBuilt(w); }
void Handlers::GetVehiclesCSV(W& w, R&) { notBuilt(w); }
void Handlers::GetVehicleNew(W& w, R&) { notBuilt(w); }
void Handlers::PostVehicleCreate(W& w, R&) { notBuilt(w); }
void Handlers::GetVehicleEdit(W& w, R&) { notBuilt(w); }
void Handlers::PostVehicleUpdate(W& w, R&) { notBuilt(w); }
void Handlers::PostVehicleSetStatus(W& w, R&) { notBuilt(w); }
void Handlers::PostVehicleSetSold(W& w, R&) { notBuilt(w); }
void Handlers::PostVehicleDelete(W& w, R&) { notBuilt(w); }
void Handlers::GetVehicleProtocol(W& w, R&) { notBuilt(w); }
void Handlers::PostVehicleResetSoldAt(W& w, R&) { notBuilt(w); }
void Handlers::GetSalesStats(W& w, R&) { notBuilt(w); }
void Handlers::GetPinnwand(W& w, R&) { notBuilt(w); }
void Handlers::GetModelColorsJSON(W& w, R&) { notBuilt(w); }
void Handlers::GetManufacturers(W& w, R&) { notBuilt(w); }
void Handlers::PostManufacturerCreate(W& w, R&) { notBuilt(w); }
void Handlers::PostManufacturerDelete(W& w, R&) { notBuilt(w); }
void Handlers::GetModels(W& w, R&) { notBuilt(w); }
void Handlers::PostModelCreate(W& w, R&) { notBuilt(w); }
void Handlers::PostModelToggle(W& w, R&) { notBuilt(w); }
void Handlers::PostModelColorToggle(W& w, R&) { notBuilt(w); }
void Handlers::PostModelDelete(W& w, R&) { notBuilt(w); }
void Handlers::GetColors(W& w, R&) { notBuilt(w); }
void Handlers::PostColorCreate(W& w, R&) { notBuilt(w); }
void Handlers::PostColorDelete(W& w, R&) { notBuilt(w); }
void Handlers::GetUsers(W& w, R&) { notBuilt(w); }
void Handlers::PostUserCreate(W& w, R&) { notBuilt(w); }
void Handlers::PostUserResetPassword(W& w, R&) { notBuilt(w); }
void Handlers::PostUserAssignRole(W& w, R&) { notBuilt(w); }
void Handlers::PostUserDelete(W& w, R&) { notBuilt(w); }
void Handlers::GetRoles(W& w, R&) { notBuilt(w); }
void Handlers::PostRoleCreate(W& w, R&) { notBuilt(w); }
void Handlers::PostRoleUpdate(W& w, R&) { notBuilt(w); }
void Handlers::PostRoleDelete(W& w, R&) { notBuilt(w); }
void Handlers::GetAccount(W& w, R&) { notBuilt(w); }
void Handlers::PostAccountPassword(W& w, R&) { notBuilt(w); }
void Handlers::PostPasskeyDelete(W& w, R&) { notBuilt(w); }
void Handlers::PostPasskeyRegisterBegin(W& w, R&) { notBuilt(w); }
void Handlers::PostPasskeyRegisterFinish(W& w, R&) { notBuilt(w); }
void Handlers::GetUpdate(W& w, R&) { notBuilt(w); }
void Handlers::GetUpdateStatus(W& w, R&) { notBuilt(w); }
void Handlers::PostUpdateCheck(W& w, R&) { notBuilt(w); }
void Handlers::PostUpdateInstall(W& w, R&) { notBuilt(w); }
void Handlers::GetBackup(W& w, R&) { notBuilt(w); }
void Handlers::PostBackupCreate(W& w, R&) { notBuilt(w); }
void Handlers::PostBackupUpload(W& w, R&) { notBuilt(w); }
void Handlers::GetBackupDownload(W& w, R&) { notBuilt(w); }
void Handlers::PostBackupRestore(W& w, R&) { notBuilt(w); }
void Handlers::PostBackupDelete(W& w, R&) { notBuilt(w); }

}  // namespace orvex::handlers
