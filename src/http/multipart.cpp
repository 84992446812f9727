// Streaming multipart/form-data parser. The body is read through a fixed-size window; part
// contents are handed on as they arrive, so memory stays bounded by the window plus what the
// caller decides to keep (values and small files). Large file parts are written to
// temporary files.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "http/http.h"
#include "http/internal.h"

namespace orvex::http {
namespace {

using internal::EqualFold;
using internal::TrimSpace;

constexpr std::size_t kWindow = 64 * 1024;
constexpr std::size_t kMaxPartHeaderBytes = 16 * 1024;
constexpr int kMaxParts = 1000;
constexpr std::int64_t kExtraValueBytes = 10LL << 20;  // value fields beyond max_memory

orvex::Error malformed(std::string_view what) { return Errorf("multipart: {}", what); }

// A read-ahead window over the body.
class Window {
 public:
  explicit Window(BodyReader& body) : body_(body) {}

  std::string_view Data() const { return std::string_view(buf_).substr(pos_); }
  void Consume(std::size_t n) { pos_ += n; }
  bool Eof() const { return eof_; }

  // Reads more bytes; false at the end of the body. Errors of the body are passed on.
  Result<bool> Fill() {
    if (eof_) return false;
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    std::size_t old = buf_.size();
    buf_.resize(old + kWindow);
    auto n = body_.Read(buf_.data() + old, kWindow);
    if (!n) {
      buf_.resize(old);
      return std::unexpected(n.error());
    }
    buf_.resize(old + *n);
    if (*n == 0) eof_ = true;
    return *n > 0;
  }

 private:
  BodyReader& body_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

// Where the bytes of one part go.
class PartSink {
 public:
  virtual ~PartSink() = default;
  virtual Status Append(std::string_view data) = 0;
};

class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty() && !keep_) {
      std::error_code ec;
      std::filesystem::remove(path_, ec);
    }
  }
  Status Open() {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    std::string tmpl = (dir / "orvex-upload-XXXXXX").string();
    fd_ = ::mkstemp(tmpl.data());
    if (fd_ < 0) return Fail(Errorf("multipart: temporary file: {}", std::strerror(errno)));
    path_ = tmpl;
    return {};
  }
  Status Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Errorf("multipart: temporary file: {}", std::strerror(errno)));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  Status Close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Fail(Errorf("multipart: temporary file: {}", std::strerror(errno)));
    return {};
  }
  const std::string& Path() const { return path_; }
  // Hands the file over to the request, which removes it at its end.
  void Release() { keep_ = true; }

 private:
  int fd_ = -1;
  std::string path_;
  bool keep_ = false;
};

struct PartHeader {
  Headers headers;
  std::string name;
  std::optional<std::string> filename;
};

std::string baseName(std::string_view name) {
  std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  return std::string(name);
}

Result<PartHeader> parsePartHeader(std::string_view block) {
  PartHeader ph;
  while (!block.empty()) {
    std::size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view{} : block.substr(eol + 2);
    if (line.empty()) continue;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Fail(malformed("malformed MIME header line"));
    ph.headers.Add(TrimSpace(line.substr(0, colon)), TrimSpace(line.substr(colon + 1)));
  }
  std::string cd = ph.headers.Get("Content-Disposition");
  if (internal::MediaType(cd) == "form-data") {
    ph.name = internal::MediaParam(cd, "name").value_or("");
    if (auto fn = internal::MediaParam(cd, "filename")) ph.filename = baseName(*fn);
  }
  return ph;
}

}  // namespace

