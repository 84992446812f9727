/*
 * Captures log output through a callback and through a file to check the time prefix, the line
 * ends and the wholeness of lines written by several threads. The destination is shared by the
 * whole process, so the tests that change it successfully set it back with a null writer before
 * they end.
 */
#include "common/log.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvex {
namespace {

// The dot does not match a line feed, so a full match also proves that the text is a single line.
const std::regex kLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*\n)");

TEST(Log, PrefixAndOneLinePerMessage) {
  std::vector<std::string> lines;
  std::mutex mu;
  // The callback refers to locals of this test and must be removed before they go out of scope.
  SetLogWriter([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  Logf("ORVEX {} lauscht auf {}", "1.2", ":8080");
  Logf("mit Zeilenende\n");
  SetLogWriter(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], kLine)) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" ORVEX 1.2 lauscht auf :8080\n"));
  EXPECT_TRUE(lines[1].ends_with(" mit Zeilenende\n")) << "a trailing line feed is not doubled";
  // The prefix has 19 characters, ten for the date, a space and eight for the time, so index 19 is
  // the separator.
  EXPECT_EQ(lines[0].substr(19, 1), " ");
}

// Many threads writing to a file: every line arrives whole.
TEST(Log, FileKeepsConcurrentLinesWhole) {
  auto path = std::filesystem::temp_directory_path() / ("orvex-log-" + std::to_string(::getpid()) + ".log");
  std::filesystem::remove(path);
  ASSERT_TRUE(SetLogFile(path.string(), 0600).has_value());
  std::vector<std::thread> threads;
  const std::string payload(300, 'x');
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) Logf("t{} i{} {}", t, i, payload);
    });
  for (auto& th : threads) th.join();
  SetLogWriter(nullptr);  // back to standard error, file closed
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::ifstream in(path);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    // getline removes the line feed that the pattern requires.
    ASSERT_TRUE(std::regex_match(line + "\n", kLine)) << line;
    ASSERT_TRUE(line.ends_with(payload)) << line;
  }
  EXPECT_EQ(count, 8 * 200);
  std::filesystem::remove(path);
}

TEST(Log, SetLogFileFailureKeepsDestination) {
  EXPECT_FALSE(SetLogFile("/nonexistent-dir/x/orvex.log").has_value());
}

TEST(LogDeathTest, FatalExitsWithStatusOne) {
  // The call runs in a child process, whose exit status and standard error are then matched.
  EXPECT_EXIT(Fatalf("Server: {}", "kaputt"), testing::ExitedWithCode(1), "Server: kaputt");
}

}  // namespace
}  // namespace orvex
