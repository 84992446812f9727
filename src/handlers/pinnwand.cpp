// The pinboard: one column per manufacturer, one box per model and colour (also for allowed
// colours without any vehicle), one pin per vehicle.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <cstring>  // ctemplate's headers use strlen without including it
#include <ctemplate/template_dictionary.h>

#include "domain/domain.h"
#include "handlers/handlers.h"
#include "handlers/stock_internal.h"
#include "store/store.h"

namespace orvex::handlers {
namespace {

struct boxKey {
  std::int64_t modelID = 0;
  std::int64_t colorID = 0;
  bool operator==(const boxKey&) const = default;
};

struct boxKeyHash {
  std::size_t operator()(const boxKey& k) const noexcept {
    return std::hash<std::int64_t>()(k.modelID) * 1000003u ^ std::hash<std::int64_t>()(k.colorID);
  }
};

struct PinnwandBox {
  std::int64_t ModelID = 0;
  std::string ModelName;
  std::int64_t ColorID = 0;
  std::string ColorName;
  std::string Manufacturer;
  bool Empty = false;
  std::vector<domain::Vehicle> Vehicles;
};

struct PinnwandColumn {
  std::string Manufacturer;
  std::vector<PinnwandBox> Boxes;
};

// Groups the vehicles (in the store's order: manufacturer, model, colour, id) into boxes and
// adds an empty box for every allowed model colour without a vehicle. Within a column the boxes
// with vehicles come first, then the empty ones; columns are in byte order of their names.
std::vector<PinnwandColumn> buildColumns(std::vector<domain::Vehicle> vehicles,
                                         const std::vector<store::ModelColorEntry>& entries) {
  std::unordered_map<boxKey, std::vector<domain::Vehicle>, boxKeyHash> groups;
  std::vector<boxKey> first_seen;
  for (auto& v : vehicles) {
    boxKey key{v.ModelID, v.ColorID};
    auto [it, inserted] = groups.try_emplace(key);
    if (inserted) first_seen.push_back(key);
    it->second.push_back(std::move(v));
  }

  std::unordered_map<std::string, std::vector<PinnwandBox>> boxes_by_manufacturer;
  std::vector<std::string> manufacturers;
  auto boxesOf = [&](const std::string& name) -> std::vector<PinnwandBox>& {
    auto [it, inserted] = boxes_by_manufacturer.try_emplace(name);
    if (inserted) manufacturers.push_back(name);
    return it->second;
  };

  std::unordered_set<boxKey, boxKeyHash> seen;
  for (const boxKey& key : first_seen) {
    seen.insert(key);
    auto& group = groups[key];
    const domain::Vehicle& head = group.front();
    PinnwandBox box{key.modelID, head.Model, key.colorID, head.Color, head.Manufacturer, false, {}};
    box.Vehicles = std::move(group);
    boxesOf(box.Manufacturer).push_back(std::move(box));
  }
  for (const auto& e : entries) {
    boxKey key{e.ModelID, e.ColorID};
    if (!seen.insert(key).second) continue;
    boxesOf(e.Manufacturer)
        .push_back(PinnwandBox{e.ModelID, e.ModelName, e.ColorID, e.ColorName, e.Manufacturer,
                               true, {}});
  }

  std::sort(manufacturers.begin(), manufacturers.end());
  std::vector<PinnwandColumn> columns;
  columns.reserve(manufacturers.size());
  for (auto& name : manufacturers)
    columns.push_back(PinnwandColumn{name, std::move(boxes_by_manufacturer[name])});
  return columns;
}

std::string pinTooltip(const domain::Vehicle& v) {
  std::string tip(v.LifecycleStatus.Label());
  if (v.Sold) tip += " · Verkauft";
  if (!v.Notes.empty()) tip += " · " + v.Notes;
  return tip;
}

}  // namespace

void Handlers::GetPinnwand(W& w, R& r) {
  auto vehicles = store_.Vehicles(store::VehicleFilter{});
  if (!vehicles) return storeFailure(w, r, vehicles.error(), 500);
  auto entries = store_.AllModelColorEntries();
  if (!entries) return storeFailure(w, r, entries.error(), 500);
  std::vector<PinnwandColumn> columns = buildColumns(std::move(*vehicles), *entries);
  const bool writer = stock::canWrite(r);

  PageCtx ctx = baseCtx(r, "Pinnwand", "pinnwand");
  r_.Render(w, "pinnwand", ctx, [&](ctemplate::TemplateDictionary& d) {
    if (columns.empty()) {
      d.ShowSection("NO_COLUMNS");
      return;
    }
    auto* board = d.AddSectionDictionary("BOARD");
    if (writer) {
      board->ShowSection("CAN_WRITE");
      for (std::string_view value : domain::AllLifecycles) {
        auto* item = board->AddSectionDictionary("CTX_LIFECYCLE");
        item->SetValue("VALUE", std::string(value));
        item->SetValue("LABEL", std::string(domain::LifecycleStatus(value).Label()));
      }
    }
    for (const auto& col : columns) {
      auto* cd = board->AddSectionDictionary("COLUMN");
      cd->SetValue("MANUFACTURER", col.Manufacturer);
      for (const auto& box : col.Boxes) {
        auto* bd = cd->AddSectionDictionary("BOX");
        bd->SetValue("MODEL_ID", std::to_string(box.ModelID));
        bd->SetValue("COLOR_ID", std::to_string(box.ColorID));
        bd->SetValue("MODEL_NAME", box.ModelName);
        bd->SetValue("COLOR_NAME", box.ColorName);
        bd->SetValue("MANUFACTURER", box.Manufacturer);
        bd->SetValue("COUNT", std::to_string(box.Vehicles.size()));
        bd->SetValue("COUNT_WORD", box.Vehicles.size() == 1 ? "Fahrzeug" : "Fahrzeuge");
        if (box.Empty) bd->ShowSection("EMPTY");
        for (const auto& v : box.Vehicles) {
          auto* pd = bd->AddSectionDictionary("PIN");
          std::string_view color = v.PinColor();
          pd->SetValue("PIN_COLOR", color.empty() ? std::string("grau") : std::string(color));
          pd->SetValue("ID", std::to_string(v.ID));
          pd->SetValue("STATUS", v.LifecycleStatus.Value);
          pd->SetValue("SOLD_FLAG", v.Sold ? "1" : "0");
          pd->SetValue("TOOLTIP", pinTooltip(v));
          pd->ShowSection(writer ? "PIN_LINK" : "PIN_PLAIN");
        }
      }
    }
  });
}

}  // namespace orvex::handlers