Status Request::ParseMultipartForm(std::int64_t max_memory) {
  if (multipart_parsed_) return {};
  std::string ct = headers.Get("Content-Type");
  if (internal::MediaType(ct) != "multipart/form-data")
    return Fail("request Content-Type isn't multipart/form-data");
  auto boundary = internal::MediaParam(ct, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 70)
    return Fail("no multipart boundary param in Content-Type");
  // The query (and nothing from the body, which is not URL-encoded) goes into Form first.
  if (!form_parsed_) (void)ParseForm();
  multipart_parsed_ = true;

  const std::string dash_boundary = "--" + *boundary;
  const std::string delimiter = "\r\n--" + *boundary;
  Window win(Body());

  // Waits until the window holds at least `n` bytes; false at the end of the body.
  auto need = [&](std::size_t n) -> Result<bool> {
    while (win.Data().size() < n) {
      auto more = win.Fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return false;
    }
    return true;
  };

  // Preamble: the body starts with the boundary line, or has text before "\r\n--boundary".
  {
    auto have = need(dash_boundary.size());
    if (!have) return std::unexpected(have.error());
    if (*have && win.Data().starts_with(dash_boundary)) {
      win.Consume(dash_boundary.size());
    } else {
      for (;;) {
        std::string_view d = win.Data();
        std::size_t at = d.find(delimiter);
        if (at != std::string_view::npos) {
          win.Consume(at + delimiter.size());
          break;
        }
        if (d.size() >= delimiter.size()) win.Consume(d.size() - (delimiter.size() - 1));
        auto more = win.Fill();
        if (!more) return std::unexpected(more.error());
        if (!*more) return Fail(malformed("NextPart: EOF"));
      }
    }
  }

  Values values;
  std::map<std::string, std::vector<FormFile>, std::less<>> files;
  std::vector<std::unique_ptr<TempFile>> temps;  // removed again unless parsing succeeds
  std::int64_t file_memory_left = max_memory;
  std::int64_t value_memory_left = max_memory + kExtraValueBytes;
  int parts = 0;

  for (;;) {
    // After a boundary: "--" ends the form, otherwise optional blanks and CRLF.
    auto have = need(2);
    if (!have) return std::unexpected(have.error());
    if (!*have) return Fail(malformed("NextPart: EOF"));
    if (win.Data().substr(0, 2) == "--") break;
    for (;;) {
      auto h = need(1);
      if (!h) return std::unexpected(h.error());
      if (!*h) return Fail(malformed("NextPart: EOF"));
      char c = win.Data()[0];
      if (c != ' ' && c != '\t') break;
      win.Consume(1);
    }
    have = need(2);
    if (!have) return std::unexpected(have.error());
    if (!*have || win.Data().substr(0, 2) != "\r\n")
      return Fail(malformed("expecting a new Part; got line"));
    win.Consume(2);

    if (++parts > kMaxParts) return Fail(malformed("message too large"));

    // Part header block up to the empty line.
    std::size_t end;
    for (;;) {
      std::string_view d = win.Data();
      if (d.starts_with("\r\n")) {
        end = 0;
        break;
      }
      end = d.find("\r\n\r\n");
      if (end != std::string_view::npos) {
        end += 2;
        break;
      }
      if (d.size() > kMaxPartHeaderBytes) return Fail(malformed("message too large"));
      auto more = win.Fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return Fail(malformed("unexpected EOF in part header"));
    }
    auto ph = parsePartHeader(win.Data().substr(0, end));
    if (!ph) return std::unexpected(ph.error());
    win.Consume(end + 2);

    // Content up to the next delimiter; the last delimiter.size()-1 bytes of the window are
    // held back because they might be the start of the delimiter.
    const bool is_file = ph->filename.has_value();
    const bool keep = !ph->name.empty();
    std::string mem;
    std::unique_ptr<TempFile> temp;
    std::int64_t size = 0;
    if (is_file) {
      file_memory_left -= 100;
      value_memory_left -= 100;
    }
    auto sink = [&](std::string_view chunk) -> Status {
      if (!keep || chunk.empty()) return {};
      size += static_cast<std::int64_t>(chunk.size());
      if (!is_file) {
        value_memory_left -= static_cast<std::int64_t>(chunk.size());
        if (value_memory_left < 0) return Fail(malformed("message too large"));
        mem.append(chunk);
        return {};
      }
      if (!temp && size > file_memory_left) {
        temp = std::make_unique<TempFile>();
        ORVEX_TRY(temp->Open());
        ORVEX_TRY(temp->Write(mem));
        mem.clear();
        mem.shrink_to_fit();
      }
      if (temp) return temp->Write(chunk);
      mem.append(chunk);
      return {};
    };
    for (;;) {
      std::string_view d = win.Data();
      std::size_t at = d.find(delimiter);
      if (at != std::string_view::npos) {
        // A delimiter counts only when followed by "--", blanks or a line end; otherwise
        // the bytes are content.
        std::size_t after = at + delimiter.size();
        if (after + 2 > d.size() && !win.Eof()) {
          ORVEX_TRY(sink(d.substr(0, at)));
          win.Consume(at);
          auto more = win.Fill();
          if (!more) return std::unexpected(more.error());
          continue;
        }
        char c1 = after < d.size() ? d[after] : '\0';
        char c2 = after + 1 < d.size() ? d[after + 1] : '\0';
        bool real = c1 == ' ' || c1 == '\t' || c1 == '\r' || c1 == '\n' || (c1 == '-' && c2 == '-');
        if (!real) {
          ORVEX_TRY(sink(d.substr(0, at + 1)));
          win.Consume(at + 1);
          continue;
        }
        ORVEX_TRY(sink(d.substr(0, at)));
        win.Consume(after);
        break;
      }
      if (d.size() >= delimiter.size()) {
        std::size_t safe = d.size() - (delimiter.size() - 1);
        ORVEX_TRY(sink(d.substr(0, safe)));
        win.Consume(safe);
      }
      auto more = win.Fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) return Fail(malformed("NextPart: EOF"));
    }
    if (!keep) continue;
    if (!is_file) {
      values.Add(ph->name, std::move(mem));
      continue;
    }
    FormFile f;
    f.filename = *ph->filename;
    f.headers = std::move(ph->headers);
    f.size = size;
    if (temp) {
      ORVEX_TRY(temp->Close());
      f.temp_path = temp->Path();
      temps.push_back(std::move(temp));
    } else {
      file_memory_left -= size;
      value_memory_left -= size;
      f.data = std::move(mem);
    }
    files[ph->name].push_back(std::move(f));
  }

  // Success: the request takes the values and files over.
  for (auto& [k, vs] : values.Map())
    for (const auto& v : vs) post_form_.Add(k, v);
  Values merged = post_form_;
  for (const auto& [k, vs] : Query().Map())
    for (const auto& v : vs) merged.Add(k, v);
  form_ = std::move(merged);
  for (auto& [k, fs] : files)
    for (auto& f : fs) files_[k].push_back(std::move(f));
  for (auto& t : temps) t->Release();
  return {};
}

Status FormFile::SaveTo(const std::string& path) const {
  std::error_code ec;
  if (!temp_path.empty()) {
    std::filesystem::copy_file(temp_path, path, std::filesystem::copy_options::overwrite_existing,
                               ec);
    if (ec) return Fail(Errorf("{}: {}", path, ec.message()));
    return {};
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return Fail(Errorf("open {}: {}", path, std::strerror(errno)));
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) return Fail(Errorf("write {}: {}", path, std::strerror(errno)));
  return {};
}

}  // namespace orvex::http
