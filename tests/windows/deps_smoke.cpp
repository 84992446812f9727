// The Windows build's prebuilt libraries (tools/windows/deps.sh), linked statically into one
// program and used the way ORVEX uses them: SQLite in WAL mode with VACUUM INTO in a folder
// whose name is not ASCII, ctemplate's HTML auto-escaping, Ed25519 and random bytes from
// OpenSSL, and curl with Schannel fetching from a loopback server. Runs under wine (make
// windows-smoke) in the folder it is started in; prints one line per check and exits non-zero
// when any check failed.
#include <ctemplate/template.h>
#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <boost/asio.hpp>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Plain int: check runs on the main thread only, never on the loopback server's thread.
int failures = 0;

// Prints the check's line; DETAIL only when it failed.
void check(bool ok, std::string_view what, const std::string& detail = {}) {
  const bool show = !ok && !detail.empty();
  // A string_view need not end in a NUL, so its length is passed as the precision of %.*s, which
  // takes an int.
  std::printf("%s %.*s%s%s\n", ok ? "ok    " : "FEHLER", static_cast<int>(what.size()), what.data(),
              show ? ": " : "", show ? detail.c_str() : "");
  if (!ok) ++failures;
}

// SQLite takes file names as UTF-8. On Windows path::string() would convert to the ANSI code page,
// so the u8string bytes are copied unchanged.
std::string utf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return {reinterpret_cast<const char*>(s.data()), s.size()};
}

using Db = std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)>;

// SQLite usually hands back a handle even when opening fails, so raw is wrapped before rc is
// looked at and gets closed either way. A failure is reported here and yields a null Db, which
// callers must test for.
Db open(const fs::path& file, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(utf8(file).c_str(), &raw, flags, nullptr);
  Db db(raw, &sqlite3_close_v2);
  if (rc != SQLITE_OK) check(false, "sqlite3_open_v2", utf8(file) + ": " + sqlite3_errstr(rc));
  return rc == SQLITE_OK ? std::move(db) : Db(nullptr, &sqlite3_close_v2);
}

// The first column of the first row of SQL, as text ("" when there is none or on error).
std::string scalar(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  // A statement that does not compile is reported under its own SQL text. The empty result then
  // normally fails the caller's comparison too, so one error can print two lines. There is nothing
  // to finalize, as stmt stays null.
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    check(false, sql, sqlite3_errmsg(db));
    return {};
  }
  std::string out;
  // One step is enough even for INSERT … RETURNING, since SQLite makes all the changes before it
  // returns the first row. A NULL column gives a null pointer, which must not reach std::string.
  if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr)
    out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  // The column text belongs to the statement, so it is copied into out first. Finalizing also
  // matters for later calls: VACUUM refuses to run while another statement is active.
  sqlite3_finalize(stmt);
  return out;
}

void sqliteChecks() {
  const fs::path dir = fs::current_path() / fs::path(u8"Zubehör Ä");
  // Leftovers of an earlier run would break the checks: CREATE TABLE would find its table, and
  // VACUUM INTO refuses a target file that already has content.
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path file = dir / "smoke.db";
  const fs::path copy = dir / fs::path(u8"Kopie ü.db");
  {
    Db db = open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI);
    if (!db) return;
    check(sqlite3_threadsafe() == 1, "SQLite serialisiert (SQLITE_THREADSAFE=1)");
    // The options tools/windows/deps.sh builds with, so that a change there is seen here.
    const std::string options = scalar(db.get(), R"(SELECT group_concat(compile_options, ' ') FROM (
        SELECT compile_options FROM pragma_compile_options WHERE compile_options IN
          ('SECURE_DELETE', 'MAX_VARIABLE_NUMBER=250000', 'USE_URI', 'ENABLE_MATH_FUNCTIONS',
           'OMIT_LOAD_EXTENSION') ORDER BY 1))");
    // The query keeps only exact matches, sorted by name. An option that is missing or has another
    // value drops out: with MAX_VARIABLE_NUMBER=1000 the string would hold four entries and the
    // comparison would fail.
    check(options == "ENABLE_MATH_FUNCTIONS MAX_VARIABLE_NUMBER=250000 OMIT_LOAD_EXTENSION SECURE_DELETE USE_URI",
          "SQLite-Übersetzungsoptionen", options);
    check(scalar(db.get(), "PRAGMA journal_mode = WAL") == "wal", "WAL-Modus");
    check(sqlite3_exec(db.get(), "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT NOT NULL)", nullptr, nullptr,
                       nullptr) == SQLITE_OK,
          "CREATE TABLE");
    check(scalar(db.get(), "INSERT INTO t(name) VALUES ('Sturzbügel') RETURNING id") == "1", "INSERT … RETURNING");
    check(scalar(db.get(), "SELECT json_object('n', name) FROM t") == "{\"n\":\"Sturzbügel\"}", "JSON-Funktionen");
    // floor of a REAL stays a REAL, hence the text "2.0" and not "2".
    check(scalar(db.get(), "SELECT floor(2.5)") == "2.0", "Mathe-Funktionen");
    // The file must carry its real (UTF-16) name: a conversion through the ANSI code page would
    // have left a mangled name beside it.
    check(fs::exists(file) && fs::exists(dir / "smoke.db-wal"), "Datenbank und WAL unter dem UTF-8-Pfad", utf8(file));
    const int rc = sqlite3_exec(db.get(), ("VACUUM INTO '" + utf8(copy) + "'").c_str(), nullptr, nullptr, nullptr);
    check(rc == SQLITE_OK, "VACUUM INTO", sqlite3_errmsg(db.get()));
  }
  check(fs::exists(copy), "Kopie unter dem UTF-8-Pfad", utf8(copy));
  // The first connection is closed by now. Without SQLITE_OPEN_CREATE a missing copy is an error
  // here, not a new empty database.
  Db db = open(copy, SQLITE_OPEN_READONLY);
  if (db) check(scalar(db.get(), "SELECT name FROM t WHERE id = 1") == "Sturzbügel", "Kopie lesbar");
}

