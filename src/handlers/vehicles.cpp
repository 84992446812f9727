// The vehicle list, the vehicle form, the quick status and sold changes, deletion, the sale-date
// reset and the colour list of a model for the form's script.
#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <cstring>  // ctemplate's headers use strlen without including it
#include <ctemplate/template_dictionary.h>
#include <ctemplate/template_string.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/auth.h"
#include "domain/domain.h"
#include "handlers/admin_internal.h"
#include "handlers/handlers.h"
#include "handlers/render.h"
#include "handlers/stock_internal.h"
#include "store/store.h"
#include "common/utf8.h"

namespace orvex::handlers {

using namespace std::string_view_literals;

namespace stock {

store::VehicleFilter vehicleFilterFromQuery(const http::Values& query) {
  store::VehicleFilter f;
  f.ManufacturerID = parseID(query.Get("manufacturer"));
  f.ModelID = parseID(query.Get("model"));
  f.ColorID = parseID(query.Get("color"));
  f.Lifecycle = query.Get("lifecycle");
  f.SoldOnly = query.Get("sold") == "1";
  f.MinStandDays = static_cast<int>(std::min<std::int64_t>(parseID(query.Get("standzeit_min")), 1000000));
  f.Search = std::string(TrimSpace(query.Get("q")));
  return f;
}

std::string returnTarget(std::string_view value) {
  // The list's or the pinboard's own address with its query: the page, then optionally "?"
  // and a query that parses, re-encoded from its values so nothing but our own parameters in
  // our own encoding reaches the Location header. The one-time parameters of a former answer
  // (its message and highlighted row) are dropped.
  constexpr std::size_t kMaxTarget = 2048;
  std::string_view page = value.substr(0, value.find('?'));
  if (page != "/pinnwand" && page != "/vehicles" && page != "/dashboard/reorder") return "/vehicles";
  if (page.size() == value.size() || value.size() > kMaxTarget) return std::string(page);
  auto query = http::ParseQuery(value.substr(page.size() + 1));
  if (!query) return std::string(page);
  http::Values kept;
  for (const auto& [key, values] : query->Map()) {
    if (key == "ok" || key == "warn" || key == "err" || key == "hl") continue;
    for (const auto& v : values) kept.Add(key, v);
  }
  std::string encoded = kept.Encode();
  return encoded.empty() ? std::string(page) : std::string(page) + "?" + encoded;
}

std::string backParam(const http::Request& r) {
  return returnTarget(r.Query().Get("back"));
}

std::string withNotice(std::string_view target, std::string_view kind, std::string_view text,
                       std::int64_t highlight) {
  std::string out(target);
  out += out.find('?') == std::string::npos ? '?' : '&';
  out += kind;
  out += '=';
  out += http::QueryEscape(text);
  if (highlight > 0) {
    out += "&hl=";
    appendDecimal(out, highlight);
  }
  return out;
}

// False when the request carries no user. GetVehicles asks once and passes the answer to the page
// and to each row, so the two agree on whether the action column exists.
bool canWrite(const http::Request& r) {
  const domain::User* user = auth::UserFromContext(r);
  return user != nullptr && user->Has(domain::kInventoryWrite);
}

// Writes on one line without blanks and keeps non-ASCII letters as UTF-8. The ordered type keeps
// the keys in the order they were inserted.
std::string dumpJSON(const nlohmann::ordered_json& value) {
  // Invalid UTF-8 in a stored name must not end the request: it is written as U+FFFD.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string htmlSafeJSON(std::string json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

// The row keys as ctemplate constants: a plain string key is hashed and looked up in
// ctemplate's global name table (under a lock) on every call, which on a list of thousands of
// rows costs more than the values themselves.
namespace {
const ctemplate::StaticTemplateString kRowID = STS_INIT(kRowID, "ID");
const ctemplate::StaticTemplateString kRowManufacturer = STS_INIT(kRowManufacturer, "MANUFACTURER");
const ctemplate::StaticTemplateString kRowModel = STS_INIT(kRowModel, "MODEL");
const ctemplate::StaticTemplateString kRowColor = STS_INIT(kRowColor, "COLOR");
const ctemplate::StaticTemplateString kRowStatus = STS_INIT(kRowStatus, "STATUS");
const ctemplate::StaticTemplateString kRowLabel = STS_INIT(kRowLabel, "LABEL");
const ctemplate::StaticTemplateString kRowColorWord = STS_INIT(kRowColorWord, "COLOR_WORD");
const ctemplate::StaticTemplateString kRowNotes = STS_INIT(kRowNotes, "NOTES");
const ctemplate::StaticTemplateString kRowSoldFlag = STS_INIT(kRowSoldFlag, "SOLD_FLAG");
const ctemplate::StaticTemplateString kRowIsSold = STS_INIT(kRowIsSold, "IS_SOLD");
const ctemplate::StaticTemplateString kRowNotSold = STS_INIT(kRowNotSold, "NOT_SOLD");
const ctemplate::StaticTemplateString kRowIsAlarm = STS_INIT(kRowIsAlarm, "IS_ALARM");
const ctemplate::StaticTemplateString kRowSoldPlain = STS_INIT(kRowSoldPlain, "SOLD_PLAIN");
const ctemplate::StaticTemplateString kRowVIN = STS_INIT(kRowVIN, "VIN");
const ctemplate::StaticTemplateString kRowVINTail = STS_INIT(kRowVINTail, "VIN_TAIL");
const ctemplate::StaticTemplateString kRowStandDays = STS_INIT(kRowStandDays, "STANDTAGE");
const ctemplate::StaticTemplateString kRowStandSort = STS_INIT(kRowStandSort, "STANDTAGE_SORT");

// Passes pointer and length, so no terminating NUL is needed. Nothing is copied: the bytes must
// stay alive and unchanged until the dictionary has been expanded.
ctemplate::TemplateString view(std::string_view s) { return ctemplate::TemplateString(s.data(), s.size()); }
}  // namespace

void fillVehicleRow(ctemplate::TemplateDictionary& d, const domain::Vehicle& v) {
  // The vehicle outlives the expansion (the handler holds the list until the page is written),
  // so its texts are referenced rather than copied.
  d.SetValue(kRowID, std::to_string(v.ID));
  d.SetValueWithoutCopy(kRowManufacturer, view(v.Manufacturer));
  d.SetValueWithoutCopy(kRowModel, view(v.Model));
  d.SetValueWithoutCopy(kRowColor, view(v.Color));
  d.SetValueWithoutCopy(kRowStatus, view(v.LifecycleStatus.Value));
  d.SetValueWithoutCopy(kRowLabel, view(v.LifecycleStatus.Label()));
  d.SetValueWithoutCopy(kRowColorWord, view(v.LifecycleStatus.Color()));
  d.SetValueWithoutCopy(kRowNotes, view(v.Notes));
  d.SetValueWithoutCopy(kRowSoldFlag, view(v.Sold ? "1" : "0"));
  d.SetValueWithoutCopy(kRowVIN, view(v.VIN));
  d.SetValueWithoutCopy(kRowVINTail, view(vinTail(v.VIN)));
  d.SetValue(kRowStandDays, v.StandDays ? std::to_string(*v.StandDays) : std::string());
  d.SetValue(kRowStandSort, std::to_string(v.StandDays.value_or(-1)));
  d.ShowSection(v.Sold ? kRowIsSold : kRowNotSold);
  if (v.IsAlarm())
    d.ShowSection(kRowIsAlarm);
  else if (v.Sold)
    d.ShowSection(kRowSoldPlain);
}

std::string_view vinTail(std::string_view vin) {
  // Seven characters, counted by their first bytes, so a stored text that is not a plain FIN
  // is never cut inside a character.
  std::size_t at = vin.size();
  for (int chars = 0; at > 0 && chars < 7;) {
    --at;
    if ((static_cast<unsigned char>(vin[at]) & 0xC0) != 0x80) ++chars;
  }
  return vin.substr(at);
}

// The longest 64-bit value, -9223372036854775808, takes 20 characters, so 24 bytes suffice and the
// error code of to_chars need not be checked. No NUL is written; the returned end pointer bounds
// the append.
void appendDecimal(std::string& out, std::int64_t n) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
}

// The VEHICLE section of vehicles.html, written out; the row test holds the two together.
// Cells and rows leave their end tags to the parser, and the row's look comes from its data
// attributes and the cell's place (style.css), so a row carries little besides its texts.
void writeVehicleRow(std::string& out, const domain::Vehicle& v, RowActions actions, RowTexts& texts) {
  const bool alarm = v.IsAlarm();
  out += "<tr class=\"vehicle-row\" data-id=\""sv;
  appendDecimal(out, v.ID);
  out += "\" data-lifecycle=\""sv;
  texts.status.Append(out, v.LifecycleStatus.Value);
  out += v.Sold ? "\" data-sold=\"1\" data-vin=\""sv : "\" data-sold=\"0\" data-vin=\""sv;
  EscapeHTML(out, v.VIN);
  out += "\" data-standtage=\""sv;
  appendDecimal(out, v.StandDays.value_or(-1));
  out += "\"><td>"sv;
  if (alarm)
    out += "<span class=\"vehicle-alarm\" "
           "title=\"Alarm: Verkauft und nicht vorhanden\">⚠</span> "sv;
  appendDecimal(out, v.ID);
  out += "<td><b>"sv;
  texts.model.Append(out, v.Model);
  out += "</b>"sv;
  texts.manufacturer.Append(out, v.Manufacturer);
  out += "<td>"sv;
  texts.color.Append(out, v.Color);
  out += "<td>"sv;
  EscapeHTML(out, vinTail(v.VIN));
  out += "<td><span>"sv;
  texts.label.Append(out, v.LifecycleStatus.Label());
  out += "</span><td>"sv;
  if (alarm)
    out += "<span>⚠ Verkauft</span>"sv;
  else if (v.Sold)
    out += "<span>Verkauft</span>"sv;
  else
    out += "–"sv;
  out += "<td>"sv;
  if (v.StandDays) appendDecimal(out, *v.StandDays);
  out += "<td>"sv;
  EscapeHTML(out, v.Notes);
  if (actions == RowActions::Inline) {
    out += "<td class=\"vehicle-actions\"><a href=\"/vehicles/"sv;
    appendDecimal(out, v.ID);
    out += "/protocol\">Protokoll</a> <a href=\"/vehicles/"sv;
    appendDecimal(out, v.ID);
    out += "/edit\">Bearbeiten</a> <button type=\"button\" class=\"link-danger vehicle-delete\">"
           "Löschen</button>"sv;
  } else if (actions == RowActions::Later) {
    out += "<td>"sv;
  }
}

namespace {
// Advances of the printable ASCII characters in a common sans-serif font, thousandths of an em.
constexpr std::array<short, 95> kAdvance = {
    278, 278, 355, 556, 556, 889, 667, 191, 333, 333, 389, 584, 278, 333, 278, 278,   // ' ' to '/'
    556, 556, 556, 556, 556, 556, 556, 556, 556, 556, 278, 278, 584, 584, 584, 556,   // '0' to '?'
    1015, 667, 667, 722, 722, 667, 611, 778, 722, 278, 500, 667, 556, 833, 722, 778,  // '@' to 'O'
    667, 778, 722, 667, 611, 722, 667, 944, 667, 667, 611, 278, 278, 278, 469, 556,   // 'P' to '_'
    333, 556, 556, 500, 556, 556, 278, 556, 556, 222, 222, 500, 222, 833, 556, 556,   // '`' to 'o'
    556, 556, 333, 500, 278, 556, 500, 722, 500, 500, 500, 334, 260, 334, 584,        // 'p' to '~'
};
// The most a byte of a text can add to its estimate: '@', and in a monospaced font a plain
// character (every character of more bytes adds less per byte).
constexpr int kWidestAdvance = 1015, kWidestMonospaced = 600;

bool zeroWidth(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F) ||
         c == 0xFEFF || (c >= 0xE0100 && c <= 0xE01EF);
}
bool wide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F000 && c <= 0x1FAFF) || (c >= 0x20000 && c <= 0x3FFFD);
}
}  // namespace

