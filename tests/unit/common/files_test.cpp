/*
 * Runs the files:: wrappers against a real temporary directory and the environment helpers against
 * the process's own environment. In the typical case a descriptor goes from Open through WriteAll
 * to Close, and the content is then checked by path, so the check does not depend on the
 * descriptor's position. Results are tested with ASSERT before the steps that need their value,
 * and failures are compared with portable std::errc conditions.
 */
#include "common/files.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "common/system.h"
#include "unit/temp_dir.h"

namespace orvex {
namespace {

using files::Access;
using files::Info;
using unittest::ReadFile;
using unittest::TempDir;
using unittest::WriteFile;

// Makes a single Read of at most max bytes and cuts the buffer to the count returned. A failed
// read is recorded without ending the test and yields an empty string.
std::string read(int fd, std::size_t max = 100) {
  std::string buf(max, '\0');
  auto n = files::Read(fd, buf.data(), buf.size());
  EXPECT_TRUE(n.has_value());
  buf.resize(n ? *n : 0);
  return buf;
}

// Exclusive creation: a taken name is refused whatever holds it, the file is owner-only, and
// nothing of the existing file changes.
TEST(FilesTest, CreateNewRefusesEveryTakenName) {
  TempDir dir;
  const std::string fresh = dir.File("neu.db");
  auto fd = files::Open(fresh, Access::CreateNew, 0600);
  ASSERT_TRUE(fd.has_value()) << fd.error().message();
  ASSERT_TRUE(files::WriteAll(*fd, "inhalt").has_value());
  ASSERT_TRUE(files::Close(*fd).has_value());
  struct stat st {};
  // Asks the system directly for the mode. The mask drops the file type bits that st_mode also
  // carries, so a regular file's 0100600 compares as 0600.
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The link dangles on purpose: a create that followed it would find the name free, succeed and
  // leave a file called "nirgends".
  std::filesystem::create_symlink(dir.File("nirgends"), dir.Path() / "link");
  std::filesystem::create_directory(dir.Path() / "ordner");
  // A regular file, a dangling link and a folder must all report the same file_exists, so a caller
  // needs just one check for a taken name.
  for (const std::string& taken : {fresh, dir.File("link"), dir.File("ordner")}) {
    auto again = files::Open(taken, Access::CreateNew, 0600);
    ASSERT_FALSE(again.has_value()) << taken;
    EXPECT_EQ(again.error(), std::errc::file_exists) << taken << ": " << again.error().message();
  }
  EXPECT_EQ(ReadFile(fresh), "inhalt");
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "nirgends"));  // the link was not followed
}

