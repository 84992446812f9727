// Service mode on Linux, run against the real executable: the log file with its rotation, the
// exit code of a failing server, a stop by the service manager, and the update service.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "integration/harness.h"
#include "platform/platform.h"

namespace orvex::itest {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// A failing server in service mode ends with exit status 1 (systemd restarts it), logs why in
// orvex.log, and rotates an orvex.log only when it is larger than 10 MiB.
TEST(ServiceMode, FailingRunExitsWithOneAndRotatesTheLogAboveTenMebibytes) {
  struct Case {
    std::uintmax_t size;
    bool rotated;
  } cases[] = {{10485760, false}, {10485761, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    TempDir dir;
    // A folder where the database should be: the data folder exists, opening fails.
    fs::create_directories(dir.File("orvex.db"));
    dir.Write("orvex.conf", "ORVEX_DB=" + dir.File("orvex.db") + "\n");
    const std::string log = dir.File("orvex.log");
    { std::ofstream(log, std::ios::binary) << "alt\n"; }
    fs::resize_file(log, c.size);
    auto r = RunBinary({"-service", "-config", dir.File("orvex.conf")}, {{"ORVEX_UPDATE_DISABLED", "true"}});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.err, "");  // everything goes to the log file
    EXPECT_EQ(fs::exists(log + ".old"), c.rotated);
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(log + ".old"), c.size);
      EXPECT_EQ(modeOf(log), 0600u);
    } else {
      EXPECT_GT(fs::file_size(log), c.size);
    }
    std::ifstream in(log, std::ios::binary);
    if (!c.rotated) in.seekg(static_cast<std::streamoff>(c.size));
    std::string tail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_THAT(tail, HasSubstr(" Server beendet mit Fehler: DB öffnen: ")) << tail;
  }
}

TEST(ServiceMode, StopSignalEndsTheServiceWithZeroAndThePasswordStaysOutOfTheLog) {
  TempDir dir;
  dir.Write("orvex.conf", "ORVEX_DB=" + dir.File("orvex.db") + "\n");
  ServerProcess::Options o;
  o.args = {"-service", "-config", dir.File("orvex.conf")};
  o.dir = dir.Path();
  o.unset = {"ORVEX_DB"};
  o.log_file = dir.File("orvex.log");
  ServerProcess srv(o);
  ASSERT_TRUE(srv.Start()) << ReadFile(dir.File("orvex.log"));
  EXPECT_EQ(srv.Stop(), 0);
  const std::string log = ReadFile(dir.File("orvex.log"));
  EXPECT_THAT(log, HasSubstr(" lauscht auf "));
  EXPECT_THAT(log, HasSubstr(" Shutdown...\n"));
  EXPECT_THAT(log, HasSubstr("das Passwort steht in " + dir.File("initial-admin-password.txt")));
  EXPECT_THAT(log, Not(HasSubstr("Passwort:")));
  EXPECT_EQ(srv.Stdout(), "");
  const std::string secret = ReadFile(dir.File("initial-admin-password.txt"));
  EXPECT_THAT(secret, HasSubstr("Username: admin\nPasswort: "));
  EXPECT_EQ(modeOf(dir.File("initial-admin-password.txt")), 0600u);
  EXPECT_EQ(modeOf(dir.File("orvex.log")), 0600u);
}

TEST(ServiceMode, UpdateServiceWithoutPendingUpdateFailsWithOneAndLogsIt) {
  if (auto safe = platform::CheckOnlyAdminWrites(ProtectedBase()); !safe)
    GTEST_SKIP() << "update.log gehört in einen Ordner, den nur der Administrator ändert: " << safe.error().message;
  TempDir dir(ProtectedBase());
  dir.Write("orvex.conf", "");
  auto r = RunBinary({"-service", "-config", dir.File("orvex.conf"), "update-apply"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const std::string log = ReadFile(dir.File("update.log"));
  EXPECT_THAT(log, HasSubstr(" FEHLER: kein vorgemerktes Update: ")) << log;
}

// A server whose port is taken says why it stopped, never that it listens.
TEST(ServiceMode, TakenPortLogsTheErrorAndNotThatItListens) {
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  TempDir dir;
  dir.Write("orvex.conf", "ORVEX_DB=" + dir.File("orvex.db") + "\nORVEX_ADDR=127.0.0.1:" +
                              std::to_string(ntohs(addr.sin_port)) + "\n");
  auto r = RunBinary({"-service", "-config", dir.File("orvex.conf")}, {{"ORVEX_UPDATE_DISABLED", "true"}});
  ::close(holder);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const std::string log = ReadFile(dir.File("orvex.log"));
  EXPECT_THAT(log, HasSubstr(" Server beendet mit Fehler: Server: ")) << log;
  EXPECT_THAT(log, Not(HasSubstr(" lauscht auf "))) << log;
}

// ---- The layout of a Linux installation, tried from the web server's account ----
//
// Tests run as root here: the web server and the attacker are the user nobody, update-apply
// runs as root as its service does. Program and configuration folders are root's, the data
// folder nobody's; everything lies in the test's own folder inside the build folder (the shared
// /tmp is no place for folders that only root may change).

constexpr uid_t kNobody = 65534;

// Runs `script` with sh as the user nobody; its exit status.
int asNobody(const std::string& script) {
  auto r = platform::RunCommand(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c", script});
  EXPECT_TRUE(r) << r.error().message;
  return r ? r->exit_status : -1;
}

struct Installation {
  TempDir root{ProtectedBase()};
  std::string Etc() const { return root.File("etc"); }
  std::string Config() const { return root.File("etc/orvex.conf"); }
  std::string Data() const { return root.File("data"); }
  std::string Secret() const { return root.File("secret"); }  // root's alone

  Installation() {
    fs::create_directories(Etc());
    root.Write("etc/orvex.conf", "ORVEX_DB=" + Data() + "/orvex.db\n");
    fs::create_directories(Data() + "/updates");
    fs::create_directories(Secret());
    ::chmod(Secret().c_str(), 0700);
    for (const std::string& p : {Data(), Data() + "/updates"}) EXPECT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
    ::chmod(Data().c_str(), 0700);
    ::chmod((Data() + "/updates").c_str(), 0700);
  }
};

bool skipUnlessRoot() { return ::geteuid() != 0 || !platform::CheckOnlyAdminWrites(ProtectedBase()); }
#define SKIP_UNLESS_ROOT()                                                                              \
  if (skipUnlessRoot())                                                                                 \
  GTEST_SKIP() << "braucht root und einen Build-Ordner, den nur root ändern kann: der Webserver läuft " \
                  "als nobody, update-apply als root"

// The web server under its unit's restrictions that can be applied here: its own account, no
// new privileges, no capabilities, umask 0077, a configuration it cannot change. It serves,
// and writes only in its data folder, files for itself alone.
TEST(ServiceLayout, WebServerRunsAsItsAccountAndWritesOnlyItsDataFolder) {
  SKIP_UNLESS_ROOT();
  Installation inst;
  ServerProcess::Options o;
  o.args = {"-service", "-config", inst.Config()};
  o.dir = inst.Etc();
  o.unset = {"ORVEX_DB"};
  o.log_file = inst.Data() + "/orvex.log";
  o.as = Account{};
  ServerProcess srv(o);
  ASSERT_TRUE(srv.Start()) << ReadFile(inst.Data() + "/orvex.log");
  HttpClient http(srv.Port());
  EXPECT_EQ(http.Get("/login").status, 200);
  EXPECT_EQ(srv.Stop(), 0);
  EXPECT_THAT(ReadFile(inst.Data() + "/orvex.log"), HasSubstr(" lauscht auf "));
  std::vector<std::string> etc;
  for (const auto& e : fs::directory_iterator(inst.Etc())) etc.push_back(e.path().filename().string());
  EXPECT_EQ(etc, std::vector<std::string>{"orvex.conf"});
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(inst.Data())) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody) << e.path();
    EXPECT_EQ(st.st_mode & 077, 0u) << e.path();
    ++files;
  }
  EXPECT_GE(files, 3) << "database, log, password file";
}

