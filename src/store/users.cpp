// Roles with their permission keys and the user accounts.
#include "store/store.h"
#include "store/store_internal.h"

namespace orvex::store {

namespace {

using internal::exec;
using internal::execOn;
using internal::queryInt;

// Inserts the role's keys in the given order through the open transaction.
Status insertPermissions(db::Connection& conn, std::string_view role,
                         std::span<const std::string> keys) {
  // An empty list succeeds without preparing anything, so a role may exist with no keys at all.
  if (keys.empty()) return {};
  ORVEX_ASSIGN_OR_RETURN(
      st, conn.Prepare("INSERT INTO role_permissions (role_name, permission) VALUES (?, ?)"));
  // One prepared statement serves the whole list. The reset comes before each run but the first,
  // because a statement that has been stepped takes no new bindings until it is reset.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) ORVEX_TRY(st.Reset());
    st.Bind(1, role).Bind(2, keys[i]);
    ORVEX_TRY(st.Exec());
  }
  return {};
}

}  // namespace

// The user count comes from a grouped subquery. A role held by three users reads 3, while a role
// without users has no row in `uc`, so its NULL becomes 0 and the LEFT JOIN still keeps the role.
// System roles sort first, then the names.
Result<std::vector<domain::Role>> Store::Roles() const {
  ORVEX_ASSIGN_OR_RETURN(lease, db_->Borrow());
  ORVEX_ASSIGN_OR_RETURN(
      st, lease->Prepare("SELECT r.name, r.is_system, COALESCE(uc.n, 0) FROM roles r "
                         "LEFT JOIN (SELECT role, COUNT(1) AS n FROM users GROUP BY role) uc "
                         "ON uc.role = r.name "
                         "ORDER BY r.is_system DESC, r.name COLLATE GERMAN"));
  std::vector<domain::Role> out;
  for (;;) {
    ORVEX_ASSIGN_OR_RETURN(row, st.Step());
    if (!row) break;
    out.push_back(domain::Role{st.Text(0), st.Int(1) == 1, static_cast<int>(st.Int(2))});
  }
  return out;
}

Result<bool> Store::RoleExists(std::string_view name) const {
  ORVEX_ASSIGN_OR_RETURN(n, internal::queryIntOn(db_, "SELECT COUNT(1) FROM roles WHERE name = ?", name));
  return n > 0;
}

// The role row goes in before its keys, as those refer to it by name, and the commit is reached
// only when each insert succeeded.
Status Store::CreateRole(std::string_view name, std::span<const std::string> keys) const {
  if (name.empty()) return Fail(std::string(kRoleNameEmpty), Error::Kind::Refused);
  ORVEX_ASSIGN_OR_RETURN(tx, db_->Begin());
  ORVEX_TRY(exec(tx.Conn(), "INSERT INTO roles (name, is_system) VALUES (?, 0)", name));
  ORVEX_TRY(insertPermissions(tx.Conn(), name, keys));
  return tx.Commit();
}

Status Store::DeleteRole(std::string_view name) const {
  ORVEX_ASSIGN_OR_RETURN(lease, db_->Borrow());
  ORVEX_ASSIGN_OR_RETURN(is_system, queryInt(*lease, "SELECT is_system FROM roles WHERE name = ?", name));
  // The system check runs before the users are counted, so this refusal wins when both reasons
  // apply.
  if (is_system == 1) return Fail(std::string(kSystemRoleUndeletable), Error::Kind::Refused);
  ORVEX_ASSIGN_OR_RETURN(users, queryInt(*lease, "SELECT COUNT(1) FROM users WHERE role = ?", name));
  if (users > 0) return Fail(std::string(kRoleInUse), Error::Kind::Refused);
  return exec(*lease, "DELETE FROM roles WHERE name = ?", name);
}

// A name without permission rows gives an empty list and no error, so the result can't tell an
// unknown role from a role without keys.
Result<std::vector<std::string>> Store::RolePermissions(std::string_view name) const {
  ORVEX_ASSIGN_OR_RETURN(lease, db_->Borrow());
  ORVEX_ASSIGN_OR_RETURN(st, lease->Prepare("SELECT permission FROM role_permissions "
                                            "WHERE role_name = ? ORDER BY permission"));
  st.Bind(1, name);
  std::vector<std::string> out;
  for (;;) {
    ORVEX_ASSIGN_OR_RETURN(row, st.Step());
    if (!row) break;
    out.push_back(st.Text(0));
  }
  return out;
}

