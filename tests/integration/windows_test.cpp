// One pass through every module of the program, the part of this suite that `make
// winintegration` runs against orvex.exe under wine (and ctest against this build's binary):
// a fresh database and the first admin, the login, every page, a vehicle created and edited,
// the CSV bytes, a backup made, downloaded, restored and uploaded, the distribution folder, a
// passkey ceremony's first step, an update check against a Linux server, and the exit codes of
// starts that fail. Configuration, database and backups live in folders named with umlauts and
// are handed over the way a Windows installation names them (ProgramPath), so a program that
// passes paths through the system's narrow code page instead of UTF-8 fails here. The
// database is read directly only after the server has ended, so nothing here rests on SQLite's
// locking between a wine process and a Linux one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "db/db.h"
#include "http/http.h"
#include "integration/harness.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using itest::HttpClient;
using itest::HttpResponse;
using itest::Pairs;
using itest::ProgramPath;

constexpr const char* kAdminPassword = "Werkstatt-Passwort 7";

// A Windows program's text output ends its lines with CR LF; compared as plain lines.
std::string plainLines(std::string text) {
  for (auto at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) text.erase(at, 1);
  return text;
}

// The first group of `pattern` in `text`, "" when it does not occur.
std::string firstMatch(const std::string& text, const std::string& pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : "";
}

std::string queryText(const std::string& location, std::string_view key) {
  auto q = location.find('?');
  auto values = http::ParseQuery(q == std::string::npos ? "" : location.substr(q + 1));
  return values ? values->Get(key) : "";
}

// A logged-in browser: its cookie jar and the session's CSRF token.
struct Browser {
  explicit Browser(int port) : http(port) {}
  HttpClient http;
  std::string csrf;

