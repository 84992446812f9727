// Service mode on Linux, run against the real executable: the log file with its rotation, the
// exit code of a failing server, a stop by the service manager, and the update service.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "integration/harness.h"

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
    dir.Write("orvex.conf", "ORVEX_DB=" + dir.File("missing/folder/orvex.db") + "\n");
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
  TempDir dir;
  dir.Write("orvex.conf", "");
  auto r = RunBinary({"-service", "-config", dir.File("orvex.conf"), "update-apply"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const std::string log = ReadFile(dir.File("update.log"));
  EXPECT_THAT(log, HasSubstr(" FEHLER: kein vorgemerktes Update: ")) << log;
}

}  // namespace
}  // namespace orvex::itest