int estimatedWidth(std::string_view text, bool monospace) {
  int sum = 0;
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text.front());
    if (byte >= 0x20 && byte < 0x7F) {  // most texts are plain ASCII: no decoding
      sum += monospace ? 600 : kAdvance[byte - 0x20];
      text.remove_prefix(1);
      continue;
    }
    const DecodedRune r = DecodeRune(text);
    text.remove_prefix(r.size);
    const char32_t c = r.rune;
    if (c < 0x20 || c == 0x7F) {
      // The escaping turns tab and line breaks into blanks; other control bytes show nothing.
      sum += (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') ? 278 : 0;
    } else if (zeroWidth(c)) {
      continue;
    } else if (wide(c)) {
      sum += monospace ? 1200 : 1000;
    } else {
      sum += 600;  // any other letter, as wide as a monospaced one (plain ASCII took the quick path)
    }
  }
  return sum;
}

void ListWidths::Names::Add(std::string_view name) {
  if (!distinct.empty() && name == last) return;
  last.assign(name);
  if (seen.insert(last).second) distinct.push_back(last);
}

void ListWidths::Widest::Add(std::string_view text, std::size_t keep, bool monospace) {
  const bool full = top.size() >= keep;
  // A text too short to beat the narrowest kept one is not looked at further.
  if (full && static_cast<std::int64_t>(text.size()) * (monospace ? kWidestMonospaced : kWidestAdvance) <=
                  top.back().first)
    return;
  const int width = estimatedWidth(text, monospace);
  if (full && width <= top.back().first) return;
  for (const auto& [w, t] : top)
    if (t == text) return;
  auto at = std::find_if(top.begin(), top.end(), [&](const auto& e) { return e.first < width; });
  top.emplace(at, width, std::string(text));
  if (top.size() > keep) top.pop_back();
}