  bool Login(const std::string& password = kAdminPassword) {
    http.ClearCookies();
    auto r = http.PostForm("/login", {{"username", "admin"}, {"password", password}});
    if (r.status != 303 || r.Header("Location") != "/") return false;
    csrf = firstMatch(http.Get("/account").body, R"(name="csrf_token" value="([^"]+)\")");
    return !csrf.empty();
  }
  HttpResponse Post(const std::string& target, Pairs fields = {}) {
    fields.emplace_back("csrf_token", csrf);
    return http.PostForm(target, fields);
  }
  HttpResponse Upload(const std::string& target, const std::string& file_name, const std::string& content) {
    return http.Do(itest::MultipartRequest(target, {{"confirm", "1"}, {"csrf_token", csrf}}, &file_name, content));
  }
};

// A day in the shop, in order: each step needs the ones before it.
TEST(Windows, ShopDayInFoldersWithUmlauts) {
  itest::TempDir root;
  const std::string home = root.File("Zubehör Ä");
  const std::string saves = home + "/Sicherungen Ä";
  const std::string dist = home + "/Verteilung";
  fs::create_directories(dist + "/windows");
  const std::string manifest = "{\"version\":\"2099.1.1.1\"}\n";
  std::ofstream(dist + "/windows/latest.json", std::ios::binary) << manifest;
  const std::string conf = home + "/orvex.conf";
  std::ofstream(conf, std::ios::binary) << "# Laden Zubehör\r\n"
                                        << "ORVEX_DB=" << ProgramPath(home + "/orvex.db") << "\r\n"
                                        << "ORVEX_BACKUP_DIR=\"" << ProgramPath(saves) << "\"\r\n"
                                        << "ORVEX_UPDATES_DIR=" << ProgramPath(dist) << "\r\n";

  auto init = itest::RunBinary({"-config", ProgramPath(conf), "init-admin"},
                               {{"ORVEX_INIT_ADMIN_PASSWORD", kAdminPassword}}, root.Path());
  ASSERT_EQ(init.exit_code, 0) << init.err;
  EXPECT_EQ(plainLines(init.out), "Admin-Account \"admin\" angelegt.\n");
  ASSERT_TRUE(fs::exists(home + "/orvex.db")) << "the database lands in the folder the configuration names";

  itest::ServerProcess::Options options;
  options.args = {"-config", ProgramPath(conf)};
  options.unset = {"ORVEX_DB"};
  options.dir = root.Path();
  itest::ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Stderr();
  EXPECT_THAT(server.Stderr(), HasSubstr(" lauscht auf " + server.Addr() + " (DB " + ProgramPath(home + "/orvex.db") +
                                         ", Session-TTL 24h0m0s)"));
  EXPECT_THAT(server.Stdout(), Not(HasSubstr("Passwort"))) << "init-admin made the admin: no banner";

  Browser b(server.Port());
  EXPECT_EQ(b.http.Get("/login").status, 200);
  EXPECT_FALSE(b.Login("falsch"));
  ASSERT_TRUE(b.Login());

  // Master data, then a vehicle that is created ordered and edited into a sold one.
  EXPECT_EQ(b.Post("/admin/manufacturers", {{"name", "Zündapp"}}).status, 303);
  // A fresh database comes with master data of its own: the ids are read from each name's row.
  const std::string manufacturer = firstMatch(b.http.Get("/admin/manufacturers").body,
                                              R"(<td>Zündapp</td>\s*<td>\s*<form method="post" action="/admin/manufacturers/(\d+)/delete")");
  EXPECT_EQ(b.Post("/admin/models", {{"manufacturer_id", manufacturer}, {"name", "Bella R 204"}}).status, 303);
  const std::string model =
      firstMatch(b.http.Get("/admin/models").body, R"(<td>Bella R 204</td>[^]*?action="/admin/models/(\d+)/toggle")");
  EXPECT_EQ(b.Post("/admin/colors", {{"name", "Elfenbein"}}).status, 303);
  const std::string color = firstMatch(b.http.Get("/admin/colors").body,
                                       R"(<td>Elfenbein</td>\s*<td>\s*<form method="post" action="/admin/colors/(\d+)/delete")");
  ASSERT_FALSE(manufacturer.empty() || model.empty() || color.empty());
  EXPECT_EQ(b.Post("/admin/models/" + model + "/colors/" + color + "/toggle").status, 303);

  auto created = b.Post("/vehicles", {{"model_id", model}, {"color_id", color}, {"lifecycle_status", "bestellt"},
                                      {"notes", "Erstbesitz"}});
  EXPECT_EQ(created.status, 303) << created.body;
  const std::string vehicle = firstMatch(b.http.Get("/vehicles").body, R"(href="/vehicles/(\d+)/edit")");
  ASSERT_FALSE(vehicle.empty());
  auto edited = b.Post("/vehicles/" + vehicle, {{"model_id", model}, {"color_id", color}, {"lifecycle_status", "lagernd"},
                                                {"sold", "1"}, {"sold_at", "2024-06-01T12:00"},
                                                {"notes", "Sitzbank neu; TÜV 2025"}, {"vin", "1M8GDM9AXKP042788"},
                                                {"back", "/pinnwand"}});
  EXPECT_EQ(edited.status, 303) << edited.body;
  EXPECT_EQ(edited.Header("Location"), "/pinnwand?ok=Fahrzeug+%23" + vehicle + "+gespeichert&hl=" + vehicle);

  // Every page the admin can open.
  const std::vector<std::string> pages = {
      "/", "/dashboard", "/dashboard/reorder", "/vehicles", "/vehicles/new", "/vehicles/" + vehicle + "/edit",
      "/vehicles/" + vehicle + "/protocol", "/stats/sales", "/pinnwand", "/api/models/" + model + "/colors",
      "/admin/manufacturers", "/admin/models", "/admin/colors", "/admin/users", "/admin/roles", "/account",
      "/admin/update", "/admin/update/status", "/admin/backup", "/static/style.css"};
  for (const std::string& page : pages) {
    auto r = b.http.Get(page);
    EXPECT_EQ(r.status, 200) << page << ": " << r.error << r.body.substr(0, 300);
  }
  EXPECT_THAT(b.http.Get("/vehicles").body, HasSubstr("Zündapp"));
  EXPECT_THAT(b.http.Get("/vehicles/" + vehicle + "/edit").body, HasSubstr("value=\"2024-06-01T12:00\""));
  EXPECT_THAT(b.http.Get("/vehicles/" + vehicle + "/protocol").body, HasSubstr("Bestellt → Lagernd"));
  EXPECT_EQ(b.http.Get("/api/models/" + model + "/colors").body,
            "[{\"id\":" + color + ",\"name\":\"Elfenbein\"}]\n");

  // The CSV: byte order mark, CR LF, the sale time in Berlin time, the note quoted for its ';'.
  auto csv = b.http.Get("/vehicles.csv");
  EXPECT_EQ(csv.status, 200);
  EXPECT_EQ(csv.Header("Content-Type"), "text/csv; charset=utf-8");
  const std::string stamp = R"(\d\d\.\d\d\.\d{4} \d\d:\d\d)";
  EXPECT_TRUE(std::regex_match(
      csv.body, std::regex("\xEF\xBB\xBFID;Hersteller;Modell;Farbe;Status;Verkauft;Verkauft am;Bemerkung;Angelegt;"
                           "Geändert;FIN\r\n" +
                           vehicle + ";Zündapp;Bella R 204;Elfenbein;Lagernd;ja;01\\.06\\.2024 12:00;"
                                     "\"Sitzbank neu; TÜV 2025\";" +
                           stamp + ";" + stamp + ";1M8GDM9AXKP042788\r\n")))
      << csv.body;

  // A backup into the folder with umlauts, downloaded byte for byte.
  auto made = b.Post("/admin/backup/create");
  ASSERT_EQ(made.status, 303);
  const std::string ok = queryText(made.Header("Location"), "ok");
  const std::string name = firstMatch(ok, R"(^Sicherung (orvex-\d{8}-\d{6}-manuell\.db) erstellt\.$)");
  ASSERT_FALSE(name.empty()) << ok;
  ASSERT_TRUE(fs::exists(saves + "/" + name)) << "the backup lands in the configured folder";
  auto download = b.http.Get("/admin/backup/download/" + name);
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.body, itest::ReadFile(saves + "/" + name));
  EXPECT_THAT(b.http.Get("/admin/backup").body, HasSubstr(name));

  // Restored from the folder, then from the downloaded file: each takes back what came after
  // the backup and ends every session.
  struct Way {
    const char* what;
    std::function<HttpResponse()> send;
  } ways[] = {
      {"restore", [&] { return b.Post("/admin/backup/" + name + "/restore", {{"confirm", "1"}}); }},
      {"upload", [&] { return b.Upload("/admin/backup/upload", name, download.body); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.what);
    EXPECT_EQ(b.Post("/admin/manufacturers", {{"name", "Nach der Sicherung"}}).status, 303);
    auto r = way.send();
    EXPECT_EQ(r.status, 303) << r.body;
    EXPECT_THAT(queryText(r.Header("Location"), "info"), StartsWith("Die Daten aus " + name + " wurden wiederhergestellt."))
        << r.Header("Location");
    EXPECT_EQ(b.http.Get("/admin/manufacturers").Header("Location"), "/login");
    ASSERT_TRUE(b.Login());
    const std::string list = b.http.Get("/admin/manufacturers").body;
    EXPECT_THAT(list, HasSubstr("Zündapp"));
    EXPECT_THAT(list, Not(HasSubstr("Nach der Sicherung")));
  }
  int safety_copies = 0;
  for (const auto& f : fs::directory_iterator(saves)) safety_copies += f.path().filename().string().ends_with("-vor-wiederherstellung.db");
  EXPECT_EQ(safety_copies, 2);

  // The distribution folder and the first step of a passkey login.
  auto served = b.http.Get("/updates/windows/latest.json");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, manifest);
  auto ceremony = b.http.Do({"POST", "/passkey/login/begin", {{"Host", "localhost:" + std::to_string(server.Port())}}, ""});
  EXPECT_EQ(ceremony.status, 200) << ceremony.body;
  EXPECT_THAT(ceremony.body, HasSubstr("\"challenge\":\""));

  // Ctrl+C in the console: a graceful end.
  EXPECT_EQ(server.Stop(), 0) << server.Stderr();
  EXPECT_THAT(plainLines(server.Stderr()), HasSubstr(" Shutdown...\n"));

  // What the program wrote is an ordinary SQLite database at the path with umlauts.
  auto opened = db::Open(home + "/orvex.db");
  ASSERT_TRUE(opened) << opened.error().Message();
  auto conn = (*opened)->Borrow();
  ASSERT_TRUE(conn);
  auto st = (*conn)->Prepare("SELECT notes || '|' || sold_at FROM vehicles");
  ASSERT_TRUE(st && *st->Step());
  EXPECT_EQ(st->Text(0), "Sitzbank neu; TÜV 2025|2024-06-01 10:00:00");
}

// The update check asks a Linux installation that hands out a release. The release is signed
// with a key of this test, not the built-in one, so the check ends where it must: the manifest
// was fetched and its signature refused.
TEST(Windows, UpdateCheckAgainstALinuxServerRefusesAForeignSignature) {
  itest::TempDir dist;
  ASSERT_TRUE(itest::PublishTestSignedRelease(dist.Path()));

  itest::ServerProcess::Options linux_side;
  linux_side.native = true;
  linux_side.env = {{"ORVEX_UPDATES_DIR", dist.Path()}};
  itest::ServerProcess distributor(linux_side);
  ASSERT_TRUE(distributor.Start()) << distributor.Stderr();

  itest::ServerProcess::Options options;
  options.env = {{"ORVEX_UPDATE_DISABLED", ""},
                 {"ORVEX_UPDATE_URL",
                  "http://127.0.0.1:" + std::to_string(distributor.Port()) + "/updates/windows/latest.json"}};
  itest::ServerProcess server(options);
  auto init = itest::RunBinary({"init-admin"},
                               {{"ORVEX_DB", ProgramPath(server.DBPath())}, {"ORVEX_INIT_ADMIN_PASSWORD", kAdminPassword}},
                               server.Dir());
  ASSERT_EQ(init.exit_code, 0) << init.err;
  ASSERT_TRUE(server.Start()) << server.Stderr();
  Browser b(server.Port());
  ASSERT_TRUE(b.Login());
  const std::string page = b.http.Get("/admin/update").body;
  EXPECT_THAT(page, HasSubstr("Update-Prüfung fehlgeschlagen: Manifest abgelehnt: Signatur ist ungültig"));
  EXPECT_THAT(page, HasSubstr("<div class=\"card-value\">2026.12.14.3</div>"));
  auto status = b.http.Get("/admin/update/status");
  EXPECT_THAT(status.body, HasSubstr("\"check_error\":\"Manifest abgelehnt: Signatur ist ungültig\""));
  EXPECT_THAT(status.body, HasSubstr("\"available\":false"));
  EXPECT_EQ(server.Stop(), 0) << server.Stderr();
}

// Starts that cannot serve end with exit code 1 and say why on standard error, a port another
// server holds among them. (Whether Windows itself refuses the second bind depends on the
// first socket's exclusive use; under wine the host's rules decide, so only the program's
// handling of the refusal shows here.)
TEST(Windows, FailedStartsEndWithOne) {
  itest::TempDir dir;
  itest::ServerProcess first;
  ASSERT_TRUE(first.Start()) << first.Stderr();
  const std::string taken = "127.0.0.1:" + std::to_string(first.Port());
  struct Case {
    std::map<std::string, std::string> env;
    std::string says;
  } cases[] = {
      {{{"ORVEX_DB", ProgramPath(dir.File("fehlt/Unterordner/orvex.db"))}}, " DB öffnen: "},
      {{{"ORVEX_ADDR", "127.0.0.1:65536"}}, " Server: listen tcp 127.0.0.1:65536: "},
      {{{"ORVEX_ADDR", taken}},
       " Server: listen tcp " + taken + ": bind: " +
           (itest::OnWindows() ? "Adresse wird bereits verwendet (der Port ist belegt) (Fehler 10048)"
                               : "address already in use")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    itest::ServerProcess::Options options;
    options.env = c.env;
    itest::ServerProcess server(options);
    ASSERT_TRUE(server.Start(false));
    EXPECT_EQ(server.Wait(std::chrono::seconds(10)), 1) << server.Stderr();
    EXPECT_THAT(server.Stderr(), HasSubstr(c.says));
  }
  EXPECT_EQ(itest::HttpClient(first.Port()).Get("/login").status, 200) << "the first server is unharmed";
  EXPECT_EQ(first.Stop(), 0);
}

// A stop with connections still open ends in time, every time: one kept alive after its
// answer, one half through its request line, one that never sent a byte. (A socket left open
// with a read pending once kept orvex.exe from ending after "Shutdown...".)
TEST(Windows, StopWithOpenConnectionsEnds) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    itest::ServerProcess server;
    ASSERT_TRUE(server.Start()) << server.Stderr();
    std::vector<int> fds;
    for (int i = 0; i < 3; ++i) fds.push_back(itest::ConnectLoopback(server.Port()));
    for (int fd : fds) ASSERT_GE(fd, 0);
    ASSERT_TRUE(itest::SendAll(fds[0], "GET /login HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(itest::SendAll(fds[1], "GET /login HTTP/1.1\r\nHo"));
    EXPECT_EQ(itest::HttpClient(server.Port()).Get("/login").status, 200);
    EXPECT_EQ(server.Stop(std::chrono::seconds(12)), 0) << server.Stderr();
    EXPECT_THAT(server.Stderr(), Not(HasSubstr("nicht beendet")));
    for (int fd : fds) ::close(fd);
  }
}

// The bytes the server has queued and not yet sent on the loopback connection from `fd`
// (/proc/net/tcp; under wine, too, the socket is this system's own); -1 when not found.
std::int64_t unsentTo(int server_port, int fd) {
  sockaddr_in own{};
  socklen_t len = sizeof own;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) != 0) return -1;
  const std::string local = fmt::format(":{:04X} ", server_port);
  const std::string remote = fmt::format(":{:04X} ", ntohs(own.sin_port));
  std::ifstream in("/proc/net/tcp");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string slot, from, to, state, queues;
    fields >> slot >> from >> to >> state >> queues;
    if ((from + " ").ends_with(local) && (to + " ").ends_with(remote))
      return std::stoll(queues.substr(0, queues.find(':')), nullptr, 16);
  }
  return -1;
}

