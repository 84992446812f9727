// The administration pages against the real executable: master data with its name checks,
// dialogs and cascades; users with resets and the delete guard; roles with their refusals; the
// own password change. One server serves the whole suite; every test uses names of its own.
//
// The server runs behind-proxy mode so that each login can come from its own forwarded
// address: the login limiter allows five attempts per address and minute, and this suite logs
// in more often than that.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "db/db.h"
#include "integration/harness.h"

namespace orvex {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using itest::HttpClient;
using itest::HttpResponse;
using itest::Pairs;

// init-admin stores this password for the account "admin", and admin() logs in with it in test
// after test. A test that changed the password of that account on the shared server would make
// later admin() calls fail.
constexpr const char* kAdminPassword = "Admin-Start-Passwort";

// Appends the piece as a whole, so the result is times multiplied by the piece's length in bytes,
// not in letters: repeat("ä", 60) is 120 bytes in UTF-8. Zero or a negative count gives an empty
// string. The name length tests rely on this difference.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Counts matches that do not overlap, because the search resumes behind the whole match: "aa" is
// found once in "aaa". The needle must not be empty, since its size is what moves the search
// forward.
int occurrences(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (auto pos = haystack.find(needle); pos != std::string::npos;
       pos = haystack.find(needle, pos + needle.size()))
    ++n;
  return n;
}

// A logged-in browser: its cookie jar and the session's CSRF token.
struct Session {
  // Owning the client through a unique_ptr makes a Session movable but not copyable, so one login
  // has one holder. Tests that need extra request headers call the client directly and must then
  // add csrf_token themselves.
  std::unique_ptr<HttpClient> http;
  std::string csrf;

  HttpResponse Get(const std::string& target) { return http->Get(target); }
  // Takes the fields by value, so appending the token leaves the caller's list untouched; tables
  // of cases can be passed in as they are. After a failed login the token is empty and is sent all
  // the same.
  HttpResponse Post(const std::string& target, Pairs fields = {}) {
    fields.emplace_back("csrf_token", csrf);
    return http->PostForm(target, fields);
  }
};

// Tests act as browsers through Session and check the outcome twice: in the HTTP reply or page,
// and in the database through a second handle opened by the test process on the server's own file.
// The helpers build on each other: admin() and login() go through tryLogin(), masterData() posts
// the forms and reads the ids back with idOf(), and createVehicle() needs the fixture that
// masterData() returned. Since rows outlive a test, a name used twice would make these lookups
// find the wrong row.
class AdminPages : public ::testing::Test {
 protected:
  // The order matters: the administrator is created in the database file by a separate run of the
  // binary before the server starts, so the account exists at the first login. A failed ASSERT
  // returns from this function at once, so no later step builds on a failed one; db_ may then
  // still be null.
  static void SetUpTestSuite() {
    itest::ServerProcess::Options options;
    options.env = {{"ORVEX_BEHIND_PROXY", "true"}};
    server_ = new itest::ServerProcess(options);
    auto init = itest::RunBinary({"init-admin"},
                                 {{"ORVEX_DB", server_->DBPath()},
                                  {"ORVEX_INIT_ADMIN_PASSWORD", kAdminPassword}},
                                 server_->Dir());
    ASSERT_EQ(init.exit_code, 0) << init.err;
    ASSERT_TRUE(server_->Start()) << server_->Stderr();
    auto opened = db::Open(server_->DBPath());
    ASSERT_TRUE(opened) << opened.error().Message();
    db_ = new db::DB(*opened);
  }
  // Closes the tests' own database handle before the server is stopped and its object, which
  // supplied the path, is destroyed. Deleting a null db_ is harmless, so this also works after a
  // setup that broke off early. The pointers are reset so that nothing refers to the freed
  // objects.
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
    if (server_ != nullptr) server_->Stop();
    delete server_;
    server_ = nullptr;
  }