void ListWidths::Add(const domain::Vehicle& v) {
  models_.Add(v.Model);
  manufacturers_.Add(v.Manufacturer);
  colors_.Add(v.Color);
  labels_.Add(v.LifecycleStatus.Label());
  tails_.Add(vinTail(v.VIN), kMaxTails, true);
  if (!v.Notes.empty()) notes_.Add(v.Notes, kMaxNotes, false);
  max_id_ = std::max(max_id_, v.ID);
  if (v.IsAlarm()) {
    any_alarm_ = true;
    max_alarm_id_ = std::max(max_alarm_id_, v.ID);
  }
  any_sold_ = any_sold_ || v.Sold;
  if (v.StandDays) max_days_ = std::max(max_days_, *v.StandDays);
}

ListWidths::Candidates ListWidths::Chosen() const {
  auto names = [](const Names& n) {
    std::vector<std::pair<int, const std::string*>> by_width;
    by_width.reserve(n.distinct.size());
    for (const auto& name : n.distinct) by_width.emplace_back(estimatedWidth(name), &name);
    std::stable_sort(by_width.begin(), by_width.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    // A name estimated at well under the widest one cannot be the widest: the estimate is
    // off by far less than that for any script.
    std::size_t keep = 0;
    while (keep < by_width.size() && keep < kMaxNames &&
           by_width[keep].first * kNameShareDenominator >= by_width.front().first * kNameShareNumerator)
      ++keep;
    by_width.resize(keep);
    std::vector<std::string> out;
    out.reserve(by_width.size());
    for (const auto& [w, name] : by_width) out.push_back(*name);
    return out;
  };
  auto widest = [](const Widest& w) {
    std::vector<std::string> out;
    for (const auto& [width, text] : w.top) out.push_back(text);
    return out;
  };
  return {names(models_), names(manufacturers_), names(colors_), names(labels_), widest(tails_),
          widest(notes_)};
}

void ListWidths::Fill(ctemplate::TemplateDictionary& page) const {
  auto* d = page.AddSectionDictionary("WIDTHS");
  // The sold badge of an alarm is the widest (more text, bold; see style.css), the plain dash
  // the narrowest; the row's status makes the badge bold as in a row.
  d->SetValue("W_LIFECYCLE", view(any_alarm_ ? domain::kNichtVorhanden : std::string_view()));
  d->ShowSection(any_alarm_ ? "W_ALARM_SOLD" : any_sold_ ? "W_SOLD" : "W_NOT_SOLD");
  // IDs and days in figures of one width: the most digits are the widest.
  if (any_alarm_) {
    auto* id = d->AddSectionDictionary("W_ID");
    id->ShowSection("W_ALARM");
    id->SetValue("W_TEXT", std::to_string(max_alarm_id_));
  }
  d->AddSectionDictionary("W_ID")->SetValue("W_TEXT", std::to_string(max_id_));
  if (max_days_ >= 0) d->AddSectionDictionary("W_DAYS")->SetValue("W_TEXT", std::to_string(max_days_));
  const Candidates c = Chosen();
  auto list = [&](const char* section, const std::vector<std::string>& texts) {
    for (const auto& t : texts) d->AddSectionDictionary(section)->SetValue("W_TEXT", t);
  };
  list("W_MODEL", c.models);
  list("W_MANUFACTURER", c.manufacturers);
  list("W_COLOR", c.colors);
  list("W_LABEL", c.labels);
  list("W_TAIL", c.tails);
  list("W_NOTE", c.notes);
}

}  // namespace stock

