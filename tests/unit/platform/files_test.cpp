#include "platform/platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "unit/temp_dir.h"

namespace orvex::platform {
namespace {

namespace fs = std::filesystem;
using unittest::ReadFile;
using unittest::TempDir;
using unittest::WriteFile;

std::string readAll(InputFile& in) {
  std::string text;
  char buf[7];  // small on purpose: several reads
  for (;;) {
    auto n = in.Read(buf, sizeof buf);
    if (!n || *n == 0) return text;
    text.append(buf, *n);
  }
}

// What the web server's account could put where the update service reads: only a regular
// file with one name, reached without a link on the way, is opened. The update service's
// attack tests run the same through a second account; here each kind of stand-in once.
TEST(OpenUnfollowed, TakesOnlyARegularFileWithOneNameReachedWithoutLinks) {
  TempDir dir;
  fs::create_directories(dir.File("updates"));
  fs::create_directories(dir.File("elsewhere"));
  WriteFile(dir.File("elsewhere/secret"), "root only");
  WriteFile(dir.File("updates/pending.json"), "{\"ok\":true}");

  auto ok = OpenUnfollowed(dir.Path().string(), "updates/pending.json");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(readAll(**ok), "{\"ok\":true}");

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string relative;
    std::string error;  // the end of the message
  } cases[] = {
      {"a link as the file", [&] { fs::create_symlink(dir.File("elsewhere/secret"), dir.File("updates/link")); },
       "updates/link", "/updates/link: ist eine symbolische Verknüpfung — ihr wird nicht gefolgt"},
      {"a link as a folder on the way", [&] { fs::create_directory_symlink(dir.File("elsewhere"), dir.File("via")); },
       "via/secret", "/via: ist eine symbolische Verknüpfung — ihr wird nicht gefolgt"},
      {"a second name of a file elsewhere",
       [&] { fs::create_hard_link(dir.File("elsewhere/secret"), dir.File("updates/hard")); }, "updates/hard",
       "/updates/hard: hat weitere Namen (harte Verknüpfung) — nicht verwendet"},
      {"a FIFO, which would block", [&] { ASSERT_EQ(::mkfifo(dir.File("updates/fifo").c_str(), 0600), 0); },
       "updates/fifo", "/updates/fifo: keine reguläre Datei"},
      {"a folder", [] {}, "updates", "/updates: keine reguläre Datei"},
      {"a name that leaves the folder", [] {}, "updates/../elsewhere/secret", "/updates/..: verlässt den Ordner"},
      {"nothing", [] {}, "updates/missing", "/updates/missing: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto r = OpenUnfollowed(dir.Path().string(), c.relative);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.ends_with(c.error)) << r.error().message;
  }
}

TEST(WritingFiles, NeitherCreatingNorAppendingGoesThroughALink) {
  TempDir dir;
  WriteFile(dir.File("target"), "unchanged");
  fs::create_symlink(dir.File("target"), dir.File("update.log"));
  fs::create_symlink(dir.File("target"), dir.File("setup.exe"));
  fs::create_symlink(dir.File("nowhere"), dir.File("dangling"));

  EXPECT_FALSE(AppendUnfollowed(dir.File("update.log"), "line\r\n", 0644));
  EXPECT_FALSE(CreateExclusive(dir.File("setup.exe"), 0755));
  EXPECT_FALSE(CreateExclusive(dir.File("dangling"), 0755));
  EXPECT_FALSE(fs::exists(dir.File("nowhere")));
  EXPECT_EQ(ReadFile(dir.File("target")), "unchanged");

  // The ordinary ways: a new log gets its mode despite the umask, lines are appended.
  const mode_t old = ::umask(077);
  ASSERT_TRUE(AppendUnfollowed(dir.File("real.log"), "a\n", 0644));
  ASSERT_TRUE(AppendUnfollowed(dir.File("real.log"), "b\n", 0644));
  auto out = CreateExclusive(dir.File("copy"), 0755);
  ::umask(old);
  ASSERT_TRUE(out);
  ASSERT_TRUE((*out)->Write("xyz", 3));
  ASSERT_TRUE((*out)->Close());
  EXPECT_EQ(ReadFile(dir.File("real.log")), "a\nb\n");
  EXPECT_EQ(fs::status(dir.File("real.log")).permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(dir.File("copy")).permissions(), fs::perms(0755));
  EXPECT_FALSE(CreateExclusive(dir.File("copy"), 0755));  // never over an existing file
}

// The layout check also follows a link: a link of root's that leads into a folder others may
// write is as unsafe as that folder.
TEST(CheckOnlyAdminWrites, FollowsALinkToItsTarget) {
  TempDir dir;
  fs::create_directories(dir.File("safe"));
  fs::create_directories(dir.File("open"));
  fs::permissions(dir.File("open"), fs::perms::all);
  WriteFile(dir.File("open/orvex"), "");
  fs::create_symlink(dir.File("open/orvex"), dir.File("safe/orvex"));
  WriteFile(dir.File("safe/real"), "");
  const std::string top = dir.Path().string();
  EXPECT_TRUE(CheckOnlyAdminWrites(dir.File("safe/real"), top));
  auto r = CheckOnlyAdminWrites(dir.File("safe/orvex"), top);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, dir.File("open") + " ist für Gruppe oder andere beschreibbar (Rechte 0777) — bitte "
                                                  "\"chmod go-w " + dir.File("open") + "\"");
  // Without a top the walk goes up to "/", and a shared temporary folder such as /tmp is not
  // safe.
  struct stat st {};
  ASSERT_EQ(::stat(fs::temp_directory_path().c_str(), &st), 0);
  if ((st.st_mode & S_ISVTX) && (st.st_mode & S_IWOTH)) {
    auto tmp = CheckOnlyAdminWrites(dir.File("safe/real"));
    ASSERT_FALSE(tmp);
    EXPECT_NE(tmp.error().message.find("auch mit Sticky-Bit nicht sicher"), std::string::npos) << tmp.error().message;
  }
}

}  // namespace
}  // namespace orvex::platform
