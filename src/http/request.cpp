// Request helpers: query and path values, cookies, body limits, URL-encoded forms, and the
// in-process request and recorder used by tests.
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/files.h"
#include "http/http.h"
#include "http/internal.h"

namespace orvex::http {
namespace {

using internal::EqualFold;
using internal::TrimOWS;

// The body limit: the first read that would pass the limit fails. A body whose declared
// length already exceeds the limit fails on the first read, so a huge upload is refused
// before anything of it is stored.
class LimitedReader : public BodyReader {
 public:
  // `previous` is an earlier limiter that `inner` refers to; it is kept alive here.
  LimitedReader(BodyReader& inner, std::unique_ptr<BodyReader> previous, std::int64_t limit,
                std::int64_t declared)
      : inner_(inner), previous_(std::move(previous)), left_(limit),
        declared_over_(declared > limit) {}

  Result<std::size_t> Read(char* buf, std::size_t len) override {
    if (failed_ || declared_over_) {
      failed_ = true;
      return Fail("http: request body too large", orvex::Error::Kind::TooLarge);
    }
    // Zero has to mean the end of the body, so an empty buffer is answered without asking the
    // inner reader.
    if (len == 0) return 0;
    // Ask for one byte more than allowed to see whether the body goes on.
    std::size_t want = len;
    // With 10 bytes left and a 16384-byte buffer, 11 are requested. If 10 arrive, left_ drops to 0
    // and the next read asks for 1 byte: getting none is the normal end, getting one is the error.
    // A body of exactly the limit therefore passes.
    if (static_cast<std::int64_t>(want) > left_ + 1) want = static_cast<std::size_t>(left_ + 1);
    auto n = inner_.Read(buf, want);
    if (!n) return n;
    if (static_cast<std::int64_t>(*n) > left_) {
      failed_ = true;
      left_ = 0;
      return Fail("http: request body too large", orvex::Error::Kind::TooLarge);
    }
    left_ -= static_cast<std::int64_t>(*n);
    return n;
  }

