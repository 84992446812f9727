// libFuzzer targets for the HTTP layer's hand-written parsers, one per build (ORVEX_FUZZ_TARGET):
//   header    - the header pre-scan, then the framing check of a complete header;
//   chunked   - the chunked decoder;
//   multipart - the streaming multipart parser (with a small memory budget, so parts spill);
//   body      - the body read against its limit (length or chunked, into memory or multipart).
// The input's first byte seeds the sizes of the pieces the rest arrives in, as from a socket.
// Each target checks that the result does not depend on how the bytes were cut: the same
// outcome, the same bytes, whatever the pieces.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/connection.h"
#include "http/internal.h"

namespace {

using namespace orvex::http;
using namespace orvex::http::internal;

// Cuts `data` into pieces of 1 to 64 bytes, sizes drawn from `seed`.
std::vector<std::string_view> pieces(std::string_view data, std::uint32_t seed) {
  std::vector<std::string_view> out;
  std::uint32_t x = seed * 2654435761u + 1;
  while (!data.empty()) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    std::size_t n = std::min<std::size_t>(data.size(), 1 + x % 64);
    out.push_back(data.substr(0, n));
    data.remove_prefix(n);
  }
  return out;
}

[[noreturn]] void differ(const char* what) {
  __builtin_printf("Ergebnis hängt von der Stückelung ab: %s\n", what);
  std::abort();
}

void fuzzHeader(std::string_view data, std::uint32_t seed) {
  const HeaderScan whole = ScanHeader(data, 0);
  std::string grown;
  HeaderScan step;
  for (std::string_view p : pieces(data, seed)) {
    grown.append(p);
    step = ScanHeader(grown, step.scanned);
    if (step.outcome != HeaderScan::Outcome::NeedMore) break;
  }
  // Stopped early, the pieces saw a prefix: a verdict on a prefix is the whole's verdict.
  if (step.outcome != whole.outcome || step.length != whole.length) differ("header scan");
  if (whole.outcome == HeaderScan::Outcome::Complete) {
    ParsedHeader parsed = ParseHeader(data.substr(0, whole.length), "192.0.2.1:1");
    if (parsed.framing.status == 0 && parsed.request.method.empty()) differ("accepted without a method");
  }
}

void fuzzChunked(std::string_view data, std::uint32_t seed) {
  auto run = [&](const std::vector<std::string_view>& parts, std::string& body, std::size_t& used, int& state) {
    ChunkedDecoder d;
    used = 0;
    for (std::string_view p : parts) {
      std::size_t n = d.Feed(p, [&](std::string_view b) {
        body.append(b);
        return true;
      });
      used += n;
      if (d.Done() || d.Bad()) break;
      if (n != p.size()) differ("a piece not taken whole before the end");
    }
    state = d.Done() ? 1 : d.Bad() ? 2 : 0;
  };
  std::string body_whole, body_pieces;
  std::size_t used_whole = 0, used_pieces = 0;
  int state_whole = 0, state_pieces = 0;
  run({data}, body_whole, used_whole, state_whole);
  run(pieces(data, seed), body_pieces, used_pieces, state_pieces);
  if (state_whole != state_pieces) differ("chunked state");
  if (state_whole == 1 && (body_whole != body_pieces || used_whole != used_pieces)) differ("chunked body");
}

void fuzzMultipart(std::string_view data, std::uint32_t seed) {
  static const std::string dir = [] {
    std::string d = (std::filesystem::temp_directory_path() / "orvex-fuzz-multipart").string();
    std::filesystem::create_directories(d);
    return d;
  }();
  auto run = [&](const std::vector<std::string_view>& parts, std::string& summary) {
    auto parser = MultipartParser::New("multipart/form-data; boundary=B", 256, dir);
    if (!parser) std::abort();
    for (std::string_view p : parts)
      if (!(*parser)->Feed(p)) {
        summary = "fehler";
        return;
      }
    if (!(*parser)->Finish()) {
      summary = "fehler";
      return;
    }
    MultipartForm form = (*parser)->Take();
    for (const auto& [k, vs] : form.values.Map())
      for (const auto& v : vs) summary += k + "=" + v + ";";
    for (const auto& [k, fs] : form.files)
      for (const auto& f : fs) summary += k + ":" + f.filename + ":" + std::to_string(f.size) + ";";
    for (auto& [k, fs] : form.files)
      for (auto& f : fs)
        if (!f.temp_path.empty()) std::filesystem::remove(f.temp_path);
  };
  std::string whole, cut;
  run({data}, whole);
  run(pieces(data, seed), cut);
  if (whole != cut) differ("multipart form");
}