namespace {


constexpr std::string_view kVehicleNotFound = "404 page not found";

// Options of a select: one "ID"/"NAME" row per record, "SELECTED" on the chosen one; models
// also carry their manufacturer.
template <typename Record>
void addOptions(ctemplate::TemplateDictionary& d, const char* section,
                const std::vector<Record>& records, std::int64_t selected) {
  // A selected ID that is not in the list marks no option; the list is not extended to contain it.
  for (const auto& rec : records) {
    auto* opt = d.AddSectionDictionary(section);
    opt->SetValue("ID", std::to_string(rec.ID));
    // Decided at compile time for each record type: without such a member the branch is discarded,
    // so the same template also serves types that have only ID and Name.
    if constexpr (requires { rec.Manufacturer; }) opt->SetValue("MANUFACTURER", rec.Manufacturer);
    opt->SetValue("NAME", rec.Name);
    if (rec.ID == selected) opt->ShowSection("SELECTED");
  }
}

void addLifecycleOptions(ctemplate::TemplateDictionary& d, const char* section,
                         std::string_view selected) {
  // The options follow the order of domain::AllLifecycles, and the comparison is exact, so a text
  // outside that list selects nothing.
  for (std::string_view value : domain::AllLifecycles) {
    auto* opt = d.AddSectionDictionary(section);
    opt->SetValue("VALUE", std::string(value));
    opt->SetValue("LABEL", std::string(domain::LifecycleStatus(value).Label()));
    if (value == selected) opt->ShowSection("SELECTED");
  }
}

// The vehicle of a submitted form. Only an unreadable form is an error.
Result<domain::Vehicle> parseVehicle(http::Request& r) {
  if (auto st = r.ParseForm(); !st) return std::unexpected(st.error());
  domain::Vehicle v;
  std::string status = r.FormValue("lifecycle_status");
  v.LifecycleStatus = status.empty() ? std::string(domain::kNichtVorhanden) : status;
  if (std::string sold_at = r.FormValue("sold_at"); !sold_at.empty()) {
    if (auto t = ParseBerlinInput(sold_at)) v.SoldAt = *t;
  }
  v.ModelID = parseID(r.FormValue("model_id"));
  v.ColorID = parseID(r.FormValue("color_id"));
  v.Sold = r.FormValue("sold") == "1";
  v.Notes = std::string(TrimSpace(r.FormValue("notes")));
  v.VIN = r.FormValue("vin");  // as typed: checkedVIN turns it into the stored form
  return v;
}

// Applies the FIN rule to the typed FIN of `v`: its stored form, or the refusal's message.
Result<domain::VINCheck> checkedVIN(domain::Vehicle& v) {
  domain::VINCheck check = domain::CheckVIN(v.VIN);
  v.VIN = check.VIN;
  if (!check.Error.empty()) return Fail(std::string(check.Error));
  return check;
}

// Where the browser goes after a save: the return target with the saved vehicle highlighted
// and `done` as its message, or the check-digit warning instead when the saved FIN's check
// digit does not match.
std::string afterSave(std::string_view target, const domain::VINCheck& vin, std::int64_t id,
                      std::string_view done) {
  if (!vin.CheckDigitOK)
    return stock::withNotice(target, "warn",
                             fmt::format("FIN {} gespeichert. {}.", vin.VIN, domain::kVINCheckDigit), id);
  return stock::withNotice(target, "ok", done, id);
}

// The list's address with the query less `drop` (and less a one-time message).
std::string listWithout(const http::Values& query, std::string_view drop) {
  http::Values rest;
  for (const auto& [key, values] : query.Map()) {
    if (key == drop || key == "warn") continue;
    for (const auto& value : values) rest.Add(key, value);
  }
  std::string encoded = rest.Encode();
  return encoded.empty() ? std::string("/vehicles") : "/vehicles?" + encoded;
}

// Everything fillVehicleForm needs, shared by the new, edit and error versions of the form. The
// defaults describe creation, so the edit path must override is_new and action. The struct owns
// its lists and must live until Render returns, because the fill callbacks refer to it.
struct VehicleFormData {
  bool is_new = true;
  std::string action = "/vehicles";
  std::string back = "/vehicles";
  domain::Vehicle vehicle;
  std::vector<domain::Model> models;
  std::vector<domain::Color> colors;
  std::string error;
};

void fillVehicleForm(ctemplate::TemplateDictionary& d, const VehicleFormData& f) {
  const domain::Vehicle& v = f.vehicle;
  d.SetValue("HEADING", f.is_new ? "Fahrzeug hinzufügen" : "Fahrzeug bearbeiten");
  d.SetValue("SUBMIT_LABEL", f.is_new ? "Anlegen" : "Speichern");
  d.SetValue("ACTION", f.action);
  d.SetValue("BACK", f.back);
  d.SetValue("COLOR_ID", v.ColorID > 0 ? std::to_string(v.ColorID) : std::string());
  if (!f.error.empty()) {
    d.ShowSection("FORM_ERROR");
    d.SetValue("ERROR_TEXT", f.error);
  }
  addOptions(d, "MODEL_OPTION", f.models, v.ModelID);
  addOptions(d, "COLOR_OPTION", f.colors, v.ColorID);
  addLifecycleOptions(d, "LIFECYCLE_OPTION", v.LifecycleStatus.Value);
  d.ShowSection(v.Sold ? "IS_SOLD" : "NOT_SOLD");
  // The lamp of the chosen status is lit in the page itself, not only once the script runs.
  const std::string_view status = v.LifecycleStatus.Value;
  if (status == domain::kBestellt) d.ShowSection("LAMP_BESTELLT");
  if (status == domain::kLagernd) d.ShowSection("LAMP_LAGERND");
  if (status == domain::kVorfuehrer) d.ShowSection("LAMP_VORFUEHRER");
  d.SetValue("SOLD_AT", berlinInputVal(v.SoldAt));
  d.SetValue("NOTES", v.Notes);
  d.SetValue("VIN", v.VIN);
  if (!f.is_new) {
    d.ShowSection("EXISTING");
    d.SetValue("VEHICLE_ID", std::to_string(v.ID));
  }
}

}  // namespace

