// Server-side login sessions: one row per session token, joined with its user when a request
// presents the token.
#include "store/store.h"
#include "store/store_internal.h"

namespace orvex::store {

namespace internal {

domain::User scanUser(const db::Statement& st, int first) {
  domain::User u;
  u.ID = st.Int(first);
  u.Username = st.Text(first + 1);
  u.PasswordHash = st.Text(first + 2);
  u.Role = st.Text(first + 3);
  u.CreatedAt = parseStoredTime(st.TextView(first + 4)).value_or(Time{});
  return u;
}

}  // namespace internal

Status Store::CreateSession(std::string_view id, std::int64_t user_id, Time expires_at,
                            std::string_view csrf_token) const {
  return internal::execOn(
      db_, "INSERT INTO sessions (id, user_id, expires_at, csrf_token) VALUES (?, ?, ?, ?)", id,
      user_id, FormatUTC(expires_at), csrf_token);
}

// One statement on one connection: the session, its user and the user's permission keys (one
// row per key, a single row with a NULL key when the role has none). Every request of a
// logged-in user runs it.
Result<Session> Store::SessionByID(std::string_view id) const {
  ORVEX_ASSIGN_OR_RETURN(lease, db_->Borrow());
  ORVEX_ASSIGN_OR_RETURN(
      st, lease->Prepare("SELECT u.id, u.username, u.password_hash, u.role, u.created_at, "
                         "s.expires_at, s.csrf_token, rp.permission "
                         "FROM sessions s JOIN users u ON s.user_id = u.id "
                         "LEFT JOIN role_permissions rp ON rp.role_name = u.role "
                         "WHERE s.id = ?"));
  st.Bind(1, id);
  ORVEX_ASSIGN_OR_RETURN(row, st.Step());
  if (!row) return Fail(db::NoRows());
  Session s;
  s.User = internal::scanUser(st, 0);
  auto expires = internal::parseStoredTime(st.TextView(5));
  if (!expires) return Fail("Session: Ablaufzeit nicht lesbar");
  s.ExpiresAt = *expires;
  s.CSRFToken = st.Text(6);
  for (;;) {
    if (!st.IsNull(7)) s.User.Permissions.emplace(st.TextView(7), true);
    ORVEX_ASSIGN_OR_RETURN(more, st.Step());
    if (!more) return s;
  }
}

Status Store::DeleteSession(std::string_view id) const {
  return internal::execOn(db_, "DELETE FROM sessions WHERE id = ?", id);
}

Status Store::DeleteExpiredSessions(Time now) const {
  return internal::execOn(db_, "DELETE FROM sessions WHERE expires_at < ?", FormatUTC(now));
}

}  // namespace orvex::store