// The first attack: a service folder the web server may write (the layout once asked for),
// with update.log made a link to a file of root's. update-apply writes nothing there and says
// why; the file stays as it was.
TEST(ServiceLayout, UpdateServiceRefusesALogFolderOfTheWebServer) {
  SKIP_UNLESS_ROOT();
  Installation inst;
  const std::string target = inst.Secret() + "/target";
  { std::ofstream(target) << "root's file\n"; }
  ASSERT_EQ(::chown(inst.Etc().c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(asNobody("ln -s " + target + " " + inst.Etc() + "/update.log"), 0);
  auto r = RunBinary({"-service", "-config", inst.Config(), "update-apply"}, {}, inst.Etc());
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(ReadFile(target), "root's file\n");
  EXPECT_THAT(r.err, HasSubstr("Update-Dienst: FEHLER: Ordner des Update-Protokolls " + inst.Etc() + " ist nicht geschützt: " +
                               inst.Etc() + " gehört dem Benutzer mit der Nummer 65534 statt root"))
      << r.err;
}

// The second: with the sound layout the web server owns the data folder and links pending.json
// to a file of root's; update-apply does not follow it and logs why in its own log.
TEST(ServiceLayout, UpdateServiceDoesNotFollowLinksInTheDataFolder) {
  SKIP_UNLESS_ROOT();
  Installation inst;
  const std::string target = inst.Secret() + "/pending.json";
  { std::ofstream(target) << "{}"; }
  ASSERT_EQ(asNobody("ln -s " + target + " " + inst.Data() + "/updates/pending.json"), 0);
  // And nothing of root's folders is the web server's to change.
  EXPECT_NE(asNobody("ln -s " + target + " " + inst.Etc() + "/update.log"), 0);
  auto r = RunBinary({"-service", "-config", inst.Config(), "update-apply"}, {}, inst.Etc());
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(ReadFile(target), "{}");
  const std::string log = ReadFile(inst.Etc() + "/update.log");
  EXPECT_THAT(log, HasSubstr(" FEHLER: kein vorgemerktes Update: open " + inst.Data() +
                             "/updates/pending.json: ist eine symbolische Verknüpfung — ihr wird nicht gefolgt\r\n"))
      << log;
  struct stat st {};
  ASSERT_EQ(::lstat((inst.Etc() + "/update.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

// The program in a folder the web server may write (installed without -config, as the layout
// once asked for): update-apply refuses before it reads anything, so nothing the web server
// placed beside the program runs.
TEST(ServiceLayout, UpdateServiceRefusesAProgramFolderOfTheWebServer) {
  SKIP_UNLESS_ROOT();
  Installation inst;
  const std::string prog = inst.root.File("prog");
  fs::create_directories(prog + "/update");
  fs::copy_file(ORVEX_BINARY, prog + "/orvex");
  ASSERT_EQ(::chown(prog.c_str(), kNobody, kNobody), 0);
  auto r = itest::RunBinaryAt(prog + "/orvex", {"-service", "-config", inst.Config(), "update-apply"}, inst.Etc());
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const std::string log = ReadFile(inst.Etc() + "/update.log");
  EXPECT_THAT(log, HasSubstr(" FEHLER: Programmordner " + prog + " ist nicht geschützt: " + prog +
                             " gehört dem Benutzer mit der Nummer 65534 statt root"))
      << log;
}

}  // namespace
}  // namespace orvex::itest
