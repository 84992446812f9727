// The pinboard: one column per manufacturer, one box per model and colour (also for allowed
// colours without any vehicle), one pin per vehicle.
#include <algorithm>
#include <charconv>
#include <map>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <cstring>  // ctemplate's headers use strlen without including it
#include <ctemplate/template_dictionary.h>

#include "common/collate.h"
#include "db/db.h"
#include "domain/domain.h"
#include "handlers/handlers.h"
#include "handlers/params.h"
#include "handlers/render.h"
#include "handlers/stock_internal.h"
#include "store/store.h"

namespace orvex::handlers {

using namespace std::string_view_literals;

namespace stock {

// The PIN section of pinnwand.html, written out; the pin test holds the two together. The
// pin's status and the sold flag are its classes, which also give its colour (style.css); its
// id is in its link. The tooltip is built by pinnwand.js when the pin is pointed at, from the
// status and "<stand days> <FIN>[ <notes>]" in data-t (neither days nor FIN hold a space).
void writePin(std::string& out, const domain::Vehicle& v, bool writer) {
  out += "<a class=\"pin "sv;
  EscapeHTML(out, v.LifecycleStatus.Value);
  out += v.Sold ? " sold\" href=\"/vehicles/"sv : "\" href=\"/vehicles/"sv;
  appendDecimal(out, v.ID);
  out += writer ? "/edit\""sv : "/protocol\""sv;
  if (v.StandDays || !v.VIN.empty() || !v.Notes.empty()) {
    out += " data-t=\""sv;
    if (v.StandDays) appendDecimal(out, *v.StandDays);
    out += ' ';
    EscapeHTML(out, v.VIN);
    if (!v.Notes.empty()) {
      out += ' ';
      EscapeHTML(out, v.Notes);
    }
    out += '"';
  }
  out += "></a>"sv;
}

// The BOX section of pinnwand.html, written out; the box test holds the two together.
// The box's model and colour ids are in its id, its count in its footer (pinnwand.js).
void writePinBox(std::string& out, const PinBox& box) {
  out += "<div class=\"pinnwand-box\" id=\"box-"sv;
  appendDecimal(out, box.ModelID);
  out += '-';
  appendDecimal(out, box.ColorID);
  out += "\"><header><span>"sv;
  EscapeHTML(out, box.Manufacturer);
  out += "</span> <span>"sv;
  EscapeHTML(out, box.ModelName);
  out += "</span> <span>"sv;
  EscapeHTML(out, box.ColorName);
  out += "</span></header><div>"sv;
  out += box.Pins;
  out += "</div><footer>"sv;
  appendDecimal(out, box.Count);
  out += box.Count == 1 ? " Fahrzeug</footer></div>"sv : " Fahrzeuge</footer></div>"sv;
}

void writeEmptyBoxes(std::string& out, std::span<const PinBox* const> boxes) {
  bool first = true;
  for (const PinBox* box : boxes) {
    if (!first) out += '\n';
    first = false;
    appendDecimal(out, box->ModelID);
    out += '-';
    appendDecimal(out, box->ColorID);
    out += '\t';
    EscapeHTML(out, box->ModelName);
    out += '\t';
    EscapeHTML(out, box->ColorName);
  }
}

}  // namespace stock

namespace {

// From this many boxes on, the board is long (see GetPinnwand).
constexpr std::size_t kLongBoard = 200;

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

struct PinnwandColumn {
  std::string Manufacturer;
  std::vector<std::size_t> Boxes;  // indexes into PinnwandBoard::Boxes
};

struct PinnwandBoard {
  std::vector<stock::PinBox> Boxes;  // their pins are written while the vehicles are read
  std::vector<PinnwandColumn> Columns;
};

// "model colour": boxes and columns go in German order, the order the page's "A–Z" sorts by
// (pinnwand.js; it sorts again only when a column is not in its order).
std::string boxSortKey(const stock::PinBox& box) { return box.ModelName + ' ' + box.ColorName; }

struct GermanOrder {
  bool operator()(const std::string& a, const std::string& b) const { return GermanLess(a, b); }
};

// Groups the vehicles (in the store's order: manufacturer, model, colour, id) into boxes and
// adds an empty box for every allowed model colour without a vehicle. Within a column the boxes
// are in the German order of boxSortKey, equal keys in the order above (those with vehicles
// first); columns are in the German order of their names.
Result<PinnwandBoard> buildBoard(const store::Store& store, bool writer) {
  PinnwandBoard board;
  std::unordered_map<boxKey, std::size_t, boxKeyHash> box_of;
  ORVEX_TRY(store.EachVehicle(store::VehicleFilter{}, [&](const domain::Vehicle& v) {
    auto [it, inserted] = box_of.try_emplace(boxKey{v.ModelID, v.ColorID}, board.Boxes.size());
    if (inserted)
      board.Boxes.push_back(stock::PinBox{v.ModelID, v.Model, v.ColorID, v.Color, v.Manufacturer,
                                        false, 0, {}});
    stock::PinBox& box = board.Boxes[it->second];
    stock::writePin(box.Pins, v, writer);
    ++box.Count;
    return true;
  }, store::SortIn::Memory));
  ORVEX_ASSIGN_OR_RETURN(entries, store.AllModelColorEntries());
  for (const auto& e : entries) {
    if (!box_of.try_emplace(boxKey{e.ModelID, e.ColorID}, board.Boxes.size()).second) continue;
    board.Boxes.push_back(
        stock::PinBox{e.ModelID, e.ModelName, e.ColorID, e.ColorName, e.Manufacturer, true, 0, {}});
  }

  std::map<std::string, std::vector<std::size_t>, GermanOrder> boxes_by_manufacturer;
  for (std::size_t i = 0; i < board.Boxes.size(); ++i)
    boxes_by_manufacturer[board.Boxes[i].Manufacturer].push_back(i);
  board.Columns.reserve(boxes_by_manufacturer.size());
  for (auto& [name, boxes] : boxes_by_manufacturer) {
    std::vector<std::pair<std::string, std::size_t>> keyed;
    keyed.reserve(boxes.size());
    for (std::size_t i : boxes) keyed.emplace_back(boxSortKey(board.Boxes[i]), i);
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return GermanLess(a.first, b.first); });
    for (std::size_t i = 0; i < keyed.size(); ++i) boxes[i] = keyed[i].second;
    board.Columns.push_back(PinnwandColumn{name, std::move(boxes)});
  }
  return board;
}

}  // namespace

