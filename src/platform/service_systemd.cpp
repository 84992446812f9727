// The service manager on Linux: unit files in the systemd folder, systemctl for the rest.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/platform.h"

namespace orvex::platform {
namespace {

namespace fs = std::filesystem;

// The one account for which no user is created and no User= line is written; systemd runs a system
// unit without User= as root.
constexpr const char* kRootAccount = "LocalSystem";

// What a unit file of ours holds. The file is the only state: every change reads it, edits it
// and writes it back whole.
struct Unit {
  ServiceConfig config;
  std::string description;
  bool delayed_start = false;
  // Without a value the unit gets no restart lines and no StartLimitIntervalSec.
  std::optional<Recovery> recovery;
  // Has no key of its own in the file; it is stored as the choice between Restart=on-failure and
  // on-abnormal.
  bool restart_on_exit_code = false;  // failure actions also for a non-zero exit code
};

// One argument of ExecStart in double quotes; systemd expands "%" specifiers and "$"
// variables, so both are doubled.
std::string quoteExecArg(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    // A raw line break would end the ExecStart line, so it becomes a backslash and an n. For
    // example, a"b$c is written as "a\"b$$c".
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%' || c == '$') out += c;
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// The inverse of quoteExecArg over a whole ExecStart line.
std::vector<std::string> splitExecLine(const std::string& line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    // Text that does not begin with a quote ends the parse, and the arguments read so far are
    // kept. An empty line gives an empty list.
    if (i >= line.size() || line[i] != '"') break;
    std::string arg;
    for (++i; i < line.size() && line[i] != '"'; ++i) {
      char c = line[i];
      // Undoes the escapes in one pass: backslash n gives a line break, any other escaped
      // character stands for itself, and of a doubled % or $ the second is skipped, so $$$$ gives
      // $$.
      if (c == '\\' && i + 1 < line.size()) {
        c = line[++i];
        if (c == 'n') c = '\n';
      } else if ((c == '%' || c == '$') && i + 1 < line.size() && line[i + 1] == c) {
        ++i;
      }
      arg += c;
    }
    ++i;  // closing quote
    args.push_back(std::move(arg));
  }
  return args;
}

// Where an installation keeps its files, as the unit's command line and the data folder say.
struct Layout {
  fs::path program;         // the executable
  fs::path config;          // the configuration file; empty without -config
  fs::path service_folder;  // that of the configuration file, else the program's folder
  fs::path data;            // the web server's data folder
};

Layout layoutOf(const ServiceConfig& c, const std::string& data_dir) {
  Layout l;
  l.program = fs::path(c.executable).lexically_normal();
  for (std::size_t i = 0; i + 1 < c.arguments.size(); ++i)
    if (c.arguments[i] == "-config") l.config = fs::path(c.arguments[i + 1]).lexically_normal();
  l.service_folder = (l.config.empty() ? l.program : l.config).parent_path();
  l.data = fs::path(data_dir).lexically_normal();
  return l;
}

// `inner` is `outer` or lies below it.
bool within(const fs::path& inner, const fs::path& outer) {
  const fs::path rel = inner.lexically_relative(outer);
  return !rel.empty() && *rel.begin() != "..";
}

// One path of a list setting (ReadWritePaths=) in double quotes; "%" starts a specifier there.
std::string quotePath(const fs::path& path) {
  std::string out = "\"";
  for (char c : path.string()) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += c;
    out += c;
  }
  return out + "\"";
}

// The restrictions both units share: nothing they do needs more of the system. The folders they
// may write are named by the caller (ProtectSystem=strict makes everything else read-only).
void renderSandbox(std::ostringstream& out, const std::vector<fs::path>& writable) {
  out << "NoNewPrivileges=yes\n"
      << "ProtectSystem=strict\n"
      << "ReadWritePaths=";
  for (std::size_t i = 0; i < writable.size(); ++i) out << (i ? " " : "") << quotePath(writable[i]);
  out << "\n"
      << "ProtectHome=yes\n"
      << "PrivateTmp=yes\n"
      << "PrivateDevices=yes\n"
      << "ProtectKernelTunables=yes\n"
      << "ProtectKernelModules=yes\n"
      << "ProtectKernelLogs=yes\n"
      << "ProtectControlGroups=yes\n"
      << "ProtectClock=yes\n"
      << "ProtectHostname=yes\n"
      << "RestrictNamespaces=yes\n"
      << "RestrictRealtime=yes\n"
      << "RestrictSUIDSGID=yes\n"
      << "LockPersonality=yes\n"
      << "MemoryDenyWriteExecute=yes\n"
      << "SystemCallArchitectures=native\n"
      << "SystemCallFilter=@system-service\n"
      << "SystemCallFilter=~@privileged @resources\n"
      << "SystemCallErrorNumber=EPERM\n";
}

// The web server: an unprivileged account without any capability (it listens on 8080, no low
// port), which writes only its data folder and reaches the network and, for systemctl, D-Bus.
void renderWebSandbox(std::ostringstream& out, const Layout& l) {
  out << "UMask=0077\n"
      << "CapabilityBoundingSet=\n"
      << "AmbientCapabilities=\n";
  renderSandbox(out, {l.data});
  out << "ProtectProc=invisible\n"
      << "ProcSubset=pid\n"
      << "PrivateIPC=yes\n"
      << "RemoveIPC=yes\n"
      << "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n";
}

// The update service runs as root but needs no network: it reads the web server's files (the
// one capability it keeps), writes its log in the service folder and the work folder beside
// the program, and starts the setup, which replaces the program there and calls systemctl
// over the local socket. The setup outlives this oneshot unit (KillMode=process), as it
// leaves the service's job on Windows; the files it writes must stay readable for the web
// server (UMask=0022).
void renderUpdateSandbox(std::ostringstream& out, const Layout& l) {
  out << "KillMode=process\n"
      << "UMask=0022\n"
      << "CapabilityBoundingSet=CAP_DAC_READ_SEARCH\n";
  std::vector<fs::path> writable = {l.program.parent_path()};
  if (l.service_folder != l.program.parent_path()) writable.push_back(l.service_folder);
  renderSandbox(out, writable);
  out << "PrivateNetwork=yes\n"
      << "IPAddressDeny=any\n"
      << "RestrictAddressFamilies=AF_UNIX\n";
}

std::string renderUnit(const Unit& u, const std::string& user, const std::string& data_dir) {
  const bool automatic = u.config.start_type == StartType::Automatic;
  std::ostringstream out;
  out << "# Erzeugt von \"orvex service install\"; wird bei jeder Installation neu geschrieben.\n"
      << "[Unit]\n"
      << "Description=" << u.description << "\n"
      << "X-ORVEX-DisplayName=" << u.config.display_name << "\n"
      << "X-ORVEX-Account=" << u.config.account << "\n";
  if (u.delayed_start) out << "After=network-online.target\nWants=network-online.target\n";
  // The last restart delay repeats for every further failure: restarts never give up.
  if (u.recovery) out << "StartLimitIntervalSec=0\n";
  out << "\n[Service]\n" << "Type=" << (automatic ? "simple" : "oneshot") << "\n" << "ExecStart=";
  out << quoteExecArg(u.config.executable);
  for (const auto& a : u.config.arguments) out << ' ' << quoteExecArg(a);
  out << "\n";
  const Layout layout = layoutOf(u.config, data_dir);
  if (u.config.account != kRootAccount) {
    out << "User=" << user << "\nGroup=" << user << "\n";
    renderWebSandbox(out, layout);
  } else {
    renderUpdateSandbox(out, layout);
  }
  if (u.recovery && !u.recovery->restart_delays.empty()) {
    out << "Restart=" << (u.restart_on_exit_code ? "on-failure" : "on-abnormal") << "\n"
        << "RestartSec=" << u.recovery->restart_delays.front().count() << "\n"
        << "X-ORVEX-RestartDelays=";
    for (std::size_t i = 0; i < u.recovery->restart_delays.size(); ++i)
      out << (i ? " " : "") << u.recovery->restart_delays[i].count();
    out << "\nX-ORVEX-ResetPeriod=" << u.recovery->reset_period.count() << "\n";
  }
  if (automatic) out << "\n[Install]\nWantedBy=multi-user.target\n";
  return out.str();
}

// Keys of all sections land in one map, so a key name must not be used in two sections with
// different meanings; of duplicates the last one wins.
Unit parseUnit(const std::string& name, const std::string& text) {
  Unit u;
  u.config.name = name;
  u.config.start_type = StartType::OnDemand;
  std::istringstream in(text);
  std::string line;
  std::map<std::string, std::string> kv;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || line[0] == '[' || eq == std::string::npos) continue;
    // Only the first equals sign splits, so an argument such as "--port=80" in ExecStart stays
    // whole.
    kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  u.description = kv["Description"];
  u.config.display_name = kv["X-ORVEX-DisplayName"];
  u.config.account = kv["X-ORVEX-Account"];
  // Presence is tested with count, because kv[...] would insert the missing key and make a later
  // test succeed.
  u.delayed_start = kv.count("After") > 0;
  if (kv.count("WantedBy")) u.config.start_type = StartType::Automatic;
  auto args = splitExecLine(kv["ExecStart"]);
  if (!args.empty()) {
    u.config.executable = args.front();
    u.config.arguments.assign(args.begin() + 1, args.end());
  }
  if (kv.count("Restart")) {
    Recovery r;
    std::istringstream delays(kv["X-ORVEX-RestartDelays"]);
    long long d = 0;
    while (delays >> d) r.restart_delays.emplace_back(d);
    // A missing or unreadable number gives 0.
    r.reset_period = std::chrono::seconds(std::atoll(kv["X-ORVEX-ResetPeriod"].c_str()));
    u.recovery = r;
    u.restart_on_exit_code = kv["Restart"] == "on-failure";
  }
  return u;
}

