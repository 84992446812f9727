/*
 * Builds renderers from small in-memory template trees and checks start-up errors, escaping by
 * context, the navigation frame and the login page. A Tree collects file texts and hands
 * NewRenderer a span over them; the renderer then expands a page from a PageCtx and an optional
 * callback that fills in values. FrameTest keeps one renderer with the real frame and a one-line
 * dashboard, so its tests vary just the user and the page data. Expand gives back text or an
 * error, while Render writes status, headers and body to a recorder.
 */
#include "handlers/render.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctemplate/template_dictionary.h>

#include "assets/assets.h"
#include "domain/domain.h"

namespace orvex::handlers {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using RecordingWriter = http::ResponseRecorder;

// NewRenderer refuses a page that lacks this opening, as the account.html case below shows, so the
// other template texts here go through withPragma.
constexpr std::string_view kPragma = "{{%AUTOESCAPE context=\"HTML\"}}";

std::string withPragma(std::string_view body) { return std::string(kPragma) + std::string(body); }

// A minimal template tree: the real base.html and login.html, plus the given page files.
struct Tree {
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<EmbeddedFile> view;

  Tree& Add(std::string name, std::string text) {
    files.emplace_back(std::move(name), std::move(text));
    return *this;
  }
  // A frame file that is not found among the embedded ones is added with empty text, so the
  // trouble would surface in NewRenderer and not here.
  Tree& WithRealFrame() {
    for (const char* name : {"base.html", "login.html"})
      Add(name, std::string(FindEmbedded(assets::Templates(), name).value_or("")));
    return *this;
  }
  // The span points into view, so it holds until the next Span call or the end of the Tree.
  // Rebuilding view on each call picks up files added since the last one.
  std::span<const EmbeddedFile> Span() {
    view.clear();
    for (const auto& [name, text] : files) view.push_back({name, text});
    return view;
  }
};

// The permissions listed are all stored as true. The fixed token is what the frame test later
// looks for in the csrf_token field.
domain::User makeUser(std::string role, std::vector<std::string> perms) {
  domain::User u;
  u.ID = 7;
  u.Username = "kim";
  u.Role = std::move(role);
  for (auto& p : perms) u.Permissions[p] = true;
  u.CSRFToken = "tok-123";
  return u;
}

TEST(NewRenderer, ParsesTheEmbeddedTemplates) {
  auto r = NewRenderer(assets::Templates());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->ExpandLogin({}));
}

TEST(NewRenderer, ReportsTheFaultyTemplate) {
  struct Case {
    std::string name, text, want_prefix;
  };
  const Case cases[] = {
      {"dashboard.html", withPragma("<p>{{#OPEN}}x</p>"), "parse dashboard: dashboard.html: "},
      {"pinnwand.html", withPragma("{{BAD"), "parse pinnwand: pinnwand.html: "},
      {"account.html", "<p>{{X}}</p>", "parse account: account.html: die Vorlage muss mit"},
      {"vehicles.html", withPragma("<p>{{X:none}}</p>"), "parse vehicles: vehicles.html: der Modifikator :none"},
      {"reorder.html", withPragma("<p>{{X:h:none}}</p>"), "parse reorder: reorder.html: der Modifikator :none"},
  };
  for (const auto& c : cases) {
    Tree t;
    t.WithRealFrame().Add(c.name, c.text);
    auto r = NewRenderer(t.Span());
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().Message(), StartsWith(c.want_prefix)) << c.name;
  }
}

TEST(NewRenderer, BrokenFrameOrLoginStopsStartUp) {
  Tree bad_base;
  bad_base.Add("base.html", withPragma("{{#X}}")).Add("login.html", withPragma("ok"));
  auto r = NewRenderer(bad_base.Span());
  ASSERT_FALSE(r);
  // A fault in the shared frame is reported under the dashboard page although this tree has no
  // dashboard.html. The login template has no page prefix, as the next case shows.
  EXPECT_THAT(r.error().Message(), StartsWith("parse dashboard: base.html: "));

  Tree bad_login;
  bad_login.Add("base.html", withPragma("{{>CONTENT}}")).Add("login.html", withPragma("{{/X}}"));
  r = NewRenderer(bad_login.Span());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("login.html: "));

  // Hiding an element with an inline style is no escaping modifier.
  Tree inline_style;
  inline_style.WithRealFrame().Add("dashboard.html", withPragma("<p style=\"display:none\">{{X:h}}</p>"));
  // This tree holds no page but the dashboard and still starts up, so an absent page is no
  // start-up error. An absent login.html is one, as the next tree shows.
  EXPECT_TRUE(NewRenderer(inline_style.Span()));

  Tree no_login;
  no_login.Add("base.html", withPragma("{{>CONTENT}}"));
  EXPECT_FALSE(NewRenderer(no_login.Span()));
}