  // Logs in through the login form from a forwarded address of its own; nullopt when refused.
  static std::optional<Session> tryLogin(const std::string& user, const std::string& password) {
    static std::atomic<int> address{1};
    Session s{std::make_unique<HttpClient>(server_->Port()), ""};
    const std::string forwarded = "10.0." + std::to_string(address / 250) + "." +
                                  std::to_string(address % 250 + 1);
    ++address;
    auto r = s.http->PostForm("/login", {{"username", user}, {"password", password}},
                              {{"X-Forwarded-For", forwarded}});
    // A successful login is recognised by its redirect to "/". Another status or another target
    // counts as a refusal, so a caller cannot tell a wrong password from, say, a login stopped by
    // the limiter.
    if (r.status != 303 || r.Header("Location") != "/") return std::nullopt;
    // The token is read from a form on the account page because that page also opens for users
    // with few rights; a master data or user page would answer 403 for some of the logins in this
    // suite.
    auto page = s.http->Get("/account");
    std::smatch m;
    // The backslash before the last quote is needed by the raw string: a closing parenthesis
    // directly followed by a quote would end the literal. The regex reads the escaped quote as a
    // plain one. Group 1 is the token and must have at least one character.
    static const std::regex token(R"(name="csrf_token" value="([^"]+)\")");
    if (!std::regex_search(page.body, m, token)) return std::nullopt;
    s.csrf = m[1];
    return s;
  }
  // Reports a refused login as a failure but still returns a usable Session with a new client and
  // an empty token, so the test goes on without dereferencing an empty optional. EXPECT is
  // required here because ASSERT cannot be used in a function that returns a value.
  static Session login(const std::string& user, const std::string& password) {
    auto s = tryLogin(user, password);
    EXPECT_TRUE(s.has_value()) << "login of " << user << " failed";
    return s ? std::move(*s) : Session{std::make_unique<HttpClient>(server_->Port()), ""};
  }
  static Session admin() { return login("admin", kAdminPassword); }

  // Returns the first column of the first row, so the statement must yield a row; the callers
  // ensure this with COUNT or with COALESCE(MAX(...), 0). An empty arg means that nothing is
  // bound, so a statement with a placeholder needs a non-empty one. Ids are passed as decimal
  // text.
  static std::int64_t queryInt(const std::string& sql, const std::string& arg = "") {
    auto conn = (*db_)->Borrow();
    EXPECT_TRUE(conn);
    auto st = (*conn)->Prepare(sql);
    EXPECT_TRUE(st) << st.error().Message();
    if (!arg.empty()) st->Bind(1, arg);
    auto row = st->Step();
    EXPECT_TRUE(row && *row);
    return st->Int(0);
  }
  // Returns 0 when no row has this name, because MAX over no rows is NULL and COALESCE turns it
  // into 0; the tests use that as "deleted" or "not created". The table name is joined into the
  // text since a placeholder cannot stand for an identifier, so pass literals here.
  static std::int64_t idOf(const std::string& table, const std::string& name) {
    return queryInt("SELECT COALESCE(MAX(id), 0) FROM " + table + " WHERE name = ?", name);
  }
  // Separate from idOf() because the users table keeps its name in the column username. It also
  // gives 0 for an unknown user, so an id needed after a deletion has to be read before it.
  static std::int64_t userID(const std::string& name) {
    return queryInt("SELECT COALESCE(MAX(id), 0) FROM users WHERE username = ?", name);
  }

  // A manufacturer with one model, allowed in one colour; returns the ids.
  struct Fixture {
    // The colour merely exists next to the model: masterData() posts no allowance. The pair in
    // model_colors comes from the toggle route, and createVehicle() is accepted without it.
    std::int64_t manufacturer = 0, model = 0, color = 0;
  };
  // The manufacturer has to come first because the model's form needs its id. The ids are read
  // back from the database, as the replies are checked for nothing but their redirect status. The
  // stem must be new to the suite: "Dup" gives "Dup-Hersteller", "Dup-Modell" and "Dup-Farbe", and
  // a repeated name would be ignored without an error and yield the ids of the older rows.
  static Fixture masterData(Session& s, const std::string& stem) {
    Fixture f;
    EXPECT_EQ(s.Post("/admin/manufacturers", {{"name", stem + "-Hersteller"}}).status, 303);
    f.manufacturer = idOf("manufacturers", stem + "-Hersteller");
    EXPECT_EQ(s.Post("/admin/models", {{"manufacturer_id", std::to_string(f.manufacturer)},
                                       {"name", stem + "-Modell"}})
                  .status,
              303);
    f.model = idOf("models", stem + "-Modell");
    EXPECT_EQ(s.Post("/admin/colors", {{"name", stem + "-Farbe"}}).status, 303);
    f.color = idOf("colors", stem + "-Farbe");
    return f;
  }
  // The vehicle is created in the name of the given session, which decides whose name its protocol
  // shows. The highest id among the model's vehicles is taken as the new one, so a second call for
  // the same model returns the second vehicle. The note is looked up again by the test that
  // deletes a user.
  static std::int64_t createVehicle(Session& s, const Fixture& f) {
    auto r = s.Post("/vehicles", {{"model_id", std::to_string(f.model)},
                                  {"color_id", std::to_string(f.color)},
                                  {"lifecycle_status", "lagernd"},
                                  {"notes", "Testfahrzeug"}});
    EXPECT_EQ(r.status, 303) << r.body;
    return queryInt("SELECT COALESCE(MAX(id), 0) FROM vehicles WHERE model_id = ?",
                    std::to_string(f.model));
  }

  // GoogleTest builds a new fixture object for each test, so what the whole suite shares has to be
  // static.
  static itest::ServerProcess* server_;
  static db::DB* db_;
};

itest::ServerProcess* AdminPages::server_ = nullptr;
db::DB* AdminPages::db_ = nullptr;

// ---- Master data ----

TEST_F(AdminPages, NameChecksCountBytesAndRefuseControlCharacters) {
  Session s = admin();
  struct Case {
    std::string name;
    int status;
    std::string message;  // body of a refusal
    std::string stored;   // the name as listed afterwards
  };
  // The limit is 100 bytes: 100 times "a" just fits, 101 times "b" does not, and 60 times "ä" is
  // refused at 120 bytes although it has 60 letters. The name of three blanks is reported as
  // empty, which shows that trimming comes before the emptiness check. A no-break space inside a
  // name stays, while one at the end is trimmed.
  const std::vector<Case> cases = {
      {repeat("a", 100), 303, "", repeat("a", 100)},
      {repeat("b", 101), 400, "Name darf maximal 100 Zeichen lang sein\n", ""},
      {repeat("ä", 60), 400, "Name darf maximal 100 Zeichen lang sein\n", ""},
      {"Tab\tName", 400, "Name enthält ungültige Zeichen\n", ""},
      {"Zeile\nUmbruch", 400, "Name enthält ungültige Zeichen\n", ""},
      {"   ", 400, "Name darf nicht leer sein\n", ""},
      {"Mit\u00a0Leerzeichen", 303, "", "Mit\u00a0Leerzeichen"},
      {"  Getrimmt  ", 303, "", "Getrimmt"},
      // Unicode spaces at either end go too, whatever their byte length.
      {"\u3000Ende\u00a0\u2003", 303, "", "Ende"},
  };
  // The same names can be used for both routes because manufacturers and colours are kept in
  // separate tables. The first round also leaves the manufacturer of 100 times "a" behind, which
  // the model checks after the loop need.
  for (const std::string route : {"/admin/manufacturers", "/admin/colors"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(route + " " + c.name);
      auto r = s.Post(route, {{"name", c.name}});
      EXPECT_EQ(r.status, c.status);
      if (c.status == 400) {
        // Compares the whole body, including its final line break, so extra text or a page frame
        // around the message would fail.
        EXPECT_EQ(r.body, c.message);
      } else {
        EXPECT_EQ(r.Header("Location"), route);
        // The cell tags on both sides make this an exact match: "Getrimmt" with a blank left at
        // either end would not be found.
        EXPECT_THAT(s.Get(route).body, HasSubstr("<td>" + c.stored + "</td>"));
      }
    }
  }
  // Models use the same check once a manufacturer is chosen.
  const std::string mfr = std::to_string(idOf("manufacturers", repeat("a", 100)));
  // 51 two-byte letters are 102 bytes, just over the limit. The manufacturer must be a real one,
  // since a form without one is redirected before the name check.
  EXPECT_EQ(s.Post("/admin/models", {{"manufacturer_id", mfr}, {"name", repeat("ö", 51)}}).body,
            "Name darf maximal 100 Zeichen lang sein\n");
  EXPECT_EQ(s.Post("/admin/models", {{"manufacturer_id", mfr}, {"name", "a\x1f"}}).body,
            "Name enthält ungültige Zeichen\n");
}

TEST_F(AdminPages, DuplicatesAndModelsWithoutManufacturerAreIgnoredSilently) {
  Session s = admin();
  // "schwarz" is a seeded colour.
  auto r = s.Post("/admin/colors", {{"name", "schwarz"}});
  EXPECT_EQ(r.status, 303);
  // The reply to a duplicate is the same 303 as for a new colour, so the single cell in the list
  // is what proves that no second row was added.
  EXPECT_EQ(occurrences(s.Get("/admin/colors").body, "<td>schwarz</td>"), 1);

  Fixture f = masterData(s, "Dup");
  EXPECT_EQ(s.Post("/admin/models", {{"manufacturer_id", std::to_string(f.manufacturer)},
                                     {"name", "Dup-Modell"}})
                .status,
            303);
  EXPECT_EQ(queryInt("SELECT COUNT(1) FROM models WHERE name = 'Dup-Modell'"), 1);

  // No manufacturer: redirected before the name is even looked at.
  for (const std::string id : {"", "abc"}) {
    // The tab would draw a 400 from the name check, so the 303 shows that the manufacturer is
    // looked at first, for an empty value as well as for one that is not a number.
    r = s.Post("/admin/models", {{"manufacturer_id", id}, {"name", "Tab\tim Namen"}});
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.Header("Location"), "/admin/models");
  }
}

TEST_F(AdminPages, ManufacturerDialogListsModelsAndCascadeRemovesEverything) {
  Session s = admin();
  // Without models it goes at once.
  ASSERT_EQ(s.Post("/admin/manufacturers", {{"name", "Leer-Hersteller"}}).status, 303);
  auto r = s.Post("/admin/manufacturers/" +
                  std::to_string(idOf("manufacturers", "Leer-Hersteller")) + "/delete");
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(idOf("manufacturers", "Leer-Hersteller"), 0);

  Fixture f = masterData(s, "Kaskade");
  // This model stays without vehicles, so that the dialog has a row with the count 0 to show
  // beside the model with the count 1.
  ASSERT_EQ(s.Post("/admin/models", {{"manufacturer_id", std::to_string(f.manufacturer)},
                                     {"name", "Kaskade-Leer"}})
                .status,
            303);
  const std::int64_t vehicle = createVehicle(s, f);
  ASSERT_GT(vehicle, 0);
  const std::string del = "/admin/manufacturers/" + std::to_string(f.manufacturer) + "/delete";

  // The dialog names every model with its vehicles, also the one without any; anything but
  // "1" shows it again.
  for (const std::string confirm : {"", "yes"}) {
    r = s.Post(del, {{"confirm_cascade", confirm}});
    // The dialog is an ordinary page with status 200, whereas a deletion that was carried out
    // answers 303. That difference is how these tests tell asking from deleting.
    EXPECT_EQ(r.status, 200);
    EXPECT_THAT(r.body,
                AllOf(HasSubstr("Abhängigkeiten gefunden"),
                      HasSubstr("Der Hersteller <strong>Kaskade-Hersteller</strong> ist noch mit "
                                "folgenden Modellen verknüpft:"),
                      HasSubstr("<td>Kaskade-Leer</td><td class=\"num\">0</td>"),
                      HasSubstr("<td>Kaskade-Modell</td><td class=\"num\">1</td>"),
                      HasSubstr("name=\"confirm_cascade\" value=\"1\""),
                      HasSubstr("Alles löschen")));
  }
  EXPECT_GT(idOf("manufacturers", "Kaskade-Hersteller"), 0);

  r = s.Post(del, {{"confirm_cascade", "1"}});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(idOf("manufacturers", "Kaskade-Hersteller"), 0);
  // Searches by the ids remembered in f and vehicle rather than by name, so models or vehicles
  // left behind without their parent row would still be counted.
  EXPECT_EQ(queryInt("SELECT COUNT(1) FROM models WHERE manufacturer_id = ?",
                     std::to_string(f.manufacturer)),
            0);
  EXPECT_EQ(queryInt("SELECT COUNT(1) FROM vehicles WHERE id = ?", std::to_string(vehicle)), 0);
}

TEST_F(AdminPages, ModelAndColourDialogsCountVehicles) {
  Session s = admin();
  Fixture f = masterData(s, "Dialog");
  // Both vehicles share the model and the colour, so the model's dialog and the colour's dialog
  // must each report 2.
  createVehicle(s, f);
  createVehicle(s, f);

  const std::string model_del = "/admin/models/" + std::to_string(f.model) + "/delete";
  const std::string color_del = "/admin/colors/" + std::to_string(f.color) + "/delete";
  // Only "1" confirms; any other value shows the dialog again and deletes nothing.
  for (const std::string confirm : {"", "true"}) {
    SCOPED_TRACE("confirm_cascade=" + confirm);
    auto r = s.Post(model_del, {{"confirm_cascade", confirm}});
    EXPECT_EQ(r.status, 200);
    EXPECT_THAT(r.body, AllOf(HasSubstr("Das Modell <strong>Dialog-Hersteller – Dialog-Modell"
                                        "</strong> hat <strong>2</strong> Fahrzeug(e)."),
                              HasSubstr("Modell und Fahrzeuge löschen")));

    r = s.Post(color_del, {{"confirm_cascade", confirm}});
    EXPECT_EQ(r.status, 200);
    EXPECT_THAT(r.body, AllOf(HasSubstr("Die Farbe <strong>Dialog-Farbe</strong> wird in "
                                        "<strong>2</strong> Fahrzeug(en) verwendet."),
                              HasSubstr("Farbe und Fahrzeuge löschen")));
  }
  EXPECT_EQ(queryInt("SELECT COUNT(1) FROM vehicles WHERE model_id = ?",
                     std::to_string(f.model)),
            2);

  // The colour's cascade takes both vehicles but leaves the model in place, which the second half
  // of the test goes on to use.
  EXPECT_EQ(s.Post(color_del, {{"confirm_cascade", "1"}}).status, 303);
  EXPECT_EQ(idOf("colors", "Dialog-Farbe"), 0);
  EXPECT_EQ(queryInt("SELECT COUNT(1) FROM vehicles WHERE model_id = ?",
                     std::to_string(f.model)),
            0);
  // The model's confirmed cascade takes its vehicles with it.
  Fixture other = masterData(s, "DialogZwei");
  // Combines the old model with the new colour, because the colour of f has just been deleted. The
  // model called DialogZwei-Modell therefore stays without vehicles and can serve for the deletion
  // without a dialog at the end.
  createVehicle(s, Fixture{f.manufacturer, f.model, other.color});
  EXPECT_THAT(s.Post(model_del).body, HasSubstr("hat <strong>1</strong> Fahrzeug(e)."));
  EXPECT_EQ(s.Post(model_del, {{"confirm_cascade", "1"}}).Header("Location"), "/admin/models");
  EXPECT_EQ(idOf("models", "Dialog-Modell"), 0);
  EXPECT_EQ(queryInt("SELECT COUNT(1) FROM vehicles WHERE model_id = ?",
                     std::to_string(f.model)),
            0);
  // Without vehicles a model goes at once.
  const std::string other_del = "/admin/models/" + std::to_string(other.model) + "/delete";
  EXPECT_EQ(s.Post(other_del).Header("Location"), "/admin/models");
  EXPECT_EQ(idOf("models", "DialogZwei-Modell"), 0);
}

TEST_F(AdminPages, TogglesMarkColoursAndActiveFlag) {
  Session s = admin();
  Fixture f = masterData(s, "Schalter");
  const std::string mid = std::to_string(f.model), cid = std::to_string(f.color);
  // The class and the title are matched as one piece, so the active mark has to belong to this
  // colour and not to another button on the page.
  const std::string button = "class=\"color-toggle-btn color-toggle-active\" title=\"Schalter-Farbe\"";

  auto r = s.Post("/admin/models/" + mid + "/colors/" + cid + "/toggle");
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.Header("Location"), "/admin/models");
  EXPECT_THAT(s.Get("/admin/models").body, HasSubstr(button));
  // One toggle takes the pair from absent to present, so the table must now hold exactly one row
  // for this model.
  EXPECT_EQ(queryInt("SELECT COUNT(1) FROM model_colors WHERE model_id = ?", mid), 1);