// The rights an SDDL text grants LocalService ("LS"): systemctl verbs for the polkit rule.
std::vector<std::string> verbsForLocalService(const std::string& sddl) {
  // Traced for "D:(A;;RPWP;;;LS)(A;;RP;;;BA)": the first entry splits into six fields with the
  // rights RPWP, which give start and stop; the second is skipped because its account is not LS.
  // Other rights add no verb.
  std::vector<std::string> verbs;
  std::size_t pos = 0;
  while ((pos = sddl.find('(', pos)) != std::string::npos) {
    auto end = sddl.find(')', pos);
    if (end == std::string::npos) break;
    // An ACE reads type;flags;rights;object;inherited object;account.
    std::vector<std::string> f;
    std::stringstream ace(sddl.substr(pos + 1, end - pos - 1));
    for (std::string part; std::getline(ace, part, ';');) f.push_back(part);
    pos = end;
    if (f.size() != 6 || f[0] != "A" || f[5] != "LS") continue;
    // Rights are two-letter codes written without separators, hence the step of two; a single
    // letter left at the end is ignored.
    for (std::size_t i = 0; i + 1 < f[2].size(); i += 2) {
      const std::string right = f[2].substr(i, 2);
      if (right == "RP") verbs.push_back("start");
      if (right == "WP") verbs.push_back("stop");
    }
  }
  return verbs;
}