TEST(FilesTest, RenameReplacesTheTargetInOneStep) {
  TempDir dir;
  WriteFile(dir.File("pending.json.tmp"), "neu");
  WriteFile(dir.File("pending.json"), "alt");
  ASSERT_TRUE(files::Rename(dir.File("pending.json.tmp"), dir.File("pending.json")).has_value());
  EXPECT_EQ(ReadFile(dir.File("pending.json")), "neu");
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "pending.json.tmp"));
  // With no source the rename must fail before it touches the target, which is why the content is
  // read once more below.
  auto missing = files::Rename(dir.File("fehlt"), dir.File("pending.json"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(ReadFile(dir.File("pending.json")), "neu");
}

// A folder with umlauts and blanks: created with its parents, its files written, listed,
// looked at and read back under the same UTF-8 name.
TEST(FilesTest, Utf8PathsRoundTrip) {
  TempDir dir;
  const std::string base = files::TextOf(dir.Path());
  const std::string folder = base + "/Zubehör Ä/Sicherungen";
  // Neither of the two levels below base exists yet, so this one call has to create both.
  ASSERT_TRUE(files::MakeFolders(folder, 0700).has_value());
  ASSERT_TRUE(files::MakeFolders(folder, 0700).has_value());  // existing folders pass
  const std::string file = folder + "/Größe ß.db";
  auto fd = files::Open(file, Access::Replace, 0600);
  ASSERT_TRUE(fd.has_value()) << fd.error().message();
  ASSERT_TRUE(files::WriteAll(*fd, "äöü").has_value());
  ASSERT_TRUE(files::Close(*fd).has_value());

  auto info = files::Stat(file);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->type, Info::Type::Regular);
  // Sizes count bytes, not characters: three umlauts of two UTF-8 bytes each give 6.
  EXPECT_EQ(info->size, 6);
  EXPECT_EQ(files::Stat(folder)->type, Info::Type::Folder);

  // A set makes the check independent of listing order, and comparing it whole also shows that
  // nothing else was left in the folder.
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(files::PathOf(folder))) names.insert(files::TextOf(e.path().filename()));
  EXPECT_EQ(names, std::set<std::string>{"Größe ß.db"});
  // PathOf and TextOf must undo each other, both for a whole path and for one joined from parts.
  EXPECT_EQ(files::TextOf(files::PathOf(file)), file);
  EXPECT_EQ(files::TextOf(files::PathOf(folder) / files::PathOf("Größe ß.db")), file);

  std::FILE* f = files::OpenStream(file, "rb");
  ASSERT_NE(f, nullptr);
  // Zero-filled and larger than the six bytes read, so the text is still terminated when it is
  // turned into a string below.
  char buf[16] = {};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 6u);
  std::fclose(f);
  EXPECT_EQ(std::string(buf), "äöü");
}

TEST(FilesTest, MakeFoldersNamesTheEntryInTheWay) {
  TempDir dir;
  WriteFile(dir.File("datei"), "x");
  auto made = files::MakeFolders(dir.File("datei") + "/unten", 0700);
  ASSERT_FALSE(made.has_value());
  // The error carries the existing entry that blocks the way, not the longer path that was asked
  // for.
  EXPECT_EQ(made.error().path, dir.File("datei"));
  EXPECT_EQ(made.error().code, std::errc::not_a_directory);
}

// Positions: ReadAt leaves the position alone, Skip and Truncate leave zeros, Append writes at
// the end whatever the position.
TEST(FilesTest, DescriptorsReadAndWriteWhereTheySay) {
  TempDir dir;
  const std::string path = dir.File("upload-1.tmp");
  auto fd = files::Open(path, Access::CreateNew, 0600);
  ASSERT_TRUE(fd.has_value());
  ASSERT_TRUE(files::WriteAll(*fd, "ab").has_value());
  // After "ab" the position is 2; skipping 3 moves it to 5, where "c" lands and makes the size 6.
  // Truncating to 8 then lengthens the file by two zero bytes.
  ASSERT_TRUE(files::Skip(*fd, 3).has_value());
  ASSERT_TRUE(files::WriteAll(*fd, "c").has_value());
  ASSERT_TRUE(files::Truncate(*fd, 8).has_value());
  ASSERT_TRUE(files::Sync(*fd).has_value());
  ASSERT_TRUE(files::Close(*fd).has_value());
  // The explicit length is needed because a string built from the bare literal would end at the
  // first zero byte.
  EXPECT_EQ(ReadFile(path), std::string("ab\0\0\0c\0\0", 8));

  auto in = files::Open(path, Access::Read);
  ASSERT_TRUE(in.has_value());
  char buf[4] = {};
  // The count comes before the offset: two bytes from offset 5 are "c" and the first zero after
  // it.
  auto at = files::ReadAt(*in, buf, 2, 5);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(std::string(buf, *at), std::string("c\0", 2));
  // Offset 8 equals the size. Reading there succeeds with zero bytes and is not an error.
  EXPECT_EQ(*files::ReadAt(*in, buf, 4, 8), 0u);  // at the end
  // A duplicate shares its file offset with the original, so if ReadAt had moved it, the copy
  // would not start at 0. Closing the copy leaves the original open for InfoOf.
  auto copy = files::Duplicate(*in);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(read(*copy, 2), "ab");  // ReadAt did not move the shared position
  ASSERT_TRUE(files::Close(*copy).has_value());
  auto info = files::InfoOf(*in);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->size, 8);
  EXPECT_EQ(info->type, Info::Type::Regular);
  ASSERT_TRUE(files::Close(*in).has_value());

  // Each pass opens the log anew. The first creates it; the second must neither empty it nor write
  // over "eins" from the start.
  for (const char* line : {"eins\n", "zwei\n"}) {
    auto log = files::Open(dir.File("orvex.log"), Access::Append, 0600);
    ASSERT_TRUE(log.has_value());
    ASSERT_TRUE(files::WriteAll(*log, line).has_value());
    ASSERT_TRUE(files::Close(*log).has_value());
  }
  EXPECT_EQ(ReadFile(dir.File("orvex.log")), "eins\nzwei\n");
}

