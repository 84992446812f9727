/*
 * Turns stored values into display words and applies the FIN and permission rules. A vehicle's pin
 * colour falls back on its status colour while it is unsold. CheckVIN normalises its input, tests
 * characters and then length, and only then compares the check digit, all through one character
 * table.
 */
#include "domain/domain.h"

namespace orvex::domain {

std::string_view LifecycleStatus::Label() const noexcept {
  if (Value == kNichtVorhanden) return "Nicht vorhanden";
  if (Value == kBestellt) return "Bestellt";
  if (Value == kLagernd) return "Lagernd";
  if (Value == kVorfuehrer) return "Vorführer";
  // The view points into this object's own text, so it must not outlive or survive a change of
  // Value.
  return Value;
}

std::string_view LifecycleStatus::Color() const noexcept {
  if (Value == kBestellt) return "rot";
  if (Value == kLagernd) return "schwarz";
  if (Value == kVorfuehrer) return "blau";
  return {};
}

std::string_view Vehicle::PinColor() const noexcept {
  // The sold flag decides first: a sold vehicle never shows its status colour on the board.
  if (Sold) return LifecycleStatus == kNichtVorhanden ? "rot-gelb" : "gelb";
  return LifecycleStatus.Color();
}

namespace {

// The value of a FIN character in the check-digit sum (letters by their transliteration).
int vinValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  static constexpr std::string_view kLetters = "ABCDEFGHJKLMNPRSTUVWXYZ";
  static constexpr int kValues[] = {1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5,
                                    7, 9, 2, 3, 4, 5, 6, 7, 8, 9};
  const std::size_t at = kLetters.find(c);
  // 'J' at index 8 gives 1; I, O, Q and lower-case letters give -1, which CheckVIN refuses.
  return at == std::string_view::npos ? -1 : kValues[at];
}

}  // namespace

char VINCheckDigit(std::string_view vin) {
  // Weight 0 keeps position 9 out of its own sum; seventeen '1's give 89, and 89 % 11 = 1.
  static constexpr int kWeights[17] = {8, 7, 6, 5, 4, 3, 2, 10, 0, 9, 8, 7, 6, 5, 4, 3, 2};
  int sum = 0;
  for (std::size_t i = 0; i < 17 && i < vin.size(); ++i) sum += vinValue(vin[i]) * kWeights[i];
  const int digit = sum % 11;
  return digit == 10 ? 'X' : static_cast<char>('0' + digit);
}

VINCheck CheckVIN(std::string_view input) {
  VINCheck out;
  for (char c : input) {
    if (c == ' ' || c == '\t') continue;
    out.VIN += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  if (out.VIN.empty()) return out;
  for (char c : out.VIN) {
    if (vinValue(c) < 0) {
      out.Error = kVINCharacters;
      return out;
    }
  }
  if (out.VIN.size() != 17) {
    out.Error = kVINLength;
    return out;
  }
  // Index 8 exists because the length is already known to be 17.
  out.CheckDigitOK = out.VIN[8] == VINCheckDigit(out.VIN);
  return out;
}

bool User::Has(std::string_view key) const {
  if (IsAdmin()) return true;
  auto it = Permissions.find(key);
  // A key stored as false is denied like a missing one.
  return it != Permissions.end() && it->second;
}

}  // namespace orvex::domain