// Needs at least one verb: an empty list would leave "&& ()", which is not valid JavaScript.
// SetAccessRules removes the rule file in that case. When the condition does not hold the function
// returns nothing, and polkit goes on to its other rules.
std::string renderPolkitRule(const std::string& unit, const std::string& user, const std::vector<std::string>& verbs) {
  std::ostringstream out;
  out << "// Erzeugt von \"orvex service install\": der Webserver (Benutzer " << user << ") darf " << unit
      << " nur so steuern.\n"
      << "polkit.addRule(function(action, subject) {\n"
      << "  if (action.id == \"org.freedesktop.systemd1.manage-units\" &&\n"
      << "      action.lookup(\"unit\") == \"" << unit << "\" &&\n"
      << "      subject.user == \"" << user << "\" && (";
  for (std::size_t i = 0; i < verbs.size(); ++i)
    out << (i ? " || " : "") << "action.lookup(\"verb\") == \"" << verbs[i] << "\"";
  out << ")) {\n    return polkit.Result.YES;\n  }\n});\n";
  return out.str();
}

// The temporary file lies in the same folder as the target, so the rename stays within one file
// system and replaces the old file in one step; a reader sees either the old content or the new.
SysStatus writeFileAtomic(const fs::path& path, const std::string& content) {
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    // Brings a write error, such as a full disk, into the stream state before it is tested; the
    // destructor would swallow it. The block then closes the file ahead of the rename.
    out.flush();
    if (!out) return SysFail(0, "schreiben " + tmp.string() + " fehlgeschlagen");
  }
  std::error_code ec;
  // Mode 0644, set before the rename so that the file has its rights when it appears under its
  // final name.
  fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                  ec);
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return SysFail(0, "umbenennen nach " + path.string() + ": " + ec.message());
  }
  return {};
}