TEST(Render, EscapesValuesForTheirContext) {
  Tree t;
  t.Add("base.html", withPragma("<title>{{TITLE}}</title>{{>CONTENT}}"))
      .Add("login.html", withPragma("x"))
      .Add("dashboard.html",
           withPragma("<p>{{TEXT}}</p><input value=\"{{ATTR}}\"><a href=\"{{URL}}\">l</a>"
                      "<a href=\"/v?q={{Q:u}}&amp;raw={{Q}}\">q</a><script>var s = '{{JS}}';</script>"));
  auto r = NewRenderer(t.Span());
  ASSERT_TRUE(r) << r.error().Message();
  PageCtx ctx;
  ctx.Title = "A&B <i>";
  // The values try to break out of the place they land in: an element's text, a quoted attribute,
  // a link target, a query string and a script string.
  auto out = r->Expand("dashboard", ctx, [](ctemplate::TemplateDictionary& d) {
    d.SetValue("TEXT", "<script>alert(1)</script>");
    d.SetValue("ATTR", "\" onfocus=\"x");
    d.SetValue("URL", "javascript:alert(1)");
    d.SetValue("Q", "a b&c=d\"");
    d.SetValue("JS", "';alert(1)//</script>");
  });
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_THAT(*out, HasSubstr("<title>A&amp;B &lt;i&gt;</title>"));
  EXPECT_THAT(*out, HasSubstr("<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"));
  EXPECT_THAT(*out, HasSubstr("value=\"&quot; onfocus=&quot;x\""));
  // Escaping characters would not disarm this link, since the scheme itself is the danger, so the
  // scheme must be gone from the whole page.
  EXPECT_THAT(*out, Not(HasSubstr("javascript:")));
  // A query value needs :u to be percent-encoded; without it, it is still attribute-safe.
  EXPECT_THAT(*out, HasSubstr("/v?q=a+b%26c%3Dd%22&amp;raw=a b&amp;c=d&quot;\""));
  // Inside a script the quote and the angle brackets become \x27, \x3c and \x3e, so the value can
  // end neither the string nor the script element.
  EXPECT_THAT(*out, HasSubstr("var s = '\\x27;alert(1)//\\x3c/script\\x3e';"));
}

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.WithRealFrame().Add("dashboard.html", withPragma("<p id=\"page\">{{GREETING}}</p>"));
    auto r = NewRenderer(tree_.Span());
    ASSERT_TRUE(r) << r.error().Message();
    renderer_.emplace(std::move(*r));
  }

  // A null user stands for a visitor who is not logged in and gets an empty token. If the
  // expansion fails, the failure is recorded and an empty text returned, so the caller's checks
  // still run.
  std::string frame(const domain::User* user, std::string section = "dashboard",
                    bool update = false) {
    PageCtx ctx;
    ctx.Title = "Dashboard";
    ctx.Section = std::move(section);
    ctx.User = user;
    ctx.CSRFToken = user ? user->CSRFToken : "";
    ctx.Version = "2026.12.14.3";
    ctx.UpdateAvailable = update;
    auto out = renderer_->Expand("dashboard", ctx, nullptr);
    EXPECT_TRUE(out) << out.error().Message();
    return out.value_or("");
  }

  // Kept as a member so that the span given to NewRenderer in SetUp stays backed for the whole
  // test.
  Tree tree_;
  // Optional because a Renderer is first available once NewRenderer has succeeded in SetUp.
  std::optional<Renderer> renderer_;
};

TEST_F(FrameTest, SidebarFollowsPermissions) {
  struct Case {
    std::string role;
    std::vector<std::string> perms;
    // The texts carry their delimiters to match exactly: "/dashboard" with its closing quote finds
    // that link alone and not /dashboard/reorder, and >Verwaltung< finds a heading and not a
    // longer word.
    std::vector<std::string> shown, hidden;
  };
  // A group heading appears as soon as one of its entries is allowed: roles.manage alone brings up
  // Verwaltung with the roles link but not the users link. The last case holds six keys and still
  // gets neither backup nor update, because those depend on the admin role and not on a
  // permission.
  const Case cases[] = {
      {"admin",
       {},
       {">Übersicht<", ">Stammdaten<", ">Verwaltung<", ">Mein Konto<", "/admin/users",
        "/admin/roles", "/admin/backup", "/admin/update", "/stats/sales", "/admin/colors"},
       {}},
      {"roles-only",
       {"roles.manage"},
       {">Verwaltung<", "/admin/roles", ">Mein Konto<", "/account"},
       {">Übersicht<", ">Stammdaten<", "/admin/users", "/admin/backup", "/admin/update",
        "/dashboard\""}},
      {"reader",
       {"inventory.read", "masterdata.read"},
       {">Übersicht<", "/dashboard/reorder", ">Stammdaten<", "/admin/models"},
       {">Verwaltung<", "/admin/roles"}},
      {"all-keys-but-not-admin",
       {"inventory.read", "inventory.write", "masterdata.read", "masterdata.write",
        "users.manage", "roles.manage"},
       {"/admin/users", "/admin/roles"},
       {"/admin/backup", "/admin/update", "class=\"badge\""}},
  };
  for (const auto& c : cases) {
    domain::User u = makeUser(c.role, c.perms);
    std::string html = frame(&u);
    for (const auto& s : c.shown) EXPECT_THAT(html, HasSubstr(s)) << c.role;
    for (const auto& s : c.hidden) EXPECT_THAT(html, Not(HasSubstr(s))) << c.role;
  }
}

