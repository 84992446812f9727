// The stock pages against the real executable: vehicle form posts and quick changes with their
// status codes, redirects and error texts, the colour list of a model, the CSV bytes, the
// pinboard's grouping, dashboard, statistics and protocol. Master data and vehicles are put into
// the database through the Store before the server starts; sessions are made directly in the
// database, so these tests do not depend on the login page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gunzip.h"

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "auth/internal.h"
#include "common/timeutil.h"
#include "db/db.h"
#include "domain/domain.h"
#include "integration/harness.h"
#include "store/store.h"

namespace orvex {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using itest::HttpResponse;
using itest::Pairs;

// The database of one server: master data through the Store, users and sessions by SQL.
class StockDB {
 public:
  explicit StockDB(const std::string& path) {
    auto db = db::Open(path);
    EXPECT_TRUE(db) << db.error().Message();
    db_ = *db;
    auto m = db::Migrate(db_);
    EXPECT_TRUE(m) << m.error().Message();
    store_ = std::make_unique<store::Store>(db_);
  }

  store::Store& Store() { return *store_; }

  void Exec(const std::string& sql) {
    auto conn = db_->Borrow();
    ASSERT_TRUE(conn);
    auto st = (*conn)->ExecScript(sql);
    ASSERT_TRUE(st) << sql << ": " << st.error().Message();
  }
  std::string Text(const std::string& sql) {
    auto conn = db_->Borrow();
    auto st = (*conn)->Prepare(sql);
    EXPECT_TRUE(st) << sql;
    if (!st) return "<error>";
    auto row = st->Step();
    if (!row || !*row) return "<no row>";
    return st->IsNull(0) ? "<null>" : st->Text(0);
  }
  std::int64_t Int(const std::string& sql) { return std::stoll(Text(sql)); }

  std::int64_t ManufacturerID(const std::string& name) {
    if (Text("SELECT id FROM manufacturers WHERE name = '" + name + "'") == "<no row>") {
      EXPECT_TRUE(store_->CreateManufacturer(name));
    }
    return Int("SELECT id FROM manufacturers WHERE name = '" + name + "'");
  }
  std::int64_t ColorID(const std::string& name) {
    if (Text("SELECT id FROM colors WHERE name = '" + name + "'") == "<no row>") {
      EXPECT_TRUE(store_->CreateColor(name));
    }
    return Int("SELECT id FROM colors WHERE name = '" + name + "'");
  }
  // A model of `manufacturer` offered in `colors`.
  std::int64_t Model(const std::string& manufacturer, const std::string& name,
                     const std::vector<std::string>& colors) {
    std::int64_t mf = ManufacturerID(manufacturer);
    EXPECT_TRUE(store_->CreateModel(mf, name));
    std::int64_t id = Int("SELECT id FROM models WHERE manufacturer_id = " + std::to_string(mf) +
                          " AND name = '" + name + "'");
    for (const auto& c : colors) EXPECT_TRUE(store_->ToggleModelColor(id, ColorID(c)));
    return id;
  }
  // A vehicle through the Store; returns its id.
  std::int64_t Vehicle(std::int64_t model, std::int64_t color, std::string status, bool sold = false,
                       std::string notes = "") {
    domain::Vehicle v;
    v.ModelID = model;
    v.ColorID = color;
    v.LifecycleStatus = std::move(status);
    v.Sold = sold;
    v.Notes = std::move(notes);
    auto st = store_->CreateVehicle(user_id_, v);
    EXPECT_TRUE(st) << st.error().Message();
    return Int("SELECT MAX(id) FROM vehicles");
  }

  struct Session {
    std::string token;
    std::string csrf;
  };
  // A user of `role` (cheap hash) with a valid session.
  Session User(const std::string& name, const std::string& role) {
    auto hash = auth::hashPasswordCost("pw", 4);
    EXPECT_TRUE(hash);
    auto conn = db_->Borrow();
    auto st = (*conn)->Prepare("INSERT INTO users (username, password_hash, role) VALUES (?, ?, ?)");
    st->Bind(1, name).Bind(2, *hash).Bind(3, role);
    EXPECT_TRUE(st->Exec());
    std::int64_t id = (*conn)->LastInsertRowID();
    if (user_id_ == 0) user_id_ = id;
    Session s{*auth::newToken(), *auth::newToken()};
    auto ins = (*conn)->Prepare(
        "INSERT INTO sessions (id, user_id, expires_at, csrf_token) VALUES (?, ?, ?, ?)");
    ins->Bind(1, s.token).Bind(2, id).Bind(3, FormatUTC(Now() + std::chrono::hours(2))).Bind(4, s.csrf);
    EXPECT_TRUE(ins->Exec());
    return s;
  }

 private:
  db::DB db_;
  std::unique_ptr<store::Store> store_;
  std::int64_t user_id_ = 0;  // the first user: the one who makes the fixture's vehicles
};

// A logged-in browser stand-in: the session cookie on every request, the CSRF token on posts.
class Client {
 public:
  Client(int port, StockDB::Session s) : http_(port), session_(std::move(s)) {
    http_.use_jar = false;
  }
  HttpResponse Get(const std::string& target, Pairs headers = {}) {
    Pairs all = cookie();
    all.insert(all.end(), headers.begin(), headers.end());
    return http_.Get(target, all);
  }
  HttpResponse Post(const std::string& target, Pairs fields) {
    fields.emplace_back("csrf_token", session_.csrf);
    return http_.PostForm(target, fields, cookie());
  }

 private:
  Pairs cookie() const { return {{"Cookie", std::string(auth::kSessionCookie) + "=" + session_.token}}; }
  itest::HttpClient http_;
  StockDB::Session session_;
};

std::vector<std::string> allMatches(const std::string& text, const std::string& pattern) {
  std::vector<std::string> out;
  std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1].str());
  return out;
}

// The page a Location sends the person back to: the address without the answer's one-time
// message and highlighted row.
std::string placeOf(const std::string& location) {
  const std::size_t q = location.find('?');
  if (q == std::string::npos) return location;
  std::string kept;
  std::size_t at = q + 1;
  while (at <= location.size()) {
    std::size_t end = location.find('&', at);
    if (end == std::string::npos) end = location.size();
    const std::string part = location.substr(at, end - at);
    const std::string key = part.substr(0, part.find('='));
    if (key != "ok" && key != "warn" && key != "hl") kept += (kept.empty() ? "" : "&") + part;
    at = end + 1;
  }
  return location.substr(0, q) + (kept.empty() ? "" : "?" + kept);
}

// ---- writes: form, quick changes, delete, reset -------------------------------------------

class StockWrites : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new itest::ServerProcess();
    db_ = new StockDB(server_->DBPath());
    model_ = db_->Model("Benda", "Alpha", {"schwarz", "rot"});
    rot_ = db_->ColorID("rot");
    db_->Exec(
        "INSERT INTO roles (name) VALUES ('leser');"
        "INSERT INTO role_permissions (role_name, permission) VALUES ('leser', 'inventory.read');");
    writer_ = new StockDB::Session(db_->User("chef", "admin"));
    reader_ = new StockDB::Session(db_->User("lisa", "leser"));
    started_ = server_->Start();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete db_;
    delete writer_;
    delete reader_;
  }
  void SetUp() override { ASSERT_TRUE(started_) << server_->Stderr(); }

  static Client writer() { return Client(server_->Port(), *writer_); }
  static Client reader() { return Client(server_->Port(), *reader_); }
  static Pairs vehicleForm(Pairs extra = {}) {
    Pairs f = {{"model_id", std::to_string(model_)}, {"color_id", std::to_string(rot_)},
               {"lifecycle_status", "lagernd"}};
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
  }
  static std::string newest(const std::string& column) {
    return db_->Text("SELECT " + column + " FROM vehicles ORDER BY id DESC LIMIT 1");
  }

  static inline itest::ServerProcess* server_ = nullptr;
  static inline StockDB* db_ = nullptr;
  static inline StockDB::Session* writer_ = nullptr;
  static inline StockDB::Session* reader_ = nullptr;
  static inline bool started_ = false;
  static inline std::int64_t model_ = 0;
  static inline std::int64_t rot_ = 0;
};

TEST_F(StockWrites, CreateStoresTheFormValues) {
  struct Case {
    Pairs extra;
    const char* sold_at;
    const char* notes;
  };
  const Case cases[] = {
      // Berlin summer time: 12:00 local is 10:00 UTC.
      {{{"sold", "1"}, {"sold_at", "2024-06-01T12:00"}, {"notes", "  mit Koffer \n"}}, "2024-06-01 10:00:00", "mit Koffer"},
      // Winter: one hour.
      {{{"sold_at", "2024-01-15T10:30"}}, "2024-01-15 09:30:00", ""},
      // Seconds are not the input field's form: ignored.
      {{{"sold_at", "2024-06-01T12:00:30"}}, "<null>", ""},
      {{{"sold_at", "01.06.2024 12:00"}}, "<null>", ""},
  };
  for (const auto& c : cases) {
    HttpResponse r = writer().Post("/vehicles", vehicleForm(c.extra));
    ASSERT_EQ(r.status, 303) << r.body;
    EXPECT_EQ(r.Header("Location"),
              "/vehicles?ok=Fahrzeug+%23" + newest("id") + "+angelegt&hl=" + newest("id"));
    EXPECT_EQ(newest("sold_at"), c.sold_at);
    EXPECT_EQ(newest("notes"), c.notes);
    EXPECT_EQ(newest("lifecycle_status"), "lagernd");
  }
}

