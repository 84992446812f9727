#pragma once
// Helpers shared by the stock pages of the handlers module (vehicle list and form, pinboard,
// dashboard, statistics, protocol, CSV export). Not part of the module's API.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/domain.h"
#include "handlers/params.h"
#include "handlers/render.h"
#include "http/http.h"
#include "store/store.h"

namespace ctemplate {
class TemplateDictionary;
}

namespace orvex::handlers::stock {

// The list's selection from a query: manufacturer, model, color (ids), lifecycle (first value
// as it is), sold ("1" only), standzeit_min (days, as an id is read), q (the search text without
// surrounding white space). Never sets AlarmOnly.
store::VehicleFilter vehicleFilterFromQuery(const http::Values& query);

// A return target from outside (query "back", form fields "back" and "redirect"): only the two
// pages that link to the vehicle pages are accepted, "/vehicles", "/pinnwand" or
// "/dashboard/reorder", optionally with
// the query the person had there (the list's filters), re-encoded and without the one-time
// parameters ok, warn, err and hl; everything else gives "/vehicles".
std::string returnTarget(std::string_view value);
// The query parameter "back" through returnTarget.
std::string backParam(const http::Request& r);
// `target` with the one-time message `text` as parameter `kind` ("ok" or "warn") and, when
// `highlight` is positive, the vehicle to highlight ("hl").
std::string withNotice(std::string_view target, std::string_view kind, std::string_view text,
                       std::int64_t highlight);

// The last seven characters of a FIN (the list's column; the whole FIN is its title).
std::string_view vinTail(std::string_view vin);

// Appends the decimal digits of `n` (markup writers: ids and counts).
void appendDecimal(std::string& out, std::int64_t n);

// True when the request's user may change the stock.
bool canWrite(const http::Request& r);

// The compact JSON text of `value`; invalid UTF-8 in a text becomes U+FFFD instead of failing.
std::string dumpJSON(const nlohmann::ordered_json& value);
// A JSON text with "<", ">" and "&" written as unicode escapes, so it can travel inside HTML.
std::string htmlSafeJSON(std::string json);

// Sets ID, MANUFACTURER, MODEL, COLOR, STATUS, LABEL, COLOR_WORD, NOTES, SOLD_FLAG, VIN,
// VIN_TAIL, STANDTAGE (empty when never in stock), STANDTAGE_SORT (-1 then) and the sections
// IS_SOLD, NOT_SOLD, IS_ALARM, SOLD_PLAIN on a row dictionary.
void fillVehicleRow(ctemplate::TemplateDictionary& d, const domain::Vehicle& v);

// The names a page's rows share, each escaped once while it repeats (one per page).
struct RowTexts {
  RepeatedText manufacturer, model, color, status, label;
};

// The list's rows go out in groups, each in a tbody of class "vehicle-rows" (the template opens
// the first); kRowGroupBreak ends one group and opens the next. The first group is what the
// window shows while the page arrives, kFirstRowGroup rows; then kRowGroup rows each.
inline constexpr std::size_t kFirstRowGroup = 20;
inline constexpr std::size_t kRowGroup = 100;
// True when the row at position `n` (from 0) starts a group after the first.
constexpr bool startsRowGroup(std::size_t n) {
  return n >= kFirstRowGroup && (n - kFirstRowGroup) % kRowGroup == 0;
}
inline constexpr std::string_view kRowGroupBreak = "</tbody><tbody class=\"vehicle-rows\">";

// The last cell of a row: none (a reader), the action links written out (section ROW_WRITE),
// or an empty cell that the page's script fills with them (section ROW_LATER).
enum class RowActions { None, Inline, Later };

// Appends one row of the vehicle list, the bytes of the VEHICLE section of vehicles.html filled
// by fillVehicleRow (with the section ROW_WRITE or ROW_LATER shown for `actions`). Every text is
// escaped as the template escapes it. The row carries no form: the page's one delete form and
// context menu find the vehicle by the row's data attributes.
void writeVehicleRow(std::string& out, const domain::Vehicle& v, RowActions actions, RowTexts& texts);

// A rough width of `text` on screen in thousandths of an em: each character by the advance a
// common sans-serif font gives it (or one width for all in a monospaced font), wide East Asian
// characters and emoji a whole em, combining and zero-width marks nothing. Good enough to pick
// the few candidates for the widest of many free texts; the browser measures them.
int estimatedWidth(std::string_view text, bool monospace = false);

// The texts of a whole list that can make its columns widest, gathered while the rows are
// written: of the distinct model, manufacturer, colour and status names (master data, few) those
// estimated at two thirds of the column's widest or more, the longest ID and days figures, the
// widest sold badge, and of the FIN tails and notes the few widest by estimatedWidth. The page sends them after the last row as the section WIDTHS of
// vehicles.html, a row that counts for the table's column widths without being shown, so the
// widths the script fixes from the first rows (vehicles.js) are those of every row laid out,
// while only the first rows are.
class ListWidths {
 public:
  // More distinct names than this in a column keep only this many, the widest by estimate.
  static constexpr std::size_t kMaxNames = 256;
  // Names estimated below this share of the column's widest are left out.
  static constexpr int kNameShareNumerator = 2, kNameShareDenominator = 3;
  // FIN tails and notes kept, the widest by estimate.
  static constexpr std::size_t kMaxTails = 4;
  static constexpr std::size_t kMaxNotes = 8;

