#include "domain/domain.h"

namespace orvex::domain {

std::string_view LifecycleStatus::Label() const noexcept {
  if (Value == kNichtVorhanden) return "Nicht vorhanden";
  if (Value == kBestellt) return "Bestellt";
  if (Value == kLagernd) return "Lagernd";
  if (Value == kVorfuehrer) return "Vorführer";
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

bool User::Has(std::string_view key) const {
  if (IsAdmin()) return true;
  auto it = Permissions.find(key);
  return it != Permissions.end() && it->second;
}

}  // namespace orvex::domain