// Replaces the whole set instead of merging: {a, b} followed by a call with {b, c} leaves b and c,
// and an empty list leaves none. The delete must come first or it would remove the new rows too,
// and the shared transaction keeps other connections from seeing the role without its keys in
// between.
Status Store::SetRolePermissions(std::string_view name, std::span<const std::string> keys) const {
  ORVEX_ASSIGN_OR_RETURN(tx, db_->Begin());
  ORVEX_TRY(exec(tx.Conn(), "DELETE FROM role_permissions WHERE role_name = ?", name));
  ORVEX_TRY(insertPermissions(tx.Conn(), name, keys));
  return tx.Commit();
}

// The password hash is not selected here; UserByUsername is the read that fetches it.
Result<std::vector<domain::User>> Store::Users() const {
  ORVEX_ASSIGN_OR_RETURN(lease, db_->Borrow());
  ORVEX_ASSIGN_OR_RETURN(
      st, lease->Prepare("SELECT id, username, role, created_at FROM users "
                         "ORDER BY username COLLATE GERMAN"));
  std::vector<domain::User> out;
  for (;;) {
    ORVEX_ASSIGN_OR_RETURN(row, st.Step());
    if (!row) break;
    domain::User& u = out.emplace_back();
    u.ID = st.Int(0);
    u.Username = st.Text(1);
    u.Role = st.Text(2);
    // A creation time that can't be parsed becomes the default Time, so one bad row doesn't fail
    // the list.
    u.CreatedAt = internal::parseStoredTime(st.TextView(3)).value_or(Time{});
  }
  return out;
}

Result<domain::User> Store::UserByUsername(std::string_view username) const {
  ORVEX_ASSIGN_OR_RETURN(lease, db_->Borrow());
  ORVEX_ASSIGN_OR_RETURN(st, lease->Prepare("SELECT id, username, password_hash, role, created_at "
                                            "FROM users WHERE username = ?"));
  st.Bind(1, username);
  ORVEX_ASSIGN_OR_RETURN(row, st.Step());
  // An unknown name is an error, not an empty user, so callers must tell NoRows apart from a real
  // database failure.
  if (!row) return Fail(db::NoRows());
  return internal::scanUser(st, 0);
}

Result<bool> Store::AdminExists() const {
  ORVEX_ASSIGN_OR_RETURN(n, internal::queryIntOn(db_, "SELECT COUNT(1) FROM users WHERE role = 'admin'"));
  return n > 0;
}

// The hash is stored exactly as passed in; the hashing has to happen in the caller.
Status Store::CreateUser(std::string_view username, std::string_view password_hash,
                         std::string_view role) const {
  return execOn(db_, "INSERT INTO users (username, password_hash, role) VALUES (?, ?, ?)",
                username, password_hash, role);
}

// The arguments follow the placeholders in the SQL, so the hash goes before the id, the reverse of
// the parameter list.
Status Store::UpdateUserPassword(std::int64_t user_id, std::string_view password_hash) const {
  return execOn(db_, "UPDATE users SET password_hash = ? WHERE id = ?", password_hash, user_id);
}

Status Store::UpdateUserRole(std::int64_t user_id, std::string_view role) const {
  return execOn(db_, "UPDATE users SET role = ? WHERE id = ?", role, user_id);
}

// The references without a delete rule would otherwise block the delete of every user who
// ever logged in (audit_log) or edited a vehicle (updated_by). The history stays, with no user.
Status Store::DeleteUser(std::int64_t user_id) const {
  // All four statements share one transaction. Otherwise a failed delete could leave the account
  // in place with its history already detached from it.
  ORVEX_ASSIGN_OR_RETURN(tx, db_->Begin());
  ORVEX_TRY(exec(tx.Conn(), "UPDATE audit_log SET user_id = NULL WHERE user_id = ?", user_id));
  ORVEX_TRY(exec(tx.Conn(), "UPDATE vehicles SET updated_by = NULL WHERE updated_by = ?", user_id));
  ORVEX_TRY(exec(tx.Conn(), "UPDATE inventory SET updated_by = NULL WHERE updated_by = ?", user_id));
  ORVEX_TRY(exec(tx.Conn(), "DELETE FROM users WHERE id = ?", user_id));
  return tx.Commit();
}

}  // namespace orvex::store