void Handlers::GetVehicles(W& plain, R& r) {
  http::GzipWriter w(plain, r);  // long answers go out compressed when the browser accepts it
  const http::Values& query = r.Query();
  store::VehicleFilter filter = stock::vehicleFilterFromQuery(query);
  const bool writer = stock::canWrite(r);
  // The rows are written into the page while the store reads them: no list of vehicles and
  // no copy of the rows. The query is prepared here, so an unreadable stock still gets its
  // error page; its first step, which sorts the whole selection, runs only once the page's head
  // has left (see rows below).
  auto reader = store_.ReadVehicles(filter, store::SortIn::Memory);
  if (!reader) return storeFailure(w, r, reader.error(), 500);
  // The drop-downs are a convenience: when one cannot be read it stays empty.
  auto manufacturers = store_.Manufacturers();
  auto models = store_.Models(filter.ManufacturerID);
  auto colors = store_.Colors();
  std::string sold_filter = query.Get("sold");
  std::string export_query = query.Encode();

  PageCtx ctx = baseCtx(r, "Fahrzeuge", "vehicles");
  ctx.Flash = flashMsg(r);
  const std::string& search = filter.Search;
  ctx.Search = search;
  ctemplate::TemplateDictionary* page = nullptr;
  auto fill = [&](ctemplate::TemplateDictionary& d) {
    d.SetValue("EXPORT_QUERY", export_query);
    if (!search.empty() || filter.MinStandDays > 0) {
      // The chips of the filters that have no drop-down: each link drops its own parameter.
      auto* chips = d.AddSectionDictionary("FILTER_CHIPS");
      auto chip = [&](std::string_view param, std::string text) {
        auto* c = chips->AddSectionDictionary("CHIP");
        c->SetValue("CHIP_TEXT", text);
        c->SetValue("CHIP_CLEAR", listWithout(query, param));
        c->SetValue("CHIP_PARAM", std::string(param));
      };
      if (!search.empty()) chip("q", "Suche: " + search);
      if (filter.MinStandDays > 0)
        chip("standzeit_min", fmt::format("Standtage ≥ {}", filter.MinStandDays));
    }
    // A drop-down submits the filter form, which carries these two along.
    if (!search.empty()) d.ShowSection("KEEP_Q");
    d.SetValue("Q", search);
    if (filter.MinStandDays > 0) d.ShowSection("KEEP_STANDZEIT");
    d.SetIntValue("STANDZEIT_MIN", filter.MinStandDays);
    if (writer) d.ShowSection("CAN_WRITE");
    if (manufacturers) addOptions(d, "MANUFACTURER_OPTION", *manufacturers, filter.ManufacturerID);
    if (models) addOptions(d, "MODEL_OPTION", *models, filter.ModelID);
    if (colors) addOptions(d, "COLOR_OPTION", *colors, filter.ColorID);
    addLifecycleOptions(d, "LIFECYCLE_OPTION", filter.Lifecycle);
    if (sold_filter == "1") d.ShowSection("SOLD_ONLY");
    if (writer) addLifecycleOptions(d, "CTX_LIFECYCLE", "");
    page = &d;
  };
  stock::RowTexts texts;
  stock::ListWidths widths;
  std::size_t written = 0;
  auto rows = [&](std::string_view, std::string& out) -> Status {
    // The frame, the filters and the table's head go to the browser before the sort, so it
    // fetches the style sheet and paints them meanwhile.
    ORVEX_TRY(SendPage(w, out));
    auto first = reader->Next();
    if (!first) {
      logStoreFailure(r, first.error());
      return Fail(first.error());
    }
    // The empty-list row comes after this place in the page: ctemplate looks its section up
    // only when the expansion reaches it.
    if (*first == nullptr) {
      page->ShowSection("NO_VEHICLES");
      page->SetValue("COLSPAN", writer ? "9" : "8");
    }
    for (const domain::Vehicle* v = *first; v != nullptr;) {
      // The rows come in groups (each a tbody of its own), which the page lays out only near
      // the window; see vehicles.js.
      if (stock::startsRowGroup(written)) out += stock::kRowGroupBreak;
      // The first group, what the window shows while the page arrives, carries its action
      // links; the script adds them to the other groups (vehicles.js).
      stock::writeVehicleRow(out, *v,
                             !writer                          ? stock::RowActions::None
                             : written < stock::kFirstRowGroup ? stock::RowActions::Inline
                                                              : stock::RowActions::Later,
                             texts);
      widths.Add(*v);
      ++written;
      ORVEX_TRY(SpillPage(w, out));
      auto next = reader->Next();
      if (!next) {
        logStoreFailure(r, next.error());
        return Fail(next.error());
      }
      v = *next;
    }
    // A list of more than one group gets its widest texts after the last row, for the column
    // widths the script fixes from the first group (vehicles.js). Like the empty-list row, the
    // section comes after this place in the page.
    if (written > stock::kFirstRowGroup) widths.Fill(*page);
    return {};
  };
  r_.Stream(w, "vehicles", ctx, fill, rows);
}

