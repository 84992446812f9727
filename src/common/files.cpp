/*
 * Turns the error code of a failed file operation into a short German text by comparing it with a
 * table of portable conditions; a code that matches none is shown by its number.
 */
#include "common/files.h"

#include <utility>

#include <fmt/format.h>

namespace orvex::files {

std::string ErrorText(std::error_code err) {
  using std::errc;
  static constexpr std::pair<errc, const char*> kKnown[] = {
      {errc::no_space_on_device, "Speicher voll"},
      {errc::read_only_file_system, "das Dateisystem ist schreibgeschützt"},
      {errc::permission_denied, "keine Berechtigung"},
      {errc::operation_not_permitted, "keine Berechtigung"},
      {errc::no_such_file_or_directory, "nicht vorhanden"},
      {errc::not_a_directory, "ein Teil des Pfads ist kein Ordner"},
      {errc::is_a_directory, "ist ein Ordner"},
      {errc::file_exists, "ist schon vorhanden"},
      {errc::directory_not_empty, "der Ordner ist nicht leer"},
      {errc::io_error, "Lese- oder Schreibfehler des Datenträgers"},
      {errc::file_too_large, "die Datei ist zu groß"},
      {errc::too_many_files_open, "zu viele offene Dateien"},
      {errc::too_many_files_open_in_system, "zu viele offene Dateien"},
      {errc::filename_too_long, "der Pfad ist zu lang"},
      {errc::too_many_symbolic_link_levels, "zu viele verkettete Verknüpfungen"},
      {errc::device_or_resource_busy, "wird gerade benutzt"},
      {errc::not_enough_memory, "zu wenig Arbeitsspeicher"},
  };
  // Comparing a code with an errc asks the code's category for the match, so one table serves
  // errno and Windows codes: ERROR_DISK_FULL maps to no_space_on_device there and yields "Speicher
  // voll".
  for (const auto& [cond, text] : kKnown)
    if (err == cond) return text;
  return fmt::format("Systemfehler {}", err.value());
}

}  // namespace orvex::files
