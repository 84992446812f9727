// The command line and the server's life cycle, run against the real executable.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

#include "integration/harness.h"
#include "platform/platform.h"

namespace orvex::itest {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Compared character by character with what the program prints, so a change to the program's help
// text has to be made here too.
const std::string kUsage =
    "ORVEX — Fahrzeugbestandswerkzeug\n"
    "\n"
    "Aufruf:\n"
    "  orvex [-config DATEI]                 Server starten\n"
    "  orvex [-config DATEI] init-admin      Admin-Account anlegen (Passwort aus\n"
    "                                        ORVEX_INIT_ADMIN_PASSWORD), falls keiner existiert\n"
    "  orvex [-config DATEI] reset-admin-password\n"
    "                                        Neues Passwort für \"admin\" erzeugen und anzeigen\n"
    "  orvex [-config DATEI] service ACTION  Windows-Dienste verwalten (ORVEX + ORVEXUpdate):\n"
    "                                        install | uninstall | start | stop\n"
    "  orvex [-config DATEI] update-apply    Vorgemerktes Update installieren (Windows, Admin)\n"
    "  orvex version                         Version ausgeben\n"
    "\n"
    "Optionen:\n"
    "  -config DATEI   Konfigurationsdatei mit KEY=VALUE-Zeilen (z. B. ORVEX_ADDR=:8080).\n"
    "                  Gesetzte Umgebungsvariablen haben Vorrang.\n"
    "  -service        Als Windows-Dienst laufen (setzt \"service install\" automatisch).\n";

// True when `text` consists of lines and one of them is a log line (date, time, blank)
// whose message matches `message` (ECMAScript syntax) as a whole.
bool hasLogLine(const std::string& text, const std::string& message) {
  // `message` becomes part of the expression as it is. Literal text with dots, brackets or bars
  // has to go through escape() first.
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" + message);
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (std::regex_match(l, line)) return true;
  return false;
}

// True when `text` is exactly one log line with that message.
bool isOneLogLine(const std::string& text, const std::string& message) {
  // One line break in total, and it is the last character. A second line or a missing line end
  // fails before the pattern is tried.
  return text.ends_with("\n") && std::count(text.begin(), text.end(), '\n') == 1 && hasLogLine(text, message);
}

std::string escape(std::string_view literal) {
  // Puts a backslash before each character with a meaning in a regex: "a.b" becomes "a\.b". In the
  // replacement, $& stands for the matched character.
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(std::string(literal), special, R"(\$&)");
}

// The release tool refuses notes that would make latest.json larger than installations read,
// and writes nothing then; ordinary notes sign.
TEST(CLI, ReleaseSignRefusesAManifestInstallationsCannotRead) {
  TempDir dir;
  // Has to come first, because both calls of sign below read this key.
  ASSERT_EQ(RunBinaryAt(ORVEX_RELEASE_BINARY, {"keygen", dir.File("release.key")}, dir.Path()).exit_code, 0);
  const std::string setup = dir.Write("orvex-setup-2027.1.1.1.exe", "setup");
  // 71680 characters, enough by themselves to make the manifest too large.
  const std::string long_notes = dir.Write("lang.txt", std::string(70 * 1024, 'n'));
  auto refused = RunBinaryAt(ORVEX_RELEASE_BINARY,
                             {"sign", "--key", dir.File("release.key"), setup, "2027.1.1.1", "--notes", long_notes},
                             dir.Path());
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_THAT(refused.err, HasSubstr("bitte die Notizen kürzen"));
  // The size has to be checked before anything is written, so a refused call leaves no manifest
  // that could be published by mistake.
  EXPECT_FALSE(std::filesystem::exists(dir.File("latest.json")));
  // Key, setup file and version stay the same and just the notes are shorter, so the refusal above
  // was due to their length.
  const std::string notes = dir.Write("kurz.txt", "Neue Suche nach FIN");
  auto signed_ = RunBinaryAt(ORVEX_RELEASE_BINARY,
                             {"sign", "--key", dir.File("release.key"), setup, "2027.1.1.1", "--notes", notes},
                             dir.Path());
  EXPECT_EQ(signed_.exit_code, 0) << signed_.err;
  EXPECT_THAT(ReadFile(dir.File("latest.json")), HasSubstr("Neue Suche nach FIN"));
}

TEST(CLI, Version) {
  // An empty -config counts as no file, words after the command are ignored, and a switch may be
  // given the value false. None of this may change the output.
  for (auto args : {std::vector<std::string>{"version"}, {"--config=", "version", "extra"}, {"-service=false", "version"}}) {
    auto r = RunBinary(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "2026.12.14.3\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(CLI, MissingConfigFailsBeforeTheCommand) {
  TempDir dir;
  // The name is relative and the program runs in `dir`, so the message expected below shows that
  // the path is made absolute before it is reported.
  auto r = RunBinary({"-config", "fehlt.conf", "version"}, {}, dir.Path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // The end is left open because the reason comes from the operating system. The empty output
  // above shows that the version command did not run.
  EXPECT_TRUE(isOneLogLine(r.err, "Konfiguration " + escape(dir.File("fehlt.conf")) + ": .+")) << r.err;
}

TEST(CLI, MalformedConfigLineNamesTheLine) {
  TempDir dir;
  dir.Write("orvex.conf", "# Kommentar\n\nORVEX_ADDR\n");
  auto r = RunBinary({"--config", "./orvex.conf", "version"}, {}, dir.Path());
  EXPECT_EQ(r.exit_code, 1);
  // The path was given as ./orvex.conf and is reported without the dot. EndsWith leaves room for
  // the time stamp in front.
  EXPECT_THAT(r.err, EndsWith("Konfiguration " + dir.File("orvex.conf") + ": Zeile 3: KEY=VALUE erwartet\n"));
}

TEST(CLI, UnknownCommand) {
  auto r = RunBinary({"frobnicate"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Unbekannter Befehl \"frobnicate\"\n\n" + kUsage);
  // A tab and a quote in the word are printed as \t and \", so that the complaint stays on one
  // readable line.
  auto q = RunBinary({"a\tb\"c"});
  EXPECT_THAT(q.err, StartsWith("Unbekannter Befehl \"a\\tb\\\"c\"\n\n"));
}

TEST(CLI, HelpAndOptionErrors) {
  // Asking for help is no error and ends with 0, yet the text goes to stderr as it does after a
  // mistake, and stdout stays empty.
  for (std::string help : {"-h", "-help", "--help", "--h"}) {
    auto r = RunBinary({help});
    EXPECT_EQ(r.exit_code, 0) << help;
    EXPECT_EQ(r.err, kUsage) << help;
    EXPECT_EQ(r.out, "");
  }
  // In this order: an unknown option, a missing value, a value that is no boolean, three dashes,
  // and an option without a name.
  for (auto args : {std::vector<std::string>{"-frob"}, {"-config"}, {"-service=vielleicht"}, {"---config", "x"},
                    {"-=x"}}) {
    auto r = RunBinary(args);
    EXPECT_EQ(r.exit_code, 2) << args[0];
    // One line of complaint, then the usage.
    ASSERT_THAT(r.err, EndsWith(kUsage)) << args[0];
    // The fatal check above ensures that the usage is at the end. Otherwise the subtraction could
    // wrap around for a short output.
    std::string complaint = r.err.substr(0, r.err.size() - kUsage.size());
    EXPECT_TRUE(complaint.size() > 1 && complaint.find('\n') == complaint.size() - 1) << complaint;
  }
}

TEST(CLI, ServiceWithoutAction) {
  auto r = RunBinary({"service"});
  EXPECT_EQ(r.exit_code, 1);
  // The blank before the colon is where the missing action would stand. The text needs escape()
  // because its brackets and bars have a meaning in a regex.
  EXPECT_TRUE(isOneLogLine(r.err, escape("service : unbekannte Aktion \"\" (install|uninstall|start|stop)"))) << r.err;
}

TEST(CLI, UpdateApplyWithoutPendingUpdateFails) {
  // The command writes its log into the working directory and needs a folder that only the
  // administrator can change. Where the machine offers none, the test is skipped and not failed.
  if (auto safe = platform::CheckOnlyAdminWrites(ProtectedBase()); !safe)
    GTEST_SKIP() << "update.log gehört in einen Ordner, den nur der Administrator ändert: " << safe.error().message;
  TempDir dir(ProtectedBase());  // update.log goes where only the administrator writes
  auto r = RunBinary({"update-apply"}, {}, dir.Path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(hasLogLine(r.err, "update-apply: kein vorgemerktes Update: .*")) << r.err;
}

// Started with -config, the server runs in the file's folder: the default database lands
// there, and the file's settings apply.
TEST(Lifecycle, ConfigFolderBecomesWorkingDirectory) {
  TempDir conf_dir;
  conf_dir.Write("orvex.conf", "ORVEX_ADDR=127.0.0.1:0\nORVEX_SESSION_TTL=90m\n");
  ServerProcess::Options o;
  o.args = {"-config", conf_dir.File("orvex.conf")};
  // Environment variables take precedence over the file, so the ones for the address and the
  // database have to be absent for the file and the default to show.
  o.unset = {"ORVEX_ADDR", "ORVEX_DB"};
  ServerProcess srv(o);
  ASSERT_TRUE(srv.Start()) << srv.Stderr();
  EXPECT_TRUE(std::filesystem::exists(conf_dir.File("orvex.db")));
  EXPECT_FALSE(std::filesystem::exists(srv.Dir() + "/orvex.db"));
  // The log names the address as configured, with port 0, and writes the 90m from the file as
  // 1h30m0s.
  EXPECT_TRUE(srv.WaitForStderr("ORVEX 2026.12.14.3 lauscht auf 127.0.0.1:0 (DB ./orvex.db, Session-TTL 1h30m0s)\n"))
      << srv.Stderr();
  EXPECT_EQ(srv.Stop(), 0);
}

TEST(Lifecycle, ServesAndStopsOnSIGTERM) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start()) << srv.Stderr();
  EXPECT_TRUE(srv.WaitForStderr("lauscht auf " + srv.Addr() + " (DB " + srv.DBPath() + ", Session-TTL 24h0m0s)\n"))
      << srv.Stderr();
  HttpClient http(srv.Port());
  auto r = http.Get("/static/gibt-es-nicht");
  EXPECT_EQ(r.status, 404) << r.error;
  EXPECT_EQ(r.body, "404 page not found\n");
  // The static files carry their content's tag; a browser holding it gets 304 without a body.
  for (const char* file : {"/static/style.css", "/static/pinnwand.js", "/static/orbitron-bold.woff2"}) {
    SCOPED_TRACE(file);
    auto full = http.Get(file);
    ASSERT_EQ(full.status, 200) << full.error;
    const std::string tag = full.Header("ETag");
    // 128 bits are 32 hex digits, and the two quotes make it 34 characters.
    EXPECT_TRUE(tag.size() == 34 && tag.front() == '"' && tag.back() == '"') << tag;  // 128 bits in hex, quoted
    // With no-cache a browser may keep the file but has to ask again before using it, which is
    // what makes the 304 below matter.
    EXPECT_EQ(full.Header("Cache-Control"), "no-cache");
    auto again = http.Get(file, {{"If-None-Match", tag}});
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
    EXPECT_EQ(again.Header("ETag"), tag);
  }
  EXPECT_TRUE(std::filesystem::exists(srv.DBPath())) << "the database is created and migrated at start";
  EXPECT_EQ(srv.Stop(), 0) << srv.Stderr();
  // Read after Stop(), when the server has written its last line.
  EXPECT_TRUE(hasLogLine(srv.Stderr(), "Shutdown\\.\\.\\.")) << srv.Stderr();
}

// An empty command word starts the server like none; Ctrl+C stops it like SIGTERM.
TEST(Lifecycle, EmptyCommandServesAndSIGINTStops) {
  ServerProcess::Options o;
  // One argument that is empty, which is not the same as no argument: the program has to recognise
  // the empty word and not reject it as an unknown command.
  o.args = {""};
  ServerProcess srv(o);
  ASSERT_TRUE(srv.Start()) << srv.Stderr();
  srv.Signal(SIGINT);
  EXPECT_EQ(srv.Wait(std::chrono::seconds(10)), 0);
  EXPECT_THAT(srv.Stderr(), HasSubstr(" Shutdown...\n"));
}

TEST(Lifecycle, SecondServerOnTheSamePortFails) {
  ServerProcess first;
  ASSERT_TRUE(first.Start()) << first.Stderr();
  ServerProcess::Options o;
  o.port = first.Port();
  ServerProcess second(o);
  // Here and in the other tests of a failing start, false is passed, and the outcome is taken from
  // Wait() as the exit code of a process that ends by itself.
  ASSERT_TRUE(second.Start(false));
  EXPECT_EQ(second.Wait(std::chrono::seconds(10)), 1) << second.Stderr();
  EXPECT_TRUE(hasLogLine(second.Stderr(), "Server: .*address already in use")) << second.Stderr();
  // "Shutdown" belongs to an orderly stop after a signal. A server that could not listen must not
  // report one.
  EXPECT_THAT(second.Stderr(), Not(HasSubstr("Shutdown")));
  // The first one is unharmed.
  HttpClient http(first.Port());
  // Even a 404 is an answer, so the first server is still listening and serving.
  EXPECT_EQ(http.Get("/static/x").status, 404);
  EXPECT_EQ(first.Stop(), 0);
}

// A port that is no number up to 65535 fails the start; the server never listens on another
// or a random port instead.
TEST(Lifecycle, BadPortInTheAddressFailsTheStart) {
  // Letters, a digit sequence with a letter behind it, numbers beyond the range, a negative number
  // and a letter o in place of a zero. 65536 is the first number that is too large.
  for (const char* addr : {":abc", ":18127x", "127.0.0.1:83686", ":-1", ":65536", "127.0.0.1:8o80"}) {
    SCOPED_TRACE(addr);
    ServerProcess::Options o;
    o.env = {{"ORVEX_ADDR", addr}};
    ServerProcess srv(o);
    ASSERT_TRUE(srv.Start(false));
    EXPECT_EQ(srv.Wait(std::chrono::seconds(10)), 1) << srv.Stderr();
    EXPECT_TRUE(hasLogLine(srv.Stderr(), "Server: listen tcp " + std::regex_replace(addr, std::regex("\\."), "\\.") + ": .*"))
        << srv.Stderr();
    EXPECT_THAT(srv.Stderr(), Not(HasSubstr("Shutdown")));
  }
}

TEST(Lifecycle, UnusableDatabaseFolderFailsStartUp) {
  ServerProcess::Options o;
  // The folder above the file does not exist, and the server has to give up with a single message.
  o.env = {{"ORVEX_DB", "/nonexistent-orvex-dir/sub/orvex.db"}};
  ServerProcess srv(o);
  ASSERT_TRUE(srv.Start(false));
  EXPECT_EQ(srv.Wait(std::chrono::seconds(10)), 1);
  EXPECT_TRUE(isOneLogLine(srv.Stderr(), "DB öffnen: .+")) << srv.Stderr();
}

TEST(Lifecycle, InvalidBackupTimeWarnsAndStarts) {
  ServerProcess::Options o;
  o.env = {{"ORVEX_BACKUP_TIME", "noon"}};
  ServerProcess srv(o);
  ASSERT_TRUE(srv.Start()) << srv.Stderr();
  // Unlike a bad port, a bad time does not stop the start: the server names the value, falls back
  // to 02:30 and runs on.
  EXPECT_THAT(srv.Stderr(), HasSubstr(" ORVEX_BACKUP_TIME \"noon\" ungültig — nehme 02:30\n"));
  EXPECT_EQ(srv.Stop(), 0);
}

}  // namespace
}  // namespace orvex::itest
