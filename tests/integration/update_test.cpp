// The update routes of the real executable: the distribution folder under "/updates/" and
// "/download", the update page and its status JSON with updates switched off and on, and
// "update-apply" run by hand. The program trusts only its built-in release key, so a release
// signed by a test key is refused everywhere here; the accepted path runs in the update
// chain's browser test with the chain's test programs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "integration/harness.h"
#include "platform/platform.h"

namespace orvex {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using itest::HttpClient;
using itest::HttpResponse;

constexpr const char* kAdminPassword = "Update-Test-Passwort";

// A server with an administrator whose password is known, logged in; `env` on top.
struct AdminServer {
  explicit AdminServer(std::map<std::string, std::string> env) : server(options(std::move(env))) {
    auto init = itest::RunBinary({"init-admin"},
                                 {{"ORVEX_DB", server.DBPath()}, {"ORVEX_INIT_ADMIN_PASSWORD", kAdminPassword}},
                                 server.Dir());
    EXPECT_EQ(init.exit_code, 0) << init.err;
    EXPECT_TRUE(server.Start()) << server.Stderr();
    http = std::make_unique<HttpClient>(server.Port(), std::chrono::seconds(30));
    auto r = http->PostForm("/login", {{"username", "admin"}, {"password", kAdminPassword}});
    EXPECT_EQ(r.status, 303) << r.body;
    std::smatch m;
    const std::string account = http->Get("/account").body;
    static const std::regex token(R"(name="csrf_token" value="([^"]+)\")");
    if (std::regex_search(account, m, token)) csrf = m[1];
  }
  static itest::ServerProcess::Options options(std::map<std::string, std::string> env) {
    itest::ServerProcess::Options o;
    o.env = std::move(env);
    return o;
  }
  HttpResponse Post(const std::string& target) { return http->PostForm(target, {{"csrf_token", csrf}}); }

  itest::ServerProcess server;
  std::unique_ptr<HttpClient> http;
  std::string csrf;
};

TEST(UpdatesFolder, ServesFilesOnlyFromInsideTheFolder) {
  itest::TempDir outer;
  const std::string dir = outer.Path() + "/dist";
  ASSERT_TRUE(itest::PublishTestSignedRelease(dir));
  outer.Write("secret.txt", "GEHEIM");
  itest::ServerProcess::Options options;
  options.env = {{"ORVEX_UPDATES_DIR", dir}};
  itest::ServerProcess server(options);
  ASSERT_TRUE(server.Start()) << server.Stderr();
  EXPECT_TRUE(server.WaitForStderr("Update-Server: liefere " + dir + " unter /updates/ aus"));
  HttpClient http(server.Port());

  for (const char* folder : {"/updates/", "/updates/windows/", "/updates/windows"})
    EXPECT_EQ(http.Get(folder).status, 404) << folder;
  auto manifest = http.Get("/updates/windows/latest.json");
  EXPECT_EQ(manifest.status, 200);
  EXPECT_EQ(manifest.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(manifest.Header("X-Content-Type-Options"), "nosniff");
  auto setup = http.Get("/updates/windows/orvex-setup.exe");
  EXPECT_EQ(setup.status, 200);
  EXPECT_EQ(setup.body, "MZ setup");
  EXPECT_EQ(setup.Header("Cache-Control"), "public, max-age=86400");
  EXPECT_EQ(http.Get("/updates/windows/missing.exe").status, 404);

  for (const char* climb : {"/updates/../secret.txt", "/updates/windows/../../secret.txt", "/updates/..%2fsecret.txt",
                            "/updates/windows/..%2f..%2fsecret.txt", "/updates/%2e%2e/secret.txt",
                            "/updates/windows/%2e%2e/%2e%2e/secret.txt", "/updates//../secret.txt"}) {
    auto r = http.Get(climb);
    EXPECT_THAT(r.body, Not(HasSubstr("GEHEIM"))) << climb;
  }

  // Signed, but not with the program's own key: nothing is handed out.
  auto download = http.Get("/download");
  EXPECT_EQ(download.status, 404);
  EXPECT_EQ(download.body, "Zurzeit ist kein Download verfügbar.\n");
  EXPECT_EQ(download.Header("Cache-Control"), "no-store");
  EXPECT_THAT(http.Get("/login").body, Not(HasSubstr("login-download")));
  EXPECT_EQ(server.Stop(), 0);
}

TEST(UpdatesFolder, NoRoutesWithoutAFolder) {
  itest::ServerProcess server;
  ASSERT_TRUE(server.Start()) << server.Stderr();
  HttpClient http(server.Port());
  EXPECT_EQ(http.Get("/download").Header("Location"), "/login");
  EXPECT_EQ(http.Get("/updates/windows/latest.json").Header("Location"), "/login");
}

TEST(UpdatePage, SwitchedOff) {
  AdminServer s({});
  EXPECT_THAT(s.http->Get("/admin/update").body,
              HasSubstr("Die Update-Prüfung ist abgeschaltet (<code>ORVEX_UPDATE_DISABLED=true</code>)."));
  auto status = s.http->Get("/admin/update/status");
  EXPECT_EQ(status.body, "{\"state\":\"disabled\"}\n");
  EXPECT_EQ(status.Header("Cache-Control"), "no-store");
  EXPECT_EQ(status.Header("Content-Type"), "application/json");
  for (const char* post : {"/admin/update/check", "/admin/update/install"}) {
    auto r = s.Post(post);
    EXPECT_EQ(r.status, 303) << post;
    EXPECT_EQ(r.Header("Location"), "/admin/update") << post;
  }
}

// An installation whose update server was never reached: a calm note, not an error, and the
// card says the last check failed; asked by the administrator, one German message by cause.
// libcurl's English text stays in the log.
TEST(UpdatePage, WithoutAnUpdateServerOneCalmGermanMessage) {
  AdminServer s({{"ORVEX_UPDATE_DISABLED", ""},
                 {"ORVEX_UPDATE_URL", "http://127.0.0.1:1/updates/windows/latest.json"}});
  std::string page = s.http->Get("/admin/update").body;
  EXPECT_THAT(page, HasSubstr("<div class=\"flash flash-info update-not-yet\">Noch keine Verbindung zum Update-Server."));
  EXPECT_THAT(page, HasSubstr("Verbindung abgelehnt oder Server nicht erreichbar"));
  EXPECT_THAT(page, HasSubstr("<div class=\"update-meta update-failed\">fehlgeschlagen</div>"));
  EXPECT_THAT(page, Not(HasSubstr("flash-error")));
  EXPECT_THAT(page, Not(HasSubstr("von Hand ausführen")));  // no Windows advice on Linux
  for (const char* english : {"Failed to connect", "Could not", "Couldn't", "Connection refused"})
    EXPECT_THAT(page, Not(HasSubstr(english))) << english;

  auto r = s.Post("/admin/update/check");
  ASSERT_EQ(r.status, 303);
  page = s.http->Get(r.Header("Location")).body;
  std::vector<std::string> errors;
  static const std::regex error_box(R"(<div class="flash flash-error[^"]*">([^<]*)</div>)");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), error_box); it != std::sregex_iterator(); ++it)
    errors.push_back((*it)[1]);
  EXPECT_EQ(errors, std::vector<std::string>{
                        "Update-Server nicht erreichbar: Verbindung abgelehnt oder Server nicht erreichbar"});
  EXPECT_THAT(page, Not(HasSubstr("update-not-yet")));
  EXPECT_THAT(s.server.Stderr(), HasSubstr("Verbindung zu http://127.0.0.1:1/updates/windows/latest.json: "));
}

TEST(UpdatePage, RefusesAReleaseNotSignedWithTheBuiltInKey) {
  itest::TempDir dist;
  ASSERT_TRUE(itest::PublishTestSignedRelease(dist.Path()));
  // A second installation hands the folder out (on a port of its own choosing, so no other
  // process can take it first) and the first asks it for updates.
  itest::ServerProcess::Options hands_out;
  hands_out.env = {{"ORVEX_UPDATES_DIR", dist.Path()}};
  itest::ServerProcess distributor(hands_out);
  ASSERT_TRUE(distributor.Start()) << distributor.Stderr();
  AdminServer s({{"ORVEX_UPDATE_DISABLED", ""},
                 {"ORVEX_UPDATE_URL",
                  "http://127.0.0.1:" + std::to_string(distributor.Port()) + "/updates/windows/latest.json"}});
  // The first visit checks once; the refusal shows through the status.
  const std::string page = s.http->Get("/admin/update").body;
  EXPECT_THAT(page, HasSubstr("Update-Prüfung fehlgeschlagen: Manifest abgelehnt: Signatur ist ungültig"));
  EXPECT_THAT(page, HasSubstr("<div class=\"card-value\">2026.12.14.3</div>"));
  EXPECT_THAT(page, Not(HasSubstr("noch nie")));
  auto status = s.http->Get("/admin/update/status");
  EXPECT_THAT(status.body, HasSubstr("\"check_error\":\"Manifest abgelehnt: Signatur ist ungültig\""));
  EXPECT_THAT(status.body, HasSubstr("\"available\":false"));
  EXPECT_THAT(status.body, Not(HasSubstr("\"latest\"")));
  // Without an installed update service the page says why instead of offering an installation.
  std::smatch why;
  ASSERT_TRUE(std::regex_search(status.body, why, std::regex(R"re("can_install":false,"cannot_install":"([^"]+)")re")))
      << status.body;
  EXPECT_THAT(page, HasSubstr("<p class=\"update-meta\">" + why[1].str() + "</p>"));

  auto check = s.Post("/admin/update/check");
  EXPECT_EQ(check.Header("Location"),
            "/admin/update?err=Manifest+abgelehnt%3A+Signatur+ist+ung%C3%BCltig");
  auto install = s.Post("/admin/update/install");
  EXPECT_THAT(install.Header("Location"), StartsWith("/admin/update?err=Manifest+abgelehnt"));
  EXPECT_FALSE(std::filesystem::exists(s.server.Dir() + "/updates/pending.json"));
}

TEST(UpdateApply, WithoutPendingUpdateFailsAndLogs) {
  if (auto safe = platform::CheckOnlyAdminWrites(itest::ProtectedBase()); !safe)
    GTEST_SKIP() << "update.log gehört in einen Ordner, den nur der Administrator ändert: " << safe.error().message;
  itest::TempDir dir(itest::ProtectedBase());
  auto r = itest::RunBinary({"update-apply"}, {}, dir.Path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("update-apply: kein vorgemerktes Update: "));
  const std::string log = itest::ReadFile(dir.File("update.log"));
  EXPECT_THAT(log, HasSubstr(" FEHLER: kein vorgemerktes Update: "));
  EXPECT_THAT(log, testing::EndsWith("\r\n"));
}

}  // namespace
}  // namespace orvex