TEST(FilesTest, StatFollowsLinksAndLinkStatDoesNot) {
  TempDir dir;
  WriteFile(dir.File("ziel"), "12345");
  std::filesystem::create_symlink(dir.File("ziel"), dir.Path() / "link");
  EXPECT_EQ(files::Stat(dir.File("link"))->type, Info::Type::Regular);
  // Five is the length of the target's content; the link's own size would be the length of the
  // path it stores.
  EXPECT_EQ(files::Stat(dir.File("link"))->size, 5);
  EXPECT_EQ(files::LinkStat(dir.File("link"))->type, Info::Type::Link);
  auto missing = files::LinkStat(dir.File("fehlt"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  // Removing works on the link itself, so the target has to survive.
  ASSERT_TRUE(files::Remove(dir.File("link")).has_value());
  EXPECT_TRUE(std::filesystem::exists(dir.Path() / "ziel"));
}

TEST(FilesTest, TemporaryFilesAreNewAndDistinct) {
  TempDir dir;
  // Both calls use the same folder and prefix while the first file still exists. Each result holds
  // a path and an open descriptor that the caller must close.
  auto a = files::CreateTemp(files::TextOf(dir.Path()), "orvex-upload-");
  auto b = files::CreateTemp(files::TextOf(dir.Path()), "orvex-upload-");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->path, b->path);
  for (const auto* t : {&*a, &*b}) {
    const std::string name = files::TextOf(files::PathOf(t->path).filename());
    // The prefix has 13 characters, which leaves 6 generated ones to make up 19.
    EXPECT_TRUE(name.starts_with("orvex-upload-") && name.size() == 19) << name;
    EXPECT_EQ(files::Stat(t->path)->size, 0);
    ASSERT_TRUE(files::Close(t->fd).has_value());
  }
}

// Unset and empty differ; a set variable, even an empty one, is left alone.
TEST(SystemTest, EnvironmentKeepsWhatIsSet) {
  // The variable belongs to the whole process, so it is unset before and after to keep runs and
  // other tests independent.
  const std::string name = "ORVEX_FILES_TEST_VAR";
  ::unsetenv(name.c_str());
  EXPECT_FALSE(GetEnv(name).has_value());
  // The result is false on success, and also when a variable that is already set is left alone;
  // true means an error.
  EXPECT_FALSE(SetEnvUnlessSet(name, ""));
  EXPECT_EQ(GetEnv(name), std::optional<std::string>(""));
  EXPECT_FALSE(SetEnvUnlessSet(name, "später"));
  EXPECT_EQ(GetEnv(name), std::optional<std::string>(""));
  ::unsetenv(name.c_str());
  EXPECT_FALSE(SetEnvUnlessSet(name, "Zubehör"));
  EXPECT_EQ(GetEnv(name), std::optional<std::string>("Zubehör"));
  // A name containing "=" cannot be stored in the environment, so setting it must report an error.
  EXPECT_TRUE(SetEnvUnlessSet("A=B", "x"));
  ::unsetenv(name.c_str());
}

}  // namespace
}  // namespace orvex