  void Add(const domain::Vehicle& v);
  // Shows the section WIDTHS on the page's dictionary, filled with what was gathered.
  void Fill(ctemplate::TemplateDictionary& page) const;

  // The candidates of each kind, as Fill lists them: the widest estimate first.
  struct Candidates {
    std::vector<std::string> models, manufacturers, colors, labels, tails, notes;
  };
  Candidates Chosen() const;

 private:
  struct Names {
    std::vector<std::string> distinct;  // in the order met
    std::unordered_set<std::string> seen;
    std::string last;                   // the row before's, most rows repeat it
    void Add(std::string_view name);
  };
  // The `keep` widest distinct texts by estimate, the widest first.
  struct Widest {
    std::vector<std::pair<int, std::string>> top;
    void Add(std::string_view text, std::size_t keep, bool monospace);
  };
  Names models_, manufacturers_, colors_, labels_;
  Widest tails_, notes_;
  std::int64_t max_id_ = 0, max_alarm_id_ = -1;
  int max_days_ = -1;
  bool any_sold_ = false, any_alarm_ = false;
};

// One box of the pinboard: a model in one colour, with the markup of its pins (writePin).
struct PinBox {
  std::int64_t ModelID = 0;
  std::string ModelName;
  std::int64_t ColorID = 0;
  std::string ColorName;
  std::string Manufacturer;
  bool Empty = false;  // an allowed colour without vehicles
  std::size_t Count = 0;
  std::string Pins;
};

// Appends one box of the pinboard, the bytes of the BOX section of pinnwand.html (its PIN
// section replaced by box.Pins).
void writePinBox(std::string& out, const PinBox& box);
// Appends a column's empty boxes as the value of its data-empty attribute, from which
// pinnwand.js builds them: one line per box, "<model id>-<colour id>", model and colour name
// separated by tabs (escaped names hold neither tab nor line break).
void writeEmptyBoxes(std::string& out, std::span<const PinBox* const> boxes);

// Appends one pin of the pinboard, the bytes of the PIN section of pinnwand.html with PIN_LINK
// (`writer`) or PIN_PLAIN shown, and SOLD when sold; the title is the status label,
// " · Verkauft" when sold, " · FIN <FIN>" when it has one, " · <n> Standtage" (" · 1 Standtag")
// when it was ever in stock and " · <notes>" when there are notes.
void writePin(std::string& out, const domain::Vehicle& v, bool writer);

}  // namespace orvex::handlers::stock
