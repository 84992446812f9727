// The security audit log: the one writer of audit_log rows. The program only writes this
// table; no page reads it.
#include "store/store.h"
#include "store/store_internal.h"

namespace orvex::store {

Status Store::LogAudit(std::int64_t user_id, std::string_view action, std::string_view entity,
                       std::int64_t entity_id) const {
  const std::optional<std::int64_t> user = user_id == 0 ? std::nullopt : std::optional(user_id);
  return internal::execOn(
      db_, "INSERT INTO audit_log (user_id, action, entity, entity_id) VALUES (?, ?, ?, ?)", user,
      action, entity, entity_id);
}

}  // namespace orvex::store