void ctemplateChecks() {
  const char* text = "{{%AUTOESCAPE context=\"HTML\"}}<p title=\"{{T}}\">{{T}}</p>";
  // The cache is keyed by name and strip mode, so ExpandTemplate below must use the same pair to
  // find this text.
  check(ctemplate::StringToTemplateCache("smoke.tpl", text, ctemplate::DO_NOT_STRIP), "ctemplate: Vorlage laden");
  ctemplate::TemplateDictionary dict("smoke");
  // The value holds four characters that HTML must escape, and the template puts it both in an
  // attribute and in element text.
  dict.SetValue("T", "<b>&\"");
  std::string out;
  check(ctemplate::ExpandTemplate("smoke.tpl", ctemplate::DO_NOT_STRIP, &dict, &out), "ctemplate: ausgeben");
  const std::string want = "<p title=\"&lt;b&gt;&amp;&quot;\">&lt;b&gt;&amp;&quot;</p>";
  check(out == want, "ctemplate: HTML-Maskierung", out);
}

void opensslChecks() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                          &EVP_PKEY_free);
  check(key != nullptr, "Ed25519-Schlüssel");
  if (!key) return;
  const std::string msg = "latest.json";
  // Signs data into sig, or verifies sig over data, with the same key. Each call gets a fresh
  // context.
  auto run = [&](bool sign, std::vector<unsigned char>& sig, const std::string& data) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    if (sign) {
      // len goes in as the buffer's capacity and comes out as the signature's length, which is 64
      // bytes for Ed25519.
      size_t len = 64;
      sig.resize(len);
      // The digest stays null and the one-shot call is used, because Ed25519 hashes internally and
      // takes no separate digest.
      return EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
             EVP_DigestSign(ctx.get(), sig.data(), &len, in, data.size()) == 1 && len == 64;
    }
    return EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), in, data.size()) == 1;
  };
  std::vector<unsigned char> sig;
  check(run(true, sig, msg), "Ed25519 signieren");
  check(run(false, sig, msg), "Ed25519 prüfen");
  check(!run(false, sig, msg + " "), "Ed25519 weist veränderte Daten ab");

  unsigned char a[32] = {}, b[32] = {};
  // Both buffers start as zeros, so a generator that reports success without writing leaves them
  // equal and fails the check.
  check(RAND_bytes(a, sizeof a) == 1 && RAND_bytes(b, sizeof b) == 1 && std::string_view(reinterpret_cast<char*>(a), 32) !=
                                                                           std::string_view(reinterpret_cast<char*>(b), 32),
        "Zufallsbytes");
}

// libcurl may deliver the body in several pieces, so each is appended. Returning anything but the
// full byte count would abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

void curlChecks() {
  check(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK, "curl_global_init");
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  const std::string ssl = info->ssl_version ? info->ssl_version : "";
  check(ssl.find("Schannel") != std::string::npos && (info->features & CURL_VERSION_SSL), "curl mit Schannel", ssl);

  // One request to a loopback server on a port of the system's choosing.
  namespace asio = boost::asio;
  asio::io_context io;
  // Port 0 lets the system choose. The acceptor already listens after construction, so the request
  // can arrive before the thread calls accept.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const unsigned short port = acceptor.local_endpoint().port();
  std::string request;
  std::thread server([&] {
    boost::system::error_code ec;
    asio::ip::tcp::socket socket = acceptor.accept(ec);
    if (ec) return;
    asio::streambuf buf;
    asio::read_until(socket, buf, "\r\n\r\n", ec);
    request.assign(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    // A string_view leaves out the literal's closing NUL, which asio::buffer would send if given
    // the array itself. Content-Length 5 is the length of "hallo".
    const std::string_view reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhallo";
    asio::write(socket, asio::buffer(reply), ec);
  });

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  std::string body;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/latest.json";
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  // curl_easy_setopt is variadic and reads these options as long, hence the L suffixes.
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 20000L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  const CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) acceptor.close();  // the server thread may still wait in accept
  // The thread uses acceptor and request by reference, so it must end before request is read below
  // and before the locals go away.
  server.join();
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  check(rc == CURLE_OK && status == 200 && body == "hallo", "curl holt von 127.0.0.1",
        std::string(curl_easy_strerror(rc)) + ", Status " + std::to_string(status) + ", Inhalt \"" + body + "\"");
  check(request.starts_with("GET /latest.json HTTP/1.1\r\n"), "Anfrage am Server");
  curl_global_cleanup();
}

}  // namespace

// The groups are independent and all run even after a failure, so one run shows every broken
// library.
int main() {
  sqliteChecks();
  ctemplateChecks();
  opensslChecks();
  curlChecks();
  std::printf("%s\n", failures == 0 ? "alle Prüfungen bestanden" : "Prüfungen fehlgeschlagen");
  return failures == 0 ? 0 : 1;
}