  // The colour is now offered for the model in the vehicle form's colour list.
  EXPECT_THAT(s.Get("/api/models/" + mid + "/colors").body, HasSubstr("Schalter-Farbe"));

  // A colour that only allowances refer to is deleted without a dialog, its pairs with it.
  s.Post("/admin/models/" + mid + "/toggle");
  std::string page = s.Get("/admin/models").body;
  EXPECT_THAT(page, HasSubstr("<tr class=\"inactive\">"));
  EXPECT_THAT(page, HasSubstr("Aktivieren"));
  // No vehicle uses this colour, so a post without confirm_cascade is enough and answers 303
  // directly. The check after it makes sure that no pair pointing to the deleted colour remains.
  EXPECT_EQ(s.Post("/admin/colors/" + cid + "/delete").status, 303);
  EXPECT_EQ(queryInt("SELECT COUNT(1) FROM model_colors WHERE model_id = ?", mid), 0);
}

// The models page shown for one manufacturer stays so after each of its forms; its forms carry
// the filter, and only a number is taken from it.
TEST_F(AdminPages, ModelFormsKeepTheManufacturerFilter) {
  Session s = admin();
  Fixture f = masterData(s, "Filter");
  // The vehicle is needed for the end of the test: without it the model would be deleted at once
  // and no dialog with a way back would appear.
  createVehicle(s, f);
  const std::string mf = std::to_string(f.manufacturer), mid = std::to_string(f.model);
  const std::string kept = "/admin/models?manufacturer=" + mf;
  const std::string page = s.Get(kept).body;
  EXPECT_THAT(page, HasSubstr("<input type=\"hidden\" name=\"manufacturer\" value=\"" + mf + "\">"));
  EXPECT_THAT(page, HasSubstr("<option value=\"" + mf + "\" selected>Filter-Hersteller</option>"));

  // "manufacturer" is the page's filter, while "manufacturer_id" is the manufacturer chosen for a
  // new model. The order of the cases matters: the first "Filter-Zwei" is created, and the same
  // form sent again finds the name taken and adds a warning to the kept address. In it blanks are
  // written as plus signs and the German quotes as their percent-encoded UTF-8 bytes. A filter
  // that is not a number is dropped from the redirect.
  const struct {
    std::string path;
    Pairs form;
    std::string location;
  } cases[] = {
      {"/admin/models/" + mid + "/toggle", {{"manufacturer", mf}}, kept},
      {"/admin/models/" + mid + "/colors/" + std::to_string(f.color) + "/toggle", {{"manufacturer", mf}},
       kept},
      {"/admin/models", {{"manufacturer", mf}, {"manufacturer_id", mf}, {"name", "Filter-Zwei"}}, kept},
      {"/admin/models", {{"manufacturer", mf}, {"manufacturer_id", mf}, {"name", "Filter-Zwei"}},
       kept + "&warn=Modell+%E2%80%9EFilter-Zwei%E2%80%9C+gibt+es+schon."},
      {"/admin/models/" + mid + "/toggle", {{"manufacturer", "/evil"}}, "/admin/models"},
      {"/admin/models/" + mid + "/toggle", {}, "/admin/models"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path + " " + tc.location);
    auto r = s.Post(tc.path, tc.form);
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.Header("Location"), tc.location);
  }
  // The delete dialog stands over the filtered page, and its way out leads back there.
  auto r = s.Post("/admin/models/" + mid + "/delete", {{"manufacturer", mf}});
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("<a href=\"" + kept + "\" class=\"button button-secondary\">"
                                "Abbrechen</a>"));
  // Needs the filter sent along again, since the redirect after the confirmed deletion is built
  // from this form.
  EXPECT_EQ(s.Post("/admin/models/" + mid + "/delete", {{"manufacturer", mf}, {"confirm_cascade", "1"}})
                .Header("Location"),
            kept);
}