void Handlers::GetVehicleNew(W& w, R& r) {
  VehicleFormData f;
  f.vehicle.LifecycleStatus = std::string(domain::kNichtVorhanden);
  // A list that cannot be read stays empty and the form is still shown. No model is chosen yet, so
  // the colours are not narrowed to one.
  if (auto models = store_.Models(0)) f.models = std::move(*models);
  if (auto colors = store_.Colors()) f.colors = std::move(*colors);
  f.back = stock::backParam(r);
  PageCtx ctx = baseCtx(r, "Fahrzeug hinzufügen", "vehicles");
  r_.Render(w, "vehicle_form", ctx, [&](ctemplate::TemplateDictionary& d) { fillVehicleForm(d, f); });
}

void Handlers::GetVehicleEdit(W& w, R& r) {
  std::int64_t id = pathID(r);
  auto vehicle = store_.VehicleByID(id);
  // Every failed lookup is answered with 404, whatever its cause; the log keeps the actual error.
  if (!vehicle) {
    logStoreFailure(r, vehicle.error());
    return http::Error(w, kVehicleNotFound, 404);
  }
  VehicleFormData f;
  f.is_new = false;
  // The form posts to the vehicle's own path, from which PostVehicleUpdate takes the ID.
  f.action = "/vehicles/" + std::to_string(id);
  f.back = stock::backParam(r);
  f.vehicle = std::move(*vehicle);
  if (auto models = store_.Models(0)) f.models = std::move(*models);
  // Needs the vehicle already moved into f: placed earlier, this would ask for the colours of a
  // default ModelID. Only this model's colours are offered, unlike in the new and error forms.
  if (auto colors = store_.ModelColors(f.vehicle.ModelID)) f.colors = std::move(*colors);
  PageCtx ctx = baseCtx(r, "Fahrzeug bearbeiten", "vehicles");
  r_.Render(w, "vehicle_form", ctx, [&](ctemplate::TemplateDictionary& d) { fillVehicleForm(d, f); });
}