 private:
  BodyReader& inner_;
  std::unique_ptr<BodyReader> previous_;
  std::int64_t left_;
  bool declared_over_;
  bool failed_ = false;
};

}  // namespace

// The multipart parser gives up its claim on the temporary files when its form is taken, so the
// request is what deletes them. A handler that wants to keep an upload has to copy it, as SaveTo
// does, while the request still exists.
Request::~Request() {
  for (auto& [name, files] : files_) {
    for (auto& f : files) {
      if (!f.temp_path.empty()) (void)orvex::files::Remove(f.temp_path);
    }
  }
}

// Parsed once and cached, so a change to raw_query after the first call has no effect. A parse
// error is dropped here.
const Values& Request::Query() const {
  if (!query_) {
    query_.emplace();
    internal::ParseQueryInto(*query_, raw_query);
  }
  return *query_;
}

std::string Request::PathValue(std::string_view name) const {
  auto it = path_values_.find(name);
  return it == path_values_.end() ? "" : it->second;
}

void Request::SetPathValue(std::string name, std::string value) {
  path_values_[std::move(name)] = std::move(value);
}

// Splits each Cookie line at ';' and returns the first match whose value is acceptable. With the
// name b, the line a=1; b="x y" yields x y without the quotes. A part without '=' counts as a name
// with an empty value, which differs from nullopt for a cookie that is absent.
std::optional<std::string> Request::CookieValue(std::string_view name) const {
  for (const auto& line : headers.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      std::size_t semi = rest.find(';');
      std::string_view part = TrimOWS(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      if (part.empty()) continue;
      std::size_t eq = part.find('=');
      std::string_view key = TrimOWS(part.substr(0, eq));
      if (key != name) continue;
      std::string_view value =
          eq == std::string_view::npos ? std::string_view{} : TrimOWS(part.substr(eq + 1));
      // The length check keeps a lone quote, which is both first and last character, from making
      // size() - 2 wrap around.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      bool ok = true;
      for (unsigned char c : value)
        if (!internal::ValidCookieValueByte(c) && c != ' ' && c != ',') ok = false;
      // A bad value does not end the search; a later cookie of the same name may still answer.
      if (!ok) continue;
      return std::string(value);
    }
  }
  return std::nullopt;
}

// The current reader must be fetched before limited_ is moved, because Body() would otherwise hand
// out the raw body. A second call wraps the first limiter, so both limits stay in force and a
// larger one cannot lift a smaller one.
void Request::LimitBody(std::int64_t max_bytes) {
  BodyReader& inner = Body();
  limited_ = std::make_unique<LimitedReader>(inner, std::move(limited_), max_bytes, content_length);
  body_limit_ = max_bytes;
}

BodyReader& Request::Body() {
  if (limited_) return *limited_;
  if (!body_) body_ = internal::StringBody("");
  return *body_;
}

// Consumes the body, so a second call gets only what is left. The size is checked after each
// append: out may briefly exceed max_bytes by up to one buffer, but is then discarded.
Result<std::string> Request::ReadBody(std::int64_t max_bytes) {
  std::string out;
  char buf[16384];
  BodyReader& body = Body();
  for (;;) {
    auto n = body.Read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
    if (static_cast<std::int64_t>(out.size()) > max_bytes)
      return Fail("http: request body too large", orvex::Error::Kind::TooLarge);
  }
  return out;
}

Status Request::ParseForm() {
  if (form_parsed_) return {};
  // Set before any work because the body can be read only once. Later calls return success at
  // once, so only the first call reports an error.
  form_parsed_ = true;
  std::optional<orvex::Error> err;
  if (method == "POST" || method == "PUT" || method == "PATCH") {
    std::string ct = headers.Get("Content-Type");
    if (internal::MediaType(ct) == "application/x-www-form-urlencoded") {
      // A negative body_limit_ means LimitBody has not set a limit, and the default for forms
      // applies. Only in that case is the error reworded below.
      std::int64_t limit = body_limit_ >= 0 ? body_limit_ : kMaxFormBytes;
      auto body = ReadBody(limit);
      if (!body) {
        err = body_limit_ < 0 && body.error().Is(orvex::Error::Kind::TooLarge)
                  ? orvex::Error("http: POST too large", orvex::Error::Kind::TooLarge)
                  : body.error();
      } else {
        err = internal::ParseQueryInto(post_form_, *body);
      }
    }
  }
  // Body values first, then the query's.
  form_ = post_form_;
  // Runs even when the body failed, so query values are available along with the error. For a=1 in
  // the body and a=2 in the query, form_ gets 1 first and then 2.
  for (const auto& [k, vs] : Query().Map())
    for (const auto& v : vs) form_.Add(k, v);
  if (err) return Fail(*err);
  return {};
}

// Parses on first use and drops the error; a handler that needs it has to call the matching parse
// method itself beforehand.
std::string Request::FormValue(std::string_view key) {
  if (!form_parsed_ && !multipart_parsed_) {
    if (internal::MediaType(headers.Get("Content-Type")) == "multipart/form-data") {
      (void)ParseMultipartForm(kMultipartMemory);
    } else {
      (void)ParseForm();
    }
  }
  return form_.Get(key);
}

// FormValue is called only to trigger the parsing; the answer comes from the body values, without
// the query's.
std::string Request::PostFormValue(std::string_view key) {
  (void)FormValue(key);
  return post_form_.Get(key);
}

const FormFile* Request::File(std::string_view name) const {
  auto it = files_.find(name);
  if (it == files_.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

void internal::RequestAccess::AttachMultipart(Request& r, Result<MultipartForm> form) {
  // The query goes into Form first, as when the handler parses the form itself.
  if (!r.form_parsed_) (void)r.ParseForm();
  // Set on failure too, so that ParseMultipartForm returns the stored status instead of reading
  // the consumed body again.
  r.multipart_parsed_ = true;
  if (!form) {
    r.multipart_status_ = std::unexpected(form.error());
    return;
  }
  r.multipart_status_ = {};
  for (auto& [k, vs] : form->values.Map())
    for (const auto& v : vs) r.post_form_.Add(k, v);
  // Rebuilt rather than appended to, since form_ already holds the query's values and body values
  // must come first.
  Values merged = r.post_form_;
  for (const auto& [k, vs] : r.Query().Map())
    for (const auto& v : vs) merged.Add(k, v);
  r.form_ = std::move(merged);
  for (auto& [k, fs] : form->files)
    for (auto& f : fs) r.files_[k].push_back(std::move(f));
}

Request NewRequest(std::string_view method, std::string_view target, std::string body) {
  Request r;
  r.method = std::string(method);
  r.target = std::string(target);
  std::string_view t = target;
  std::size_t q = t.find('?');
  std::string_view raw_path = t.substr(0, q);
  if (q != std::string_view::npos) r.raw_query = std::string(t.substr(q + 1));
  auto decoded = internal::Unescape(raw_path, false);
  r.path = decoded ? *decoded : std::string(raw_path);
  // The raw form is kept only where decoding loses something: /a%2Fb becomes /a/b, which does not
  // escape back to the same text.
  if (internal::EscapePath(r.path) != raw_path) r.raw_path = std::string(raw_path);
  r.host = "example.com";
  r.headers.Set("Host", r.host);
  r.remote_addr = "192.0.2.1:1234";
  // Must be taken before the body is moved into the reader.
  r.content_length = static_cast<std::int64_t>(body.size());
  r.SetBodyReader(internal::StringBody(std::move(body)));
  return r;
}

// The first status wins, and sent_ is a snapshot: changes to header_ afterwards do not show in it.
void ResponseRecorder::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
  sent_ = header_;
}

bool ResponseRecorder::Abort() {
  header_ = Headers();
  sent_ = Headers();
  status_ = 0;
  body_.clear();
  return true;
}

bool ResponseRecorder::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  body_.append(data);
  return true;
}

}  // namespace orvex::http
