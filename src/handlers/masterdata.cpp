// The master data pages: manufacturers, models (with their active flag and allowed colours)
// and colours. Deleting a record that others still depend on first shows a dialog naming the
// dependants; the confirmed delete removes them in one transaction.
#include <cstring>  // ctemplate's headers use strlen without including it

#include <ctemplate/template_dictionary.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "handlers/admin_internal.h"
#include "handlers/handlers.h"
#include "store/store.h"
#include "common/utf8.h"

namespace orvex::handlers {
namespace {

using admin::parseFormOr400;

// A name of exactly 100 bytes passes. "ü" takes two bytes, so 50 of them fit and 51 (102 bytes) do
// not.
constexpr std::size_t kMaxNameBytes = 100;

// The check of a trimmed master data name; the message of the first rule it breaks, or none.
// The limit counts bytes of the UTF-8 text. Every byte below 0x20 is a control character on
// its own (UTF-8 continuation and lead bytes are all 0x80 or above).
std::optional<std::string_view> validateName(std::string_view name) {
  // The caller has trimmed the name, so one made of spaces alone ends up here too.
  if (name.empty()) return "Name darf nicht leer sein";
  if (name.size() > kMaxNameBytes) return "Name darf maximal 100 Zeichen lang sein";
  // The loop variable must be unsigned: as a signed char, the bytes of an umlaut would be
  // negative, fall below 0x20 and be refused.
  for (unsigned char c : name) {
    if (c < 0x20) return "Name enthält ungültige Zeichen";
  }
  return std::nullopt;
}

// Reads the trimmed "name" and answers 400 when it fails the check.
std::optional<std::string> nameOr400(http::ResponseWriter& w, http::Request& r) {
  std::string name(TrimSpace(r.FormValue("name")));
  if (auto problem = validateName(name)) {
    http::Error(w, *problem, 400);
    // The reply has already been written at this point, so a caller that gets nothing must return
    // without writing more.
    return std::nullopt;
  }
  return name;
}

// A write that succeeded or met a name that already exists: the list already shows that name,
// nothing was changed and nothing failed. Every other failure is reported.
bool ignorable(const Status& st) { return st || st.error().Is(Error::Kind::Duplicate); }

// Where a create goes back to: the page, with a note when the name was there already, so the
// person learns why no new row appeared.
std::string afterCreate(std::string_view page, const Status& st, std::string_view what,
                        std::string_view name) {
  if (st) return std::string(page);
  const bool has_query = page.find('?') != std::string_view::npos;
  return std::string(page) + (has_query ? "&warn=" : "?warn=") +
         http::QueryEscape(std::string(what) + " „" + std::string(name) + "“ gibt es schon.");
}

// The models page as the person left it: its forms carry the manufacturer filter they were
// sent from ("manufacturer"), and the answer goes back to that filter. Only a number is taken
// over, so the address stays a local one.
std::int64_t shownManufacturer(http::Request& r) { return parseID(r.FormValue("manufacturer")); }
std::string modelsPage(std::int64_t shown) {
  return shown > 0 ? "/admin/models?manufacturer=" + std::to_string(shown) : "/admin/models";
}

// A failing list query shows as an empty list.
template <typename T>
std::vector<T> orEmpty(Result<std::vector<T>> list) {
  // The list was passed by value and belongs to this function, so its rows can be moved out
  // instead of copied.
  return list ? std::move(*list) : std::vector<T>{};
}

// Values of the delete dialog for a manufacturer, with one entry in Deps for each model that would
// go too.
struct ConfirmDeleteMfr {
  std::int64_t ID = 0;
  std::string Name;
  std::vector<store::ManufacturerDep> Deps;
};

struct ConfirmDeleteModel {
  std::int64_t ID = 0;
  std::string Name;
  std::string Manufacturer;
  int VehicleCount = 0;
};

struct ConfirmDeleteColor {
  std::int64_t ID = 0;
  std::string Name;
  int VehicleCount = 0;
};

// Works for any list whose items have ID and Name; manufacturers and colours both go through it.
// An empty list adds no section at all.
void fillNamedItems(ctemplate::TemplateDictionary& d, const char* section,
                    const auto& items) {
  for (const auto& item : items) {
    auto* row = d.AddSectionDictionary(section);
    row->SetIntValue("ID", static_cast<long>(item.ID));
    row->SetValue("NAME", item.Name);
  }
}

// The manufacturers for the create form and the filter; with a filter set, every form of the
// page carries it (SHOWN) and the new model's manufacturer is preselected.
void fillModelsFilter(ctemplate::TemplateDictionary& d,
                      const std::vector<domain::Manufacturer>& manufacturers, std::int64_t shown) {
  for (const auto& m : manufacturers) {
    auto* item = d.AddSectionDictionary("MANUFACTURERS");
    item->SetIntValue("ID", static_cast<long>(m.ID));
    item->SetValue("NAME", m.Name);
    if (m.ID == shown) item->ShowSection("SELECTED");
    auto* opt = d.AddSectionDictionary("FILTER_OPTION");
    opt->SetIntValue("ID", static_cast<long>(m.ID));
    opt->SetValue("NAME", m.Name);
    if (m.ID == shown) opt->ShowSection("SELECTED");
  }
  if (shown > 0) d.SetIntValue("SHOWN", static_cast<long>(shown));
  d.SetValue("MODELS_PAGE", modelsPage(shown));
}

// Every model row gets a button for every colour, not just for the allowed ones, so that a colour
// can be switched on as well as off. Three models and ten colours give 30 buttons.
void fillModels(ctemplate::TemplateDictionary& d, const std::vector<domain::Model>& models,
                const std::vector<domain::Color>& colors) {
  for (const domain::Model& m : models) {
    auto* row = d.AddSectionDictionary("ITEMS");
    row->SetIntValue("ID", static_cast<long>(m.ID));
    row->SetValue("NAME", m.Name);
    row->SetValue("MANUFACTURER", m.Manufacturer);
    row->ShowSection(m.Active ? "ACTIVE" : "INACTIVE");
    for (const domain::Color& c : colors) {
      auto* btn = row->AddSectionDictionary("COLORS");
      // A button needs both ids, because PostModelColorToggle works on the pair of model and
      // colour.
      btn->SetIntValue("MODEL_ID", static_cast<long>(m.ID));
      btn->SetIntValue("COLOR_ID", static_cast<long>(c.ID));
      btn->SetValue("COLOR_NAME", c.Name);
      for (const domain::Color& allowed : m.Colors) {
        // Colours are matched by id, and one match settles the button.
        if (allowed.ID == c.ID) {
          btn->ShowSection("ALLOWED");
          break;
        }
      }
    }
  }
}

// Finds a name by walking the list already loaded for the page, which saves another query. An id
// that is not in it, for instance because the list query failed and orEmpty gave an empty list,
// yields an empty name; the dialog still carries the id.
template <typename T>
std::string nameOf(const std::vector<T>& items, std::int64_t id) {
  for (const T& item : items) {
    if (item.ID == id) return item.Name;
  }
  return "";
}

}  // namespace

// ---- Manufacturers ----

void Handlers::GetManufacturers(W& w, R& r) {
  auto items = orEmpty(store_.Manufacturers());
  PageCtx ctx = baseCtx(r, "Hersteller", "manufacturers");
  // baseCtx leaves Flash empty, so it is filled here. This is where the text of a failed create
  // turns up after its redirect.
  ctx.Flash = flashMsg(r);
  r_.Render(w, "admin_manufacturers", ctx,
            [&](ctemplate::TemplateDictionary& d) { fillNamedItems(d, "ITEMS", items); });
}

void Handlers::PostManufacturerCreate(W& w, R& r) {
  if (!parseFormOr400(w, r)) return;
  auto name = nameOr400(w, r);
  if (!name) return;
  auto st = store_.CreateManufacturer(*name);
  if (!ignorable(st)) return storeFailureRedirect(w, r, "/admin/manufacturers", st.error());
  http::Redirect(w, r, afterCreate("/admin/manufacturers", st, "Hersteller", *name), 303);
}

// Deleting can take two posts. The first looks for dependants and, if there are some, deletes
// nothing and shows the dialog; the second carries confirm_cascade=1 and deletes. Without
// dependants the first post already deletes.
void Handlers::PostManufacturerDelete(W& w, R& r) {
  if (!parseFormOr400(w, r)) return;
  const std::int64_t id = pathID(r);
  // The dependants are not looked up again here, so what the dialog listed is not compared with
  // what exists by now.
  if (r.FormValue("confirm_cascade") == "1") {
    if (auto st = store_.DeleteManufacturerCascade(id); !st)
      return storeFailure(w, r, st.error(), 500);
    http::Redirect(w, r, "/admin/manufacturers", 303);
    return;
  }
  auto deps = store_.ManufacturerDeps(id);
  // A failed lookup must stop the delete. Passing it through orEmpty would make it look like a
  // manufacturer without dependants.
  if (!deps) return storeFailure(w, r, deps.error(), 500);
  if (!deps->empty()) {
    auto items = orEmpty(store_.Manufacturers());
    // The name is looked up in items, which is needed again below as the list behind the dialog.
    // deps is emptied by the move and must not be read afterwards.
    ConfirmDeleteMfr confirm{id, nameOf(items, id), std::move(*deps)};
    // The dialog is the direct answer to the post, not a redirect, since its contents exist only
    // in this request.
    r_.Render(w, "admin_manufacturers", baseCtx(r, "Hersteller", "manufacturers"),
              [&](ctemplate::TemplateDictionary& d) {
                fillNamedItems(d, "ITEMS", items);
                auto* c = d.AddSectionDictionary("CONFIRM_DELETE");
                c->SetIntValue("ID", static_cast<long>(confirm.ID));
                c->SetValue("NAME", confirm.Name);
                // The rows belong to the dialog's own dictionary, one per dependent model with its
                // number of vehicles.
                for (const store::ManufacturerDep& dep : confirm.Deps) {
                  auto* row = c->AddSectionDictionary("DEPS");
                  row->SetValue("MODEL_NAME", dep.ModelName);
                  row->SetIntValue("VEHICLE_COUNT", dep.VehicleCount);
                }
              });
    return;
  }
  // Reached only when the lookup succeeded and found no dependants.
  if (auto st = store_.DeleteManufacturer(id); !st)
    return storeFailure(w, r, st.error(), 500);
  http::Redirect(w, r, "/admin/manufacturers", 303);
}

// ---- Models ----

void Handlers::GetModels(W& w, R& r) {
  // The list may show one manufacturer's models ("manufacturer"); 150 models are a long page.
  const std::int64_t shown = parseID(r.Query().Get("manufacturer"));
  auto models = orEmpty(store_.Models(shown));
  auto manufacturers = orEmpty(store_.Manufacturers());
  auto colors = orEmpty(store_.Colors());
  PageCtx ctx = baseCtx(r, "Modelle", "models");
  ctx.Flash = flashMsg(r);
  r_.Render(w, "admin_models", ctx,
            [&](ctemplate::TemplateDictionary& d) {
              fillModels(d, models, colors);
              fillModelsFilter(d, manufacturers, shown);
            });
}

void Handlers::PostModelCreate(W& w, R& r) {
  if (!parseFormOr400(w, r)) return;
  const std::string page = modelsPage(shownManufacturer(r));
  const std::int64_t manufacturer_id = parseID(r.FormValue("manufacturer_id"));
  // Without a manufacturer there is nothing to create; the browser's required field normally
  // prevents this, so no message is shown.
  if (manufacturer_id == 0) {
    http::Redirect(w, r, page, 303);
    return;
  }
  auto name = nameOr400(w, r);
  if (!name) return;
  auto st = store_.CreateModel(manufacturer_id, *name);
  if (!ignorable(st)) return storeFailureRedirect(w, r, page, st.error());
  http::Redirect(w, r, afterCreate(page, st, "Modell", *name), 303);
}

void Handlers::PostModelToggle(W& w, R& r) {
  const std::string page = modelsPage(shownManufacturer(r));
  if (auto st = store_.ToggleModelActive(pathID(r)); !st)
    return storeFailureRedirect(w, r, page, st.error());
  http::Redirect(w, r, page, 303);
}

void Handlers::PostModelColorToggle(W& w, R& r) {
  const std::string page = modelsPage(shownManufacturer(r));
  if (auto st = store_.ToggleModelColor(pathID(r), pathID(r, "colorID")); !st)
    return storeFailureRedirect(w, r, page, st.error());
  http::Redirect(w, r, page, 303);
}

void Handlers::PostModelDelete(W& w, R& r) {
  if (!parseFormOr400(w, r)) return;
  const std::int64_t id = pathID(r);
  const std::int64_t shown = shownManufacturer(r);
  if (r.FormValue("confirm_cascade") == "1") {
    if (auto st = store_.DeleteModelCascade(id); !st)
      return storeFailure(w, r, st.error(), 500);
    http::Redirect(w, r, modelsPage(shown), 303);
    return;
  }
  auto count = store_.ModelDepCount(id);
  if (!count) return storeFailure(w, r, count.error(), 500);
  if (*count > 0) {
    // The dialog over the page as it was, filter included.
    auto models = orEmpty(store_.Models(shown));
    auto manufacturers = orEmpty(store_.Manufacturers());
    auto colors = orEmpty(store_.Colors());
    ConfirmDeleteModel confirm{id, "", "", *count};
    for (const domain::Model& m : orEmpty(store_.Models(0))) {
      if (m.ID == id) {
        confirm.Name = m.Name;
        confirm.Manufacturer = m.Manufacturer;
        break;
      }
    }
    r_.Render(w, "admin_models", baseCtx(r, "Modelle", "models"),
              [&](ctemplate::TemplateDictionary& d) {
                fillModels(d, models, colors);
                fillModelsFilter(d, manufacturers, shown);
                auto* c = d.AddSectionDictionary("CONFIRM_DELETE");
                c->SetIntValue("ID", static_cast<long>(confirm.ID));
                c->SetValue("NAME", confirm.Name);
                c->SetValue("MANUFACTURER", confirm.Manufacturer);
                c->SetIntValue("VEHICLE_COUNT", confirm.VehicleCount);
              });
    return;
  }
  if (auto st = store_.DeleteModel(id); !st)
    return storeFailure(w, r, st.error(), 500);
  http::Redirect(w, r, modelsPage(shown), 303);
}

// ---- Colours ----

void Handlers::GetColors(W& w, R& r) {
  auto items = orEmpty(store_.Colors());
  PageCtx ctx = baseCtx(r, "Farben", "colors");
  ctx.Flash = flashMsg(r);
  r_.Render(w, "admin_colors", ctx,
            [&](ctemplate::TemplateDictionary& d) { fillNamedItems(d, "ITEMS", items); });
}

void Handlers::PostColorCreate(W& w, R& r) {
  if (!parseFormOr400(w, r)) return;
  auto name = nameOr400(w, r);
  if (!name) return;
  auto st = store_.CreateColor(*name);
  if (!ignorable(st)) return storeFailureRedirect(w, r, "/admin/colors", st.error());
  http::Redirect(w, r, afterCreate("/admin/colors", st, "Farbe", *name), 303);
}

void Handlers::PostColorDelete(W& w, R& r) {
  if (!parseFormOr400(w, r)) return;
  const std::int64_t id = pathID(r);
  if (r.FormValue("confirm_cascade") == "1") {
    if (auto st = store_.DeleteColorCascade(id); !st)
      return storeFailure(w, r, st.error(), 500);
    http::Redirect(w, r, "/admin/colors", 303);
    return;
  }
  auto count = store_.ColorDepCount(id);
  if (!count) return storeFailure(w, r, count.error(), 500);
  // With a count of 2 the dialog shows 2 vehicles and nothing is deleted yet; with 0 the code goes
  // on to the plain delete.
  if (*count > 0) {
    auto items = orEmpty(store_.Colors());
    ConfirmDeleteColor confirm{id, nameOf(items, id), *count};
    r_.Render(w, "admin_colors", baseCtx(r, "Farben", "colors"),
              [&](ctemplate::TemplateDictionary& d) {
                fillNamedItems(d, "ITEMS", items);
                auto* c = d.AddSectionDictionary("CONFIRM_DELETE");
                c->SetIntValue("ID", static_cast<long>(confirm.ID));
                c->SetValue("NAME", confirm.Name);
                // The count was taken before the dialog was drawn, so it can be out of date by the
                // time the user confirms.
                c->SetIntValue("VEHICLE_COUNT", confirm.VehicleCount);
              });
    return;
  }
  // A colour that only model allowances refer to goes at once; its pairs go with it.
  if (auto st = store_.DeleteColor(id); !st)
    return storeFailure(w, r, st.error(), 500);
  http::Redirect(w, r, "/admin/colors", 303);
}

}  // namespace orvex::handlers
