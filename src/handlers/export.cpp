// The CSV export of the vehicle list (same filter as the list page), streamed into the response
// record by record, as the rows are read, through a small buffer.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "common/timeutil.h"
#include "common/utf8.h"
#include "domain/domain.h"
#include "handlers/handlers.h"
#include "handlers/stock_internal.h"
#include "store/store.h"

namespace orvex::handlers {
namespace {

constexpr std::size_t kCSVBufferSize = 4096;
constexpr std::string_view kBOM = "\xEF\xBB\xBF";
constexpr std::string_view kCSVHeader[] = {"ID",          "Hersteller", "Modell",   "Farbe",
                                           "Status",      "Verkauft",   "Verkauft am",
                                           "Bemerkung",   "Angelegt",   "Geändert",
                                           "FIN"};

// Collects output and hands it to the response in pieces of kCSVBufferSize bytes. Once the
// client is gone, further output is dropped (the download then simply ends short).
class csvWriter {
 public:
  explicit csvWriter(http::ResponseWriter& w) : w_(w) { buf_.reserve(kCSVBufferSize); }

  void write(std::string_view s) {
    while (ok_ && !s.empty()) {
      std::size_t n = std::min(s.size(), kCSVBufferSize - buf_.size());
      buf_.append(s.substr(0, n));
      s.remove_prefix(n);
      if (buf_.size() == kCSVBufferSize) flush();
    }
  }

  void flush() {
    if (ok_ && !buf_.empty()) ok_ = w_.Write(buf_);
    buf_.clear();
  }

  bool ok() const { return ok_; }

 private:
  http::ResponseWriter& w_;
  std::string buf_;
  bool ok_ = true;
};

bool isSpaceRune(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool fieldNeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of(";\"\r\n") != std::string_view::npos) return true;
  DecodedRune first = DecodeRune(field);
  return first.valid && isSpaceRune(first.rune);
}

// One field as it goes into the file, quoted when needed; inside quotes a quote is doubled,
// an LF becomes CR LF and a lone CR is dropped.
void writeField(csvWriter& out, std::string_view field) {
  if (!fieldNeedsQuotes(field)) return out.write(field);
  std::string q;
  q.reserve(field.size() + 2);
  q += '"';
  for (char c : field) {
    switch (c) {
      case '"': q += "\"\""; break;
      case '\r': break;
      case '\n': q += "\r\n"; break;
      default: q += c;
    }
  }
  q += '"';
  out.write(q);
}

void writeRecord(csvWriter& out, std::span<const std::string> fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.write(";");
    writeField(out, fields[i]);
  }
  out.write("\r\n");
}

// Texts typed by users must not start a formula when the file is opened in a spreadsheet.
std::string cell(std::string_view text) {
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos)
    return "'" + std::string(text);
  return std::string(text);
}

std::string berlinMinute(Time t) {
  CivilTime c = ToBerlin(t);
  return fmt::format("{:02d}.{:02d}.{:04d} {:02d}:{:02d}", c.day, c.month, c.year, c.hour, c.minute);
}

}  // namespace

void Handlers::GetVehiclesCSV(W& plain, R& r) {
  http::GzipWriter w(plain, r);  // long answers go out compressed when the browser accepts it
  std::vector<std::string> fields(std::begin(kCSVHeader), std::end(kCSVHeader));
  // The response starts with the first row (or after an empty read), so a failing query still
  // gets its error reply; rows then go out one by one and the list is never held in memory.
  std::optional<csvWriter> out;
  auto start = [&] {
    CivilTime today = ToBerlin(Now());
    std::string filename =
        fmt::format("orvex-fahrzeuge-{:04d}-{:02d}-{:02d}.csv", today.year, today.month, today.day);
    w.Header().Set("Content-Type", "text/csv; charset=utf-8");
    w.Header().Set("Content-Disposition", "attachment; filename=\"" + filename + "\"");
    w.Header().Set("Cache-Control", "no-store");
    w.WriteHeader(200);
    out.emplace(w);
    out->write(kBOM);
    writeRecord(*out, fields);
  };

  auto st = store_.EachVehicle(stock::vehicleFilterFromQuery(r.Query()), [&](const domain::Vehicle& v) {
    if (!out) start();
    fields[0] = std::to_string(v.ID);
    fields[1] = cell(v.Manufacturer);
    fields[2] = cell(v.Model);
    fields[3] = cell(v.Color);
    fields[4] = std::string(v.LifecycleStatus.Label());
    fields[5] = v.Sold ? "ja" : "nein";
    fields[6] = v.SoldAt ? berlinMinute(*v.SoldAt) : std::string();
    fields[7] = cell(v.Notes);
    fields[8] = berlinMinute(v.CreatedAt);
    fields[9] = berlinMinute(v.UpdatedAt);
    fields[10] = cell(v.VIN);
    writeRecord(*out, fields);
    return out->ok();  // the client is gone: stop reading
  });
  if (!st && !out) return storeFailure(w, r, st.error(), 500);
  if (!st) {
    // Rows already written: the reply is replaced by the error while nothing has left, else
    // the download is cut off so that it cannot pass for a complete file; the log keeps why.
    Logf("CSV-Export abgebrochen: {}", st.error().Message());
    if (w.Abort()) http::Error(w, db::UserText(st.error()), 500);
    return;
  }
  if (!out) start();
  out->flush();
}

}  // namespace orvex::handlers