// The FIN through the form: its rule, the check-digit warning after saving, the duplicate,
// and where it shows afterwards (edit form, list, search, CSV, protocol).
TEST_F(StockWrites, FINFromFormToListSearchCSVAndProtocol) {
  const std::string fin = "1M8GDM9AXKP042788";
  HttpResponse r = writer().Post("/vehicles", vehicleForm({{"vin", " 1m8 gdm9ax kp042788"}, {"notes", "Suchtest"}}));
  ASSERT_EQ(r.status, 303) << r.body;
  EXPECT_EQ(placeOf(r.Header("Location")), "/vehicles");
  EXPECT_EQ(newest("vin"), fin);
  const std::string id = newest("id");

  // A European FIN without a North American check digit is saved, with a warning.
  r = writer().Post("/vehicles", vehicleForm({{"vin", "WVWZZZ1JZXW000001"}, {"redirect", "/pinnwand"}}));
  ASSERT_EQ(r.status, 303) << r.body;
  EXPECT_EQ(newest("vin"), "WVWZZZ1JZXW000001");
  ASSERT_THAT(r.Header("Location"), ::testing::StartsWith("/pinnwand?warn="));
  EXPECT_EQ(placeOf(r.Header("Location")), "/pinnwand");
  HttpResponse board = writer().Get(r.Header("Location"));
  EXPECT_THAT(board.body, HasSubstr("<div class=\"flash flash-warn\">FIN WVWZZZ1JZXW000001 gespeichert. "
                                    "Prüfziffer passt nicht — bitte prüfen.</div>"));
  const std::string european = newest("id");

  // Refused: the form again with the message and the typed FIN; nothing stored.
  const std::int64_t before = db_->Int("SELECT COUNT(*) FROM vehicles");
  struct Refusal {
    const char* vin;
    std::string message;
  };
  const Refusal refusals[] = {
      {"1M8GDM9AXKPO42788", "Die FIN darf nur die Buchstaben A–Z (ohne I, O und Q) und die Ziffern 0–9 enthalten."},
      {"1M8GDM9AXKP04278", "Die FIN muss genau 17 Zeichen lang sein."},
      {"1m8gdm9axkp042788", "FIN gehört schon zu Fahrzeug #" + id},
  };
  for (const auto& c : refusals) {
    r = writer().Post("/vehicles", vehicleForm({{"vin", c.vin}}));
    EXPECT_EQ(r.status, 400) << c.vin;
    EXPECT_THAT(r.body, HasSubstr("<div class=\"flash flash-error vf-error\">" + c.message + "</div>")) << c.vin;
    EXPECT_THAT(r.body, HasSubstr("name=\"vin\" id=\"vf-vin\" value=\"")) << c.vin;
  }
  EXPECT_EQ(db_->Int("SELECT COUNT(*) FROM vehicles"), before);
  r = writer().Post("/vehicles/" + european, vehicleForm({{"vin", fin}}));
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(r.body, HasSubstr("FIN gehört schon zu Fahrzeug #" + id));

  EXPECT_THAT(writer().Get("/vehicles/" + id + "/edit").body,
              HasSubstr("name=\"vin\" id=\"vf-vin\" value=\"" + fin + "\""));
  HttpResponse list = reader().Get("/vehicles");
  // The whole FIN travels once, on the row; the cell shows its tail and takes it as its tooltip.
  EXPECT_THAT(list.body, HasSubstr("<td>P042788<td>"));
  EXPECT_THAT(list.body, HasSubstr("data-vin=\"" + fin + "\""));
  EXPECT_THAT(list.body, HasSubstr("<th class=\"sortable\" data-sort=\"vin\">FIN"));

  // Search: a part of the FIN; the chip clears only the search.
  list = reader().Get("/vehicles?q=kp0427&lifecycle=lagernd");
  EXPECT_EQ(allMatches(list.body, "<tr class=\"vehicle-row[^\"]*\" data-id=\"([0-9]+)\""),
            std::vector<std::string>{id});
  EXPECT_THAT(list.body, HasSubstr("<a class=\"filter-chip\" href=\"/vehicles?lifecycle=lagernd\" "
                                   "data-param=\"q\" title=\"Filter entfernen\">Suche: kp0427 "));
  EXPECT_THAT(list.body, HasSubstr("<input type=\"hidden\" name=\"q\" value=\"kp0427\">"));
  EXPECT_THAT(list.body, HasSubstr("name=\"q\" value=\"kp0427\" maxlength=\"200\""));
  EXPECT_EQ(allMatches(reader().Get("/vehicles?q=%23" + id).body, "<tr class=\"vehicle-row[^\"]*\" data-id=\"([0-9]+)\""),
            std::vector<std::string>{id});
  EXPECT_THAT(reader().Get("/vehicles?q=gibt+es+nicht").body, HasSubstr("Keine Fahrzeuge gefunden."));
  // The export takes the same selection, the FIN as its last column.
  HttpResponse csv = reader().Get("/vehicles.csv?q=KP0427");
  EXPECT_THAT(csv.body, ::testing::MatchesRegex(".*\r\n" + id + ";Benda;Alpha;rot;Lagernd;nein;;Suchtest;"
                                                 "[0-9.: ]+;[0-9.: ]+;" + fin + "\r\n"))
      << csv.body;

  // A form without the field leaves the FIN alone; an empty field removes it (below).
  ASSERT_EQ(writer().Post("/vehicles/" + id, vehicleForm({{"notes", "Suchtest"}})).status, 303);
  EXPECT_EQ(db_->Text("SELECT vin FROM vehicles WHERE id = " + id), fin);

  // Changed and removed: both in the protocol, which names the FIN in its heading.
  ASSERT_EQ(writer().Post("/vehicles/" + id, vehicleForm({{"vin", "11111111111111111"}, {"notes", "Suchtest"}})).status, 303);
  HttpResponse proto = reader().Get("/vehicles/" + id + "/protocol");
  EXPECT_THAT(proto.body, HasSubstr("<h1>Protokoll #" + id + " <span class=\"proto-heading-vin\">· FIN "
                                    "<span class=\"vin-text\">11111111111111111</span></span></h1>"));
  ASSERT_EQ(writer().Post("/vehicles/" + id, vehicleForm({{"vin", ""}, {"notes", "Suchtest"}})).status, 303);
  proto = reader().Get("/vehicles/" + id + "/protocol");
  EXPECT_THAT(proto.body, HasSubstr("<h1>Protokoll #" + id + "</h1>"));
  const std::vector<std::string> titles = allMatches(proto.body, "<div class=\"proto-title\">([^<]*)</div>");
  EXPECT_EQ(std::vector<std::string>(titles.end() - 3, titles.end()),
            (std::vector<std::string>{"FIN eingetragen: " + fin, "FIN geändert: 11111111111111111", "FIN entfernt"}));
  EXPECT_THAT(proto.body, HasSubstr("<div class=\"proto-detail\">" + fin + " → 11111111111111111</div>"));
  EXPECT_THAT(proto.body, HasSubstr("<div class=\"proto-detail\">11111111111111111 → –</div>"));
}