// The input's next byte chooses the framing (bit 0 chunked), the destination (bit 1 multipart)
// and the limit (the other bits, in steps of 37 bytes), the one after it the declared length (in
// steps of 32 bytes). The connection feeds what it has buffered: what was not taken stays in front.
void fuzzBody(std::string_view data, std::uint32_t seed) {
  if (data.size() < 2) return;
  const auto mode = static_cast<std::uint8_t>(data[0]);
  const std::int64_t length = static_cast<std::uint8_t>(data[1]) * 32;
  data.remove_prefix(2);
  const bool chunked = (mode & 1) != 0;
  const bool multipart = (mode & 2) != 0;
  const std::int64_t limit = (mode >> 2) * 37;
  static const std::string dir = [] {
    std::string d = (std::filesystem::temp_directory_path() / "orvex-fuzz-body").string();
    std::filesystem::create_directories(d);
    return d;
  }();
  auto run = [&](const std::vector<std::string_view>& parts, std::size_t& used, std::string& summary) {
    std::unique_ptr<MultipartParser> parser;
    if (multipart) {
      auto p = MultipartParser::New("multipart/form-data; boundary=B", 256, dir);
      if (!p) std::abort();
      parser = std::move(*p);
    }
    BodyIntake body(limit, chunked, length, std::move(parser), std::nullopt);
    std::string buffer;
    used = 0;
    if (body.Start() == BodyIntake::Progress::NeedMore) {
      for (std::string_view p : parts) {
        buffer.append(p);
        const std::size_t n = body.Feed(buffer);
        if (n > buffer.size()) differ("more taken than given");
        buffer.erase(0, n);
        used += n;
        if (body.State() != BodyIntake::Progress::NeedMore) break;
      }
    }
    const BodyIntake::Progress state = body.State();
    summary = std::to_string(static_cast<int>(state)) + "|";
    if (state == BodyIntake::Progress::Bad || state == BodyIntake::Progress::NeedMore) return;
    Request req;
    body.AttachTo(req);
    if (!multipart) {
      auto read = req.ReadBody(1 << 20);
      if (state == BodyIntake::Progress::Cut && read) differ("a body over its limit reads as whole");
      if (read && static_cast<std::int64_t>(read->size()) > limit) differ("more than the limit kept");
      summary += read ? "body:" + *read : std::string("fehler");
      return;
    }
    if (!req.ParseMultipartForm(256, dir)) {
      summary += "fehler";
      return;
    }
    if (state != BodyIntake::Progress::Complete) differ("an upload cut off parses");
    for (const auto& [k, vs] : req.PostForm().Map())
      for (const auto& v : vs) summary += k + "=" + v + ";";
    if (const FormFile* f = req.File("f")) summary += "f:" + f->filename + ":" + std::to_string(f->size);
  };
  std::size_t used_whole = 0, used_pieces = 0;
  std::string whole, cut;
  run({data}, used_whole, whole);
  run(pieces(data, seed), used_pieces, cut);
  if (whole != cut) differ("body outcome");
  if (whole.starts_with("1|") && used_whole != used_pieces) differ("bytes taken by a complete body");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  const std::uint32_t seed = bytes[0];
  const std::string_view data(reinterpret_cast<const char*>(bytes + 1), size - 1);
#if ORVEX_FUZZ_TARGET == 1
  fuzzHeader(data, seed);
#elif ORVEX_FUZZ_TARGET == 2
  fuzzChunked(data, seed);
#elif ORVEX_FUZZ_TARGET == 3
  fuzzMultipart(data, seed);
#elif ORVEX_FUZZ_TARGET == 4
  fuzzBody(data, seed);
#else
#error "ORVEX_FUZZ_TARGET: 1 header, 2 chunked, 3 multipart, 4 body"
#endif
  return 0;
}
