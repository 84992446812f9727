// Streaming multipart/form-data parser. Bytes are pushed in as they arrive (by the connection
// while it receives a body, or from an in-process body); part contents are handed on at once,
// so memory stays bounded by a small window plus what the form keeps (values and small
// files). Large file parts are written to temporary files in the folder the caller names.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "common/files.h"
#include "http/http.h"
#include "http/internal.h"

namespace orvex::http {
namespace internal {
namespace {

constexpr std::size_t kMaxPartHeaderBytes = 16 * 1024;
constexpr int kMaxParts = 1000;
constexpr std::int64_t kExtraValueBytes = 10LL << 20;  // value fields beyond max_memory
constexpr std::size_t kMaxBlanks = 1024;               // blanks allowed after a boundary
// A file part longer than this goes to its temporary file at once, whatever is left of
// max_memory: a large upload then costs the server one small window, not tens of MiB per
// request; the small files of a form stay in memory.
constexpr std::int64_t kPartSpillBytes = 1 << 20;

orvex::Error malformed(std::string_view what) { return Errorf("multipart: {}", what); }

std::string baseName(std::string_view name) {
  std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  return std::string(name);
}

}  // namespace

TempFile::~TempFile() {
  if (fd_ >= 0) (void)files::Close(fd_);
  if (!path_.empty() && !keep_) (void)files::Remove(path_);
}

Status TempFile::Open(const std::string& dir) {
  std::string folder = dir;
  if (folder.empty()) {
    std::error_code ec;
    auto sys = std::filesystem::temp_directory_path(ec);
    folder = ec ? std::string("/tmp") : files::TextOf(sys);
  }
  auto made = files::CreateTemp(folder, "orvex-upload-");
  if (!made) return Fail(Errorf("Hochgeladene Datei nicht zwischenspeicherbar: {}", files::ErrorText(made.error())));
  fd_ = made->fd;
  path_ = made->path;
  return {};
}

Status TempFile::Write(std::string_view data) {
  if (auto written = files::WriteAll(fd_, data); !written)
    return Fail(Errorf("Hochgeladene Datei nicht zwischenspeicherbar: {}", files::ErrorText(written.error())));
  return {};
}

Status TempFile::Close() {
  int fd = fd_;
  fd_ = -1;
  if (auto closed = files::Close(fd); !closed)
    return Fail(Errorf("Hochgeladene Datei nicht zwischenspeicherbar: {}", files::ErrorText(closed.error())));
  return {};
}

Result<std::unique_ptr<MultipartParser>> MultipartParser::New(std::string_view content_type,
                                                              std::int64_t max_memory,
                                                              std::string spill_dir) {
  if (MediaType(content_type) != "multipart/form-data")
    return Fail("request Content-Type isn't multipart/form-data");
  auto boundary = MediaParam(content_type, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 70)
    return Fail("no multipart boundary param in Content-Type");
  return std::unique_ptr<MultipartParser>(new MultipartParser(*boundary, max_memory, std::move(spill_dir)));
}

MultipartParser::MultipartParser(const std::string& boundary, std::int64_t max_memory, std::string spill_dir)
    : dash_boundary_("--" + boundary),
      delimiter_("\r\n--" + boundary),
      spill_dir_(std::move(spill_dir)),
      file_memory_left_(max_memory),
      value_memory_left_(max_memory + kExtraValueBytes) {}

MultipartParser::~MultipartParser() = default;

Status MultipartParser::Feed(std::string_view data) {
  if (failed_) return Fail(*failed_);
  if (state_ == State::Done) return {};  // the epilogue is ignored
  buf_.append(data);
  Status st = run(false);
  if (!st) failed_ = st.error();
  // Keep the window small: drop what was consumed.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  return st;
}

Status MultipartParser::Finish() {
  if (failed_) return Fail(*failed_);
  if (state_ != State::Done) {
    Status st = run(true);
    if (!st) {
      failed_ = st.error();
      return st;
    }
  }
  if (state_ != State::Done) {
    failed_ = malformed(state_ == State::PartHeader ? "unexpected EOF in part header" : "NextPart: EOF");
    return Fail(*failed_);
  }
  return {};
}

MultipartForm MultipartParser::Take() {
  for (auto& t : temps_) t->Release();
  temps_.clear();
  return std::move(form_);
}

Status MultipartParser::sink(std::string_view chunk) {
  if (!keep_ || chunk.empty()) return {};
  size_ += static_cast<std::int64_t>(chunk.size());
  if (!is_file_) {
    value_memory_left_ -= static_cast<std::int64_t>(chunk.size());
    if (value_memory_left_ < 0) return Fail(malformed("message too large"));
    mem_.append(chunk);
    return {};
  }
  if (!temp_ && (size_ > file_memory_left_ || size_ > kPartSpillBytes)) {
    temp_ = std::make_unique<TempFile>();
    ORVEX_TRY(temp_->Open(spill_dir_));
    ORVEX_TRY(temp_->Write(mem_));
    mem_.clear();
    mem_.shrink_to_fit();
  }
  if (temp_) return temp_->Write(chunk);
  mem_.append(chunk);
  return {};
}

Status MultipartParser::endPart() {
  if (!keep_) return {};
  if (!is_file_) {
    form_.values.Add(part_.name, std::move(mem_));
    mem_.clear();
    return {};
  }
  FormFile f;
  f.filename = *part_.filename;
  f.headers = std::move(part_.headers);
  f.size = size_;
  if (temp_) {
    ORVEX_TRY(temp_->Close());
    f.temp_path = temp_->Path();
    temps_.push_back(std::move(temp_));
  } else {
    file_memory_left_ -= size_;
    value_memory_left_ -= size_;
    f.data = std::move(mem_);
    mem_.clear();
  }
  form_.files[part_.name].push_back(std::move(f));
  return {};
}

Result<MultipartParser::PartHeader> MultipartParser::parsePartHeader(std::string_view block) {
  PartHeader ph;
  while (!block.empty()) {
    std::size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view{} : block.substr(eol + 2);
    if (line.empty()) continue;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Fail(malformed("malformed MIME header line"));
    ph.headers.Add(TrimOWS(line.substr(0, colon)), TrimOWS(line.substr(colon + 1)));
  }
  std::string cd = ph.headers.Get("Content-Disposition");
  if (MediaType(cd) == "form-data") {
    ph.name = MediaParam(cd, "name").value_or("");
    if (auto fn = MediaParam(cd, "filename")) ph.filename = baseName(*fn);
  }
  return ph;
}

// Advances through the window as far as its bytes allow. `eof`: no more bytes will come.
Status MultipartParser::run(bool eof) {
  for (;;) {
    std::string_view d = std::string_view(buf_).substr(pos_);
    switch (state_) {
      case State::Start:
        // The body starts with the boundary line, or has a preamble before "\r\n--boundary".
        if (d.size() < dash_boundary_.size() && !eof) return {};
        if (d.starts_with(dash_boundary_)) {
          pos_ += dash_boundary_.size();
          state_ = State::AfterBoundary;
        } else {
          state_ = State::Preamble;
        }
        continue;
      case State::Preamble: {
        std::size_t at = d.find(delimiter_);
        if (at != std::string_view::npos) {
          pos_ += at + delimiter_.size();
          state_ = State::AfterBoundary;
          continue;
        }
        if (d.size() >= delimiter_.size()) pos_ += d.size() - (delimiter_.size() - 1);
        return {};
      }
      case State::AfterBoundary: {
        // "--" ends the form, otherwise optional blanks and CRLF.
        if (d.size() < 2) return {};
        if (d.substr(0, 2) == "--") {
          state_ = State::Done;
          return {};
        }
        std::size_t blanks = 0;
        while (blanks < d.size() && (d[blanks] == ' ' || d[blanks] == '\t')) ++blanks;
        if (blanks > kMaxBlanks) return Fail(malformed("expecting a new Part; got line"));
        if (blanks + 2 > d.size()) {
          if (eof) return Fail(malformed("NextPart: EOF"));
          return {};
        }
        if (d.substr(blanks, 2) != "\r\n") return Fail(malformed("expecting a new Part; got line"));
        pos_ += blanks + 2;
        if (++parts_ > kMaxParts) return Fail(malformed("message too large"));
        state_ = State::PartHeader;
        continue;
      }
      case State::PartHeader: {
        std::size_t end;
        if (d.starts_with("\r\n")) {
          end = 0;
        } else {
          end = d.find("\r\n\r\n");
          if (end == std::string_view::npos) {
            if (d.size() > kMaxPartHeaderBytes) return Fail(malformed("message too large"));
            return {};
          }
          end += 2;
        }
        auto ph = parsePartHeader(d.substr(0, end));
        if (!ph) return std::unexpected(ph.error());
        pos_ += end + 2;
        part_ = std::move(*ph);
        is_file_ = part_.filename.has_value();
        keep_ = !part_.name.empty();
        mem_.clear();
        temp_.reset();
        size_ = 0;
        if (is_file_) {
          file_memory_left_ -= 100;
          value_memory_left_ -= 100;
        }
        state_ = State::PartBody;
        continue;
      }
      case State::PartBody: {
        // Content up to the next delimiter; the last delimiter.size()-1 bytes are held back
        // because they might be the start of the delimiter.
        std::size_t at = d.find(delimiter_);
        if (at != std::string_view::npos) {
          // A delimiter counts only when followed by "--", blanks or a line end; otherwise
          // the bytes are content.
          std::size_t after = at + delimiter_.size();
          if (after + 2 > d.size() && !eof) {
            ORVEX_TRY(sink(d.substr(0, at)));
            pos_ += at;
            return {};
          }
          char c1 = after < d.size() ? d[after] : '\0';
          char c2 = after + 1 < d.size() ? d[after + 1] : '\0';
          bool real = c1 == ' ' || c1 == '\t' || c1 == '\r' || c1 == '\n' || (c1 == '-' && c2 == '-');
          if (!real) {
            ORVEX_TRY(sink(d.substr(0, at + 1)));
            pos_ += at + 1;
            continue;
          }
          ORVEX_TRY(sink(d.substr(0, at)));
          pos_ += after;
          ORVEX_TRY(endPart());
          state_ = State::AfterBoundary;
          continue;
        }
        if (d.size() >= delimiter_.size()) {
          std::size_t safe = d.size() - (delimiter_.size() - 1);
          ORVEX_TRY(sink(d.substr(0, safe)));
          pos_ += safe;
        }
        return {};
      }
      case State::Done: return {};
    }
  }
}

}  // namespace internal

Status Request::ParseMultipartForm(std::int64_t max_memory, const std::string& spill_dir) {
  if (multipart_parsed_) return multipart_status_;
  std::string ct = headers.Get("Content-Type");
  auto parser = internal::MultipartParser::New(ct, max_memory, spill_dir);
  if (!parser) return std::unexpected(parser.error());
  // The query (and nothing from the body, which is not URL-encoded) goes into Form first.
  if (!form_parsed_) (void)ParseForm();
  multipart_parsed_ = true;
  std::string piece(64 * 1024, '\0');
  for (;;) {
    auto n = Body().Read(piece.data(), piece.size());
    if (!n) return multipart_status_ = std::unexpected(n.error());
    if (*n == 0) break;
    if (auto st = (*parser)->Feed(std::string_view(piece.data(), *n)); !st) return multipart_status_ = st;
  }
  if (auto st = (*parser)->Finish(); !st) return multipart_status_ = st;
  internal::RequestAccess::AttachMultipart(*this, (*parser)->Take());
  return multipart_status_;
}

Status FormFile::SaveTo(const std::string& path) const {
  std::error_code ec;
  if (!temp_path.empty()) {
    std::filesystem::copy_file(files::PathOf(temp_path), files::PathOf(path),
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return Fail(Errorf("{}: {}", path, files::ErrorText(ec)));
    return {};
  }
  std::ofstream out(files::PathOf(path), std::ios::binary | std::ios::trunc);
  if (!out) return Fail(Errorf("open {}: {}", path, std::strerror(errno)));
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) return Fail(Errorf("write {}: {}", path, std::strerror(errno)));
  return {};
}

}  // namespace orvex::http