std::unexpected<SysError> missing() {
  return SysFail(kErrorServiceDoesNotExist, "The specified service does not exist as an installed service.");
}

class SystemdServiceManager : public ServiceManager {
 public:
  explicit SystemdServiceManager(SystemdOptions options) : opts_(std::move(options)) {}

  SysStatus Open(const std::string& name) override {
    // Looks at the unit file alone; systemd is not asked.
    if (!fs::exists(unitPath(name))) return missing();
    return {};
  }

  SysStatus Create(const ServiceConfig& config) override {
    if (fs::exists(unitPath(config.name)))
      return SysFail(kErrorServiceExists, "The specified service already exists.");
    if (auto r = prepareLayout(config); !r) return r;
    Unit u;
    u.config = config;
    if (auto r = save(u); !r) return r;
    if (config.start_type == StartType::Automatic) return systemctl({"enable", UnitName(config.name)});
    return {};
  }

  SysStatus ChangeConfig(const ServiceConfig& config) override {
    auto u = load(config.name);
    if (!u) return std::unexpected(u.error());
    if (auto r = prepareLayout(config); !r) return r;
    const StartType before = u->config.start_type;
    u->config = config;
    if (auto r = save(*u); !r) return r;
    if (config.start_type == StartType::Automatic) return systemctl({"enable", UnitName(config.name)});
    if (before == StartType::Automatic) return systemctl({"disable", UnitName(config.name)});
    return {};
  }

  SysResult<ServiceConfig> QueryConfig(const std::string& name) override {
    auto u = load(name);
    if (!u) return std::unexpected(u.error());
    return u->config;
  }

  SysStatus SetDescription(const std::string& name, const std::string& description) override {
    return edit(name, [&](Unit& u) { u.description = description; });
  }
  SysStatus SetDelayedStart(const std::string& name, bool delayed) override {
    return edit(name, [&](Unit& u) { u.delayed_start = delayed; });
  }
  SysStatus SetRecovery(const std::string& name, const Recovery& recovery) override {
    return edit(name, [&](Unit& u) { u.recovery = recovery; });
  }
  SysStatus SetFailureActionsOnNonCrash(const std::string& name, bool on) override {
    // Call this after SetRecovery with at least one delay: the flag is stored in the Restart=
    // line, which renderUnit writes only then.
    return edit(name, [&](Unit& u) { u.restart_on_exit_code = on; });
  }

  SysStatus SetAccessRules(const std::string& name, const std::string& sddl) override {
    if (auto r = Open(name); !r) return r;
    const auto verbs = verbsForLocalService(sddl);
    std::error_code ec;
    // Without a granted verb no rule may remain from an earlier call, so the file is removed; that
    // none existed is no error.
    if (verbs.empty()) {
      fs::remove(rulePath(name), ec);
      return {};
    }
    fs::create_directories(opts_.polkit_dir, ec);
    return writeFileAtomic(rulePath(name), renderPolkitRule(UnitName(name), opts_.user, verbs));
  }

