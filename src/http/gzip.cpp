// GzipWriter: the compressed body of long pages and the CSV export, streamed through zlib.
#include <array>
#include <cstdlib>
#include <string>
#include <string_view>

#include <zlib.h>

#include "http/http.h"
#include "http/internal.h"

namespace orvex::http {
namespace {

// Speed over the last few per cent of size: the list at 50,000 vehicles is tens of megabytes
// of markup, and level 1 already takes it to about a tenth while costing a fraction of the
// default level's time.
constexpr int kLevel = Z_BEST_SPEED;
constexpr int kGzipWindow = 15 + 16;  // 32 KiB window, gzip framing
constexpr std::size_t kOutPiece = 16 * 1024;

// The q value of one Accept-Encoding element ("gzip;q=0.5"): 1 when absent, 0 for "q=0",
// "q=0.0" and a value that cannot be read.
double qualityOf(std::string_view params) {
  while (!params.empty()) {
    const std::size_t semi = params.find(';');
    std::string_view p = internal::TrimOWS(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
    const std::string value(internal::TrimOWS(p.substr(2)));
    char* end = nullptr;
    const double q = std::strtod(value.c_str(), &end);
    return end != nullptr && *end == '\0' ? q : 0;
  }
  return 1;
}

}  // namespace

struct GzipWriter::Stream {
  z_stream z{};
  bool open = false;
  std::array<unsigned char, kOutPiece> out{};
  ~Stream() {
    if (open) deflateEnd(&z);
  }
};

bool GzipWriter::Accepts(std::string_view accept_encoding) {
  while (!accept_encoding.empty()) {
    const std::size_t comma = accept_encoding.find(',');
    std::string_view item = accept_encoding.substr(0, comma);
    accept_encoding =
        comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    const std::size_t semi = item.find(';');
    const std::string_view coding = internal::TrimOWS(item.substr(0, semi));
    if (!internal::EqualFold(coding, "gzip") && !internal::EqualFold(coding, "x-gzip")) continue;
    return qualityOf(semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1)) > 0;
  }
  return false;
}

GzipWriter::GzipWriter(ResponseWriter& inner, const Request& r)
    : inner_(inner),
      accepted_(r.method != "HEAD" && Accepts(r.headers.Get("Accept-Encoding"))) {
  inner_.Header().Set("Vary", "Accept-Encoding");
}

GzipWriter::~GzipWriter() { Finish(); }

bool GzipWriter::passThrough() const { return !accepted_ || plain_; }

void GzipWriter::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
  // Only a complete page is worth compressing; redirects and error texts are short.
  if (accepted_ && status != 200) plain_ = true;
  if (passThrough()) inner_.WriteHeader(status);
}

bool GzipWriter::start() {
  if (!inner_.Header().Get("Content-Encoding").empty()) {
    plain_ = true;
    inner_.WriteHeader(status_);
    std::string held;
    held.swap(held_);
    return inner_.Write(held);
  }
  z_ = std::make_unique<Stream>();
  if (deflateInit2(&z_->z, kLevel, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    // Without a compressor the body still goes out, as it is.
    z_.reset();
    plain_ = true;
    inner_.WriteHeader(status_);
    std::string held;
    held.swap(held_);
    return inner_.Write(held);
  }
  z_->open = true;
  compressing_ = true;
  inner_.Header().Set("Content-Encoding", "gzip");
  inner_.Header().Del("Content-Length");
  inner_.WriteHeader(status_);
  std::string held;
  held.swap(held_);
  return deflateOut(held, Z_NO_FLUSH);
}

bool GzipWriter::deflateOut(std::string_view data, int flush) {
  if (broken_) return false;
  z_stream& z = z_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  do {
    z.next_out = z_->out.data();
    z.avail_out = static_cast<uInt>(z_->out.size());
    const int rc = deflate(&z, flush);
    if (rc == Z_STREAM_ERROR) {
      broken_ = true;
      return false;
    }
    const std::size_t have = z_->out.size() - z.avail_out;
    if (have > 0 &&
        !inner_.Write(std::string_view(reinterpret_cast<const char*>(z_->out.data()), have))) {
      broken_ = true;
      return false;
    }
  } while (z.avail_out == 0 || z.avail_in > 0);
  return true;
}

bool GzipWriter::Write(std::string_view data) {
  if (finished_ || broken_) return false;
  if (status_ == 0) WriteHeader(200);
  if (passThrough()) return inner_.Write(data);
  if (compressing_) return deflateOut(data, Z_NO_FLUSH);
  held_.append(data);
  if (held_.size() < kGzipMinBytes) return true;
  return start();
}

bool GzipWriter::WriteOwned(std::string data) {
  if (!finished_ && !broken_ && status_ != 0 && passThrough())
    return inner_.WriteOwned(std::move(data));
  return Write(data);
}

void GzipWriter::Flush() {
  if (finished_ || broken_) return;
  if (status_ == 0) WriteHeader(200);
  if (!passThrough() && !compressing_ && !start()) return;
  if (compressing_ && !deflateOut({}, Z_SYNC_FLUSH)) return;
  inner_.Flush();
}

bool GzipWriter::Abort() {
  if (compressing_) {
    z_.reset();
    compressing_ = false;
    broken_ = true;
    return inner_.Abort();
  }
  held_.clear();
  status_ = 0;
  plain_ = false;
  const bool fresh = inner_.Abort();
  inner_.Header().Set("Vary", "Accept-Encoding");
  return fresh;
}

void GzipWriter::Finish() {
  if (finished_) return;
  finished_ = true;
  if (broken_) return;
  if (compressing_) {
    deflateOut({}, Z_FINISH);
    z_.reset();
    return;
  }
  if (passThrough() || (status_ == 0 && held_.empty())) return;
  // A short body: not worth the encoding.
  plain_ = true;
  inner_.WriteHeader(status_ == 0 ? 200 : status_);
  std::string held;
  held.swap(held_);
  inner_.Write(held);
}

}  // namespace orvex::http
