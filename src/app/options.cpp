/*
 * Turns the argument list into Options and makes paths absolute. ParseOptions walks the arguments
 * from the left, looks each name up in kFlags and stores its value; the first argument that is not
 * an option ends the walk, and the rest becomes the command word with its arguments. Nothing is
 * printed here: the caller gets an outcome and a complaint. AbsolutePath works on the text of the
 * path and reads only the working directory, so it must run before that directory changes.
 */
#include "app/app.h"

#include <algorithm>
#include <filesystem>

#include "common/files.h"

namespace orvex::app {

const std::string_view kUsage =
    "ORVEX — Fahrzeugbestandswerkzeug\n"
    "\n"
    "Aufruf:\n"
    "  orvex [-config DATEI]                 Server starten\n"
    "  orvex [-config DATEI] init-admin      Admin-Account anlegen (Passwort aus\n"
    "                                        ORVEX_INIT_ADMIN_PASSWORD), falls keiner existiert\n"
    "  orvex [-config DATEI] service ACTION  Windows-Dienste verwalten (ORVEX + ORVEXUpdate):\n"
    "                                        install | uninstall | start | stop\n"
    "  orvex [-config DATEI] update-apply    Vorgemerktes Update installieren (Windows, Admin)\n"
    "  orvex version                         Version ausgeben\n"
    "\n"
    "Optionen:\n"
    "  -config DATEI   Konfigurationsdatei mit KEY=VALUE-Zeilen (z. B. ORVEX_ADDR=:8080).\n"
    "                  Gesetzte Umgebungsvariablen haben Vorrang.\n"
    "  -service        Als Windows-Dienst laufen (setzt \"service install\" automatisch).\n";

namespace {

enum class Kind { Text, Switch };

struct Flag {
  std::string_view name;
  Kind kind;
  // The option's own help text; the usage text above replaces the parser's listing, so it
  // is not printed.
  std::string_view help;
};

// The kind alone decides where a value goes: a Switch sets options.service, a Text sets
// options.config. Another entry therefore needs its own assignment in ParseOptions.
constexpr Flag kFlags[] = {
    {"config", Kind::Text, "Konfigurationsdatei (KEY=VALUE)"},
    {"service", Kind::Switch, "als Windows-Dienst laufen (wird bei service install gesetzt)"},
};

// The boolean words a switch accepts after "=".
std::optional<bool> parseBool(std::string_view v) {
  // Exact spellings only: "True" matches, while "tRUE" or "yes" gives nullopt.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return std::nullopt;
}

}  // namespace

// Options are stored as they are read, so those before a Help or an Error are already set.
ParseOutcome ParseOptions(const std::vector<std::string>& argv, Options& options, std::string& complaint) {
  std::size_t i = 0;
  for (; i < argv.size(); ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the command word ("" and "-" included)
    std::string_view name = arg.substr(1);
    if (name[0] == '-') {
      name.remove_prefix(1);
      if (name.empty()) {  // "--" ends the options
        // Steps over the "--" itself, so that it does not become the command word.
        ++i;
        break;
      }
    }
    // Rejects "---x" and "-=x"; the name holds at least one character here.
    if (name[0] == '-' || name[0] == '=') {
      complaint = "fehlerhafte Option: " + std::string(arg);
      return ParseOutcome::Error;
    }
    std::optional<std::string_view> value;
    // Cuts at the first "=": "-config=a=b" gives "a=b". "-config=" gives an empty value, which
    // still counts as given.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Flag* flag = nullptr;
    for (const Flag& f : kFlags)
      if (f.name == name) flag = &f;
    if (!flag) {
      if (name == "h" || name == "help") return ParseOutcome::Help;
      complaint = "Option nicht definiert: -" + std::string(name);
      return ParseOutcome::Error;
    }
    // A switch never takes the next argument: "-service false" turns it on and leaves "false" as
    // the command word.
    if (flag->kind == Kind::Switch) {
      bool on = true;
      if (value) {
        auto b = parseBool(*value);
        if (!b) {
          complaint = "ungültiger Wahrheitswert \"" + std::string(*value) + "\" für -" + std::string(name);
          return ParseOutcome::Error;
        }
        on = *b;
      }
      options.service = on;
      continue;
    }
    if (!value) {
      if (i + 1 >= argv.size()) {
        complaint = "Option braucht einen Wert: -" + std::string(name);
        return ParseOutcome::Error;
      }
      // The next argument is taken as it is, even with a leading dash: "-config -service" names a
      // file "-service".
      value = argv[++i];
    }
    // A repeated option overwrites the earlier value.
    options.config = std::string(*value);
  }
  // For "-config x service stop", i is 2 and args becomes "service", "stop".
  options.args.assign(argv.begin() + static_cast<std::ptrdiff_t>(i), argv.end());
  return ParseOutcome::Ok;
}

std::optional<std::string> AbsolutePath(std::string_view path) {
  std::error_code ec;
  std::filesystem::path p = files::PathOf(path);
  if (!p.is_absolute()) {
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return std::nullopt;
    p = cwd / p;
  }
  // Purely textual: symbolic links are not followed and the path need not exist.
  const std::filesystem::path normal = p.lexically_normal();
  std::string out = files::TextOf(normal);
  // Trailing separators go, but not those of the root ("/", "C:\\").
  const std::size_t keep = std::max<std::size_t>(files::TextOf(normal.root_path()).size(), 1);
  while (out.size() > keep && (out.back() == '/' || out.back() == std::filesystem::path::preferred_separator))
    out.pop_back();
  return out;
}

}  // namespace orvex::app
