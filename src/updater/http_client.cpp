// The updater's HTTP client: libcurl with TLS verification always on, redirects limited to
// http and https, a whole-exchange limit, a stall limit and a stop token.
#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <boost/url.hpp>
#include <fmt/format.h>

#include "common/log.h"
#include "updater/internal.h"

namespace orvex::updater::internal {
namespace {

using Clock = std::chrono::steady_clock;

// Lets unique_ptr release the handle on each return path of Get.
struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What the callbacks share during one transfer.
struct State {
  // onBody needs the handle to ask for the response code in the middle of a transfer.
  CURL* curl = nullptr;
  const Transfer* t = nullptr;
  std::string status;            // of the last response (redirects replace it)
  bool not_ok = false;           // answer other than 200: body dropped
  bool sink_done = false;        // the sink asked to stop
  bool stalled = false;
  bool stopped = false;
  // No real count is -1, so the first progress call always registers as a change and starts the
  // stall clock there.
  curl_off_t last_bytes = -1;
  Clock::time_point last_progress = Clock::now();
};

// Runs once per header line of each response, redirects included. "HTTP/1.1 404 Not Found" plus
// its line end leaves "404 Not Found" in `status`. It must return the full length, since libcurl
// takes any other value as a failure and aborts.
std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* st = static_cast<State*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    const auto sp = line.find(' ');
    st->status = sp == std::string_view::npos ? std::string() : std::string(line.substr(sp + 1));
  }
  return size * n;
}

// Returning 0 for a block that isn't empty makes libcurl abort with a write error. The flag set
// just before tells Get that the abort was intended. Only a plain 200 reaches the sink.
std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* st = static_cast<State*>(user);
  long code = 0;
  curl_easy_getinfo(st->curl, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) {
    st->not_ok = true;
    return 0;  // the body of a refusal is of no use
  }
  if (!st->t->sink(std::string_view(data, size * n))) {
    st->sink_done = true;
    return 0;
  }
  return size * n;
}

// A result other than 0 aborts the transfer. libcurl also calls this while no data arrives, so a
// silent server and a stop request are both noticed without a new block of data.
int onProgress(void* user, curl_off_t, curl_off_t now_bytes, curl_off_t, curl_off_t) {
  auto* st = static_cast<State*>(user);
  if (st->t->stop.stop_requested()) {
    st->stopped = true;
    return 1;
  }
  const auto now = Clock::now();
  // Each change in the byte count restarts the clock. With a stall limit of 30 seconds, a slow
  // download that keeps moving goes on, while more than 30 seconds without a new byte ends it. A
  // limit of 0 turns the check off.
  if (now_bytes != st->last_bytes) {
    st->last_bytes = now_bytes;
    st->last_progress = now;
  } else if (st->t->stall.count() > 0 && now - st->last_progress > st->t->stall) {
    st->stalled = true;
    return 1;
  }
  return 0;
}

// libcurl's global setup has to come before the first handle, and call_once keeps simultaneous
// first calls of Get from running it twice.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

namespace {

// What a failed transfer means for the person, by libcurl's code.
std::string_view transferFailure(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "Name des Servers nicht gefunden (DNS) — ist der Rechner mit dem Internet verbunden?";
    case CURLE_COULDNT_CONNECT:
      return "Verbindung abgelehnt oder Server nicht erreichbar";
    case CURLE_OPERATION_TIMEDOUT:
      return "Zeitüberschreitung — der Server antwortet nicht";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return "Zertifikat des Servers nicht gültig";
    case CURLE_SSL_CONNECT_ERROR:
      return "Sichere Verbindung (TLS) fehlgeschlagen";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return "Verbindung unterbrochen";
    case CURLE_TOO_MANY_REDIRECTS:
      return "Zu viele Weiterleitungen";
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return "Adresse des Servers ungültig";
    default:
      return "Netzwerkfehler";
  }
}

}  // namespace

// Blocks until the transfer ends and calls the sink on the way, so `t` must stay valid for the
// whole call. An answer other than 200 is still a successful result; callers have to check its
// code.
Result<Answer> Get(const Transfer& t) {
  globalInit();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return Fail("HTTP-Client nicht verfügbar");
  State st;
  st.curl = curl.get();
  st.t = &t;
  // Starts empty so that a failure without a text from libcurl can be recognized below.
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, SlistFree> headers;
  // libcurl doesn't copy this list, so it has to live until the transfer is over.
  if (t.no_cache) headers.reset(curl_slist_append(nullptr, "Cache-Control: no-cache"));

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(c, CURLOPT_USERAGENT, t.user_agent.c_str());
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // A release is trusted through its signature, but a certificate that does not verify is
  // still refused: an update server is never reached over an unverified channel.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Limits the exchange as a whole, redirects included. With 0 the option stays unset and only the
  // stall limit and the stop token can end a long transfer.
  if (t.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(t.timeout.count()));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);
  // Progress calls are off by default; without this line onProgress would never run, and neither
  // the stop token nor the stall limit would work.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &st);

  const CURLcode rc = curl_easy_perform(c);
  Answer answer;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.code);
  // Without a reason from a status line the number alone serves as the text.
  answer.status = st.status.empty() ? std::to_string(answer.code) : st.status;
  // The two flags mark aborts that onBody asked for. libcurl reports them as errors, so they must
  // be checked before `rc` is treated as a failure; the same goes for `stopped` and `stalled`
  // below.
  if (rc == CURLE_OK || st.not_ok || st.sink_done) return answer;
  if (st.stopped) return Fail("abgebrochen");
  if (st.stalled)
    return Fail(fmt::format("keine Daten seit {} Sekunden",
                            std::chrono::duration_cast<std::chrono::seconds>(t.stall).count()));
  // The person reads the cause in German; libcurl's own text goes to the log.
  const std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  Logf("Verbindung zu {}: {}", t.url, detail);
  return Fail(std::string(transferFailure(rc)));
}

// The base must be a full address with a scheme, while the reference may be relative. With a base
// path of /dir/list.json, "setup.exe" resolves to /dir/setup.exe, and a reference that is a full
// address itself replaces the base.
Result<std::string> ResolveReference(std::string_view base, std::string_view reference) {
  auto b = boost::urls::parse_uri(base);
  if (!b) return Fail(fmt::format("Adresse {}: {}", base, b.error().message()));
  auto r = boost::urls::parse_uri_reference(reference);
  if (!r) return Fail(fmt::format("Adresse {}: {}", reference, r.error().message()));
  boost::urls::url out;
  auto resolved = boost::urls::resolve(*b, *r, out);
  if (!resolved) return Fail(fmt::format("Adresse {}: {}", reference, resolved.error().message()));
  return std::string(out.buffer());
}

}  // namespace orvex::updater::internal
