// Passkeys: the credential rows of webauthn_credentials and the short-lived ceremony rows of
// webauthn_sessions.
#include "store/store.h"
#include "store/store_internal.h"

namespace orvex::store {

Result<std::vector<std::string>> Store::PasskeyCredentialData(std::int64_t user_id) const {
  ORVEX_ASSIGN_OR_RETURN(lease, db_->Borrow());
  // No order is asked for, so callers can't rely on one. A user without passkeys gives an empty
  // list.
  ORVEX_ASSIGN_OR_RETURN(st, lease->Prepare("SELECT data FROM webauthn_credentials WHERE user_id = ?"));
  st.Bind(1, user_id);
  std::vector<std::string> out;
  while (true) {
    ORVEX_ASSIGN_OR_RETURN(row, st.Step());
    if (!row) break;
    out.push_back(st.Text(0));
  }
  return out;
}

Status Store::CreatePasskey(std::string_view id, std::int64_t user_id, std::string_view name,
                            std::string_view data) const {
  return internal::execOn(db_,
                          "INSERT INTO webauthn_credentials (id, user_id, name, data) VALUES (?, ?, ?, ?)",
                          id, user_id, name, data);
}

Status Store::UpdatePasskeyData(std::string_view id, std::string_view data) const {
  // The values are bound in the order of the placeholders, data before id, the reverse of the
  // parameters.
  return internal::execOn(db_, "UPDATE webauthn_credentials SET data = ? WHERE id = ?", data, id);
}

Result<std::vector<domain::Passkey>> Store::Passkeys(std::int64_t user_id) const {
  ORVEX_ASSIGN_OR_RETURN(lease, db_->Borrow());
  ORVEX_ASSIGN_OR_RETURN(st, lease->Prepare("SELECT id, name, created_at FROM webauthn_credentials "
                                            "WHERE user_id = ? ORDER BY created_at"));
  st.Bind(1, user_id);
  std::vector<domain::Passkey> out;
  while (true) {
    ORVEX_ASSIGN_OR_RETURN(row, st.Step());
    if (!row) break;
    domain::Passkey p;
    p.ID = st.Text(0);
    p.Name = st.Text(1);
    // An unreadable creation time becomes the default Time, so one bad row doesn't hide the user's
    // other passkeys.
    p.CreatedAt = internal::parseStoredTime(st.TextView(2)).value_or(Time{});
    out.push_back(std::move(p));
  }
  return out;
}

Result<bool> Store::DeletePasskey(std::string_view id, std::int64_t user_id) const {
  ORVEX_ASSIGN_OR_RETURN(lease, db_->Borrow());
  // Matching the user as well means that another user's passkey id deletes nothing and gives
  // false.
  ORVEX_TRY(internal::exec(*lease, "DELETE FROM webauthn_credentials WHERE id = ? AND user_id = ?",
                           id, user_id));
  // The change count belongs to the connection, so it is read on the lease that ran the delete.
  return lease->Changes() > 0;
}

Result<domain::User> Store::UserByID(std::int64_t user_id) const {
  ORVEX_ASSIGN_OR_RETURN(lease, db_->Borrow());
  // The column order is fixed by scanUser, which reads five columns from index 0. Permissions
  // aren't loaded here, unlike in SessionByID.
  ORVEX_ASSIGN_OR_RETURN(st, lease->Prepare("SELECT id, username, password_hash, role, created_at "
                                            "FROM users WHERE id = ?"));
  st.Bind(1, user_id);
  ORVEX_ASSIGN_OR_RETURN(row, st.Step());
  if (!row) return Fail(db::NoRows());
  return internal::scanUser(st, 0);
}

Status Store::CreateCeremony(std::string_view id, std::string_view data, Time expires_at) const {
  return internal::execOn(db_, "INSERT INTO webauthn_sessions (id, data, expires_at) VALUES (?, ?, ?)",
                          id, data, FormatUTC(expires_at));
}

// Reads and deletes in one statement, so a ceremony can be taken once; a second call with the same
// id gets NoRows. Expiry isn't compared here: the caller gets ExpiresAt, even for a row already
// past it.
Result<Ceremony> Store::TakeCeremony(std::string_view id) const {
  ORVEX_ASSIGN_OR_RETURN(lease, db_->Borrow());
  ORVEX_ASSIGN_OR_RETURN(
      st, lease->Prepare("DELETE FROM webauthn_sessions WHERE id = ? RETURNING data, expires_at"));
  st.Bind(1, id);
  ORVEX_ASSIGN_OR_RETURN(row, st.Step());
  if (!row) return Fail(db::NoRows());
  Ceremony c;
  // Both columns are read before the next step moves the statement off this row.
  c.Data = st.Text(0);
  auto expires = internal::parseStoredTime(st.TextView(1));
  // Stepping to the end completes the statement, so the deletion is committed now.
  ORVEX_ASSIGN_OR_RETURN(more, st.Step());
  (void)more;
  // Checked after the final step, so a row with an unreadable time is deleted as well.
  if (!expires) return Fail("WebAuthn-Sitzung: Ablaufzeit nicht lesbar");
  c.ExpiresAt = *expires;
  return c;
}

Status Store::DeleteExpiredCeremonies(Time now) const {
  // Compares times as text, which works because CreateCeremony stores them through the same
  // FormatUTC. A row expiring exactly at `now` stays.
  return internal::execOn(db_, "DELETE FROM webauthn_sessions WHERE expires_at < ?", FormatUTC(now));
}

}  // namespace orvex::store