TEST_F(StockWrites, ReturnTargetsAreOnlyOurOwnPages) {
  const std::pair<const char*, const char*> cases[] = {
      {"/pinnwand", "/pinnwand"},
      {"/vehicles", "/vehicles"},
      {"", "/vehicles"},
      {"https://example.org/", "/vehicles"},
      {"//example.org", "/vehicles"},
      {"/pinnwand/../admin", "/vehicles"},
      // The list's address with its filters comes back, re-encoded; a former answer's message
      // and highlight do not.
      {"/vehicles?manufacturer=1&lifecycle=lagernd", "/vehicles?lifecycle=lagernd&manufacturer=1"},
      {"/vehicles?q=a b&ok=alt&hl=7&warn=w&err=e", "/vehicles?q=a+b"},
      {"/vehicles?a=%0d%0aSet-Cookie:x", "/vehicles?a=%0D%0ASet-Cookie%3Ax"},
      {"/vehicles?%zz", "/vehicles"},
      {"/vehicles#oben", "/vehicles"},
      {"/vehicles/../admin?x=1", "/vehicles"},
      {"/dashboard/reorder", "/dashboard/reorder"},
      {"/admin/users?x=1", "/vehicles"},
  };
  std::int64_t id = db_->Vehicle(model_, rot_, "bestellt");
  for (const auto& [given, want] : cases) {
    SCOPED_TRACE(given);
    EXPECT_EQ(placeOf(writer().Post("/vehicles", vehicleForm({{"redirect", given}})).Header("Location")), want);
    EXPECT_EQ(placeOf(writer().Post("/vehicles", vehicleForm({{"back", given}})).Header("Location")), want);
    EXPECT_EQ(placeOf(writer().Post("/vehicles/" + std::to_string(id) + "/status",
                                    {{"status", "lagernd"}, {"redirect", given}}).Header("Location")), want);
    EXPECT_EQ(placeOf(writer().Post("/vehicles/" + std::to_string(id) + "/sold",
                                    {{"sold", "1"}, {"redirect", given}}).Header("Location")), want);
    EXPECT_EQ(placeOf(writer().Post("/vehicles/" + std::to_string(id), vehicleForm({{"back", given}})).Header("Location")), want);
    HttpResponse edit = writer().Get("/vehicles/" + std::to_string(id) + "/edit?" + itest::FormEncode({{"back", given}}));
    std::string shown_want = want;
    for (std::size_t at = 0; (at = shown_want.find('&', at)) != std::string::npos; at += 5)
      shown_want.replace(at, 1, "&amp;");
    EXPECT_THAT(edit.body, HasSubstr("href=\"" + shown_want + "\">Abbrechen"));
  }

  // A quick change says what it did and names the row to highlight, on the list it came from.
  const std::string n = std::to_string(id);
  HttpResponse r = writer().Post("/vehicles/" + n + "/status",
                                 {{"status", "vorfuehrer"}, {"redirect", "/vehicles?lifecycle=lagernd"}});
  EXPECT_EQ(r.Header("Location"), "/vehicles?lifecycle=lagernd&ok=Fahrzeug+%23" + n + "%3A+Vorf%C3%BChrer&hl=" + n);
  EXPECT_THAT(writer().Get(r.Header("Location")).body,
              HasSubstr("<div class=\"flash flash-info\">Fahrzeug #" + n + ": Vorführer</div>"));
  r = writer().Post("/vehicles/" + n + "/sold", {{"sold", "0"}, {"redirect", "/vehicles"}});
  EXPECT_EQ(r.Header("Location"), "/vehicles?ok=Fahrzeug+%23" + n + "%3A+nicht+verkauft&hl=" + n);
  r = writer().Post("/vehicles/" + n + "/delete", {{"redirect", "/vehicles?color=2"}});
  EXPECT_EQ(r.Header("Location"), "/vehicles?color=2&ok=Fahrzeug+%23" + n + "+gel%C3%B6scht");
}

