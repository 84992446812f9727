// The roles page: one card per role with its user count and a switch per permission of the
// catalogue, grouped as the catalogue groups them; creation, permission updates and deletion.
// Refusals travel back to the page in the query parameter "err".
#include <cstring>  // ctemplate's headers use strlen without including it

#include <ctemplate/template_dictionary.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "domain/domain.h"
#include "handlers/admin_internal.h"
#include "handlers/handlers.h"
#include "store/store.h"
#include "common/utf8.h"

namespace orvex::handlers {
namespace {

using admin::parseFormOr400;

constexpr std::string_view kRolesPage = "/admin/roles";

// What a new role starts with: the permissions the role "user" was seeded with. A fixed list,
// so later edits of "user" do not change what new roles get.
const std::vector<std::string> kInitialPermissions = {std::string(domain::kInventoryRead),
                                                     std::string(domain::kInventoryWrite)};

struct RoleView {
  std::string Name;
  bool IsSystem = false;
  int UserCount = 0;
  std::set<std::string, std::less<>> Permissions;
};

struct PermGroup {
  std::string_view Name;
  std::vector<domain::Permission> Perms;
};

// The catalogue grouped by Group, groups in the order of their first member.
std::vector<PermGroup> permGroups() {
  std::vector<PermGroup> groups;
  for (const domain::Permission& p : domain::AllPermissions) {
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const PermGroup& g) { return g.Name == p.Group; });
    if (it == groups.end()) {
      groups.push_back(PermGroup{p.Group, {}});
      it = std::prev(groups.end());
    }
    it->Perms.push_back(p);
  }
  return groups;
}

bool roleExists(const store::Store& store, std::string_view name) {
  auto exists = store.RoleExists(name);
  return exists && *exists;
}

}  // namespace

void Handlers::GetRoles(W& w, R& r) {
  std::vector<RoleView> views;
  if (auto roles = store_.Roles()) {
    for (const domain::Role& role : *roles) {
      RoleView view{role.Name, role.IsSystem, role.Users, {}};
      if (auto keys = store_.RolePermissions(role.Name)) {
        view.Permissions.insert(keys->begin(), keys->end());
      }
      views.push_back(std::move(view));
    }
  }
  const std::vector<PermGroup> groups = permGroups();
  const std::string error = r.Query().Get("err");
  PageCtx ctx = baseCtx(r, "Rollen", "roles");
  if (error.empty()) ctx.Flash = flashMsg(r);
  r_.Render(w, "admin_roles", ctx,
            [&](ctemplate::TemplateDictionary& d) {
              if (!error.empty()) {
                d.AddSectionDictionary("ERROR")->SetValue("ERROR_TEXT", error);
              }
              for (const RoleView& view : views) {
                // The role "admin" passes every check whatever its rows say, so its switches
                // could change nothing; they are shown locked.
                const bool locked = view.Name == "admin";
                auto* card = d.AddSectionDictionary("ROLES");
                card->SetValue("NAME", view.Name);
                card->SetValue("NAME_PATH", http::PathEscape(view.Name));
                card->SetIntValue("USER_COUNT", view.UserCount);
                if (view.IsSystem) card->ShowSection("SYSTEM");
                else card->ShowSection("DELETABLE");
                card->ShowSection(locked ? "ADMIN_NOTE" : "SAVE");
                for (const PermGroup& group : groups) {
                  auto* g = card->AddSectionDictionary("GROUPS");
                  g->SetValue("GROUP_NAME", std::string(group.Name));
                  for (const domain::Permission& p : group.Perms) {
                    auto* item = g->AddSectionDictionary("PERMS");
                    item->SetValue("KEY", std::string(p.Key));
                    item->SetValue("LABEL", std::string(p.Label));
                    if (view.Permissions.contains(p.Key)) item->ShowSection("CHECKED");
                    if (locked) item->ShowSection("LOCKED");
                  }
                }
              }
            });
}

void Handlers::PostRoleCreate(W& w, R& r) {
  if (!parseFormOr400(w, r)) return;
  const std::string name(TrimSpace(r.FormValue("name")));
  if (name.empty()) {
    http::Redirect(w, r, kRolesPage, 303);
    return;
  }
  if (auto st = store_.CreateRole(name, kInitialPermissions); !st) {
    if (st.error().Is(Error::Kind::Duplicate))
      return http::Redirect(w, r, admin::errRedirect(kRolesPage, "Rolle gibt es schon."), 303);
    return storeFailureRedirect(w, r, kRolesPage, st.error());
  }
  http::Redirect(w, r, kRolesPage, 303);
}

void Handlers::PostRoleUpdate(W& w, R& r) {
  if (!parseFormOr400(w, r)) return;
  const std::string name = r.PathValue("name");
  if (!roleExists(store_, name)) {
    http::NotFound(w, r);
    return;
  }
  // Only catalogue keys are taken, in catalogue order; other "perm_" fields are ignored.
  std::vector<std::string> keys;
  for (const domain::Permission& p : domain::AllPermissions) {
    if (!r.FormValue("perm_" + std::string(p.Key)).empty()) keys.emplace_back(p.Key);
  }
  if (auto st = store_.SetRolePermissions(name, keys); !st)
    return storeFailureRedirect(w, r, kRolesPage, st.error());
  http::Redirect(w, r,
                 std::string(kRolesPage) + "?ok=" +
                     http::QueryEscape("Rolle „" + name + "“ gespeichert.") + "#role-" +
                     http::PathEscape(name),
                 303);
}

void Handlers::PostRoleDelete(W& w, R& r) {
  if (auto st = store_.DeleteRole(r.PathValue("name")); !st)
    return storeFailureRedirect(w, r, kRolesPage, st.error());
  http::Redirect(w, r, kRolesPage, 303);
}

}  // namespace orvex::handlers
