#pragma once
// The body of a gzip stream, for tests that read compressed answers.
#include <string>
#include <string_view>

#include <zlib.h>

namespace orvex::testing {

// The inflated bytes; "" with `ok` false when `data` is not one whole gzip stream.
inline std::string Gunzip(std::string_view data, bool& ok) {
  z_stream z{};
  ok = inflateInit2(&z, 15 + 16) == Z_OK;
  std::string out;
  if (!ok) return out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  char buf[16384];
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  ok = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return out;
}

}  // namespace orvex::testing