  // The order matters: disable runs while the unit file still exists, and the reload comes last so
  // that systemd forgets the removed unit. The result of disable is ignored, so it cannot hold up
  // the deletion. A running process is not stopped here.
  SysStatus Delete(const std::string& name) override {
    if (auto r = Open(name); !r) return r;
    (void)systemctl({"disable", UnitName(name)});
    std::error_code ec;
    fs::remove(rulePath(name), ec);
    if (!fs::remove(unitPath(name), ec) || ec)
      return SysFail(0, "löschen " + unitPath(name).string() + ": " + ec.message());
    return systemctl({"daemon-reload"});
  }

  SysStatus Start(const std::string& name) override {
    // The start type is needed for the choice of command below, so the unit is loaded in addition
    // to querying its state.
    auto u = load(name);
    if (!u) return std::unexpected(u.error());
    auto status = Query(name);
    if (!status) return std::unexpected(status.error());
    // An on-demand unit is a oneshot, which systemd shows as activating while it works;
    // StartPending therefore has to count as running too.
    if (status->state == ServiceState::Running || status->state == ServiceState::StartPending)
      return SysFail(kErrorServiceAlreadyRunning, "An instance of the service is already running.");
    // A long-running service's start returns once it has been started; a oneshot one would
    // block until it finished, so it is only queued.
    if (u->config.start_type == StartType::OnDemand) return systemctl({"start", "--no-block", UnitName(name)});
    return systemctl({"start", UnitName(name)});
  }

  SysStatus Stop(const std::string& name) override {
    auto status = Query(name);
    if (!status) return std::unexpected(status.error());
    if (status->state == ServiceState::Stopped) return SysFail(kErrorServiceNotActive, "The service has not been started.");
    // A service in StopPending passes the test above and is sent the stop again.
    return systemctl({"stop", "--no-block", UnitName(name)});
  }

