// The portable file and process helpers (common/files.h, common/system.h) on Windows, run under
// wine in `make winfiles`: UTF-8 paths with umlauts through the wide-character API, exclusive
// creation, atomic replacement of a file that is open, folders below a drive, descriptors,
// the environment and the program's own arguments.
//
// Prints one line per check ("OK" or "FAIL" with what was seen) and ends with exit status 1
// when any check failed.
#include "common/win32.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/system.h"

namespace {

using namespace orvex;
using files::Access;
using files::Info;

int g_failures = 0;

bool check(bool cond, const std::string& name, const std::string& what = "") {
  std::printf("%s %s%s%s\n", cond ? "OK  " : "FAIL", name.c_str(), cond || what.empty() ? "" : ": ",
              cond ? "" : what.c_str());
  std::fflush(stdout);
  if (!cond) ++g_failures;
  return cond;
}

std::string slurp(const std::string& path) {
  std::string out;
  auto fd = files::Open(path, Access::Read);
  if (!fd) return "<" + fd.error().message() + ">";
  char buf[256];
  for (;;) {
    auto n = files::Read(*fd, buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  (void)files::Close(*fd);
  return out;
}

bool put(const std::string& path, std::string_view text, Access access = Access::Replace) {
  auto fd = files::Open(path, access, 0600);
  if (!fd) return false;
  const bool ok = files::WriteAll(*fd, text).has_value();
  return files::Close(*fd).has_value() && ok;
}

// The child's half of the arguments check: its first argument must arrive as UTF-8.
int argumentsChild(int argc, char** argv) {
  const std::vector<std::string> args = ProgramArguments(argc, argv);
  return args.size() == 2 && args[1] == "Zubehör Ä \"zitiert\"" ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "child") return argumentsChild(argc, argv);
  UseUtf8Console();

  // A fresh folder under the user's temporary folder, with an umlaut in its name.
  std::error_code ec;
  const std::string tmp = files::TextOf(std::filesystem::temp_directory_path(ec));
  const std::string base = tmp + "\\orvex-files-" + std::to_string(GetCurrentProcessId()) + " Zubehör Ä";
  std::filesystem::remove_all(files::PathOf(base), ec);

  // Paths.
  check(files::TextOf(files::PathOf("C:\\Zubehör Ä\\Größe.db")) == "C:\\Zubehör Ä\\Größe.db", "UTF-8-Pfad hin und zurück");
  check(files::PathOf("C:\\Zubeh\xc3\xb6r").native() == L"C:\\Zubeh\u00f6r", "UTF-8 wird UTF-16");
  check(files::TextOf(files::PathOf("a\xff" "b")) == "a\xef\xbf\xbd" "b", "ungültiges UTF-8 wird U+FFFD statt Ausnahme");

  // Folders: nested, below the drive, with either separator; an entry in the way.
  const std::string data = base + "\\Daten/Sicherungen";
  check(files::MakeFolders(data, 0700).has_value(), "MakeFolders legt verschachtelte Ordner an");
  check(files::MakeFolders(data, 0700).has_value(), "MakeFolders: vorhandene Ordner sind kein Fehler");
  check(files::Stat(data).has_value() && files::Stat(data)->type == Info::Type::Folder, "Stat: Ordner");
  std::string forward = base + "/vorwärts/unten";
  std::replace(forward.begin(), forward.end(), '\\', '/');
  check(files::MakeFolders(forward, 0700).has_value() && files::Stat(base + "\\vorwärts\\unten").has_value(),
        "MakeFolders mit Schrägstrichen ab dem Laufwerk");
  check(put(base + "\\datei", "x"), "Datei schreiben");
  auto blocked = files::MakeFolders(base + "\\datei\\unten", 0700);
  check(!blocked && blocked.error().code == std::errc::not_a_directory && blocked.error().path == base + "\\datei",
        "MakeFolders: Datei im Weg", blocked ? "angelegt" : blocked.error().path + ": " + blocked.error().code.message());

  // Exclusive creation.
  const std::string db = data + "\\orvex-20270101-120000-manual.db.part";
  auto fresh = files::Open(db, Access::CreateNew, 0600);
  check(fresh.has_value(), "CreateNew legt eine neue Datei an", fresh ? "" : fresh.error().message());
  if (fresh) {
    check(files::WriteAll(*fresh, "SQLite").has_value() && files::Sync(*fresh).has_value(), "schreiben und FlushFileBuffers");
    (void)files::Close(*fresh);
  }
  auto again = files::Open(db, Access::CreateNew, 0600);
  check(!again && again.error() == std::errc::file_exists, "CreateNew lehnt eine vorhandene Datei ab",
        again ? "geöffnet" : again.error().message());
  auto on_folder = files::Open(data, Access::CreateNew, 0600);
  check(!on_folder && on_folder.error() == std::errc::file_exists, "CreateNew lehnt einen Ordner ab",
        on_folder ? "geöffnet" : on_folder.error().message());
  auto read_folder = files::Open(data, Access::Read);
  check(!read_folder && read_folder.error() == std::errc::is_a_directory, "Ordner lesen: is_a_directory",
        read_folder ? "geöffnet" : read_folder.error().message());
  check(slurp(db) == "SQLite", "Inhalt unverändert");
  check(files::SyncFile(db).has_value(), "SyncFile");

  // Atomic replacement. Windows refuses to replace a file that someone holds open (share modes
  // allow deleting it, not reusing its name): that refusal must leave both files as they were.
  const std::string target = data + "\\pending.json";
  check(put(target, "alt") && put(target + ".tmp", "neu"), "Zieldatei und Ersatz");
  auto reader = files::Open(target, Access::Read);
  if (check(reader.has_value(), "Ziel zum Lesen geöffnet")) {
    auto refused = files::Rename(target + ".tmp", target);
    check(!refused || slurp(target) == "neu", "Rename über eine offene Datei: ganz oder gar nicht");
    if (!refused) check(slurp(target) == "alt" && slurp(target + ".tmp") == "neu", "abgelehnt: beide unverändert");
    (void)files::Close(*reader);
  }
  if (files::Stat(target + ".tmp")) {
    auto renamed = files::Rename(target + ".tmp", target);
    check(renamed.has_value(), "Rename ersetzt die Datei", renamed ? "" : renamed.error().message());
  }
  check(slurp(target) == "neu", "Rename: neuer Inhalt", slurp(target));
  check(!files::Stat(target + ".tmp"), "Rename: Quelle weg");
  auto held = files::Open(target, Access::Read);
  auto removed = files::Remove(target);
  check(removed.has_value(), "Remove einer offenen Datei", removed ? "" : removed.error().message());
  if (held) (void)files::Close(*held);
  check(!files::LinkStat(target), "Remove: Datei weg");
  auto missing = files::Rename(target, target + ".x");
  check(!missing && missing.error() == std::errc::no_such_file_or_directory, "Rename ohne Quelle",
        missing ? "umbenannt" : missing.error().message());

  // Descriptors: holes, lengths, reads at an offset, appending.
  const std::string upload = data + "\\upload-1.tmp";
  auto up = files::Open(upload, Access::CreateNew, 0600);
  if (check(up.has_value(), "Upload-Datei angelegt")) {
    const bool written = files::WriteAll(*up, "ab").has_value() && files::Skip(*up, 3).has_value() &&
                         files::WriteAll(*up, "c").has_value() && files::Truncate(*up, 8).has_value();
    check(written, "Skip, WriteAll, Truncate");
    auto info = files::InfoOf(*up);
    check(info && info->size == 8 && info->type == Info::Type::Regular, "InfoOf: Länge 8");
    (void)files::Close(*up);
  }
  check(slurp(upload) == std::string("ab\0\0\0c\0\0", 8), "Lücke liest sich als Nullen");
  auto in = files::Open(upload, Access::Read);
  if (check(in.has_value(), "Upload lesen")) {
    char buf[4] = {};
    auto at = files::ReadAt(*in, buf, 2, 5);
    check(at && std::string(buf, *at) == std::string("c\0", 2), "ReadAt ab Versatz 5");
    auto end = files::ReadAt(*in, buf, 4, 8);
    check(end && *end == 0, "ReadAt am Ende: 0");
    auto copy = files::Duplicate(*in);
    check(copy.has_value(), "Duplicate");
    if (copy) (void)files::Close(*copy);
    (void)files::Close(*in);
  }
  const std::string log = base + "\\orvex.log";
  check(put(log, "eins\n", Access::Append) && put(log, "zwei\n", Access::Append), "Append zweimal");
  check(slurp(log) == "eins\nzwei\n", "Append hängt an", slurp(log));
  auto stamp = files::Stat(log);
  const auto age = std::chrono::system_clock::now() - (stamp ? stamp->modified : std::chrono::sys_seconds{});
  check(stamp && age < std::chrono::hours(1) && age > -std::chrono::hours(1), "Stat: Änderungszeit");

  std::FILE* f = files::OpenStream(data + "\\Größe ß.txt", "wb");
  if (check(f != nullptr, "OpenStream mit Umlauten")) {
    std::fputs("äöü", f);
    std::fclose(f);
  }
  bool listed = false;
  for (const auto& e : std::filesystem::directory_iterator(files::PathOf(data), ec))
    listed = listed || files::TextOf(e.path().filename()) == "Größe ß.txt";
  check(listed, "Verzeichnisliste zeigt den UTF-8-Namen");

  auto temp = files::CreateTemp(data, "orvex-upload-");
  check(temp && files::TextOf(files::PathOf(temp->path).filename()).size() == 19, "CreateTemp");
  if (temp) (void)files::Close(temp->fd);

  // Errors in the system's words, comparable to std::errc.
  auto gone = files::Stat(base + "\\fehlt\\nicht.da");
  check(!gone && gone.error() == std::errc::no_such_file_or_directory && !gone.error().message().empty(),
        "Fehler: no_such_file_or_directory mit Text", gone ? "" : gone.error().message());

  // Environment: unset and empty differ, set values stay, UTF-8 values survive.
  const std::string var = "ORVEX_FILES_TEST";
  check(!GetEnv(var), "Variable nicht gesetzt");
  check(!SetEnvUnlessSet(var, "") && GetEnv(var) == std::optional<std::string>(""), "leerer Wert ist gesetzt");
  check(!SetEnvUnlessSet(var, "später") && GetEnv(var) == std::optional<std::string>(""), "gesetzter Wert bleibt");
  SetEnvironmentVariableW(L"ORVEX_FILES_TEST", nullptr);
  check(!SetEnvUnlessSet(var, "Zubehör Ä") && GetEnv(var) == std::optional<std::string>("Zubehör Ä"), "UTF-8-Wert");
  check(static_cast<bool>(SetEnvUnlessSet("A=B", "x")), "Name mit = abgelehnt");
  check(LocalTime(std::time(nullptr)).tm_year + 1900 >= 2024, "LocalTime");

  // The program's arguments: a child of this program gets an argument with umlauts, a blank
  // and quotes, and must read it back as UTF-8.
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) + L"\" child \"Zubeh\u00f6r \u00c4 \\\"zitiert\\\"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  DWORD code = 99;
  if (CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    WaitForSingleObject(pi.hProcess, 30000);
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  check(code == 0, "ProgramArguments liest UTF-8 aus der Befehlszeile", "Exit-Code " + std::to_string(code));

  std::filesystem::remove_all(files::PathOf(base), ec);
  std::printf("Windows-Dateitest: %s\n", g_failures == 0 ? "bestanden" : "FEHLGESCHLAGEN");
  return g_failures == 0 ? 0 : 1;
}
