/*
 * Follows settings from text to typed values: LoadFile merges KEY=VALUE lines into the process
 * environment without replacing what is already set, and Load turns the environment into a Config,
 * with defaults for values it does not accept. Tests of the file syntax therefore look at the
 * environment, while tests of the values set variables and call Load. As the environment outlives
 * a single test, the fixture clears it around each one. The backup time stays text in Config, and
 * its parser is checked separately with a table.
 */
#include "config/config.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace orvex::config {
namespace {

// A variable that a test sets, directly or through a file, must be listed here. One left over
// would count as already set and beat the file lines of a later test.
const char* const kVars[] = {"ORVEX_ADDR", "ORVEX_DB", "ORVEX_SESSION_TTL", "ORVEX_BEHIND_PROXY", "ORVEX_RPID",
                             "ORVEX_RPORIGIN", "ORVEX_UPDATE_URL", "ORVEX_UPDATE_DISABLED", "ORVEX_UPDATES_DIR",
                             "ORVEX_BACKUP_DIR", "ORVEX_BACKUP_KEEP", "ORVEX_BACKUP_TIME", "ORVEX_BACKUP_DISABLED",
                             "ORVEX_AGING_DAYS", "ORVEX_TEST_A", "ORVEX_TEST_B", "ORVEX_TEST_C"};

// Gives each test a cleared set of variables and a folder of its own.
class ConfigTest : public testing::Test {
 protected:
  // Clearing is needed here as well as in TearDown, because the shell that starts the tests may
  // have exported some of these variables.
  void SetUp() override {
    for (const char* v : kVars) ::unsetenv(v);
    // The process id and the test name keep test programs running at the same time out of each
    // other's folder.
    dir_ = std::filesystem::temp_directory_path() /
           ("orvex-config-" + std::to_string(::getpid()) + "-" + testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    for (const char* v : kVars) ::unsetenv(v);
    std::filesystem::remove_all(dir_);
  }
  // Writes to the same path on every call, so a new text replaces the previous one and a path
  // returned earlier then leads to the new content.
  std::string file(const std::string& content) {
    auto p = dir_ / "orvex.conf";
    // Binary mode keeps the line ends exactly as given. The unnamed stream is closed at the end of
    // this statement, so the content is on file before LoadFile opens it.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  // Keeps unset apart from empty; building a string from the null pointer that getenv returns
  // would be undefined.
  static std::string get(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "<unset>";
  }
  std::filesystem::path dir_;
};

TEST_F(ConfigTest, Defaults) {
  Config c = Load();
  EXPECT_EQ(c.Addr, ":8080");
  EXPECT_EQ(c.DBPath, "./orvex.db");
  EXPECT_EQ(c.SessionTTL, std::chrono::hours(24));
  EXPECT_FALSE(c.BehindProxy);
  EXPECT_EQ(c.RPID, "");
  EXPECT_TRUE(c.RPOrigins.empty());
  EXPECT_EQ(c.UpdateURL, "");
  EXPECT_FALSE(c.UpdateDisabled);
  EXPECT_EQ(c.UpdatesDir, "");
  EXPECT_EQ(c.BackupDir, "");
  EXPECT_EQ(c.BackupKeep, 14);
  EXPECT_EQ(c.BackupTime, "02:30");
  EXPECT_FALSE(c.BackupDisabled);
  EXPECT_EQ(c.AgingDays, 180);
}

TEST_F(ConfigTest, ValuesFromEnvironment) {
  ::setenv("ORVEX_ADDR", " 127.0.0.1:9000", 1);  // texts are not trimmed
  ::setenv("ORVEX_DB", "", 1);                   // empty means default
  ::setenv("ORVEX_RPORIGIN", "https://a.example, https://b.example,,", 1);
  ::setenv("ORVEX_BACKUP_TIME", "7:05", 1);
  Config c = Load();
  EXPECT_EQ(c.Addr, " 127.0.0.1:9000");
  EXPECT_EQ(c.DBPath, "./orvex.db");
  // The list is split at every comma and nothing is trimmed or dropped: three commas give four
  // entries, the second with its leading blank and the last two empty.
  EXPECT_EQ(c.RPOrigins, (std::vector<std::string>{"https://a.example", " https://b.example", "", ""}));
  EXPECT_EQ(c.BackupTime, "7:05");
}

TEST_F(ConfigTest, Booleans) {
  // Only the exact lower-case text counts as true; other spellings are taken as false without an
  // error.
  for (auto [value, want] : {std::pair{"true", true}, {"TRUE", false}, {"True", false}, {"1", false},
                             {"yes", false}, {"on", false}, {" true", false}, {"", false}}) {
    ::setenv("ORVEX_BEHIND_PROXY", value, 1);
    ::setenv("ORVEX_UPDATE_DISABLED", value, 1);
    ::setenv("ORVEX_BACKUP_DISABLED", value, 1);
    Config c = Load();
    EXPECT_EQ(c.BehindProxy, want) << value;
    EXPECT_EQ(c.UpdateDisabled, want) << value;
    EXPECT_EQ(c.BackupDisabled, want) << value;
  }
}

TEST_F(ConfigTest, BackupKeepAndAgingDays) {
  // A 0 in the second column means that the default is expected. An explicit plus sign is
  // accepted, while zero, negative, malformed and overflowing numbers all fall back.
  for (auto [value, want] : {std::pair{"7", 7}, {"+3", 3}, {"0", 0}, {"-2", 0}, {"abc", 0}, {"5x", 0},
                             {" 5", 0}, {"+-5", 0}, {"++5", 0}, {"99999999999999999999", 0}, {"", 0}}) {
    ::setenv("ORVEX_BACKUP_KEEP", value, 1);
    ::setenv("ORVEX_AGING_DAYS", value, 1);
    Config c = Load();
    // The same input is checked against two defaults: "7" gives 7 for both, "abc" gives 14 here
    // and 180 below.
    EXPECT_EQ(c.BackupKeep, want ? want : 14) << value;
    EXPECT_EQ(c.AgingDays, want ? want : 180) << value;
  }
}

TEST_F(ConfigTest, SessionTTL) {
  using namespace std::chrono;
  // The first pair spells out its type so that hours and minutes convert to nanoseconds. A bare
  // "8" lacks a unit and falls back to 24 hours, yet "0" is valid without one, and a negative
  // duration is passed on as it is.
  for (auto [value, want] : {std::pair<const char*, nanoseconds>{"8h", hours(8)}, {"90m", minutes(90)},
                             {"1h30m", minutes(90)}, {"8", hours(24)}, {"abc", hours(24)}, {"0", nanoseconds(0)},
                             {"-1h", -hours(1)}}) {
    ::setenv("ORVEX_SESSION_TTL", value, 1);
    EXPECT_EQ(Load().SessionTTL, want) << value;
  }
}

TEST_F(ConfigTest, FileSyntax) {
  // The byte-order mark stands before a comment, so that line is skipped only if the mark is
  // removed first. The last line ends in a carriage return without a line feed and must still be
  // read.
  std::string path = file(
      "\xEF\xBB\xBF# Kommentar\r\n"
      "\r\n"
      "  ORVEX_ADDR = 127.0.0.1:9000  \r\n"
      "ORVEX_DB=a=b.db # kein Kommentar\r\n"
      "ORVEX_BACKUP_DIR=\"D:\\Sicherung\"\r\n"
      "ORVEX_UPDATES_DIR='x'\n"
      "ORVEX_RPID=\"\n"
      "ORVEX_UPDATE_URL=\"\"\n"
      "ORVEX_TEST_A=\tnbsp\xC2\xA0\n"
      "ORVEX_ADDR=second\n"
      "ORVEX_TEST_B=ohne Zeilenende\r");
  ASSERT_TRUE(LoadFile(path).has_value());
  EXPECT_EQ(get("ORVEX_ADDR"), "127.0.0.1:9000");  // the first of two lines wins
  // The line is split at its first "=", and a "#" after the start of the line belongs to the
  // value.
  EXPECT_EQ(get("ORVEX_DB"), "a=b.db # kein Kommentar");
  // One enclosing pair of double quotes is removed and backslashes are kept literally. Single
  // quotes, as in the next value, are ordinary characters.
  EXPECT_EQ(get("ORVEX_BACKUP_DIR"), "D:\\Sicherung");
  EXPECT_EQ(get("ORVEX_UPDATES_DIR"), "'x'");
  // A lone quote has no partner, so it stays.
  EXPECT_EQ(get("ORVEX_RPID"), "\"");
  // The variable is set to an empty text here; had the line been ignored, get would return
  // "<unset>".
  EXPECT_EQ(get("ORVEX_UPDATE_URL"), "");
  // Trimming also takes the tab in front and the no-break space behind, which is two bytes in
  // UTF-8.
  EXPECT_EQ(get("ORVEX_TEST_A"), "nbsp");
  EXPECT_EQ(get("ORVEX_TEST_B"), "ohne Zeilenende");
}

TEST_F(ConfigTest, BomAndCRLFLoadLikePlainFile) {
  std::string plain = file("ORVEX_TEST_A=1\nORVEX_TEST_B=zwei\n");
  ASSERT_TRUE(LoadFile(plain).has_value());
  // The values are saved and the variables then unset, because the second load would otherwise
  // leave them alone and the comparison would prove nothing.
  std::string a = get("ORVEX_TEST_A"), b = get("ORVEX_TEST_B");
  ::unsetenv("ORVEX_TEST_A");
  ::unsetenv("ORVEX_TEST_B");
  ASSERT_TRUE(LoadFile(file("\xEF\xBB\xBFORVEX_TEST_A=1\r\nORVEX_TEST_B=zwei\r\n")).has_value());
  EXPECT_EQ(get("ORVEX_TEST_A"), a);
  EXPECT_EQ(get("ORVEX_TEST_B"), b);
}

TEST_F(ConfigTest, EnvironmentWinsEvenWhenEmpty) {
  ::setenv("ORVEX_ADDR", "", 1);
  ::setenv("ORVEX_DB", "env.db", 1);
  ASSERT_TRUE(LoadFile(file("ORVEX_ADDR=127.0.0.1:9000\nORVEX_DB=file.db\n")).has_value());
  Config c = Load();
  // The empty variable keeps the file's address out, and Load then reads empty as the default.
  EXPECT_EQ(c.Addr, ":8080");
  EXPECT_EQ(c.DBPath, "env.db");
}

TEST_F(ConfigTest, Errors) {
  auto missing = LoadFile((dir_ / "fehlt.conf").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Message().find("fehlt.conf"), std::string::npos);

  // A directory opens but cannot be read.
  EXPECT_FALSE(LoadFile(dir_.string()).has_value());

  // Comments and blank lines count too, so the line without "=" is number 7. Loading stops there
  // and the line after it is never applied.
  auto bad = LoadFile(file("# 1\n\n# 3\nORVEX_TEST_A=gesetzt\n\n   \nORVEX_ADDR\nORVEX_TEST_B=danach\n"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "Zeile 7: KEY=VALUE erwartet");
  EXPECT_EQ(get("ORVEX_TEST_A"), "gesetzt");  // lines before the fault stay merged
  EXPECT_EQ(get("ORVEX_TEST_B"), "<unset>");

  auto empty_key = LoadFile(file("=wert\n"));
  EXPECT_FALSE(empty_key.has_value());
}

TEST_F(ConfigTest, LineLengthLimit) {
  // The longest accepted line is 64 KiB including its line feed.
  const std::string key = "ORVEX_TEST_A=";
  std::string fits = key + std::string(64 * 1024 - 1 - key.size(), 'v');
  ASSERT_TRUE(LoadFile(file(fits + "\n")).has_value());
  EXPECT_EQ(get("ORVEX_TEST_A").size(), fits.size() - key.size());
  // One more "v" brings the line to 65537 bytes with its line feed, which must be reported as an
  // error and not cut short.
  auto too_long = LoadFile(file("ORVEX_TEST_C=1\n" + fits + "v\n"));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_NE(too_long.error().Message().find("64 KiB"), std::string::npos);
}

}  // namespace
}  // namespace orvex::config

namespace orvex::config {
namespace {

// Hours run from 0 to 23 and minutes from 0 to 59. Blanks and a plus sign may stand before a
// number and text after the minutes is ignored, so "7:5x" gives 7 and 5, but a blank before the
// colon is refused.
TEST(ParseBackupTime, Table) {
  struct Case {
    std::string in;
    bool ok;
    int hour, minute;
  } cases[] = {
      {"02:30", true, 2, 30}, {"7:05", true, 7, 5},     {"0:0", true, 0, 0},      {"23:59", true, 23, 59},
      {"07:05 Uhr", true, 7, 5}, {" 7: 05", true, 7, 5}, {"+7:05", true, 7, 5},  {"7:5x", true, 7, 5},
      {"24:00", false, 0, 0},  {"12:60", false, 0, 0},  {"-1:30", false, 0, 0},  {"noon", false, 0, 0},
      {"7", false, 0, 0},      {"7:", false, 0, 0},     {"7 :05", false, 0, 0},  {":30", false, 0, 0},
      {"7.05", false, 0, 0},   {"99999999999999999999:00", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto got = ParseBackupTime(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    // Rows that expect a refusal have no value to compare; their zeros are only fillers.
    if (got) {
      EXPECT_EQ(got->hour, c.hour) << c.in;
      EXPECT_EQ(got->minute, c.minute) << c.in;
    }
  }
}

}  // namespace
}  // namespace orvex::config
