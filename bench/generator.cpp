#include "generator.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <random>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "domain/domain.h"

namespace orvex::bench {
namespace {

constexpr int kModelsPerManufacturer = 25;  // 6 x 25 = 150 models

// The seeded seven plus five more, two of them capitalised so that byte order differs from
// dictionary order as it does in real shops.
constexpr std::array<std::string_view, 5> kExtraColors = {"orange", "gelb", "mattschwarz",
                                                          "Titangrau", "beige"};

// Series words per manufacturer (seed order: Benda, Voge, Zontes, Benelli, Kymco, Keeway).
constexpr std::array<std::array<std::string_view, 5>, 6> kSeries = {{
    {"Chinchilla", "Napoleon", "Dark Flag", "LFC", "Rock"},
    {"DS", "AC", "SR", "Rally", "ER"},
    {"T", "V", "E", "X", "G"},
    {"TRK", "Leoncino", "BN", "Imperiale", "Tornado"},
    {"Agility", "People", "Xciting", "AK", "DTX"},
    {"RKF", "K-Light", "Cityblade", "Vieste", "Superlight"},
}};
// Combined with five series words this gives 25 distinct names, which is the upper limit for
// kModelsPerManufacturer: a higher count would index past the end here.
constexpr std::array<int, 5> kDisplacements = {125, 300, 500, 700, 900};

constexpr std::array<std::string_view, 8> kNotes = {
    "Kunde Müller, Anzahlung 500 €",
    "Probefahrt vereinbart",
    "Zubehör: Topcase und Heizgriffe",
    "Lieferung KW 14 bestätigt",
    "Kratzer am linken Spiegel, Reklamation läuft",
    "Finanzierung über Hausbank",
    "Reserviert für Stammkunden",
    "Inspektion vor Übergabe",
};

using Clock = std::chrono::sys_seconds;

// World manufacturer identifiers, in the seed order of the manufacturers: made-up, but of the
// right form (Chinese makers' "L…", Italy's "Z…", Taiwan's "R…").
constexpr std::array<std::string_view, 6> kWMI = {"LB2", "LVG", "LZS", "ZBN", "RFB", "LKW"};
// Every character a FIN may hold (no I, O, Q).
constexpr std::string_view kVINChars = "ABCDEFGHJKLMNPRSTUVWXYZ0123456789";
// Model-year codes 2022 to 2026 (position 10).
constexpr std::string_view kYearCodes = "NPRST";

// Splits the time into whole days and the rest of the day, in UTC without any zone conversion. The
// zero-padded fields make text order equal time order, for example "2022-01-01 00:00:00".
std::string formatTime(Clock t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{t - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// The history of one vehicle as the change-log rows it leaves, oldest first.
struct LogRow {
  // Views only: the texts must outlive the row. Here they are literals or entries of kNotes.
  std::string_view action, field, old_value, new_value;
  Clock at;
};

class Writer {
 public:
  explicit Writer(db::Connection& conn) : conn_(conn) {}

  Status prepare() {
    ORVEX_ASSIGN_OR_RETURN(v, conn_.Prepare(
        "INSERT INTO vehicles (model_id, color_id, lifecycle_status, sold, notes, created_at, "
        "updated_at, updated_by, sold_at, vin, in_stock_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    ORVEX_ASSIGN_OR_RETURN(l, conn_.Prepare(
        "INSERT INTO vehicle_audit_log (vehicle_id, user_id, action, field, old_value, new_value, "
        "changed_at) VALUES (?, ?, ?, ?, ?, ?, ?)"));
    vehicle_.emplace(std::move(v));
    log_.emplace(std::move(l));
    return {};
  }

  Status vehicle(std::int64_t model, std::int64_t color, std::string_view status, bool sold,
                 std::string_view notes, Clock created, Clock updated, std::int64_t user,
                 std::optional<Clock> sold_at, std::string_view vin,
                 const std::vector<LogRow>& rows) {
    auto& v = *vehicle_;
    ORVEX_TRY(v.Reset());
    v.Bind(1, model).Bind(2, color).Bind(3, status).Bind(4, sold ? 1 : 0).Bind(5, notes);
    v.Bind(6, formatTime(created)).Bind(7, formatTime(updated)).Bind(8, user);
    if (sold_at) v.Bind(9, formatTime(*sold_at)); else v.BindNull(9);
    if (!vin.empty()) v.Bind(10, vin); else v.BindNull(10);
    // The first time in stock, as the store keeps it: the first change to a stock status.
    v.BindNull(11);
    for (const auto& row : rows) {
      if (row.field == "lifecycle_status" && (row.new_value == "lagernd" || row.new_value == "vorfuehrer")) {
        v.Bind(11, formatTime(row.at));
        break;
      }
    }
    ORVEX_TRY(v.Exec());
    const std::int64_t id = conn_.LastInsertRowID();
    for (const auto& row : rows) {
      auto& l = *log_;
      ORVEX_TRY(l.Reset());
      l.Bind(1, id).Bind(2, user).Bind(3, row.action).Bind(4, row.field).Bind(5, row.old_value);
      l.Bind(6, row.new_value).Bind(7, formatTime(row.at));
      ORVEX_TRY(l.Exec());
    }
    return {};
  }

 private:
  db::Connection& conn_;
  std::optional<db::Statement> vehicle_, log_;
};

}  // namespace

Status Generate(const db::DB& db, const GenOptions& options) {
  std::mt19937_64 rng(options.seed);
  auto chance = [&rng](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
  auto pick = [&rng](std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
  };

  ORVEX_ASSIGN_OR_RETURN(tx, db->Begin());
  db::Connection& conn = tx.Conn();
  {
    ORVEX_ASSIGN_OR_RETURN(st, conn.Prepare("SELECT (SELECT count(*) FROM models) + (SELECT count(*) FROM vehicles)"));
    ORVEX_ASSIGN_OR_RETURN(row, st.Step());
    if (row && st.Int(0) > 0) return Fail("Die Datenbank enthält bereits Modelle oder Fahrzeuge");
  }

  for (auto name : kExtraColors) {
    ORVEX_ASSIGN_OR_RETURN(st, conn.Prepare("INSERT INTO colors (name) VALUES (?)"));
    st.Bind(1, name);
    ORVEX_TRY(st.Exec());
  }
  std::vector<std::int64_t> colors;
  {
    ORVEX_ASSIGN_OR_RETURN(st, conn.Prepare("SELECT id FROM colors ORDER BY id"));
    for (;;) {
      ORVEX_ASSIGN_OR_RETURN(row, st.Step());
      if (!row) break;
      colors.push_back(st.Int(0));
    }
  }

  std::vector<std::int64_t> users;
  for (auto name : {"verkauf1", "verkauf2", "werkstatt"}) {
    // "!" is no bcrypt text, so these accounts can never log in.
    ORVEX_ASSIGN_OR_RETURN(st, conn.Prepare("INSERT INTO users (username, password_hash, role) VALUES (?, '!', 'user')"));
    st.Bind(1, name);
    ORVEX_TRY(st.Exec());
    users.push_back(conn.LastInsertRowID());
  }

  // Models with the colours they come in (three to six of the twelve).
  struct ModelColors {
    std::int64_t model;
    std::vector<std::int64_t> colors;
    std::size_t manufacturer_index = 0;
  };
  std::vector<ModelColors> models;
  {
    ORVEX_ASSIGN_OR_RETURN(mfs, conn.Prepare("SELECT id FROM manufacturers ORDER BY id"));
    ORVEX_ASSIGN_OR_RETURN(ins, conn.Prepare("INSERT INTO models (manufacturer_id, name, active) VALUES (?, ?, ?)"));
    ORVEX_ASSIGN_OR_RETURN(mc, conn.Prepare("INSERT INTO model_colors (model_id, color_id) VALUES (?, ?)"));
    std::size_t mf_index = 0;
    for (;;) {
      ORVEX_ASSIGN_OR_RETURN(row, mfs.Step());
      if (!row) break;
      const std::int64_t mf = mfs.Int(0);
      const auto& series = kSeries[mf_index++ % kSeries.size()];
      for (int i = 0; i < kModelsPerManufacturer; ++i) {
        const auto name = fmt::format("{} {}{}", series[static_cast<std::size_t>(i) % series.size()],
                                      kDisplacements[static_cast<std::size_t>(i) / series.size()],
                                      i % 3 == 0 ? " ABS" : "");
        ORVEX_TRY(ins.Reset());
        ins.Bind(1, mf).Bind(2, name).Bind(3, chance(0.9) ? 1 : 0);
        ORVEX_TRY(ins.Exec());
        ModelColors m{conn.LastInsertRowID(), colors, mf_index - 1};
        std::shuffle(m.colors.begin(), m.colors.end(), rng);
        m.colors.resize(static_cast<std::size_t>(pick(3, 6)));
        for (auto c : m.colors) {
          ORVEX_TRY(mc.Reset());
          mc.Bind(1, m.model).Bind(2, c);
          ORVEX_TRY(mc.Exec());
        }
        models.push_back(std::move(m));
      }
    }
  }

  // Vehicles, created between January 2022 and November 2026, each with the history that led
  // to its current state.
  Writer writer(conn);
  ORVEX_TRY(writer.prepare());
  const Clock first{std::chrono::sys_days{std::chrono::year{2022} / 1 / 1}};
  const Clock last{std::chrono::sys_days{std::chrono::year{2026} / 11 / 30}};
  const Clock now{std::chrono::sys_days{std::chrono::year{2026} / 12 / 14}};
  auto later = [&](Clock t, int min_days, int max_days) {
    auto next = t + std::chrono::seconds(pick(min_days * 86400LL, max_days * 86400LL));
    return std::min(next, now);
  };
  std::vector<LogRow> rows;
  for (int i = 0; i < options.vehicles; ++i) {
    const auto& model = models[static_cast<std::size_t>(pick(0, static_cast<std::int64_t>(models.size()) - 1))];
    const auto color = model.colors[static_cast<std::size_t>(pick(0, static_cast<std::int64_t>(model.colors.size()) - 1))];
    const std::int64_t user = users[static_cast<std::size_t>(pick(0, static_cast<std::int64_t>(users.size()) - 1))];
    Clock t = first + std::chrono::seconds(pick(0, (last - first).count()));
    const Clock created = t;
    rows.clear();
    rows.push_back({"create", "", "", "", t});

    std::string_view status = "nicht_vorhanden";
    auto move_to = [&](std::string_view next, int min_days, int max_days) {
      t = later(t, min_days, max_days);
      rows.push_back({"lifecycle", "lifecycle_status", status, next, t});
      status = next;
    };
    bool sold = false;
    std::optional<Clock> sold_at;
    auto sell = [&](int min_days, int max_days) {
      t = later(t, min_days, max_days);
      rows.push_back({"sold", "sold", "0", "1", t});
      sold = true;
      sold_at = t;
    };

    if (chance(0.85)) {
      move_to("bestellt", 0, 10);
      if (chance(0.75)) {
        move_to("lagernd", 14, 60);
        if (chance(0.1)) move_to("vorfuehrer", 1, 30);
        if (chance(0.55)) sell(1, 120);
      } else if (chance(0.2)) {
        sell(1, 30);
      }
    } else if (chance(0.3)) {
      sell(0, 5);  // sold before the dealer ordered it: an alarm vehicle
    }
    std::string_view notes;
    if (chance(0.2)) {
      notes = kNotes[static_cast<std::size_t>(pick(0, kNotes.size() - 1))];
      t = later(t, 0, 3);
      rows.push_back({"notes", "notes", "", notes, t});
    }
    // A FIN once the dealer has the papers: every vehicle that reached the stock, half of the
    // ordered ones. Serial numbers count up, so FINs never repeat; two in three carry the
    // North American check digit, the rest a digit that may or may not match.
    std::string vin;
    if (status == "lagernd" || status == "vorfuehrer" || (status == "bestellt" && chance(0.5)) ||
        (sold && status != "nicht_vorhanden")) {
      vin = std::string(kWMI[static_cast<std::size_t>(model.manufacturer_index) % kWMI.size()]);
      for (int k = 0; k < 5; ++k) vin += kVINChars[static_cast<std::size_t>(pick(0, kVINChars.size() - 1))];
      vin += '0';  // the check digit's place, set below
      const int year = static_cast<int>(std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(created)}.year());
      vin += kYearCodes[static_cast<std::size_t>(std::clamp(year - 2022, 0, 4))];
      vin += kVINChars[static_cast<std::size_t>(pick(0, 22))];  // plant: a letter
      vin += fmt::format("{:06d}", i + 1);
      vin[8] = chance(2.0 / 3.0) ? domain::VINCheckDigit(vin) : static_cast<char>('0' + pick(0, 9));
    }
    ORVEX_TRY(writer.vehicle(model.model, color, status, sold, notes, created, t, user, sold_at, vin, rows));
  }
  return tx.Commit();
}

Status GenerateFile(const std::string& path, const GenOptions& options) {
  ORVEX_ASSIGN_OR_RETURN(db, db::Open(path));
  // Must come before Generate, which expects the tables and the seeded manufacturers to exist.
  ORVEX_TRY_WRAP(db::Migrate(db), "Migration");
  return Generate(db, options);
}

}  // namespace orvex::bench