// ---- Refusals a person reaches by navigating ----

// A form post or address typed by a person gets its refusal inside the page frame, with the
// same status and text and a way back; a script (no "Sec-Fetch-Mode: navigate") keeps the
// plain text.
TEST_F(AdminPages, RefusalsReachedByNavigatingShowInsideThePage) {
  Session s = admin();
  // The way back is offered for a Referer from the server's own origin, so the origin has to carry
  // the port this server runs on.
  const std::string origin = "http://127.0.0.1:" + std::to_string(server_->Port());
  const Pairs navigate = {{"Sec-Fetch-Mode", "navigate"}, {"Referer", origin + "/admin/manufacturers"}};
  // Goes to the client directly because Session::Post() takes no headers; the token is therefore
  // added by hand. Without it the request would not test the name check.
  auto r = s.http->PostForm("/admin/manufacturers", {{"name", "   "}, {"csrf_token", s.csrf}}, navigate);
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(r.Header("Content-Type"), HasSubstr("text/html"));
  EXPECT_THAT(r.body, AllOf(HasSubstr("<title>Eingabe nicht möglich – ORVEX</title>"),
                            HasSubstr("<div class=\"flash flash-error refusal-text\" data-status=\"400\">"
                                      "Name darf nicht leer sein</div>"),
                            HasSubstr("href=\"/admin/manufacturers\">← Zurück</a>"),
                            HasSubstr("href=\"/dashboard\">Zur Startseite</a>"),
                            HasSubstr("class=\"sidebar\"")));
  // Scripts and other clients keep the plain reply.
  r = s.http->PostForm("/admin/manufacturers", {{"name", "   "}, {"csrf_token", s.csrf}},
                       {{"Sec-Fetch-Mode", "cors"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Name darf nicht leer sein\n");

  // An unknown address: 404 in German; a Referer from elsewhere gives no "Zurück".
  r = s.http->Get("/gibt/es/nicht", {{"Sec-Fetch-Mode", "navigate"}, {"Referer", "https://example.org/x"}});
  EXPECT_EQ(r.status, 404);
  EXPECT_THAT(r.body, AllOf(HasSubstr("<h1>Seite nicht gefunden</h1>"), HasSubstr("Diese Seite gibt es nicht."),
                            Not(HasSubstr("Zurück</a>"))));

  // A user without the right.
  ASSERT_EQ(s.Post("/admin/users", {{"username", "lagerist"}, {"password", "lagerist-pw"}}).status, 303);
  // The account was created without a role field and so has the role user, which lacks
  // masterdata.read. The same address is then requested twice, with and without the navigation
  // header, to compare the page with the plain text.
  Session lager = login("lagerist", "lagerist-pw");
  r = lager.http->Get("/admin/manufacturers", {{"Sec-Fetch-Mode", "navigate"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_THAT(r.body, AllOf(HasSubstr("data-status=\"403\">Keine Berechtigung: masterdata.read</div>"),
                            HasSubstr("href=\"/dashboard\">Zur Startseite</a>")));
  EXPECT_EQ(lager.http->Get("/admin/manufacturers").body, "Keine Berechtigung: masterdata.read\n");

  // Without a session (the login limiter): inside the login frame.
  HttpClient visitor(server_->Port());
  HttpResponse last;
  for (int i = 0; i < 6; ++i)
    last = visitor.PostForm("/login", {{"username", "niemand"}, {"password", "falsch-123"}},
                            {{"X-Forwarded-For", "10.9.9.9"}, {"Sec-Fetch-Mode", "navigate"}});
  EXPECT_EQ(last.status, 429);
  EXPECT_THAT(last.body, AllOf(HasSubstr("<title>Login – ORVEX</title>"),
                               HasSubstr("<div class=\"flash flash-error\">Zu viele Anmeldeversuche. "
                                         "Bitte warten Sie eine Minute.</div>")));
  EXPECT_EQ(last.Header("Retry-After"), "60");
}

// ---- Users ----

TEST_F(AdminPages, UserCreationChecksNameAndFallsBackToRoleUser) {
  Session s = admin();
  struct Case {
    std::string username;
    int status;
    std::string body;
  };
  // The limit is 50 bytes: 50 times "u" fits, and 26 times "ü" is refused at 52 bytes. The tab
  // between blanks is reported as empty and not as an invalid character, so trimming comes before
  // the check for control characters; the tab in the middle of a name survives trimming and is
  // refused.
  const std::vector<Case> cases = {
      {repeat("u", 50), 303, ""},
      {repeat("v", 51), 400, "Benutzername darf maximal 50 Zeichen lang sein"},
      {repeat("ü", 26), 400, "Benutzername darf maximal 50 Zeichen lang sein"},
      {"mit\ttab", 400, "Benutzername enthält ungültige Zeichen"},
      {" \t ", 400, "Benutzername darf nicht leer sein"},
  };
  // Refusals come back inside the page, the typed name kept in its field.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.username);
    // The password has exactly the eight bytes required, so the user name alone decides the
    // result.
    auto r = s.Post("/admin/users", {{"username", c.username}, {"password", "passwort"}, {"role", "user"}});
    EXPECT_EQ(r.status, c.status);
    if (c.status == 400) {
      EXPECT_THAT(r.body, HasSubstr("<div class=\"flash flash-error\">" + c.body + "</div>"));
      EXPECT_THAT(r.body, HasSubstr("<title>Benutzer – ORVEX</title>"));
    }
  }
  // One password rule for every password form: the account page's eight bytes.
  const std::pair<const char*, const char*> passwords[] = {
      {"", "Passwort darf nicht leer sein"},
      {"1", "Passwort muss mindestens 8 Zeichen haben."},
      {"1234567", "Passwort muss mindestens 8 Zeichen haben."},
  };
  // An empty password has a message of its own; one and seven bytes fall under the length rule.
  // The name must come back in its field each time, and the count after the loop shows that none
  // of the attempts left an account.
  for (const auto& [password, shown] : passwords) {
    auto r = s.Post("/admin/users", {{"username", "ohnepw"}, {"password", password}});
    EXPECT_EQ(r.status, 400) << password;
    EXPECT_THAT(r.body, HasSubstr(std::string("<div class=\"flash flash-error\">") + shown + "</div>"));
    EXPECT_THAT(r.body, HasSubstr("name=\"username\" value=\"ohnepw\""));
  }
  EXPECT_EQ(queryInt("SELECT COUNT(1) FROM users WHERE username = 'ohnepw'"), 0);

  ASSERT_EQ(s.Post("/admin/users", {{"username", "fallback"}, {"password", "erstes-pw"},
                                    {"role", "gibtsnicht"}})
                .status,
            303);
  // An unknown role is no error at creation: the account is made with the role user. Assigning a
  // role later is stricter and refuses an unknown one.
  EXPECT_EQ(queryInt("SELECT COUNT(1) FROM users WHERE username = 'fallback' AND role = 'user'"), 1);

  // A taken name answers 400 in German and leaves the account as it was.
  auto r = s.Post("/admin/users", {{"username", "fallback"}, {"password", "anderes-pw"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(r.body, HasSubstr("<div class=\"flash flash-error\">Benutzername ist schon vergeben.</div>"));
  // The word belongs to the database's own constraint message, which must not reach the page.
  EXPECT_THAT(r.body, Not(HasSubstr("UNIQUE")));
  // The old password still works, so the refused second creation did not overwrite the account.
  EXPECT_TRUE(tryLogin("fallback", "erstes-pw").has_value());
}

TEST_F(AdminPages, ResetShowsTheNewPasswordOnceAndReplacesTheOld) {
  Session s = admin();
  ASSERT_EQ(s.Post("/admin/users", {{"username", "vergesslich"}, {"password", "altes-pw"}}).status,
            303);
  // The id is needed for the reset address and later for finding the audit entry.
  const std::int64_t id = userID("vergesslich");

  // The page asks first; the reset answers with a redirect, so a reload cannot reset again.
  EXPECT_THAT(s.Get("/admin/users").body,
              HasSubstr("/reset\" data-confirm=\"Das Passwort von „vergesslich“ zurücksetzen?"));
  auto r = s.Post("/admin/users/" + std::to_string(id) + "/reset");
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.Header("Location"), "/admin/users");
  EXPECT_THAT(r.Header("Location"), Not(HasSubstr("pw")));
  // This request uses up the message with the new password, so the page is fetched once and both
  // the match and the password are taken from this one reply. Another request in between would
  // lose it.
  r = s.Get("/admin/users");
  std::smatch m;
  // The password must be exactly 16 characters out of letters, digits, "-" and "_". Group 1
  // captures it so that the test can log in with it afterwards.
  const std::regex shown(
      "<div class=\"flash flash-info\">Neues Passwort für „vergesslich\": <code>([A-Za-z0-9_-]{16})"
      "</code> — bitte sicher übermitteln, wird nicht erneut angezeigt.</div>");
  ASSERT_TRUE(std::regex_search(r.body, m, shown)) << r.body;
  const std::string password = m[1];

  // Shown once: the reload shows the plain page.
  EXPECT_THAT(s.Get("/admin/users").body, AllOf(Not(HasSubstr(password)), Not(HasSubstr("Neues Passwort"))));
  // Both halves are needed: the old password must fail and the new one must work, otherwise a
  // reset that merely displayed a password would pass.
  EXPECT_FALSE(tryLogin("vergesslich", "altes-pw").has_value());
  EXPECT_TRUE(tryLogin("vergesslich", password).has_value());
  EXPECT_EQ(queryInt("SELECT COUNT(1) FROM audit_log WHERE action = 'password_reset' AND entity = "
                     "'user' AND entity_id = ?",
                     std::to_string(id)),
            1);
}

TEST_F(AdminPages, OwnAccountCannotBeDeleted) {
  Session s = admin();
  const std::int64_t me = userID("admin");
  ASSERT_EQ(s.Post("/admin/users", {{"username", "nachbar"}, {"password", "nachbar-pw"}}).status, 303);
  const std::string page = s.Get("/admin/users").body;
  EXPECT_THAT(page, Not(HasSubstr("/admin/users/" + std::to_string(me) + "/delete")));
  // The other user's delete form proves that the page offers such forms at all; without this check
  // the missing form for the own account could just as well come from changed markup.
  EXPECT_THAT(page, HasSubstr("/admin/users/" + std::to_string(userID("nachbar")) +
                              "/delete\" data-confirm=\"Benutzer löschen?\""));

  // Other spellings of the same number are the same account.
  for (const std::string& spelled : {std::to_string(me), "+" + std::to_string(me), "00" + std::to_string(me)}) {
    // The guard has to compare the number and not its spelling: as text, a leading plus sign or
    // leading zeros would look like a different account and get past it.
    auto r = s.Post("/admin/users/" + spelled + "/delete");
    EXPECT_EQ(r.status, 400) << spelled;
    EXPECT_EQ(r.body, "Eigenen Account kann nicht gelöscht werden\n");
  }
  EXPECT_EQ(userID("admin"), me);
  // An id beyond the 64-bit range addresses nobody.
  EXPECT_EQ(s.Post("/admin/users/99999999999999999999/delete").status, 303);
}

// A user who logged in and edited vehicles can be deleted: the vehicles stay, and the
// vehicle's protocol names "System" for that user's changes.
TEST_F(AdminPages, DeletingAnActiveUserDetachesTheirRows) {
  Session s = admin();
  Fixture f = masterData(s, "Spur");
  ASSERT_EQ(s.Post("/admin/users", {{"username", "ehemalig"}, {"password", "ehemalig-pw"}}).status, 303);
  // Read before the deletion, since userID() gives 0 afterwards and the audit entry is searched by
  // this id.
  const std::int64_t id = userID("ehemalig");
  Session gone = login("ehemalig", "ehemalig-pw");  // writes login_success
  const std::int64_t vehicle = createVehicle(gone, f);
  ASSERT_GT(vehicle, 0);
  // Makes sure that the name is in the protocol to begin with; otherwise its absence after the
  // deletion would prove nothing.
  EXPECT_THAT(s.Get("/vehicles/" + std::to_string(vehicle) + "/protocol").body, HasSubstr("ehemalig"));

  auto r = s.Post("/admin/users/" + std::to_string(id) + "/delete");
  EXPECT_EQ(r.status, 303) << r.body;
  EXPECT_EQ(userID("ehemalig"), 0);
  // Checks the note as well as the id, so the vehicle must be kept with its content and not merely
  // as a row.
  EXPECT_EQ(queryInt("SELECT COUNT(1) FROM vehicles WHERE id = ? AND notes = 'Testfahrzeug'",
                     std::to_string(vehicle)),
            1);
  const std::string protocol = s.Get("/vehicles/" + std::to_string(vehicle) + "/protocol").body;
  EXPECT_THAT(protocol, HasSubstr("System"));
  EXPECT_THAT(protocol, Not(HasSubstr("ehemalig")));
  EXPECT_EQ(queryInt("SELECT COUNT(1) FROM audit_log WHERE action = 'user_delete' AND entity_id = ?",
                     std::to_string(id)),
            1);
  // The deleted user's session went with the account.
  EXPECT_EQ(gone.Get("/account").status, 303);
}

TEST_F(AdminPages, RoleAssignmentNeedsAnExistingRole) {
  Session s = admin();
  ASSERT_EQ(s.Post("/admin/users", {{"username", "wechsler"}, {"password", "wechsler-pw"}}).status, 303);
  const std::string id = std::to_string(userID("wechsler"));
  auto r = s.Post("/admin/users/" + id + "/role", {{"role", "Admin"}});  // case matters
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Ungültige Rolle\n");
  EXPECT_EQ(s.Post("/admin/users/" + id + "/role", {{"role", "admin"}}).status, 303);
  EXPECT_EQ(queryInt("SELECT COUNT(1) FROM users WHERE id = ? AND role = 'admin'", id), 1);
  // Exactly one entry: the refused assignment before it must not have been logged.
  EXPECT_EQ(queryInt("SELECT COUNT(1) FROM audit_log WHERE action = 'user_role_assign' AND entity_id = ?", id),
            1);

  // Nothing stops an administrator from taking the role away from themselves; the next
  // request already runs with the new role.
  Session self = login("wechsler", "wechsler-pw");
  // The 200 here and the 403 at the end come from the same session without a new login, so the
  // rights cannot have been fixed at login time.
  ASSERT_EQ(self.Get("/admin/users").status, 200);
  EXPECT_EQ(self.Post("/admin/users/" + id + "/role", {{"role", "user"}}).status, 303);
  EXPECT_EQ(self.Get("/admin/users").status, 403);
}

// ---- Roles ----

TEST_F(AdminPages, RolesStartWithStockRightsAndRefusalsTravelInErr) {
  Session s = admin();
  ASSERT_EQ(s.Post("/admin/roles", {{"name", "Werkstatt"}}).status, 303);
  std::string page = s.Get("/admin/roles").body;
  // A new role begins with two permission rows without any box having been sent, and one of them
  // is inventory.read, as the checked box shows.
  EXPECT_EQ(queryInt("SELECT COUNT(1) FROM role_permissions WHERE role_name = 'Werkstatt'"), 2);
  EXPECT_THAT(page, HasSubstr("name=\"perm_inventory.read\" value=\"1\" checked"));
  EXPECT_THAT(page, HasSubstr("Admin hat implizit alle Berechtigungen — Änderungen sind nicht möglich."));

  // Saving with no box checked leaves the role without permissions; keys outside the
  // catalogue are not taken.
  auto r = s.Post("/admin/roles/Werkstatt", {{"perm_made.up", "1"}});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.Header("Location"), "/admin/roles?ok=Rolle+%E2%80%9EWerkstatt%E2%80%9C+gespeichert.#role-Werkstatt");
  // Cuts the address at "#", because a fragment is for the browser and is not part of what is sent
  // to the server. The fragment's target is checked as an id in the page instead.
  EXPECT_THAT(s.Get(r.Header("Location").substr(0, r.Header("Location").find('#'))).body,
              AllOf(HasSubstr("<div class=\"flash flash-info\">Rolle „Werkstatt“ gespeichert.</div>"),
                    HasSubstr("id=\"role-Werkstatt\"")));
  // Zero shows two things at once: saving replaced the two starting permissions, and the invented
  // key was not stored.
  EXPECT_EQ(queryInt("SELECT COUNT(1) FROM role_permissions WHERE role_name = 'Werkstatt'"), 0);
  // The values differ on purpose: a box counts as checked with "1" as well as with "on".
  s.Post("/admin/roles/Werkstatt", {{"perm_masterdata.read", "1"}, {"perm_roles.manage", "on"}});
  EXPECT_EQ(queryInt("SELECT COUNT(1) FROM role_permissions WHERE role_name = 'Werkstatt' AND "
                     "permission IN ('masterdata.read', 'roles.manage')"),
            2);

  EXPECT_EQ(s.Post("/admin/roles/Unbekannt").status, 404);
  EXPECT_EQ(s.Post("/admin/roles/Unbekannt").body, "404 page not found\n");

  struct Refusal {
    std::string route;
    Pairs fields;
    std::string shown;
  };
  // This user has to exist before the table of refusals runs, because it is the assignment that
  // makes deleting the role Werkstatt fail.
  ASSERT_EQ(s.Post("/admin/users", {{"username", "mechaniker"}, {"password", "mechaniker"}, {"role", "Werkstatt"}})
                .status,
            303);
  const std::vector<Refusal> refusals = {
      {"/admin/roles/admin/delete", {}, "Systemrolle kann nicht gelöscht werden"},
      {"/admin/roles/user/delete", {}, "Systemrolle kann nicht gelöscht werden"},
      {"/admin/roles/Werkstatt/delete", {}, "Rolle ist noch Benutzern zugewiesen"},
      {"/admin/roles", {{"name", "Werkstatt"}}, "Rolle gibt es schon."},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.route);
    r = s.Post(c.route, c.fields);
    EXPECT_EQ(r.status, 303);
    const std::string location = r.Header("Location");
    // rfind with position 0 can match at the very start only, so this is a test for the prefix;
    // the message behind it is encoded and is checked on the page that the address leads to.
    EXPECT_EQ(location.rfind("/admin/roles?err=", 0), 0u) << location;
    EXPECT_THAT(s.Get(location).body, HasSubstr("<div class=\"flash flash-error\">" + c.shown));
  }

  // Without users the role goes, with its permission rows.
  s.Post("/admin/users/" + std::to_string(userID("mechaniker")) + "/delete");
  // The same request was refused a moment ago. With the last assigned user gone it succeeds, and
  // the address without "err" tells the two outcomes apart, as both answer 303.
  EXPECT_EQ(s.Post("/admin/roles/Werkstatt/delete").Header("Location"), "/admin/roles");
  EXPECT_EQ(queryInt("SELECT COUNT(1) FROM roles WHERE name = 'Werkstatt'"), 0);
  // An empty name creates nothing and says nothing.
  EXPECT_EQ(s.Post("/admin/roles", {{"name", "  "}}).Header("Location"), "/admin/roles");
}

// Role names are free text: the card's forms must address the role even when its name holds
// a slash, a blank or a per cent sign.
TEST_F(AdminPages, RoleNamesAreEscapedInTheCardForms) {
  Session s = admin();
  const std::string name = "Lager/Werk 50%";
  // The name as a single path segment: "/" becomes %2F, the blank %20 and "%" itself %25. An
  // unescaped slash would split the name into two segments and miss the role.
  const std::string path = "/admin/roles/Lager%2FWerk%2050%25";
  ASSERT_EQ(s.Post("/admin/roles", {{"name", name}}).status, 303);
  const std::string page = s.Get("/admin/roles").body;
  EXPECT_THAT(page, AllOf(HasSubstr("action=\"" + path + "\""),
                          HasSubstr("action=\"" + path + "/delete\"")));

  auto r = s.Post(path, {{"perm_masterdata.write", "1"}});
  EXPECT_EQ(r.Header("Location").rfind("/admin/roles?ok=", 0), 0u) << r.Header("Location");
  // Binds the plain name, so the row is found only if the server turned the escaped segment back
  // into exactly the name that was created.
  EXPECT_EQ(queryInt("SELECT COUNT(1) FROM role_permissions WHERE role_name = ? AND "
                     "permission = 'masterdata.write'",
                     name),
            1);
  EXPECT_EQ(s.Post(path + "/delete").Header("Location"), "/admin/roles");
  EXPECT_EQ(queryInt("SELECT COUNT(1) FROM roles WHERE name = ?", name), 0);
}

TEST_F(AdminPages, RestrictedRoleSeesOnlyWhatItMayDo) {
  Session s = admin();
  ASSERT_EQ(s.Post("/admin/roles", {{"name", "Nurlesen"}}).status, 303);
  // Saving replaces the whole set, so this one box also removes the permissions the role started
  // with. The checks below depend on masterdata.read being the single right left.
  s.Post("/admin/roles/Nurlesen", {{"perm_masterdata.read", "1"}});
  ASSERT_EQ(s.Post("/admin/users", {{"username", "leser"}, {"password", "leser-pw"}, {"role", "Nurlesen"}})
                .status,
            303);
  Session reader = login("leser", "leser-pw");
  EXPECT_EQ(reader.Get("/admin/manufacturers").status, 200);
  // Reading and writing are separate rights on the same address: the GET before it is allowed,
  // while this POST is refused, with the missing right named in the reply.
  auto r = reader.Post("/admin/manufacturers", {{"name", "Verboten"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "Keine Berechtigung: masterdata.write\n");
  EXPECT_EQ(reader.Get("/admin/users").status, 403);
  EXPECT_EQ(reader.Get("/admin/roles").status, 403);
  // The account page opens although the role has no right beyond reading master data, so users can
  // reach their own password form.
  EXPECT_EQ(reader.Get("/account").status, 200);
}

// ---- Own password ----

TEST_F(AdminPages, PasswordChangeChecksInOrder) {
  Session s = admin();
  ASSERT_EQ(s.Post("/admin/users", {{"username", "wechselt"}, {"password", "start-pw-1"}}).status, 303);
  Session me = login("wechselt", "start-pw-1");
  struct Case {
    std::string current, next, confirm, message;
  };
  // Each case shows which check wins. The first breaks all three rules and gets the length
  // message; the third has matching passwords of sufficient length but differing in their last
  // digit is what the case with 12345679 covers. With "üüüü" the length and the confirmation pass,
  // so the wrong current password is reported. The 73 bytes pass all of these and fail at bcrypt's
  // limit of 72 bytes.
  const std::vector<Case> cases = {
      // The length comes first, even with a differing confirmation.
      {"falsch", "1234567", "anders", "Neues Passwort muss mindestens 8 Zeichen haben."},
      {"start-pw-1", "", "", "Neues Passwort muss mindestens 8 Zeichen haben."},
      {"start-pw-1", "12345678", "12345679", "Die beiden neuen Passwörter stimmen nicht überein."},
      // Four two-byte letters are 8 bytes and pass the length check.
      {"falsch", "üüüü", "üüüü", "Aktuelles Passwort ist falsch."},
      {"start-pw-1", repeat("x", 73), repeat("x", 73),
       "Passwort konnte nicht gespeichert werden: bcrypt: password length exceeds 72 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = me.Post("/account/password", {{"current_password", c.current},
                                           {"new_password", c.next},
                                           {"new_password_confirm", c.confirm}});
    EXPECT_EQ(r.status, 303);
    const std::string location = r.Header("Location");
    EXPECT_EQ(location.rfind("/account?err=", 0), 0u) << location;
    // The message travels in the address and is shown by the page it leads to, so the redirect is
    // followed by hand with the session of the same user.
    EXPECT_THAT(me.Get(location).body, HasSubstr("<div class=\"flash flash-error\">" + c.message + "</div>"));
  }
  // None of the refused changes may have touched the stored password, including the one that got
  // as far as hashing.
  EXPECT_TRUE(tryLogin("wechselt", "start-pw-1").has_value());

  auto r = me.Post("/account/password", {{"current_password", "start-pw-1"},
                                         {"new_password", "üüüü"},
                                         {"new_password_confirm", "üüüü"}});
  EXPECT_EQ(r.Header("Location"), "/account?ok=1");
  const std::string page = me.Get("/account?ok=1").body;
  EXPECT_THAT(page, HasSubstr("<div class=\"flash flash-info\">Passwort wurde geändert.</div>"));
  EXPECT_THAT(page, HasSubstr("Angemeldet als <strong>wechselt</strong> (Rolle: user)."));
  EXPECT_THAT(page, HasSubstr("Noch keine Passkeys registriert."));
  // A fresh login is needed to test the stored password, since the session in use says nothing
  // about it. Eight bytes in four letters must work at login just as they did in the form.
  EXPECT_FALSE(tryLogin("wechselt", "start-pw-1").has_value());
  EXPECT_TRUE(tryLogin("wechselt", "üüüü").has_value());
  // The session that changed the password stays valid.
  EXPECT_EQ(me.Get("/account").status, 200);
}

}  // namespace
}  // namespace orvex