void Handlers::GetPinnwand(W& plain, R& r) {
  http::GzipWriter w(plain, r);  // long answers go out compressed when the browser accepts it
  const bool writer = stock::canWrite(r);
  PageCtx ctx = baseCtx(r, "Pinnwand", "pinnwand");
  ctx.Flash = flashMsg(r);  // the check-digit warning after a save from the pinboard

  // The frame and the page's head leave before the stock is read (PAGE_START, the page's first
  // marker), so the browser fetches the style sheet and paints the top bar while the board is
  // built. The board's sections are filled in then: ctemplate looks each section up in the
  // page's dictionary only when the expansion reaches it, and all of them come after the marker.
  ctemplate::TemplateDictionary* page = nullptr;
  Result<PinnwandBoard> board = std::unexpected(Error{});
  auto fill = [&](ctemplate::TemplateDictionary& d) {
    page = &d;
    d.SetValue("PAGE_START", "start");
  };
  auto fillBoard = [&](ctemplate::TemplateDictionary& d) {
    if (!board) {
      logStoreFailure(r, board.error());
      d.SetValueAndShowSection("BOARD_ERROR", db::UserText(board.error()), "BOARD_FAILED");
      return;
    }
    if (board->Columns.empty()) {
      d.ShowSection("NO_COLUMNS");
      return;
    }
    auto* bd = d.AddSectionDictionary("BOARD");
    // A long board lays out only the boxes near the window; a short one all of them, so its
    // boxes never change height under the pointer (style.css).
    if (board->Boxes.size() >= kLongBoard) bd->ShowSection("LONG");
    if (writer) {
      bd->ShowSection("CAN_WRITE");
      for (std::string_view value : domain::AllLifecycles) {
        auto* item = bd->AddSectionDictionary("CTX_LIFECYCLE");
        item->SetValue("VALUE", std::string(value));
        item->SetValue("LABEL", std::string(domain::LifecycleStatus(value).Label()));
      }
    }
    for (std::size_t i = 0; i < board->Columns.size(); ++i) {
      auto* cd = bd->AddSectionDictionary("COLUMN");
      cd->SetValue("MANUFACTURER", board->Columns[i].Manufacturer);
      // The column's boxes are written by hand, found again by the column's index; its empty
      // boxes are only listed (their value starts with "e").
      cd->SetValue("COLUMN_BOXES", std::to_string(i));
      cd->SetValue("COLUMN_EMPTY", "e" + std::to_string(i));
    }
  };
  r_.Stream(w, "pinnwand", ctx, fill, [&](std::string_view value, std::string& out) -> Status {
    if (value == "start") {
      ORVEX_TRY(SendPage(w, out));
      board = buildBoard(store_, writer);
      fillBoard(*page);
      return {};
    }
    if (!board) return {};
    const bool empties = value.starts_with('e');
    if (empties) value.remove_prefix(1);
    const std::int64_t index = parseID(value);
    if (index < 0 || static_cast<std::size_t>(index) >= board->Columns.size()) return {};
    const auto& boxes = board->Columns[static_cast<std::size_t>(index)].Boxes;
    if (empties) {
      // Shown only with "Leere anzeigen", so the script builds them from this list then.
      std::vector<const stock::PinBox*> empty;
      for (std::size_t box : boxes)
        if (board->Boxes[box].Empty) empty.push_back(&board->Boxes[box]);
      stock::writeEmptyBoxes(out, empty);
      return {};
    }
    for (std::size_t box : boxes) {
      if (board->Boxes[box].Empty) continue;
      stock::writePinBox(out, board->Boxes[box]);
      ORVEX_TRY(SpillPage(w, out));
    }
    return {};
  });
}

}  // namespace orvex::handlers