  SysResult<ServiceStatus> Query(const std::string& name) override {
    if (auto r = Open(name); !r) return std::unexpected(r.error());
    auto r = opts_.run({"systemctl", "show", "--property=LoadState,ActiveState,SubState,Result,ExecMainStatus",
                        UnitName(name)});
    if (!r) return std::unexpected(r.error());
    if (r->exit_status != 0) return SysFail(0, "systemctl show: " + trimmed(r->output));
    std::map<std::string, std::string> kv;
    std::istringstream in(r->output);
    for (std::string line; std::getline(in, line);) {
      auto eq = line.find('=');
      if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // systemctl show ends with status 0 even for a unit systemd does not know, so the exit status
    // alone does not reveal it.
    if (kv["LoadState"] == "not-found") return missing();
    ServiceStatus st;
    // The reference stays valid although later kv[...] lookups may insert keys, because std::map
    // does not move its elements.
    const std::string& active = kv["ActiveState"];
    if (active == "active" || active == "reloading") st.state = ServiceState::Running;
    else if (active == "activating") st.state = ServiceState::StartPending;
    else if (active == "deactivating") st.state = ServiceState::StopPending;
    else st.state = ServiceState::Stopped;
    // Between two automatic restarts the service is down.
    if (kv["SubState"] == "auto-restart") st.state = ServiceState::Stopped;
    // A stopped unit whose result is neither success nor empty has failed, and callers recognise
    // that by a non-zero code. Exit status 3 is passed on as 3; a failure that left status 0
    // becomes 1, so it is not taken for success.
    if (st.state == ServiceState::Stopped && kv["Result"] != "success" && !kv["Result"].empty()) {
      const int code = std::atoi(kv["ExecMainStatus"].c_str());
      st.service_exit_code = code > 0 ? static_cast<std::uint32_t>(code) : 1;
      st.win32_exit_code = 1066;  // as Windows reports a service's own exit code
    }
    return st;
  }

 private:
  fs::path unitPath(const std::string& name) const { return fs::path(opts_.unit_dir) / UnitName(name); }
  fs::path rulePath(const std::string& name) const {
    // Cuts off the 8 characters of ".service": orvex-update.service gives 50-orvex-update.rules.
    return fs::path(opts_.polkit_dir) / ("50-" + UnitName(name).substr(0, UnitName(name).size() - 8) + ".rules");
  }

  static std::string trimmed(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
  }

  // Turns a command that ran but ended with a non-zero status into an error that carries the full
  // command line and its output. The code is 0, so callers cannot tell such failures apart by
  // code.
  SysStatus systemctl(std::vector<std::string> args) {
    args.insert(args.begin(), "systemctl");
    auto r = opts_.run(args);
    if (!r) return std::unexpected(r.error());
    if (r->exit_status != 0) {
      std::string cmd;
      for (const auto& a : args) cmd += (cmd.empty() ? "" : " ") + a;
      return SysFail(0, cmd + ": Exit-Status " + std::to_string(r->exit_status) + ": " + trimmed(r->output));
    }
    return {};
  }

  struct Ids {
    uid_t uid = 0;
    gid_t gid = 0;
  };

  // The account's numbers from its passwd line ("name:x:uid:gid:…").
  SysResult<std::optional<Ids>> lookupUser() {
    auto known = opts_.run({"getent", "passwd", opts_.user});
    if (!known) return std::unexpected(known.error());
    if (known->exit_status != 0) return std::optional<Ids>{};
    std::vector<std::string> f;
    std::stringstream line(known->output);
    for (std::string part; f.size() < 4 && std::getline(line, part, ':');) f.push_back(part);
    if (f.size() < 4 || f[2].empty() || f[3].empty() || f[2].find_first_not_of("0123456789") != std::string::npos ||
        f[3].find_first_not_of("0123456789") != std::string::npos)
      return SysFail(0, "getent passwd " + opts_.user + ": unerwartete Antwort " + trimmed(known->output));
    return std::optional<Ids>{Ids{static_cast<uid_t>(std::stoul(f[2])), static_cast<gid_t>(std::stoul(f[3]))}};
  }

  SysResult<Ids> ensureUser() {
    auto known = lookupUser();
    if (!known) return std::unexpected(known.error());
    if (*known) return **known;
    auto made = opts_.run({"useradd", "--system", "--user-group", "--home-dir", "/nonexistent", "--no-create-home",
                           "--shell", "/usr/sbin/nologin", opts_.user});
    if (!made) return std::unexpected(made.error());
    if (made->exit_status != 0) return SysFail(0, "useradd " + opts_.user + ": " + trimmed(made->output));
    known = lookupUser();
    if (!known) return std::unexpected(known.error());
    if (!*known) return SysFail(0, "useradd " + opts_.user + ": Benutzer danach nicht vorhanden");
    return **known;
  }

  // Before any unit is written: nothing the web server's account can change may decide what the
  // update service (root) runs or reads — program, configuration file and every folder above
  // them belong to root and only root writes them. The data folder is the account's own and
  // lies apart from both. For the web server's unit the account and its data folder are made.
  SysStatus prepareLayout(const ServiceConfig& config) {
    if (opts_.data_dir.empty()) return SysFail(0, "kein Datenordner angegeben");
    const Layout l = layoutOf(config, opts_.data_dir);
    auto unsafe = [](const std::string& what, const SysError& e) {
      return SysFail(0, "Unsichere Installation: " + what + ": " + e.message);
    };
    if (auto r = CheckOnlyAdminWrites(l.program.string(), opts_.layout_top); !r)
      return unsafe("Programm " + l.program.string(), r.error());
    if (!l.config.empty()) {
      if (auto r = CheckOnlyAdminWrites(l.config.string(), opts_.layout_top); !r)
        return unsafe("Konfigurationsdatei " + l.config.string(), r.error());
    }
    // Nor inside the update's work folder, which every update empties.
    if (!l.data.is_absolute() || within(l.program.parent_path(), l.data) || within(l.service_folder, l.data) ||
        within(l.data, l.program.parent_path() / "update"))
      return SysFail(0, "Unsichere Installation: der Datenordner " + l.data.string() +
                            " ist der Ordner des Programms oder der Konfigurationsdatei, liegt darüber oder im "
                            "Arbeitsordner der Updates — bitte ORVEX_DB in der Konfigurationsdatei (-config) auf "
                            "einen eigenen Ordner zeigen lassen, z. B. ORVEX_DB=/var/lib/orvex/orvex.db");
    if (auto r = CheckOnlyAdminWrites(l.data.parent_path().string(), opts_.layout_top); !r)
      return unsafe("Ordner über dem Datenordner " + l.data.string(), r.error());
    if (config.account == kRootAccount) return {};
    auto ids = ensureUser();
    if (!ids) return std::unexpected(ids.error());
    return ensureDataFolder(l.data, *ids);
  }

  // The data folder belongs to the account alone (0700); a missing one is made. One that exists
  // but belongs to someone else is not taken over: that is the administrator's decision.
  SysStatus ensureDataFolder(const fs::path& data, Ids ids) {
    const std::string path = data.string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return SysFail(0, path + ": " + std::strerror(errno));
      if (::mkdir(path.c_str(), 0700) != 0)
        return SysFail(0, "Datenordner " + path + " anlegen: " + std::strerror(errno));
      if (::chown(path.c_str(), ids.uid, ids.gid) != 0 || ::chmod(path.c_str(), 0700) != 0) {
        const int err = errno;
        ::rmdir(path.c_str());
        return SysFail(0, "Datenordner " + path + " an " + opts_.user + " übergeben: " + std::strerror(err));
      }
      return {};
    }
    if (!S_ISDIR(st.st_mode))
      return SysFail(0, "Datenordner " + path + " ist kein Ordner — bitte einen Ordner angeben");
    if (st.st_uid != ids.uid)
      return SysFail(0, "Datenordner " + path + " gehört nicht " + opts_.user + " — bitte \"chown -R " + opts_.user +
                            ":" + opts_.user + " " + path + "\" und \"chmod 0700 " + path + "\"");
    if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0)
      return SysFail(0, "Datenordner " + path + ": " + std::strerror(errno));
    return {};
  }

  SysResult<Unit> load(const std::string& name) {
    std::ifstream in(unitPath(name), std::ios::binary);
    if (!in) return missing();
    std::stringstream text;
    text << in.rdbuf();
    return parseUnit(name, text.str());
  }

  // Writes the unit and lets systemd read it again.
  SysStatus save(const Unit& u) {
    std::error_code ec;
    fs::create_directories(opts_.unit_dir, ec);
    if (auto r = writeFileAtomic(unitPath(u.config.name), renderUnit(u, opts_.user, opts_.data_dir)); !r) return r;
    return systemctl({"daemon-reload"});
  }

  // Common path of the setters that change one field. Each call is a full cycle of load, change,
  // write and daemon-reload, and an unknown name fails before anything is written.
  template <typename F>
  SysStatus edit(const std::string& name, F change) {
    auto u = load(name);
    if (!u) return std::unexpected(u.error());
    change(*u);
    return save(*u);
  }

  SystemdOptions opts_;
};

}  // namespace

std::string UnitName(const std::string& service) {
  // Lowercasing alone would give orvexupdate.service, without the hyphen. Names that differ only
  // in case share one unit file.
  if (service == kUpdateServiceName) return "orvex-update.service";
  std::string unit;
  for (char c : service) unit += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return unit + ".service";
}

std::unique_ptr<ServiceManager> NewSystemdServiceManager(SystemdOptions options) {
  return std::make_unique<SystemdServiceManager>(std::move(options));
}

std::unique_ptr<ServiceManager> SystemServiceManager() { return NewSystemdServiceManager(SystemdOptions{}); }

std::unique_ptr<ServiceManager> InstallingServiceManager(const std::string& data_dir) {
  SystemdOptions options;
  options.data_dir = data_dir;
  return NewSystemdServiceManager(std::move(options));
}

}  // namespace orvex::platform
