#pragma once
// Self-update: the signed manifest and the version rules, the newest release of a local
// updates folder, the running server's Updater (check, download, install request, outcome
// after the restart), and ApplyPending, the work of the update service that verifies the
// pending setup again and starts it.
//
// Trust: every manifest acted on must verify against the release key built into the program
// (PublicKey). Only tests pass another key, through the options below; no build setting
// replaces the built-in one.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace orvex::updater {

// The largest manifest or pending.json a reader takes: the first JSON value of at most this
// many bytes.
inline constexpr std::size_t kMaxJSONBytes = 65536;
// The largest setup a manifest may announce (300 MiB).
inline constexpr std::int64_t kMaxSetupSize = 314572800;

// The signed description of one release.
struct Manifest {
  std::string Version;    // dotted numbers
  std::string File;       // setup file name, no folder part
  std::string SHA256;     // 64 lower-case hex digits of the setup
  std::int64_t Size = 0;  // setup size in bytes
  std::string Published;  // RFC 3339 time stamp, shown only
  std::string Notes;      // release notes, may be empty
  std::string Signature;  // standard Base64 of the 64-byte Ed25519 signature

  // The seven-line text that is signed ("orvex-update-v1", version=, file=, sha256=, size=,
  // published=, notes= in quoted form), each line ended by a line feed.
  std::string SignedPayload() const;
  // Version, file name, digest and size, in this order; the first failure is returned.
  Status Validate() const;
  // Validate, then the signature over SignedPayload under `public_key` (32 raw bytes).
  Status Verify(std::string_view public_key) const;
  // Validate, then signs with `private_key` (the 32-byte Ed25519 seed) and sets Signature.
  // Only the release tool signs; the server never does.
  Status Sign(std::string_view private_key);

  bool operator==(const Manifest&) const = default;
};

// The JSON object with the seven keys in their fixed order.
nlohmann::ordered_json ManifestToJSON(const Manifest& m);
// Reads the known keys of a JSON object; unknown keys are ignored, missing ones stay empty
// or 0. A value of the wrong type is an error.
Result<Manifest> ManifestFromJSON(const nlohmann::json& j);
// The first JSON value of at most kMaxJSONBytes of `text`, read as a manifest.
Result<Manifest> ParseManifest(std::string_view text);

// The components of a valid version ("^\d{1,5}(\.\d{1,5}){1,3}$"), or nullopt.
std::optional<std::vector<std::int64_t>> parseVersion(std::string_view text);
// -1, 0 or +1; a missing component counts as 0; an invalid version is older than every
// valid one, two invalid versions are equal.
int CompareVersions(std::string_view a, std::string_view b);

// The built-in release key, 32 raw bytes. A malformed built-in text is a defect of the build
// and stops the program.
const std::string& PublicKey();

// The newest release of an updates folder: "windows/latest.json", verified under
// `public_key`, whose setup file exists beside it. Read anew on every call.
Result<Manifest> LatestRelease(const std::string& updates_dir,
                               std::string_view public_key = PublicKey());

// SHA-256 of a byte string as 64 lower-case hex digits (the release tool digests whole files
// through SHA256File).
std::string SHA256Hex(std::string_view data);
Result<std::string> SHA256File(const std::string& path);

// An Ed25519 key pair, raw: the 32-byte seed and the 32-byte public key.
struct KeyPair {
  std::string private_key;
  std::string public_key;
};
Result<KeyPair> GenerateKeyPair();
// The public half of a 32-byte seed.
Result<std::string> PublicKeyOf(std::string_view private_key);

// The status record of the updater, also the update page's JSON.
struct UpdateStatus {
  std::string Current;
  std::optional<Manifest> Latest;
  bool Available = false;
  std::optional<std::chrono::system_clock::time_point> CheckedAt;  // absent: never checked
  std::string CheckError;
  // A check got an answer from the update server since the start: only then is a failed check
  // news rather than an installation that has no update server (yet).
  bool Reached = false;
  std::string State;  // "", "downloading", "installing", "error"
  std::string Message;
  int Progress = 0;
  std::string Target;
  bool CanInstall = false;
  std::string CannotInstall;
  std::string LastResult;
  std::string LastError;
};
// The JSON form; empty texts and an absent manifest of the keys "latest", "check_error",
// "message", "target", "cannot_install", "last_result", "last_error" are left out;
// "checked_at" is the zero time when never checked.
nlohmann::ordered_json StatusToJSON(const UpdateStatus& s);

// The record of pending.json.
struct Pending {
  Manifest manifest;
  std::int64_t RequestedBy = 0;
  std::chrono::system_clock::time_point RequestedAt;
};
nlohmann::ordered_json PendingToJSON(const Pending& p);
// Reads the first JSON value of at most kMaxJSONBytes. A larger file, or a manifest whose
// file name does not match the setup-name pattern, is unreadable: nothing outside the updates
// folder may ever be named by it.
Result<Pending> ReadPending(const std::string& path);