TEST_F(StockWrites, StoreRefusalsShowTheFormAgain) {
  // No model: the store's own message, the submitted values kept.
  HttpResponse r = writer().Post("/vehicles", {{"model_id", ""}, {"color_id", std::to_string(rot_)},
                                               {"notes", "<Notiz>"}, {"redirect", "/pinnwand"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(r.Header("Content-Type"), HasSubstr("text/html"));
  EXPECT_THAT(r.body, HasSubstr("Modell und Farbe sind erforderlich"));
  EXPECT_THAT(r.body, HasSubstr("<title>Fahrzeug – ORVEX</title>"));
  EXPECT_THAT(r.body, HasSubstr("&lt;Notiz&gt;</textarea>"));
  EXPECT_THAT(r.body, HasSubstr("href=\"/pinnwand\">Abbrechen"));

  // Saving an edit without a model is checked the same way, before the database sees it; the
  // vehicle keeps its model.
  const std::int64_t id = db_->Vehicle(model_, rot_, "lagernd");
  r = writer().Post("/vehicles/" + std::to_string(id), {{"model_id", ""}, {"color_id", std::to_string(rot_)}});
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(r.body, HasSubstr("Modell und Farbe sind erforderlich"));
  EXPECT_EQ(db_->Int("SELECT model_id FROM vehicles WHERE id = " + std::to_string(id)), model_);

  // An unknown status is refused by the database; the form comes back with its cause in German.
  r = writer().Post("/vehicles", {{"model_id", std::to_string(model_)}, {"color_id", std::to_string(rot_)},
                                  {"lifecycle_status", "verkauft"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(r.body, HasSubstr("Die Änderung widerspricht gespeicherten Daten"));
  EXPECT_THAT(r.body, Not(HasSubstr("constraint failed")));

  // Updating an unknown vehicle: the form for that id with the store's error.
  r = writer().Post("/vehicles/987654", vehicleForm());
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(r.body, HasSubstr("action=\"/vehicles/987654\""));
  EXPECT_THAT(r.body, HasSubstr("Speichern"));
}

TEST_F(StockWrites, QuickChangesAndTheirErrors) {
  std::int64_t id = db_->Vehicle(model_, rot_, "lagernd");
  const std::string base = "/vehicles/" + std::to_string(id);
  auto logRows = [&] {
    return db_->Int("SELECT COUNT(*) FROM vehicle_audit_log WHERE vehicle_id = " + std::to_string(id));
  };
  std::int64_t before = logRows();

  HttpResponse r = writer().Post(base + "/status", {{"status", "verkauft"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Ungültiger Status\n");
  EXPECT_EQ(writer().Post(base + "/status", {{"status", "Lagernd"}}).status, 400);
  EXPECT_EQ(logRows(), before);

  // The same status again still writes a change-log row.
  r = writer().Post(base + "/status", {{"status", "lagernd"}});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(logRows(), before + 1);

  r = writer().Post(base + "/sold", {{"sold", "1"}});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(db_->Text("SELECT sold || (sold_at IS NOT NULL) FROM vehicles WHERE id = " + std::to_string(id)), "11");
  r = writer().Post(base + "/sold", {{"sold", "yes"}});
  EXPECT_EQ(db_->Text("SELECT sold || (sold_at IS NOT NULL) FROM vehicles WHERE id = " + std::to_string(id)), "01");

  // Unknown vehicles: the store's error as 500.
  r = writer().Post("/vehicles/987654/status", {{"status", "bestellt"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.Header("Content-Type"), HasSubstr("text/plain"));
  EXPECT_EQ(writer().Post("/vehicles/987654/sold", {{"sold", "1"}}).status, 500);
}

TEST_F(StockWrites, EditDeleteAndSaleDateReset) {
  for (const char* path : {"/vehicles/987654/edit", "/vehicles/abc/edit", "/vehicles/987654/protocol"}) {
    HttpResponse r = writer().Get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }

  std::int64_t id = db_->Vehicle(model_, rot_, "lagernd");
  const std::string base = "/vehicles/" + std::to_string(id);
  ASSERT_EQ(writer().Post(base + "/sold", {{"sold", "1"}}).status, 303);
  db_->Exec("UPDATE vehicle_audit_log SET changed_at = '2024-07-15 09:30:00' WHERE vehicle_id = " +
            std::to_string(id) + " AND field = 'sold'");
  db_->Exec("UPDATE vehicles SET sold_at = '2020-01-01 00:00:00' WHERE id = " + std::to_string(id));

  HttpResponse r = writer().Post(base + "/sold-at/reset", {{"back", "/pinnwand"}});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.Header("Location"), base + "/edit?back=%2Fpinnwand");
  EXPECT_EQ(db_->Text("SELECT sold_at FROM vehicles WHERE id = " + std::to_string(id)), "2024-07-15 09:30:00");
  EXPECT_EQ(writer().Post(base + "/sold-at/reset", {{"back", "https://example.org"}}).Header("Location"),
            base + "/edit?back=%2Fvehicles");

  // The edit page shows the sale time as Berlin input value and offers the reset.
  r = writer().Get(base + "/edit?back=/pinnwand");
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("value=\"2024-07-15T11:30\""));
  EXPECT_THAT(r.body, HasSubstr("action=\"" + base + "/sold-at/reset\""));
  EXPECT_THAT(r.body, HasSubstr("<input type=\"hidden\" name=\"back\" value=\"/pinnwand\">"));
  // The lamps of the stored status and of the sale are lit in the page itself, no other.
  EXPECT_EQ(allMatches(r.body, "class=\"vf-bulb (bulb-[a-z]+ on)\""),
            (std::vector<std::string>{"bulb-schwarz on", "bulb-gelb on"}));

  r = writer().Post(base + "/delete", {});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(placeOf(r.Header("Location")), "/vehicles");
  EXPECT_EQ(db_->Int("SELECT COUNT(*) FROM vehicles WHERE id = " + std::to_string(id)), 0);
  EXPECT_EQ(db_->Int("SELECT COUNT(*) FROM vehicle_audit_log WHERE vehicle_id = " + std::to_string(id)), 0);
  EXPECT_EQ(placeOf(writer().Post("/vehicles/987654/delete", {}).Header("Location")), "/vehicles");
}

TEST_F(StockWrites, SavingTheShownSaleTimeKeepsItsMinute) {
  // The edit page shows the sale time to the minute; sending the form back unchanged stores that
  // minute with seconds 00 (the date-time field has no seconds).
  std::int64_t id = db_->Vehicle(model_, rot_, "lagernd", true);
  const std::string base = "/vehicles/" + std::to_string(id);
  db_->Exec("UPDATE vehicles SET sold_at = '2024-03-31 00:59:45' WHERE id = " + std::to_string(id));
  HttpResponse edit = writer().Get(base + "/edit");
  std::vector<std::string> shown = allMatches(edit.body, "name=\"sold_at\" id=\"vf-sold-at\" value=\"([^\"]*)\"");
  ASSERT_EQ(shown, std::vector<std::string>{"2024-03-31T01:59"});  // still winter time in Berlin
  EXPECT_THAT(edit.body, Not(HasSubstr("id=\"vf-sold-at\" value=\"2024-03-31T01:59\" disabled")));

  HttpResponse r = writer().Post(base, vehicleForm({{"sold", "1"}, {"sold_at", shown[0]}, {"back", "/pinnwand"}}));
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(placeOf(r.Header("Location")), "/pinnwand");
  EXPECT_EQ(db_->Text("SELECT sold_at FROM vehicles WHERE id = " + std::to_string(id)), "2024-03-31 00:59:00");

  // Un-selling keeps the stored date, and the field then comes disabled.
  ASSERT_EQ(writer().Post(base, vehicleForm()).status, 303);
  EXPECT_EQ(db_->Text("SELECT sold || sold_at FROM vehicles WHERE id = " + std::to_string(id)), "02024-03-31 00:59:00");
  EXPECT_THAT(writer().Get(base + "/edit").body, HasSubstr("id=\"vf-sold-at\" value=\"2024-03-31T01:59\" disabled"));
}

TEST_F(StockWrites, ReadersSeeNoWriteControlsAndAreRefused) {
  db_->Vehicle(model_, rot_, "bestellt");
  HttpResponse r = reader().Get("/vehicles");
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, Not(HasSubstr("+ Fahrzeug hinzufügen")));
  EXPECT_THAT(r.body, Not(HasSubstr("vehicle-ctx")));
  EXPECT_THAT(r.body, Not(HasSubstr("Bearbeiten")));
  EXPECT_THAT(r.body, HasSubstr("class=\"vehicle-row"));
  EXPECT_THAT(reader().Get("/pinnwand").body, Not(HasSubstr("ctx-menu")));

  r = reader().Post("/vehicles", vehicleForm());
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "Keine Berechtigung: inventory.write\n");

  r = writer().Get("/vehicles");
  EXPECT_THAT(r.body, HasSubstr("+ Fahrzeug hinzufügen"));
  EXPECT_THAT(r.body, HasSubstr("id=\"vehicle-ctx\""));
  // Delete: a button per row, one form with the token for the whole page.
  EXPECT_THAT(r.body, HasSubstr("class=\"link-danger vehicle-delete\">Löschen</button>"));
  EXPECT_THAT(r.body, HasSubstr("<form id=\"vehicle-delete-form\" method=\"post\""));
}

// ---- reads on a fixed fixture ----------------------------------------------------------------

class StockReads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new itest::ServerProcess();
    db_ = new StockDB(server_->DBPath());
    StockDB& d = *db_;
    session_ = new StockDB::Session(d.User("chef", "admin"));
    // Pinboard: Alpha in three colours with two vehicles in one; Beta has a vehicle in a colour
    // it does not offer; a manufacturer with a small initial sorts after the capitals.
    alpha_ = d.Model("Benda", "Alpha", {"schwarz", "rot", "blau"});
    beta_ = d.Model("Benda", "Beta", {"weiß"});
    gamma_ = d.Model("aprilia", "Gamma", {"grau"});
    d.Model("Voge", "Leer", {});
    const std::int64_t rot = d.ColorID("rot"), schwarz = d.ColorID("schwarz");
    v_alarm_ = d.Vehicle(alpha_, rot, "nicht_vorhanden", true, "=SUMME(A1)");
    d.Vehicle(alpha_, rot, "lagernd", true, "-5 Tage");
    d.Vehicle(beta_, schwarz, "bestellt", false, " -x");
    d.Vehicle(beta_, schwarz, "vorfuehrer", false, "a;b");
    d.Vehicle(gamma_, d.ColorID("grau"), "bestellt", false, "Zeile1\nZeile2 \"zitiert\"");
    // Fixed times for the CSV and the statistics.
    d.Exec("UPDATE vehicles SET created_at = '2024-01-15 09:30:00', updated_at = '2024-07-01 22:30:00';"
           "UPDATE vehicles SET sold_at = NULL WHERE id = " + std::to_string(v_alarm_) + ";"
           "UPDATE vehicles SET sold_at = '2024-07-01 22:30:00' WHERE id = " + std::to_string(v_alarm_ + 1) + ";"
           "UPDATE vehicle_audit_log SET changed_at = '2024-01-15 09:30:00';"
           "UPDATE vehicle_audit_log SET changed_at = '2024-07-15 09:30:00' WHERE action <> 'create';");
    // Two sales that are counted to 2024 by their UTC time although one is 1 January in Berlin.
    std::int64_t s1 = d.Vehicle(gamma_, d.ColorID("grau"), "lagernd", true);
    std::int64_t s2 = d.Vehicle(gamma_, d.ColorID("grau"), "lagernd", true);
    std::int64_t s3 = d.Vehicle(gamma_, d.ColorID("grau"), "lagernd", true);
    d.Exec("UPDATE vehicles SET sold_at = '2024-12-31 22:30:00' WHERE id = " + std::to_string(s1) + ";" +
           "UPDATE vehicles SET sold_at = '2024-12-31 23:30:00' WHERE id = " + std::to_string(s2) + ";" +
           "UPDATE vehicles SET sold_at = '2022-05-05 10:00:00' WHERE id = " + std::to_string(s3) + ";");
    stats_ids_ = {s1, s2, s3};
    started_ = server_->Start();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete db_;
    delete session_;
  }
  void SetUp() override { ASSERT_TRUE(started_) << server_->Stderr(); }
  static Client client() { return Client(server_->Port(), *session_); }

  static inline itest::ServerProcess* server_ = nullptr;
  static inline StockDB* db_ = nullptr;
  static inline StockDB::Session* session_ = nullptr;
  static inline bool started_ = false;
  static inline std::int64_t alpha_ = 0, beta_ = 0, gamma_ = 0, v_alarm_ = 0;
  static inline std::vector<std::int64_t> stats_ids_;
};

TEST_F(StockReads, CSVBytes) {
  const std::string benda = std::to_string(db_->ManufacturerID("Benda"));
  const std::string aprilia = std::to_string(db_->ManufacturerID("aprilia"));
  const std::string header =
      "\xEF\xBB\xBFID;Hersteller;Modell;Farbe;Status;Verkauft;Verkauft am;Bemerkung;Angelegt;Geändert;FIN\r\n";
  // The FIN column comes last; these vehicles have none.
  const std::string times = "15.01.2024 10:30;02.07.2024 00:30;\r\n";
  const std::string id0 = std::to_string(v_alarm_);
  auto id = [&](int k) { return std::to_string(v_alarm_ + k); };

  HttpResponse r = client().Get("/vehicles.csv?manufacturer=" + benda);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  EXPECT_EQ(r.body, header +
                        id0 + ";Benda;Alpha;rot;Nicht vorhanden;ja;;'=SUMME(A1);" + times +
                        id(1) + ";Benda;Alpha;rot;Lagernd;ja;02.07.2024 00:30;'-5 Tage;" + times +
                        id(2) + ";Benda;Beta;schwarz;Bestellt;nein;;\" -x\";" + times +
                        id(3) + ";Benda;Beta;schwarz;Vorführer;nein;;\"a;b\";" + times);

  const Time before = Now();
  r = client().Get("/vehicles.csv?manufacturer=" + aprilia + "&lifecycle=bestellt");
  const Time after = Now();
  EXPECT_EQ(r.body, header + id(4) + ";aprilia;Gamma;grau;Bestellt;nein;;\"Zeile1\r\nZeile2 \"\"zitiert\"\"\";" + times);

  // An empty selection is the byte order mark and the header.
  EXPECT_EQ(client().Get("/vehicles.csv?lifecycle=verkauft").body, header);

  // The file is named with the Berlin date of the request: of the time before or after it,
  // should it run over midnight.
  std::vector<std::string> names;
  for (Time t : {before, after}) {
    CivilTime c = ToBerlin(t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "attachment; filename=\"orvex-fahrzeuge-%04d-%02d-%02d.csv\"", c.year, c.month, c.day);
    names.emplace_back(buf);
  }
  EXPECT_THAT(names, ::testing::Contains(r.Header("Content-Disposition")));
}

TEST_F(StockReads, CSVStreamsLargeExportsInPieces) {
  // More than one buffer's worth: every record arrives and the body ends with a full record.
  std::string values;
  for (int i = 0; i < 300; ++i)
    values += std::string(i ? "," : "") + "(" + std::to_string(gamma_) + ", " + std::to_string(db_->ColorID("grau")) +
              ", 'nicht_vorhanden', 0, 'Notiz Nummer " + std::to_string(i) + " mit etwas Text')";
  db_->Exec("INSERT INTO vehicles (model_id, color_id, lifecycle_status, sold, notes) VALUES " + values);
  HttpResponse r = client().Get("/vehicles.csv?lifecycle=nicht_vorhanden&model=" + std::to_string(gamma_));
  db_->Exec("DELETE FROM vehicles WHERE notes LIKE 'Notiz Nummer %'");
  ASSERT_EQ(r.status, 200);
  EXPECT_GT(r.body.size(), 3u * 4096u);
  EXPECT_GE(std::count(r.body.begin(), r.body.end(), '\n'), 301);
  EXPECT_THAT(r.body, HasSubstr(";Notiz Nummer 299 mit etwas Text;"));
  EXPECT_TRUE(r.body.ends_with("\r\n"));
}

TEST_F(StockReads, LongPagesAndTheCSVGoOutCompressedWhenAccepted) {
  // Enough vehicles that the list, the pinboard and the export are long and streamed.
  std::string values;
  for (int i = 0; i < 400; ++i)
    values += std::string(i ? "," : "") + "(" + std::to_string(gamma_) + ", " + std::to_string(db_->ColorID("grau")) +
              ", 'lagernd', 0, 'Komprimiert " + std::to_string(i) + " <&> äöü')";
  db_->Exec("INSERT INTO vehicles (model_id, color_id, lifecycle_status, sold, notes) VALUES " + values);
  for (std::string target : {"/vehicles", "/pinnwand", "/vehicles.csv", "/vehicles?lifecycle=lagernd"}) {
    SCOPED_TRACE(target);
    HttpResponse plain = client().Get(target);
    HttpResponse packed = client().Get(target, {{"Accept-Encoding", "br, gzip;q=0.8, deflate"}});
    ASSERT_EQ(plain.status, 200);
    ASSERT_EQ(packed.status, 200);
    EXPECT_EQ(plain.Header("Content-Encoding"), "");
    EXPECT_EQ(packed.Header("Content-Encoding"), "gzip");
    EXPECT_EQ(plain.Header("Vary"), "Accept-Encoding");
    EXPECT_EQ(packed.Header("Vary"), "Accept-Encoding");
    EXPECT_EQ(packed.Header("Content-Type"), plain.Header("Content-Type"));
    EXPECT_LT(packed.body.size(), plain.body.size() / 4);
    bool ok = false;
    const std::string unpacked = orvex::testing::Gunzip(packed.body, ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(unpacked, plain.body);
  }
  // Refused by its q value: sent as it is.
  EXPECT_EQ(client().Get("/vehicles", {{"Accept-Encoding", "gzip;q=0"}}).Header("Content-Encoding"), "");
  db_->Exec("DELETE FROM vehicles WHERE notes LIKE 'Komprimiert %'");
}

TEST_F(StockReads, PinboardGroupsAndOrdersBoxes) {
  HttpResponse r = client().Get("/pinnwand");
  ASSERT_EQ(r.status, 200);
  const std::string& b = r.body;
  // Columns in German order (case does not count); "Voge" has a model but no colours and no vehicles.
  EXPECT_EQ(allMatches(b, "class=\"pinnwand-column-header\">([^<]*)<"),
            (std::vector<std::string>{"aprilia", "Benda"}));
  const std::string rot = std::to_string(db_->ColorID("rot")), schwarz = std::to_string(db_->ColorID("schwarz")),
                    blau = std::to_string(db_->ColorID("blau")), weiss = std::to_string(db_->ColorID("weiß"));
  const std::string a = std::to_string(alpha_), be = std::to_string(beta_);
  // Boxes by model and colour name in German order; the empty ones only listed on their column
  // (the script builds them when they are shown).
  std::vector<std::string> boxes = allMatches(b, "<div class=\"pinnwand-box[^\"]*\" id=\"(box-[0-9]+-[0-9]+)\"");
  // aprilia's one box comes first, then Benda's.
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(boxes.begin() + 1, boxes.end()),
            (std::vector<std::string>{"box-" + a + "-" + rot, "box-" + be + "-" + schwarz}));
  EXPECT_THAT(b, Not(HasSubstr("pinnwand-box-empty")));
  EXPECT_EQ(allMatches(b, "data-empty=\"([^\"]*)\""),
            (std::vector<std::string>{"", a + "-" + blau + "\tAlpha\tblau\n" + a + "-" + schwarz + "\tAlpha\tschwarz\n" +
                                              be + "-" + weiss + "\tBeta\twei\xC3\x9F"}));
  EXPECT_THAT(b, HasSubstr("class=\"pinnwand-box\" id=\"box-" + be + "-" + schwarz + "\""));
  EXPECT_THAT(b, HasSubstr("id=\"box-" + a + "-" + rot + "\"><header><span>Benda</span> <span>Alpha</span> <span>rot</span></header>"));
  EXPECT_THAT(b, HasSubstr("<footer>2 Fahrzeuge</footer>"));
  // Pins: alarm striped, sold yellow, in id order, their tooltips' days, FIN and notes in data-t
  // (none of the first two here, notes with their blanks).
  EXPECT_THAT(b, HasSubstr("class=\"pin nicht_vorhanden sold\" href=\"/vehicles/" + std::to_string(v_alarm_) +
                               "/edit\" data-t=\"  =SUMME(A1)\"></a>"));
  EXPECT_THAT(b, HasSubstr("class=\"pin lagernd sold\""));
  EXPECT_THAT(b, HasSubstr(" data-t=\"   -x\"></a>"));
  EXPECT_THAT(b, Not(HasSubstr(" data-id=")));
  EXPECT_LT(b.find("/vehicles/" + std::to_string(v_alarm_) + "/edit"), b.find("/vehicles/" + std::to_string(v_alarm_ + 1) + "/edit"));
}

TEST_F(StockReads, PinboardWithoutAnythingShowsTheHint) {
  itest::ServerProcess empty;
  { StockDB d(empty.DBPath()); }
  ASSERT_TRUE(empty.Start()) << empty.Stderr();
  StockDB d(empty.DBPath());
  Client c(empty.Port(), d.User("chef", "admin"));
  HttpResponse r = c.Get("/pinnwand");
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("Noch keine Fahrzeuge oder Modellfarben vorhanden."));
  EXPECT_THAT(r.body, Not(HasSubstr("pinnwand-board")));
  // Nothing to show or sort: the controls of the board are left out with it.
  EXPECT_THAT(r.body, Not(HasSubstr("pinnwand-controls")));
  r = c.Get("/dashboard/reorder");
  EXPECT_THAT(r.body, HasSubstr("Kein Nachbestellbedarf. ✓"));
  r = c.Get("/vehicles?manufacturer=abc");
  EXPECT_THAT(r.body, HasSubstr("Keine Fahrzeuge gefunden."));
}

TEST_F(StockReads, ModelColorsJSON) {
  db_->Exec("INSERT INTO colors (name) VALUES ('<b>&Co')");
  std::int64_t model = db_->Model("Voge", "Spezial", {"<b>&Co", "rot"});
  HttpResponse r = client().Get("/api/models/" + std::to_string(model) + "/colors");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "[{\"id\":" + std::to_string(db_->ColorID("<b>&Co")) +
                        ",\"name\":\"\\u003cb\\u003e\\u0026Co\"},{\"id\":" + std::to_string(db_->ColorID("rot")) +
                        ",\"name\":\"rot\"}]\n");
  EXPECT_EQ(client().Get("/api/models/987654/colors").body, "[]\n");
  EXPECT_EQ(client().Get("/api/models/x/colors").body, "[]\n");
}

TEST_F(StockReads, ListFilters) {
  const std::string benda = std::to_string(db_->ManufacturerID("Benda"));
  auto rows = [](const std::string& body) { return allMatches(body, "<tr class=\"vehicle-row[^\"]*\" data-id=\"([0-9]+)\""); };
  HttpResponse all = client().Get("/vehicles");
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(rows(client().Get("/vehicles?manufacturer=abc").body), rows(all.body));
  EXPECT_EQ(rows(client().Get("/vehicles?sold=yes").body), rows(all.body));
  HttpResponse sold = client().Get("/vehicles?sold=1&manufacturer=" + benda);
  EXPECT_EQ(rows(sold.body), (std::vector<std::string>{std::to_string(v_alarm_), std::to_string(v_alarm_ + 1)}));
  EXPECT_THAT(sold.body, HasSubstr("<option value=\"1\" selected>Nur Verkaufte</option>"));
  EXPECT_THAT(sold.body, HasSubstr("href=\"/vehicles.csv?manufacturer=" + benda + "&amp;sold=1\""));
  EXPECT_THAT(sold.body, HasSubstr("title=\"Alarm: Verkauft und nicht vorhanden\""));
  EXPECT_THAT(sold.body, HasSubstr("data-lifecycle=\"nicht_vorhanden\" data-sold=\"1\""));
  EXPECT_THAT(sold.body, HasSubstr("<span>⚠ Verkauft</span>"));
  EXPECT_THAT(client().Get("/vehicles?lifecycle=kaputt").body, HasSubstr("Keine Fahrzeuge gefunden."));
}

TEST_F(StockReads, DashboardAndReorder) {
  HttpResponse r = client().Get("/dashboard");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(client().Get("/").body, r.body);
  // Totals: bestellt 2, lagernd 1 + 3 sold, vorfuehrer 1, verkauft 5, alarm 1.
  EXPECT_EQ(allMatches(r.body, "<div class=\"card-value\">([0-9]+)</div>"),
            (std::vector<std::string>{"2", "4", "1", "5", "1", "0"}));
  EXPECT_THAT(r.body, HasSubstr("class=\"ampel-bulb bulb-rot on\" href=\"/vehicles?lifecycle=bestellt\""));
  EXPECT_EQ(allMatches(r.body, "<td>Benda</td>\\s*<td class=\"num col-ordered has\">([0-9]+)</td>"),
            (std::vector<std::string>{"1"}));

  r = client().Get("/dashboard/reorder");
  ASSERT_EQ(r.status, 200);
  // Each row opens its vehicle and, for writers, orders it ("Bestellt") and comes back here.
  const std::string alarm = std::to_string(v_alarm_);
  EXPECT_EQ(allMatches(r.body, "<tr class=\"row-rot reorder-row\" data-id=\"([0-9]+)\">"),
            (std::vector<std::string>{alarm}));
  EXPECT_THAT(r.body, HasSubstr("⚠ Verkauft / Nicht vorhanden"));
  EXPECT_THAT(r.body, HasSubstr("<a href=\"/vehicles/" + alarm + "/edit?back=/dashboard/reorder\">#" + alarm + "</a>"));
  EXPECT_THAT(r.body, HasSubstr("<form class=\"inline-form\" method=\"post\" action=\"/vehicles/" + alarm + "/status\">"));
  EXPECT_THAT(r.body, HasSubstr("<input type=\"hidden\" name=\"redirect\" value=\"/dashboard/reorder\">"));
}

TEST_F(StockReads, SalesStatistics) {
  HttpResponse r = client().Get("/stats/sales");
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("data-labels=\"[&quot;2022&quot;,&quot;2024&quot;]\""));
  EXPECT_THAT(r.body, HasSubstr("data-values=\"[1,3]\""));
  EXPECT_THAT(r.body, HasSubstr("<script src=\"/static/chart.umd.js\"></script>"));
  EXPECT_THAT(r.body, HasSubstr("<label class=\"stats-year\" hidden>"));
  // Both New Year's Eve sales show their Berlin time, the newest first.
  auto p1 = r.body.find("01.01.2025 00:30 CET"), p2 = r.body.find("31.12.2024 23:30 CET");
  EXPECT_NE(p1, std::string::npos);
  EXPECT_NE(p2, std::string::npos);
  EXPECT_LT(p1, p2);

  // "year" without a year is the newest year with sales; both New Year's Eve sales count to
  // December.
  r = client().Get("/stats/sales?scope=year&month=5");
  EXPECT_THAT(r.body, HasSubstr("<option value=\"2024\" selected>2024</option>"));
  EXPECT_THAT(r.body, HasSubstr("data-values=\"[0,0,0,0,0,0,1,0,0,0,0,2]\""));
  EXPECT_THAT(r.body, HasSubstr("Verkäufe: <strong>3</strong> in 2024"));

  r = client().Get("/stats/sales?scope=month&year=2024&month=12");
  EXPECT_THAT(r.body, Not(HasSubstr("sales-chart")));
  EXPECT_THAT(r.body, HasSubstr("Verkäufe: <strong>2</strong> in Dezember 2024"));
  r = client().Get("/stats/sales?scope=month&year=2023&month=12");
  EXPECT_THAT(r.body, HasSubstr("Keine Verkäufe im gewählten Zeitraum."));

  // "month" without a month is the current Berlin month of the newest year with sales.
  const int before = ToBerlin(Now()).month;
  r = client().Get("/stats/sales?scope=month");
  const int after = ToBerlin(Now()).month;
  EXPECT_THAT(r.body, HasSubstr("<option value=\"2024\" selected>2024</option>"));
  EXPECT_THAT(allMatches(r.body, "<option value=\"([0-9]+)\" selected>[A-Za-zä]+</option>"),
              ::testing::AnyOf(std::vector<std::string>{std::to_string(before)},
                               std::vector<std::string>{std::to_string(after)}));
  EXPECT_THAT(r.body, Not(HasSubstr("sales-chart")));

  // Any other scope draws the yearly bars but lists the newest year (and the month, if given).
  auto listed = [](const std::string& body) {
    return allMatches(body, "<tr>\\s*<td class=\"num\">([0-9]+)</td>").size();
  };
  r = client().Get("/stats/sales?scope=quartal");
  EXPECT_THAT(r.body, HasSubstr("data-labels=\"[&quot;2022&quot;,&quot;2024&quot;]\""));
  EXPECT_THAT(r.body, HasSubstr("Verkäufe: <strong>3</strong></p>"));
  EXPECT_EQ(listed(r.body), 3u);
  EXPECT_THAT(r.body, Not(HasSubstr("<label class=\"stats-year\" hidden>")));
  EXPECT_THAT(r.body, HasSubstr("<label class=\"stats-month\" hidden>"));
  r = client().Get("/stats/sales?scope=quartal&month=7");
  EXPECT_THAT(r.body, HasSubstr("data-values=\"[1,3]\""));
  EXPECT_EQ(listed(r.body), 1u);
  EXPECT_THAT(r.body, HasSubstr("02.07.2024 00:30 CEST"));
}

TEST_F(StockReads, Protocol) {
  HttpResponse r = client().Get("/vehicles/" + std::to_string(v_alarm_ + 1) + "/protocol?back=/pinnwand");
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("<title>Protokoll #" + std::to_string(v_alarm_ + 1) + " – ORVEX</title>"));
  EXPECT_THAT(r.body, HasSubstr("href=\"/pinnwand\">← Zurück"));
  EXPECT_EQ(allMatches(r.body, "<div class=\"proto-title\">([^<]*)</div>"),
            (std::vector<std::string>{"Fahrzeug angelegt", "Status: Lagernd", "Als verkauft markiert"}));
  EXPECT_EQ(allMatches(r.body, "class=\"proto-dot ([^\"]*)\""),
            (std::vector<std::string>{"proto-dot-green", "proto-dot-schwarz", "proto-dot-gelb"}));
  EXPECT_THAT(r.body, HasSubstr("<div class=\"proto-detail\">Nicht vorhanden → Lagernd</div>"));
  EXPECT_THAT(r.body, HasSubstr("15.01.2024 10:30 CET · chef"));
  EXPECT_THAT(r.body, HasSubstr("15.07.2024 11:30 CEST · chef"));
  EXPECT_EQ(allMatches(r.body, "(class=\"proto-line\")").size(), 2u);
  EXPECT_THAT(r.body, HasSubstr("Verkauft am 02.07.2024 00:30 CEST"));

  db_->Exec("INSERT INTO vehicles (model_id, color_id) VALUES (" + std::to_string(gamma_) + ", " +
            std::to_string(db_->ColorID("grau")) + ")");
  const std::string bare = db_->Text("SELECT MAX(id) FROM vehicles");
  r = client().Get("/vehicles/" + bare + "/protocol?back=https://x");
  EXPECT_THAT(r.body, HasSubstr("Noch kein Protokoll vorhanden."));
  EXPECT_THAT(r.body, HasSubstr("href=\"/vehicles\">← Zurück"));

  for (const char* path : {"/vehicles/987654/protocol", "/vehicles/abc/protocol"}) {
    r = client().Get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }
}

TEST_F(StockReads, ProtocolStepPerAction) {
  // A log with every kind of entry, written directly; the rows of a user who no longer exists
  // read as "System", rows of one second keep their id order.
  db_->Exec("INSERT INTO vehicles (model_id, color_id) VALUES (" + std::to_string(gamma_) + ", " +
            std::to_string(db_->ColorID("grau")) + ")");
  const std::string id = db_->Text("SELECT MAX(id) FROM vehicles");
  struct Step {
    const char* action;
    const char* old_value;
    const char* new_value;
    const char* title;
    const char* detail;
    const char* dot;
  };
  const std::vector<Step> steps = {
      {"lifecycle", "", "bestellt", "Status: Bestellt", "", "proto-dot-rot"},
      {"lifecycle", "bestellt", "vorfuehrer", "Status: Vorführer", "Bestellt → Vorführer", "proto-dot-blau"},
      {"lifecycle", "vorfuehrer", "nicht_vorhanden", "Status: Nicht vorhanden", "Vorführer → Nicht vorhanden",
       "proto-dot-grau"},
      {"lifecycle", "nicht_vorhanden", "kaputt", "Status: kaputt", "Nicht vorhanden → kaputt", "proto-dot-grau"},
      {"sold", "0", "1", "Als verkauft markiert", "", "proto-dot-gelb"},
      {"sold", "1", "1", "Als verkauft markiert", "", "proto-dot-gelb"},
      {"sold", "1", "0", "Verkauf rückgängig gemacht", "", "proto-dot-grau"},
      {"notes", "alt", "neu", "Notizen geändert", "", "proto-dot-grau"},
      {"sold_at", "", "2024-01-01", "", "", "proto-dot-grau"},
  };
  std::string sql;
  for (const auto& s : steps)
    sql += "INSERT INTO vehicle_audit_log (vehicle_id, user_id, action, old_value, new_value, changed_at) VALUES (" +
           id + ", 424242, '" + s.action + "', '" + s.old_value + "', '" + s.new_value +
           "', '2024-03-01 12:00:00');";
  db_->Exec("PRAGMA foreign_keys = OFF;" + sql + "PRAGMA foreign_keys = ON;");

  HttpResponse r = client().Get("/vehicles/" + id + "/protocol");
  ASSERT_EQ(r.status, 200);
  std::vector<std::string> titles, details, dots;
  for (const auto& s : steps) {
    titles.emplace_back(s.title);
    if (*s.detail) details.emplace_back(s.detail);
    dots.emplace_back(s.dot);
  }
  EXPECT_EQ(allMatches(r.body, "<div class=\"proto-title\">([^<]*)</div>"), titles);
  EXPECT_EQ(allMatches(r.body, "<div class=\"proto-detail\">([^<]*)</div>"), details);
  EXPECT_EQ(allMatches(r.body, "class=\"proto-dot ([^\"]*)\""), dots);
  EXPECT_EQ(allMatches(r.body, "(01.03.2024 13:00 CET · System)").size(), steps.size());
  EXPECT_EQ(allMatches(r.body, "(class=\"proto-line\")").size(), steps.size() - 1);
}

// The "Langsteher" card counts with ORVEX_AGING_DAYS and leads to the list of exactly those
// vehicles, which shows their days in stock and sorts by them.
TEST(Aging, CardSettingFilterAndColumn) {
  itest::ServerProcess::Options options;
  options.env["ORVEX_AGING_DAYS"] = "30";
  itest::ServerProcess server(options);
  StockDB d(server.DBPath());
  StockDB::Session session = d.User("chef", "admin");
  const std::int64_t model = d.Model("Benda", "Alpha", {"rot"});
  const std::int64_t rot = d.ColorID("rot");
  const std::int64_t old_stock = d.Vehicle(model, rot, "lagernd");
  const std::int64_t old_demo = d.Vehicle(model, rot, "vorfuehrer");
  const std::int64_t young = d.Vehicle(model, rot, "lagernd");
  const std::int64_t old_sold = d.Vehicle(model, rot, "lagernd", true);
  const std::int64_t ordered = d.Vehicle(model, rot, "bestellt");
  d.Exec("UPDATE vehicles SET in_stock_at = datetime('now', '-45 days', '-6 hours') WHERE id IN (" +
         std::to_string(old_stock) + ", " + std::to_string(old_demo) + ", " + std::to_string(old_sold) + ");"
         "UPDATE vehicles SET in_stock_at = datetime('now', '-29 days', '-6 hours') WHERE id = " +
         std::to_string(young) + ";");
  ASSERT_TRUE(server.Start()) << server.Stderr();
  Client client(server.Port(), session);

  HttpResponse r = client.Get("/dashboard");
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("<a class=\"card-link\" id=\"card-aging\" href=\"/vehicles?standzeit_min=30\""));
  EXPECT_THAT(r.body, HasSubstr("<div class=\"card-label\">Langsteher</div><div class=\"card-value\">2</div>"
                                "<div class=\"card-hint\">ab 30 Standtagen</div>"));

  r = client.Get("/vehicles?standzeit_min=30");
  EXPECT_EQ(allMatches(r.body, "<tr class=\"vehicle-row[^\"]*\" data-id=\"([0-9]+)\""),
            (std::vector<std::string>{std::to_string(old_stock), std::to_string(old_demo)}));
  EXPECT_THAT(r.body, HasSubstr("data-param=\"standzeit_min\" title=\"Filter entfernen\">Standtage ≥ 30 "));
  EXPECT_THAT(r.body, HasSubstr("<td>45<td>"));
  // With another filter: both hold.
  r = client.Get("/vehicles?standzeit_min=30&lifecycle=vorfuehrer");
  EXPECT_EQ(allMatches(r.body, "<tr class=\"vehicle-row[^\"]*\" data-id=\"([0-9]+)\""),
            (std::vector<std::string>{std::to_string(old_demo)}));

  // The whole list: days for every vehicle ever in stock (the sold one until its sale, which
  // was today), none for the ordered one, whose sort key "-1" puts it first.
  r = client.Get("/vehicles");
  EXPECT_EQ(allMatches(r.body, "data-standtage=\"(-?[0-9]+)\""),
            (std::vector<std::string>{"45", "45", "29", "45", "-1"}));
  EXPECT_THAT(r.body, HasSubstr("data-id=\"" + std::to_string(ordered) + "\""));
  EXPECT_THAT(r.body, HasSubstr("data-sort=\"standtage\""));

  // The search box leads to the list: only those who may read the stock get it.
  EXPECT_THAT(r.body, HasSubstr("<form class=\"topbar-search\""));
  d.Exec("INSERT INTO roles (name) VALUES ('stamm');"
         "INSERT INTO role_permissions (role_name, permission) VALUES ('stamm', 'masterdata.read');");
  Client master(server.Port(), d.User("mia", "stamm"));
  r = master.Get("/admin/manufacturers");
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, Not(HasSubstr("topbar-search")));
}

