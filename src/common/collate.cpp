// Folding for the German order: ASCII capitals to small letters, the Latin-1 and Latin
// Extended-A letters (U+00C0 to U+017F) to their base letters. Everything else compares by
// its code point, which keeps digits before letters and leaves other scripts in their own
// blocks.
#include "common/collate.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "common/utf8.h"

namespace orvex {
namespace {

struct Fold {
  char32_t first, last;
  const char* to;  // one or two ASCII letters
};

// Ordered by code point; the gaps (× ÷) keep their own code point.
constexpr std::array kFolds{
    Fold{0x00C0, 0x00C5, "a"}, Fold{0x00C6, 0x00C6, "ae"}, Fold{0x00C7, 0x00C7, "c"},
    Fold{0x00C8, 0x00CB, "e"}, Fold{0x00CC, 0x00CF, "i"},  Fold{0x00D0, 0x00D0, "d"},
    Fold{0x00D1, 0x00D1, "n"}, Fold{0x00D2, 0x00D6, "o"},  Fold{0x00D8, 0x00D8, "o"},
    Fold{0x00D9, 0x00DC, "u"}, Fold{0x00DD, 0x00DD, "y"},  Fold{0x00DE, 0x00DE, "th"},
    Fold{0x00DF, 0x00DF, "ss"}, Fold{0x00E0, 0x00E5, "a"}, Fold{0x00E6, 0x00E6, "ae"},
    Fold{0x00E7, 0x00E7, "c"}, Fold{0x00E8, 0x00EB, "e"},  Fold{0x00EC, 0x00EF, "i"},
    Fold{0x00F0, 0x00F0, "d"}, Fold{0x00F1, 0x00F1, "n"},  Fold{0x00F2, 0x00F6, "o"},
    Fold{0x00F8, 0x00F8, "o"}, Fold{0x00F9, 0x00FC, "u"},  Fold{0x00FD, 0x00FD, "y"},
    Fold{0x00FE, 0x00FE, "th"}, Fold{0x00FF, 0x00FF, "y"}, Fold{0x0100, 0x0105, "a"},
    Fold{0x0106, 0x010D, "c"}, Fold{0x010E, 0x0111, "d"},  Fold{0x0112, 0x011B, "e"},
    Fold{0x011C, 0x0123, "g"}, Fold{0x0124, 0x0127, "h"},  Fold{0x0128, 0x0131, "i"},
    Fold{0x0132, 0x0133, "ij"}, Fold{0x0134, 0x0135, "j"}, Fold{0x0136, 0x0138, "k"},
    Fold{0x0139, 0x0142, "l"}, Fold{0x0143, 0x014B, "n"},  Fold{0x014C, 0x0151, "o"},
    Fold{0x0152, 0x0153, "oe"}, Fold{0x0154, 0x0159, "r"}, Fold{0x015A, 0x0161, "s"},
    Fold{0x0162, 0x0167, "t"}, Fold{0x0168, 0x0173, "u"},  Fold{0x0174, 0x0175, "w"},
    Fold{0x0176, 0x0178, "y"}, Fold{0x0179, 0x017E, "z"},  Fold{0x017F, 0x017F, "s"},
};

// Reads a name as its folded code points, one at a time, without building a copy: the
// database calls the comparison for every pair its sort looks at.
class Folded {
 public:
  explicit Folded(std::string_view s) : rest_(s) {}

  // The next folded code point, or -1 at the end.
  std::int32_t Next() {
    if (pending_ != 0) {
      const char32_t c = pending_;
      pending_ = 0;
      return static_cast<std::int32_t>(c);
    }
    if (rest_.empty()) return -1;
    const unsigned char b = static_cast<unsigned char>(rest_.front());
    if (b < 0x80) {
      rest_.remove_prefix(1);
      return (b >= 'A' && b <= 'Z') ? b - 'A' + 'a' : b;
    }
    const DecodedRune d = DecodeRune(rest_);
    rest_.remove_prefix(d.size);
    // An invalid byte sorts after every code point rather than as U+FFFD.
    if (!d.valid) return 0x110000 + b;
    const char32_t r = d.rune;
    if (r < kFolds.front().first || r > kFolds.back().last) return static_cast<std::int32_t>(r);
    const auto it = std::lower_bound(kFolds.begin(), kFolds.end(), r,
                                     [](const Fold& f, char32_t c) { return f.last < c; });
    if (it == kFolds.end() || r < it->first) return static_cast<std::int32_t>(r);
    pending_ = static_cast<unsigned char>(it->to[1]);
    return static_cast<unsigned char>(it->to[0]);
  }

 private:
  std::string_view rest_;
  char32_t pending_ = 0;
};

}  // namespace

int GermanCompare(std::string_view a, std::string_view b) {
  // The sort of a long list compares mostly equal names (the same manufacturer in every row)
  // and plain ASCII ones: both are settled here, byte by byte, without decoding.
  if (a == b) return 0;
  std::size_t i = 0;
  const std::size_t common = std::min(a.size(), b.size());
  for (; i < common; ++i) {
    const auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[i]);
    if ((ca | cb) >= 0x80) break;
    const int la = (ca >= 'A' && ca <= 'Z') ? ca - 'A' + 'a' : ca;
    const int lb = (cb >= 'A' && cb <= 'Z') ? cb - 'A' + 'a' : cb;
    if (la != lb) return la < lb ? -1 : 1;
  }
  // The rest (from the first non-ASCII byte, or the end of the shorter name) code point by
  // code point; the ASCII prefix folded the same in both.
  Folded fa(a.substr(i)), fb(b.substr(i));
  for (;;) {
    const std::int32_t ca = fa.Next(), cb = fb.Next();
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca < 0) break;
  }
  const int bytes = a.compare(b);
  return bytes < 0 ? -1 : (bytes > 0 ? 1 : 0);
}

}  // namespace orvex