// Writes `value` with two-space indentation (no final line feed) to path + ".tmp" (mode 0600)
// and renames it over `path`.
Status writeJSONAtomic(const std::string& path, const nlohmann::ordered_json& value);
// The last `n` lines of a text file (its last 16 KiB, CR LF as LF, trailing line feeds
// dropped), joined with LF; "" when it cannot be read.
std::string tailFile(const std::string& path, int n);

// The update service as the updater sees it (the platform's service layer in the program,
// fakes in tests).
struct InstallService {
  // Whether the update service exists and can be queried, and why not.
  std::function<std::pair<bool, std::string>()> can_install;
  // Starts the update service; "already running" counts as started.
  std::function<Status()> trigger;
  // The service's end state: stopped, and whether it stopped with a failure code. An error
  // means "not known yet".
  struct ApplyState {
    bool stopped = false;
    bool failed = false;
  };
  std::function<orvex::Result<ApplyState>()> apply_result;
};

struct Options {
  std::string ManifestURL;  // "" = the maker's update server
  std::string StageDir;     // downloads and pending.json ("<work dir>/updates")
  std::string DataDir;      // where the update service writes update.log
  bool AutoCheck = true;
  // Called once, on a task of its own, after an update took: (stop, user id, version).
  std::function<void(std::stop_token, std::int64_t, const std::string&)> OnInstalled;
  InstallService Service;
  // Tests only: the key manifests must verify against ("" = the built-in key).
  std::string ReleaseKey;
  // A download that receives no byte for this long is abandoned.
  std::chrono::seconds StallTimeout{60};
  std::chrono::milliseconds ApplyPoll{2000};
  std::chrono::milliseconds ApplyTimeout{300000};
};

// The maker's manifest address.
extern const std::string_view kDefaultManifestURL;

// The running server's side of the self-update. Thread-safe; background work (periodic
// checks, an installation, the OnInstalled call) ends when the Updater is destroyed.
class Updater {
 public:
  static std::unique_ptr<Updater> New(Options options);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Reports the outcome of a pending update, then (with AutoCheck) checks 10 seconds later
  // and every 6 hours until `stop`.
  void Start(std::stop_token stop);
  // Fetches and verifies the manifest, within `limit` and until `stop`.
  orvex::Status Check(std::stop_token stop = {},
                      std::chrono::milliseconds limit = std::chrono::seconds(20));
  UpdateStatus Status() const;
  bool UpdateAvailable() const;
  bool CheckedOnce() const;
  // Starts downloading and installing the newest known release for user `user_id`; the work
  // goes on in the background.
  orvex::Status Install(std::int64_t user_id);

  struct Impl;

 private:
  explicit Updater(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The logging operation of the update service: one line "YYYY-MM-DD hh:mm:ss message\r\n"
// appended to <data dir>/update.log (opened and closed per line, mode 0644; a link in its
// place is not followed, the line is dropped). A log larger than 1 MiB is renamed to
// "update.log.old" when the operation is made. Never fails.
std::function<void(std::string_view)> openUpdateLog(const std::string& data_dir);

// Copies at most Size + 1 bytes of `source` to `target` (mode 0755) and accepts the copy only
// with exactly Size bytes and the signed digest; on any failure `target` is removed.
orvex::Status copyVerified(const std::string& source, const std::string& target, const Manifest& m);

struct ApplyOptions {
  std::string ReleaseKey;   // tests only: "" = the built-in key
  std::string ProgramPath;  // "" = the running program; its folder holds the work folder
  std::string LogDir;       // the folder of update.log ("" = the data folder)
  // The configuration file the process read ("" = none): it names the data folder and may set
  // any variable of the environment the setup inherits, so it must be the administrator's too.
  std::string ConfigPath;
  // Tests only: the folder up to which the layout is checked ("" = "/").
  std::string LayoutTop;
  // Starts the setup detached with the single argument "/S" in `cwd`; returns its process
  // id. Empty = the platform's detached start.
  std::function<orvex::Result<long>(const std::string& program, const std::string& cwd)> Start;
};

// The update service's work: reads <data dir>/updates/pending.json, verifies the manifest,
// insists on a newer version, copies the setup verified into <program folder>/update and
// starts it silently and detached. Every step goes to update.log in LogDir; an error is logged
// as "FEHLER: <text>" and returned.
//
// The data folder belongs to the web server's account and is not trusted: pending.json and the
// setup are opened without following links, only as regular files with one name, and only the
// verified copy is started. The log folder, the program folder and the configuration file must
// be ones that only the administrator can change (platform::CheckOnlyAdminWrites); otherwise nothing is read or
// started, and the refusal goes to update.log — unless the log folder is the unsafe one: then
// only the error returned tells it.
orvex::Status ApplyPending(const std::string& data_dir, const ApplyOptions& options = {});

}  // namespace orvex::updater