TEST_F(StockReads, EmptyThenUnreadableDatabase) {
  itest::ServerProcess empty;
  { StockDB d(empty.DBPath()); }
  ASSERT_TRUE(empty.Start()) << empty.Stderr();
  StockDB d(empty.DBPath());
  Client c(empty.Port(), d.User("chef", "admin"));

  // No vehicles: six zeros (the five counters and the "Langsteher" card), no lamp lit, no counter coloured, both tables with just their
  // empty row.
  HttpResponse r = c.Get("/");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(allMatches(r.body, "<div class=\"card-value\">([0-9]+)</div>"),
            (std::vector<std::string>(6, "0")));
  EXPECT_EQ(allMatches(r.body, "class=\"ampel-bulb bulb-[a-z]+( on)\"").size(), 0u);
  EXPECT_EQ(allMatches(r.body, "(ampel-count-[a-z]+)").size(), 0u);
  EXPECT_EQ(allMatches(r.body, "<tr class=\"empty\"><td colspan=\"[67]\">(Keine Fahrzeuge vorhanden.)</td>"),
            (std::vector<std::string>(2, "Keine Fahrzeuge vorhanden.")));
  EXPECT_EQ(allMatches(r.body, "(<td)").size(), 2u);

  // No sales: "year" is the current year (never a year 0) with twelve empty bars and no list;
  // the year drop-down offers that year.
  const std::string this_year = std::to_string(ToBerlin(Now()).year);
  r = c.Get("/stats/sales?scope=year");
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("data-values=\"[0,0,0,0,0,0,0,0,0,0,0,0]\""));
  EXPECT_THAT(r.body, HasSubstr("Verkäufe: <strong>0</strong> in " + this_year + "</p>"));
  EXPECT_THAT(r.body, HasSubstr("<option value=\"" + this_year + "\" selected>"));
  EXPECT_THAT(r.body, HasSubstr("Keine Verkäufe im gewählten Zeitraum."));
  r = c.Get("/stats/sales");
  EXPECT_THAT(r.body, Not(HasSubstr("sales-chart")));
  // The hidden month drop-down holds the current month, so "Nach Monat" opens that month.
  EXPECT_THAT(r.body, HasSubstr("<option value=\"" + std::to_string(ToBerlin(Now()).month) +
                                "\" selected>"));

  // An unreadable change log is a 500 that says so in German (SQLite's text is in the log only);
  // an unreadable vehicle table
  // fails the dashboard, the reorder list, the export, the list and the pinboard, while the statistics page stays up
  // with nothing in it (no bars either: a failed read is not a year without sales).
  std::int64_t model = d.Model("Benda", "Alpha", {"rot"});
  std::int64_t vehicle = d.Vehicle(model, d.ColorID("rot"), "lagernd", true);
  d.Exec("DROP TABLE vehicle_audit_log");
  r = c.Get("/vehicles/" + std::to_string(vehicle) + "/protocol");
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body, HasSubstr("Datenbankfehler"));
  EXPECT_THAT(r.body, Not(HasSubstr("vehicle_audit_log")));
  EXPECT_TRUE(empty.WaitForStderr("no such table: vehicle_audit_log")) << empty.Stderr();

  d.Exec("ALTER TABLE vehicles RENAME TO vehicles_weg");
  // The list prepares its query before the page's head leaves, so it still answers 500.
  for (const char* path : {"/dashboard", "/dashboard/reorder", "/vehicles.csv", "/vehicles"}) {
    r = c.Get(path);
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_THAT(r.body, HasSubstr("Datenbankfehler")) << path;
    EXPECT_THAT(r.body, Not(HasSubstr("no such table"))) << path;
    EXPECT_EQ(r.Header("Content-Disposition"), "") << path;
  }
  // The pinboard's frame has left before the stock is read: the page says why it has no board.
  r = c.Get("/pinnwand");
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("<div class=\"flash flash-error\">Datenbankfehler"));
  EXPECT_THAT(r.body, Not(HasSubstr("pinnwand-board")));
  EXPECT_THAT(r.body, Not(HasSubstr("no such table")));
  EXPECT_THAT(r.body, HasSubstr("</html>"));
  for (const char* path : {"/stats/sales?scope=year", "/stats/sales?scope=year&year=2024", "/stats/sales"}) {
    r = c.Get(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_THAT(r.body, Not(HasSubstr("sales-chart"))) << path;
    EXPECT_THAT(r.body, HasSubstr("Keine Verkäufe im gewählten Zeitraum.")) << path;
  }
}