// Shows the form again with the submitted values and the store's message, status 400. All
// colours are listed; the form's script narrows them to the chosen model.
static void renderVehicleFormError(const Renderer& renderer, const PageCtx& ctx,
                                   store::Store& store, http::ResponseWriter& w, bool is_new,
                                   std::string action, std::string_view back,
                                   domain::Vehicle vehicle, const Error& err) {
  VehicleFormData f;
  f.is_new = is_new;
  f.action = std::move(action);
  f.back = back.empty() ? "/vehicles" : std::string(back);
  f.vehicle = std::move(vehicle);
  f.error = db::UserText(err);
  if (auto models = store.Models(0)) f.models = std::move(*models);
  if (auto colors = store.Colors()) f.colors = std::move(*colors);
  renderer.Render(w, "vehicle_form", ctx,
                  [&](ctemplate::TemplateDictionary& d) { fillVehicleForm(d, f); }, 400);
}

void Handlers::PostVehicleCreate(W& w, R& r) {
  auto vehicle = parseVehicle(r);
  if (!vehicle) return http::Error(w, admin::formErrorText(vehicle.error()), 400);
  // Only our own two pages are accepted as return targets, so the field cannot be used to send
  // the browser elsewhere.
  // The pinboard's own forms name it in "redirect", the vehicle form in "back".
  std::string target = stock::returnTarget(
      r.Form().Has("redirect") ? r.FormValue("redirect") : r.FormValue("back"));
  auto vin = checkedVIN(*vehicle);
  if (!vin)
    return renderVehicleFormError(r_, baseCtx(r, "Fahrzeug", "vehicles"), store_, w, true,
                                  "/vehicles", target, std::move(*vehicle), vin.error());
  std::int64_t id = 0;
  if (auto st = store_.CreateVehicle(actingUserID(r), *vehicle, &id); !st) {
    logStoreFailure(r, st.error());
    return renderVehicleFormError(r_, baseCtx(r, "Fahrzeug", "vehicles"), store_, w, true,
                                  "/vehicles", target, std::move(*vehicle), st.error());
  }
  http::Redirect(w, r, afterSave(target, *vin, id, fmt::format("Fahrzeug #{} angelegt", id)), 303);
}