TEST_F(FrameTest, ActiveEntryUserMenuAndVersion) {
  domain::User admin = makeUser("admin", {});
  // The page expanded is still the dashboard; just the section differs. The active mark must
  // therefore follow ctx.Section and not the page's name.
  std::string html = frame(&admin, "pinnwand");
  EXPECT_THAT(html, HasSubstr("<a href=\"/pinnwand\" class=\"active\""));
  EXPECT_THAT(html, HasSubstr("<a href=\"/dashboard\" class=\"\""));
  EXPECT_THAT(html, HasSubstr("<a href=\"/account\" class=\"user-name\">kim</a>"));
  EXPECT_THAT(html, HasSubstr("<span class=\"badge\">Admin</span>"));
  EXPECT_THAT(html, HasSubstr("name=\"csrf_token\" value=\"tok-123\""));
  EXPECT_THAT(html, HasSubstr("ORVEX 2026.12.14.3"));
  EXPECT_THAT(html, HasSubstr("<title>Dashboard – ORVEX</title>"));

  // Without a user the logout entry disappears, while the theme switch stays available.
  std::string anonymous = frame(nullptr);
  EXPECT_THAT(anonymous, Not(HasSubstr("Abmelden")));
  EXPECT_THAT(anonymous, HasSubstr("id=\"theme-toggle\""));
}

TEST_F(FrameTest, UpdateBadgeOnlyForAdministrators) {
  domain::User admin = makeUser("admin", {});
  domain::User manager = makeUser("manager", {"users.manage", "roles.manage"});
  EXPECT_THAT(frame(&admin, "dashboard", true), HasSubstr("class=\"nav-badge\">neu<"));
  EXPECT_THAT(frame(&admin, "dashboard", false), Not(HasSubstr("nav-badge")));
  // The update flag is set and both management keys are held, yet the badge stays away, since it
  // needs the admin role.
  EXPECT_THAT(frame(&manager, "dashboard", true), Not(HasSubstr("nav-badge")));
}

TEST_F(FrameTest, RenderWritesPageFlashAndErrors) {
  domain::User u = makeUser("admin", {});
  PageCtx ctx;
  ctx.User = &u;
  // The first text becomes part of the CSS class, flash-error, and the second is shown as the
  // message and must come out escaped.
  ctx.Flash = FlashMsg{"error", "Fehler <x>"};
  RecordingWriter w;
  renderer_->Render(
      w, "dashboard", ctx, [](ctemplate::TemplateDictionary& d) { d.SetValue("GREETING", "Hallo"); },
      400);
  EXPECT_EQ(w.StatusCode(), 400);
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(w.Body(), HasSubstr("<p id=\"page\">Hallo</p>"));
  EXPECT_THAT(w.Body(), HasSubstr("<div class=\"flash flash-error\">Fehler &lt;x&gt;</div>"));

  RecordingWriter missing;
  // The page is known by name but was not put into this tree. Render answers with status 500 and a
  // plain line that names the page.
  renderer_->Render(missing, "pinnwand", ctx, nullptr);
  EXPECT_EQ(missing.StatusCode(), 500);
  EXPECT_EQ(missing.Body(), "Template nicht gefunden: pinnwand\n");
}

TEST_F(FrameTest, LoginPageLines) {
  // With empty data the optional lines vanish completely, while the passkey button stays. The
  // login form carries no csrf_token field.
  auto plain = renderer_->ExpandLogin({});
  ASSERT_TRUE(plain);
  EXPECT_THAT(*plain, Not(HasSubstr("flash-info")));
  EXPECT_THAT(*plain, Not(HasSubstr("login-download")));
  EXPECT_THAT(*plain, HasSubstr("id=\"passkeyBtn\""));
  EXPECT_THAT(*plain, Not(HasSubstr("csrf_token")));

  LoginData data;
  data.Info = "Wiederhergestellt <ok>";
  data.Error = "Ungültige Anmeldedaten";
  data.Download = LoginDownload{"2026.12.20.1", "12,3\u00a0MB"};
  RecordingWriter w;
  // RenderLogin is given no status, so the answer is 200 even though the data carries an error.
  renderer_->RenderLogin(w, data);
  EXPECT_EQ(w.StatusCode(), 200);
  EXPECT_THAT(w.Body(), HasSubstr("<div class=\"flash flash-info\">Wiederhergestellt &lt;ok&gt;</div>"));
  EXPECT_THAT(w.Body(), HasSubstr("<div class=\"flash flash-error\">Ungültige Anmeldedaten</div>"));
  EXPECT_THAT(w.Body(), HasSubstr("Version 2026.12.20.1 · 12,3\u00a0MB"));
}

}  // namespace
}  // namespace orvex::handlers