// Every write of the stock, master data, user and role pages against a database that refuses
// to store anything (triggers raising the text SQLite gives for a full disk): none answers as
// if it had worked, each failure is logged once with its route, and nothing changes. Only a
// duplicate name is no failure.
TEST(StorageFailure, WritesReportAndLogInsteadOfPretendingSuccess) {
  itest::ServerProcess server;
  { StockDB d(server.DBPath()); }
  ASSERT_TRUE(server.Start()) << server.Stderr();
  StockDB d(server.DBPath());
  Client c(server.Port(), d.User("chef", "admin"));
  const std::int64_t model = d.Model("Voll", "Platte", {"rot"});
  const std::int64_t rot = d.ColorID("rot");
  const std::int64_t blau = d.ColorID("blau");
  const std::int64_t vehicle = d.Vehicle(model, rot, "lagernd");
  const std::int64_t manufacturer = d.ManufacturerID("Voll");
  d.Exec("INSERT INTO roles (name) VALUES ('kasse')");
  const std::int64_t user = [&] {
    d.User("kollege", "user");
    return d.Int("SELECT id FROM users WHERE username = 'kollege'");
  }();

  // A name that already exists changes nothing and logs nothing; the page says it was there.
  HttpResponse r = c.Post("/admin/colors", {{"name", "rot"}});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.Header("Location"), "/admin/colors?warn=Farbe+%E2%80%9Erot%E2%80%9C+gibt+es+schon.");
  EXPECT_THAT(c.Get(r.Header("Location")).body,
              HasSubstr("<div class=\"flash flash-warn\">Farbe „rot“ gibt es schon.</div>"));

  std::string triggers;
  for (const char* table : {"manufacturers", "models", "colors", "model_colors", "vehicles",
                            "users", "roles", "role_permissions"})
    for (const char* op : {"INSERT", "UPDATE", "DELETE"})
      triggers += std::string("CREATE TRIGGER full_") + table + "_" + op + " BEFORE " + op +
                  " ON " + table + " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;";
  // A login needs a new session row.
  triggers += "CREATE TRIGGER full_sessions BEFORE INSERT ON sessions BEGIN "
              "SELECT RAISE(ABORT, 'database or disk is full'); END;";
  d.Exec(triggers);
  const std::string counts_sql =
      "SELECT (SELECT COUNT(*) FROM manufacturers) || '/' || (SELECT COUNT(*) FROM models) || '/' ||"
      " (SELECT COUNT(*) FROM colors) || '/' || (SELECT COUNT(*) FROM model_colors) || '/' ||"
      " (SELECT COUNT(*) FROM vehicles) || '/' || (SELECT COUNT(*) FROM users) || '/' ||"
      " (SELECT COUNT(*) FROM roles) || '/' || (SELECT group_concat(active) FROM models) || '/' ||"
      " (SELECT role FROM users WHERE id = " + std::to_string(user) + ")";
  const std::string before = d.Text(counts_sql);

  const std::string id = std::to_string(vehicle);
  const std::string m = std::to_string(model);
  // A trigger's refusal is a constraint to SQLite: its cause in German.
  constexpr std::string_view kGermanCause = "Die Änderung widerspricht gespeicherten Daten";
  constexpr const char* kRawTexts[] = {"database or disk is full", "constraint failed", "SQLITE"};
  const struct {
    std::string path;
    Pairs form;
    int status;
    std::string location;  // for a 303: the page the message travels to
  } cases[] = {
      {"/admin/manufacturers", {{"name", "Neu"}}, 303, "/admin/manufacturers"},
      {"/admin/models", {{"manufacturer_id", std::to_string(manufacturer)}, {"name", "Neu"}}, 303,
       "/admin/models"},
      {"/admin/models/" + m + "/toggle", {}, 303, "/admin/models"},
      {"/admin/models/" + m + "/colors/" + std::to_string(blau) + "/toggle", {}, 303, "/admin/models"},
      {"/admin/colors", {{"name", "Neu"}}, 303, "/admin/colors"},
      {"/admin/manufacturers/" + std::to_string(manufacturer) + "/delete", {{"confirm_cascade", "1"}},
       500, ""},
      {"/vehicles", {{"model_id", m}, {"color_id", std::to_string(rot)}}, 400, ""},
      {"/vehicles/" + id, {{"model_id", m}, {"color_id", std::to_string(rot)}, {"notes", "x"}}, 400, ""},
      {"/vehicles/" + id + "/status", {{"status", "bestellt"}}, 500, ""},
      {"/vehicles/" + id + "/delete", {}, 500, ""},
      {"/admin/users", {{"username", "neu"}, {"password", "geheim123"}}, 400, ""},
      {"/admin/users/" + std::to_string(user) + "/role", {{"role", "kasse"}}, 500, ""},
      {"/admin/roles", {{"name", "neu"}}, 303, "/admin/roles"},
      {"/admin/roles/kasse/delete", {}, 303, "/admin/roles"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    r = c.Post(tc.path, tc.form);
    EXPECT_EQ(r.status, tc.status);
    // The person reads the cause in German; SQLite's English text is only in the log.
    std::string shown = r.body;
    if (tc.status == 303) {
      EXPECT_THAT(r.Header("Location"), StartsWith(tc.location + "?err="));
      shown = r.Header("Location") + c.Get(r.Header("Location")).body;
    }
    EXPECT_THAT(shown, HasSubstr(kGermanCause));
    for (const char* raw : kRawTexts) EXPECT_THAT(shown, Not(HasSubstr(raw)));
    const std::string line = "Speicherfehler bei POST " + tc.path + ": database or disk is full";
    EXPECT_TRUE(server.WaitForStderr(line)) << server.Stderr();
    const std::string log = server.Stderr();
    EXPECT_EQ(log.find(line), log.rfind(line)) << "logged more than once";
  }
  EXPECT_EQ(d.Text(counts_sql), before);
  EXPECT_EQ(server.Stderr().find("Speicherfehler bei POST /admin/colors: UNIQUE"), std::string::npos);

  // A login that cannot store its session says so in German (a correct password is not called
  // wrong); the log says why, and a wrong password stays out of it.
  itest::HttpClient browser(server.Port());
  r = browser.PostForm("/login", {{"username", "chef"}, {"password", "falsch"}});
  EXPECT_THAT(r.body, HasSubstr("Ungültige Anmeldedaten"));
  r = browser.PostForm("/login", {{"username", "chef"}, {"password", "pw"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("Anmeldung zurzeit nicht möglich: "));
  EXPECT_THAT(r.body, HasSubstr(kGermanCause));
  EXPECT_THAT(r.body, Not(HasSubstr("Ungültige Anmeldedaten")));
  for (const char* raw : kRawTexts) EXPECT_THAT(r.body, Not(HasSubstr(raw)));
  EXPECT_TRUE(server.WaitForStderr("Speicherfehler bei POST /login: database or disk is full"));
  EXPECT_EQ(server.Stderr().find("Speicherfehler bei POST /login: ungültige"), std::string::npos);
}

}  // namespace
}  // namespace orvex