void Handlers::PostVehicleUpdate(W& w, R& r) {
  std::int64_t id = pathID(r);
  auto vehicle = parseVehicle(r);
  if (!vehicle) return http::Error(w, admin::formErrorText(vehicle.error()), 400);
  vehicle->ID = id;
  std::string target = stock::returnTarget(r.FormValue("back"));
  // A form without the field (a script written before there was a FIN) keeps the stored one.
  if (!r.Form().Has("vin")) {
    if (auto stored = store_.VehicleByID(id)) vehicle->VIN = stored->VIN;
  }
  auto vin = checkedVIN(*vehicle);
  if (!vin)
    return renderVehicleFormError(r_, baseCtx(r, "Fahrzeug", "vehicles"), store_, w, false,
                                  "/vehicles/" + std::to_string(id), target, std::move(*vehicle),
                                  vin.error());
  if (auto st = store_.UpdateVehicle(actingUserID(r), *vehicle); !st) {
    logStoreFailure(r, st.error());
    return renderVehicleFormError(r_, baseCtx(r, "Fahrzeug", "vehicles"), store_, w, false,
                                  "/vehicles/" + std::to_string(id), target,
                                  std::move(*vehicle), st.error());
  }
  http::Redirect(w, r, afterSave(target, *vin, id, fmt::format("Fahrzeug #{} gespeichert", id)), 303);
}

void Handlers::PostVehicleSetStatus(W& w, R& r) {
  if (auto st = r.ParseForm(); !st) return http::Error(w, admin::formErrorText(st.error()), 400);
  std::int64_t id = pathID(r);
  std::string status = r.FormValue("status");
  if (std::find(domain::AllLifecycles.begin(), domain::AllLifecycles.end(), status) ==
      domain::AllLifecycles.end()) {
    return http::Error(w, "Ungültiger Status", 400);
  }
  if (auto st = store_.SetVehicleLifecycle(id, status, actingUserID(r)); !st)
    return storeFailure(w, r, st.error(), 500);
  http::Redirect(w, r,
                 stock::withNotice(stock::returnTarget(r.FormValue("redirect")), "ok",
                                   fmt::format("Fahrzeug #{}: {}", id,
                                               domain::LifecycleStatus(status).Label()),
                                   id),
                 303);
}

void Handlers::PostVehicleSetSold(W& w, R& r) {
  if (auto st = r.ParseForm(); !st) return http::Error(w, admin::formErrorText(st.error()), 400);
  std::int64_t id = pathID(r);
  bool sold = r.FormValue("sold") == "1";
  if (auto st = store_.SetVehicleSold(id, sold, actingUserID(r)); !st)
    return storeFailure(w, r, st.error(), 500);
  http::Redirect(w, r,
                 stock::withNotice(stock::returnTarget(r.FormValue("redirect")), "ok",
                                   fmt::format("Fahrzeug #{}: {}", id,
                                               sold ? "Verkauft" : "nicht verkauft"),
                                   id),
                 303);
}

void Handlers::PostVehicleDelete(W& w, R& r) {
  const std::int64_t id = pathID(r);
  if (auto st = store_.DeleteVehicle(id); !st)
    return storeFailure(w, r, st.error(), 500);
  // The list's script names the address it was on; a form without it lands on the plain list.
  (void)r.ParseForm();
  http::Redirect(w, r,
                 stock::withNotice(stock::returnTarget(r.FormValue("redirect")), "ok",
                                   fmt::format("Fahrzeug #{} gelöscht", id), 0),
                 303);
}

void Handlers::PostVehicleResetSoldAt(W& w, R& r) {
  if (auto st = r.ParseForm(); !st) return http::Error(w, admin::formErrorText(st.error()), 400);
  std::int64_t id = pathID(r);
  if (auto st = store_.ResetVehicleSoldAt(id); !st)
    return storeFailure(w, r, st.error(), 500);
  http::Redirect(w, r,
                 "/vehicles/" + std::to_string(id) + "/edit?back=" +
                     http::QueryEscape(stock::returnTarget(r.FormValue("back"))),
                 303);
}

void Handlers::GetModelColorsJSON(W& w, R& r) {
  auto colors = store_.ModelColors(pathID(r));
  if (!colors) return storeFailure(w, r, colors.error(), 500);
  // Created explicitly as an array, so a model without colours yields [] where a
  // default-constructed value would be written as null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // The nested pairs become one object per colour, for example {"id":3,"name":"Rot"}.
  for (const auto& c : *colors) list.push_back({{"id", c.ID}, {"name", c.Name}});
  // The content type has to be set before WriteHeader, which fixes the status and headers of the
  // answer.
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(stock::htmlSafeJSON(stock::dumpJSON(list)) + "\n");
}

}  // namespace orvex::handlers
