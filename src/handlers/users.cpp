// The users page: accounts with their roles, creation with a typed password, role changes,
// password resets to a generated password shown exactly once, and deletion.
#include <cstring>  // ctemplate's headers use strlen without including it

#include <ctemplate/template_dictionary.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth.h"
#include "handlers/admin_internal.h"
#include "handlers/handlers.h"
#include "store/store.h"
#include "common/utf8.h"

namespace orvex::handlers {
namespace {

using admin::parseFormOr400;

constexpr std::size_t kMaxUsernameBytes = 50;
constexpr std::string_view kDefaultRole = "user";

// The check of a trimmed user name; the message of the first rule it breaks, or none. The
// limit counts bytes of the UTF-8 text.
std::optional<std::string_view> validateUsername(std::string_view name) {
  if (name.empty()) return "Benutzername darf nicht leer sein";
  if (name.size() > kMaxUsernameBytes) return "Benutzername darf maximal 50 Zeichen lang sein";
  for (unsigned char c : name) {
    if (c < 0x20) return "Benutzername enthält ungültige Zeichen";
  }
  return std::nullopt;
}

// "14.12.2026" of the creation time in the Berlin zone (the stored time is UTC: a user created
// at 00:30 in Berlin was created on that day, not on the day before).
std::string createdDate(Time t) { return berlinTime(t).substr(0, 10); }

void fillRoleOptions(ctemplate::TemplateDictionary& d, const char* section,
                     const std::vector<domain::Role>& roles, std::string_view selected) {
  for (const domain::Role& role : roles) {
    auto* option = d.AddSectionDictionary(section);
    option->SetValue("NAME", role.Name);
    if (role.Name == selected) option->ShowSection("SELECTED");
  }
}

// What the users page shows besides its table.
struct UsersView {
  std::optional<admin::ShownOnce::Note> generated;  // a reset's password, shown this once
  std::string username;                             // the create form's name after a refusal
};

void renderUsers(const Renderer& renderer, const store::Store& store, http::ResponseWriter& w,
                 const PageCtx& ctx, const UsersView& view, int status = 200) {
  auto users = store.Users();
  auto roles = store.Roles();
  std::vector<domain::User> items = users ? std::move(*users) : std::vector<domain::User>{};
  std::vector<domain::Role> role_list = roles ? std::move(*roles) : std::vector<domain::Role>{};
  const std::int64_t current_user_id = ctx.User != nullptr ? ctx.User->ID : 0;
  renderer.Render(w, "admin_users", ctx, [&](ctemplate::TemplateDictionary& d) {
    fillRoleOptions(d, "ROLES", role_list, kDefaultRole);
    d.SetValue("NEW_USERNAME", view.username);
    if (view.generated) {
      auto* box = d.AddSectionDictionary("GENERATED");
      box->SetValue("GENERATED_PASSWORD", view.generated->Text);
      box->SetValue("GENERATED_FOR", view.generated->Subject);
    }
    for (const domain::User& u : items) {
      auto* row = d.AddSectionDictionary("ITEMS");
      row->SetIntValue("ID", static_cast<long>(u.ID));
      row->SetValue("USERNAME", u.Username);
      row->SetValue("CREATED", createdDate(u.CreatedAt));
      fillRoleOptions(*row, "ROLE_OPTIONS", role_list, u.Role);
      if (u.ID != current_user_id) row->ShowSection("DELETABLE");
      else row->ShowSection("SELF");
    }
  }, status);
}

}  // namespace

void Handlers::GetUsers(W& w, R& r) {
  PageCtx ctx = baseCtx(r, "Benutzer", "users");
  ctx.Flash = flashMsg(r);
  UsersView view;
  view.generated = shown_once_->Take(ctx.CSRFToken);
  renderUsers(r_, store_, w, ctx, view);
}

void Handlers::PostUserCreate(W& w, R& r) {
  if (!parseFormOr400(w, r)) return;
  std::string username(TrimSpace(r.FormValue("username")));
  // A refusal shows the page again with its message and the typed name (never the password).
  auto refuse = [&](std::string_view message) {
    PageCtx ctx = baseCtx(r, "Benutzer", "users");
    ctx.Flash = FlashMsg{"error", std::string(message)};
    renderUsers(r_, store_, w, ctx, UsersView{std::nullopt, username}, 400);
  };
  if (auto problem = validateUsername(username)) return refuse(*problem);
  // The password is taken exactly as typed; the administrator chooses it, under the same rule
  // as the account page's.
  std::string password = r.FormValue("password");
  if (password.empty()) return refuse("Passwort darf nicht leer sein");
  if (password.size() < admin::kMinPasswordBytes)
    return refuse("Passwort muss mindestens 8 Zeichen haben.");
  std::string role = r.FormValue("role");
  auto exists = store_.RoleExists(role);
  if (!exists || !*exists) role = kDefaultRole;
  auto hash = auth::HashPassword(password);
  if (!hash) {
    http::Error(w, hash.error().Message(), 500);
    return;
  }
  if (auto st = store_.CreateUser(username, *hash, role); !st) {
    if (st.error().Is(Error::Kind::Duplicate)) return refuse("Benutzername ist schon vergeben.");
    return storeFailure(w, r, st.error(), 400);
  }
  http::Redirect(w, r,
                 "/admin/users?ok=" + http::QueryEscape("Benutzer „" + username + "“ angelegt."),
                 303);
}

void Handlers::PostUserResetPassword(W& w, R& r) {
  const std::int64_t id = pathID(r);
  std::string username;
  if (auto users = store_.Users()) {
    for (const domain::User& u : *users) {
      if (u.ID == id) {
        username = u.Username;
        break;
      }
    }
  }
  auto password = auth::GenerateRandomPassword();
  if (!password) {
    http::Error(w, password.error().Message(), 500);
    return;
  }
  auto hash = auth::HashPassword(*password);
  if (!hash) {
    http::Error(w, hash.error().Message(), 500);
    return;
  }
  if (auto st = store_.UpdateUserPassword(id, *hash); !st)
    return storeFailure(w, r, st.error(), 500);
  // The change itself is done; a lost audit line is logged, not shown.
  if (auto st = store_.LogAudit(actingUserID(r), auth::kAuditPasswordReset, "user", id); !st)
    logStoreFailure(r, st.error());
  // The password travels only to the next page of this session: never in a URL, and the
  // redirect means a reload shows the plain page instead of resetting again.
  const domain::User* acting = auth::UserFromContext(r);
  shown_once_->Put(acting != nullptr ? acting->CSRFToken : std::string(),
                   admin::ShownOnce::Note{std::move(*password), std::move(username)});
  http::Redirect(w, r, "/admin/users", 303);
}

void Handlers::PostUserAssignRole(W& w, R& r) {
  const std::int64_t id = pathID(r);
  if (!parseFormOr400(w, r)) return;
  const std::string role = r.FormValue("role");
  auto exists = store_.RoleExists(role);
  if (!exists || !*exists) {
    http::Error(w, "Ungültige Rolle", 400);
    return;
  }
  if (auto st = store_.UpdateUserRole(id, role); !st)
    return storeFailure(w, r, st.error(), 500);
  const std::int64_t acting = actingUserID(r);
  if (auto st = store_.LogAudit(acting, auth::kAuditUserRoleAssign, "user", id); !st)
    logStoreFailure(r, st.error());
  std::string username;
  if (auto users = store_.Users()) {
    for (const domain::User& u : *users) {
      if (u.ID == id) username = u.Username;
    }
  }
  http::Redirect(w, r,
                 "/admin/users?ok=" +
                     http::QueryEscape("Rolle von „" + username + "“: " + role + "."),
                 303);
}

void Handlers::PostUserDelete(W& w, R& r) {
  const std::int64_t id = pathID(r);
  const std::int64_t acting = actingUserID(r);
  // The page offers no delete button in one's own row; this refuses a forged post.
  if (id == acting) {
    http::Error(w, "Eigenen Account kann nicht gelöscht werden", 400);
    return;
  }
  if (auto st = store_.DeleteUser(id); !st) return storeFailure(w, r, st.error(), 500);
  if (auto st = store_.LogAudit(acting, auth::kAuditUserDelete, "user", id); !st)
    logStoreFailure(r, st.error());
  http::Redirect(w, r, "/admin/users", 303);
}

}  // namespace orvex::handlers