// A client that asks for many answers and reads none: the stop gives it the grace period
// like any running request and then ends its connection at once. (Under wine, closing a
// socket leaves a send to such a client pending, which once held the stop for its whole
// drain limit on top and left the send to the end of the process.)
TEST(Windows, StopEndsAnAnswerNobodyReads) {
  constexpr auto kGrace = std::chrono::seconds(5);  // the program's promise for a stop
  itest::ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Stderr();
  const int fd = itest::ConnectLoopback(server.Port());
  ASSERT_GE(fd, 0);
  // Some 30 MB of answers, more than any socket buffers hold.
  std::string requests;
  for (int i = 0; i < 600; ++i) requests += "GET /static/style.css HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(itest::SendAll(fd, requests));
  char first[12] = {};
  ASSERT_EQ(::recv(fd, first, sizeof first, MSG_WAITALL), static_cast<ssize_t>(sizeof first));
  ASSERT_EQ(std::string(first, sizeof first), "HTTP/1.1 200");
  // Stuck: the server has megabytes queued for this client that no longer shrink or grow.
  std::int64_t queued = -1;
  bool stuck = false;
  for (int polls = 0; polls < 200 && !stuck; ++polls) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::int64_t now = unsentTo(server.Port(), fd);
    stuck = now >= (1 << 20) && now == queued;
    queued = now;
  }
  ASSERT_TRUE(stuck) << "the server never got stuck writing (" << queued << " bytes queued)";
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(server.Stop(std::chrono::seconds(20)), 0) << server.Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, kGrace + itest::Scaled(std::chrono::seconds(1)));
  EXPECT_THAT(server.Stderr(), Not(HasSubstr("nicht beendet")));
  ::close(fd);
}

}  // namespace
}  // namespace orvex
