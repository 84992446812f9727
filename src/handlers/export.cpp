// The CSV export of the vehicle list (same filter as the list page), streamed into the response
// record by record, as the rows are read, through a small buffer.
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/log.h"
#include "common/timeutil.h"
#include "common/unicode.h"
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

// Holds the records not yet handed to the response; they are appended straight into its buffer,
// which goes out once it holds kCSVBufferSize bytes or more. Once the client is gone, further
// output is dropped (the download then simply ends short).
class csvWriter {
 public:
  explicit csvWriter(http::ResponseWriter& w) : w_(w) { buf_.reserve(2 * kCSVBufferSize); }

  std::string& buffer() { return buf_; }

  void spill() {
    if (buf_.size() >= kCSVBufferSize) flush();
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

// A field is quoted when it holds a separator, a quote or a line break, when it starts with a
// blank (which spreadsheet programs would drop), and when it is \. (the end mark of some
// import tools). Texts typed by users get a "'" in front when they would start a formula.
constexpr std::string_view kFormulaStarts = "=+-@\t\r";

bool holdsSpecial(std::string_view text) {
  for (char c : text)
    if (c == ';' || c == '"' || c == '\r' || c == '\n') return true;
  return false;
}

// Appends one field as it goes into the file; `typed` marks texts typed by users. Inside quotes
// a quote is doubled, an LF becomes CR LF and a lone CR is dropped.
void appendField(std::string& row, std::string_view text, bool typed) {
  const bool guard = typed && !text.empty() && kFormulaStarts.find(text.front()) != std::string_view::npos;
  bool quoted = holdsSpecial(text);
  if (!quoted && !guard && !text.empty()) {
    if (text == "\\.") {
      quoted = true;
    } else if (static_cast<unsigned char>(text.front()) <= ' ' || static_cast<unsigned char>(text.front()) >= 0x80) {
      const DecodedRune first = DecodeRune(text);
      quoted = first.valid && IsWhiteSpace(first.rune);
    }
  }
  if (!quoted) {
    if (guard) row += '\'';
    row += text;
    return;
  }
  row += '"';
  if (guard) row += '\'';
  for (char c : text) {
    switch (c) {
      case '"': row += "\"\""; break;
      case '\r': break;
      case '\n': row += "\r\n"; break;
      default: row += c;
    }
  }
  row += '"';
}

void appendTwoDigits(std::string& row, int n) {
  row += static_cast<char>('0' + n / 10 % 10);
  row += static_cast<char>('0' + n % 10);
}

// "DD.MM.YYYY HH:MM" in Berlin time.
void appendBerlinMinute(std::string& row, Time t) {
  const CivilTime c = ToBerlin(t);
  appendTwoDigits(row, c.day);
  row += '.';
  appendTwoDigits(row, c.month);
  row += '.';
  if (c.year >= 0 && c.year <= 9999) {
    appendTwoDigits(row, c.year / 100);
    appendTwoDigits(row, c.year % 100);
  } else {
    row += fmt::format("{:04d}", c.year);
  }
  row += ' ';
  appendTwoDigits(row, c.hour);
  row += ':';
  appendTwoDigits(row, c.minute);
}

// One vehicle's record, CR LF at its end.
void appendRecord(std::string& row, const domain::Vehicle& v) {
  row += std::to_string(v.ID);
  row += ';';
  appendField(row, v.Manufacturer, true);
  row += ';';
  appendField(row, v.Model, true);
  row += ';';
  appendField(row, v.Color, true);
  row += ';';
  appendField(row, v.LifecycleStatus.Label(), false);
  row += v.Sold ? ";ja;" : ";nein;";
  if (v.SoldAt) appendBerlinMinute(row, *v.SoldAt);
  row += ';';
  appendField(row, v.Notes, true);
  row += ';';
  appendBerlinMinute(row, v.CreatedAt);
  row += ';';
  appendBerlinMinute(row, v.UpdatedAt);
  row += ';';
  appendField(row, v.VIN, true);
  row += "\r\n";
}

}  // namespace

void Handlers::GetVehiclesCSV(W& plain, R& r) {
  http::GzipWriter w(plain, r);  // long answers go out compressed when the browser accepts it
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
    std::string& head = out->buffer();
    head += kBOM;
    for (std::size_t i = 0; i < std::size(kCSVHeader); ++i) {
      if (i > 0) head += ';';
      appendField(head, kCSVHeader[i], false);
    }
    head += "\r\n";
  };

  auto st = store_.EachVehicle(stock::vehicleFilterFromQuery(r.Query()), [&](const domain::Vehicle& v) {
    if (!out) start();
    appendRecord(out->buffer(), v);
    out->spill();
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
