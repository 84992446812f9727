// Handlers whose pages are not built yet. They answer 501 so the route table is complete; whoever
// builds a page removes its handlers here and defines them in the page's own file.
#include "handlers/handlers.h"

namespace orvex::handlers {
namespace {

void notBuilt(http::ResponseWriter& w) { http::Error(w, "Noch nicht verfügbar", 501); }

}  // namespace

void Handlers::PostPasskeyLoginBegin(W& w, R&) { notBuilt(w); }
void Handlers::PostPasskeyLoginFinish(W& w, R&) { notBuilt(w); }
void Handlers::PostPasskeyDelete(W& w, R&) { notBuilt(w); }
void Handlers::PostPasskeyRegisterBegin(W& w, R&) { notBuilt(w); }
void Handlers::PostPasskeyRegisterFinish(W& w, R&) { notBuilt(w); }

}  // namespace orvex::handlers
