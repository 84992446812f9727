#include "handlers/render.h"

#include <array>
#include <atomic>
#include <iostream>
#include <map>
#include <sstream>

#include <mutex>

#include <ctemplate/per_expand_data.h>
#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>
#include <ctemplate/template_dictionary.h>
#include <ctemplate/template_emitter.h>
#include <ctemplate/template_modifiers.h>
#include <fmt/format.h>

#include "common/log.h"
#include "db/db.h"
#include "domain/domain.h"

namespace orvex::handlers {
namespace {

constexpr std::string_view kAutoescapePragma = "{{%AUTOESCAPE context=\"HTML\"}}";
constexpr std::string_view kNoBreakSpace = "\u00a0";

constexpr std::array<std::string_view, 16> kPageNames = {
    "dashboard",       "reorder",      "vehicles",    "vehicle_form",
    "vehicle_protocol", "pinnwand",    "sales_stats", "admin_manufacturers",
    "admin_models",    "admin_colors", "admin_users", "admin_roles",
    "admin_update",    "admin_backup", "account",     "refusal",
};

// ctemplate reports parse errors only as log lines on std::cerr. Parsing happens once, on the
// start-up thread, so redirecting the stream for the duration of one parse is safe and turns
// the log line into the error text.
class CerrCapture {
 public:
  CerrCapture() : old_(std::cerr.rdbuf(buf_.rdbuf())) {}
  ~CerrCapture() { std::cerr.rdbuf(old_); }
  CerrCapture(const CerrCapture&) = delete;
  CerrCapture& operator=(const CerrCapture&) = delete;

  // The last logged line without ctemplate's "ERROR: Template …: ERROR: " prefixes.
  std::string Text() const {
    std::string s = buf_.str();
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    if (auto nl = s.rfind('\n'); nl != std::string::npos) s.erase(0, nl + 1);
    constexpr std::string_view kTag = "ERROR: ";
    if (auto at = s.rfind(kTag); at != std::string::npos) s.erase(0, at + kTag.size());
    return s.empty() ? "ungültige Vorlage" : s;
  }

 private:
  std::stringstream buf_;
  std::streambuf* old_;
};

// True when a marker ("{{NAME:none}}", also among other modifiers) switches escaping off.
bool usesNoneModifier(std::string_view text) {
  for (std::size_t open = text.find("{{"); open != std::string_view::npos;
       open = text.find("{{", open + 2)) {
    auto close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return false;
    std::string_view marker = text.substr(open + 2, close - open - 2);
    for (auto at = marker.find(":none"); at != std::string_view::npos;
         at = marker.find(":none", at + 1)) {
      auto end = at + 5;
      if (end == marker.size() || marker[end] == ':' || marker[end] == '=') return true;
    }
  }
  return false;
}

// The expansion's output: the page text, reachable by the markup modifier so that rows are
// appended in place rather than through a copy.
class pageEmitter final : public ctemplate::ExpandEmitter {
 public:
  explicit pageEmitter(std::string& out) : out_(out) {}
  void Emit(char c) override { out_ += c; }
  void Emit(const std::string& s) override { out_ += s; }
  void Emit(const char* s) override { out_ += s; }
  void Emit(const char* s, size_t slen) override { out_.append(s, slen); }
  std::string& Out() { return out_; }

 private:
  std::string& out_;
};

constexpr const char* kMarkupKey = "orvex.markup";

// What one expansion hands its markup modifier: the writer, and the first failure it reported.
struct markupSlot {
  const MarkupWriter* writer = nullptr;
  mutable Status failure;
};

// {{NAME:x-markup}}: hands the place to the expansion's MarkupWriter (none: nothing).
// Registered as XSS-safe, so auto-escaping adds no escaping of its own on top of the writer's.
class markupModifier final : public ctemplate::TemplateModifier {
 public:
  void Modify(const char* in, size_t inlen, const ctemplate::PerExpandData* data,
              ctemplate::ExpandEmitter* outbuf, const std::string& /*arg*/) const override {
    const void* found = data != nullptr ? data->LookupForModifiers(kMarkupKey) : nullptr;
    if (found == nullptr) return;
    const auto& slot = *static_cast<const markupSlot*>(found);
    if (!slot.failure) return;  // the page is lost already
    const std::string_view value(in, inlen);
    if (auto* page = dynamic_cast<pageEmitter*>(outbuf)) {
      slot.failure = (*slot.writer)(value, page->Out());
      return;
    }
    std::string part;
    slot.failure = (*slot.writer)(value, part);
    outbuf->Emit(part.data(), part.size());
  }
};

void registerMarkupModifier() {
  static std::once_flag once;
  std::call_once(once, [] {
    static const markupModifier modifier;
    ctemplate::AddXssSafeModifier("x-markup", &modifier);
  });
}

// Parses one template file into the cache under its file name. Besides ctemplate's own parse,
// every file must switch on HTML auto-escaping and must not switch escaping off anywhere.
Status parseInto(ctemplate::TemplateCache& cache, std::string_view name, std::string_view text) {
  if (!text.starts_with(kAutoescapePragma))
    return Fail(fmt::format("{}: die Vorlage muss mit {} beginnen", name, kAutoescapePragma));
  if (usesNoneModifier(text))
    return Fail(fmt::format("{}: der Modifikator :none ist nicht erlaubt", name));
  CerrCapture capture;
  if (!cache.StringToTemplateCache(ctemplate::TemplateString(name.data(), name.size()),
                                   ctemplate::TemplateString(text.data(), text.size()),
                                   ctemplate::DO_NOT_STRIP))
    return Fail(fmt::format("{}: {}", name, capture.Text()));
  return {};
}

ctemplate::TemplateString ts(std::string_view s) {
  return ctemplate::TemplateString(s.data(), s.size());
}

// One sidebar entry and the rule that decides whether the user sees it.
struct NavEntry {
  std::string_view icon, label, href, section;
  bool (*visible)(const domain::User&);
};
struct NavGroup {
  std::string_view heading;
  bool (*visible)(const domain::User&);
  std::array<NavEntry, 5> entries;  // unused slots have an empty label
};

bool always(const domain::User&) { return true; }
bool inventoryRead(const domain::User& u) { return u.Has(domain::kInventoryRead); }
bool masterdataRead(const domain::User& u) { return u.Has(domain::kMasterdataRead); }
bool usersManage(const domain::User& u) { return u.Has(domain::kUsersManage); }
bool rolesManage(const domain::User& u) { return u.Has(domain::kRolesManage); }
bool admin(const domain::User& u) { return u.IsAdmin(); }
bool administration(const domain::User& u) {
  return usersManage(u) || rolesManage(u) || admin(u);
}

const std::array<NavGroup, 4> kNav = {{
    {"Übersicht",
     inventoryRead,
     {{{"📊", "Dashboard", "/dashboard", "dashboard", always},
       {"🏍️", "Fahrzeuge", "/vehicles", "vehicles", always},
       {"📌", "Pinnwand", "/pinnwand", "pinnwand", always},
       {"⚠️", "Nachbestellen", "/dashboard/reorder", "reorder", always},
       {"📈", "Verkaufsstatistik", "/stats/sales", "stats", always}}}},
    {"Stammdaten",
     masterdataRead,
     {{{"🏭", "Hersteller", "/admin/manufacturers", "manufacturers", always},
       {"📋", "Modelle", "/admin/models", "models", always},
       {"🎨", "Farben", "/admin/colors", "colors", always}}}},
    {"Verwaltung",
     administration,
     {{{"👥", "Benutzer", "/admin/users", "users", usersManage},
       {"🛡️", "Rollen", "/admin/roles", "roles", rolesManage},
       {"💾", "Datensicherung", "/admin/backup", "backup", admin},
       {"⬆️", "System-Update", "/admin/update", "update", admin}}}},
    {"Mein Konto", always, {{{"🔐", "Passwort", "/account", "account", always}}}},
}};

void fillNav(ctemplate::TemplateDictionary& dict, const PageCtx& ctx) {
  if (ctx.User == nullptr) return;
  const domain::User& user = *ctx.User;
  for (const NavGroup& group : kNav) {
    if (!group.visible(user)) continue;
    auto* g = dict.AddSectionDictionary("NAV_GROUP");
    g->SetValue("HEADING", ts(group.heading));
    for (const NavEntry& e : group.entries) {
      if (e.label.empty() || !e.visible(user)) continue;
      auto* item = g->AddSectionDictionary("NAV_ITEM");
      item->SetValue("ICON", ts(e.icon));
      item->SetValue("LABEL", ts(e.label));
      item->SetValue("HREF", ts(e.href));
      if (e.section == ctx.Section) item->ShowSection("ACTIVE");
      if (e.section == "update" && ctx.UpdateAvailable) item->ShowSection("BADGE");
    }
  }
}

}  // namespace

std::string_view FirstNavPage(const domain::User& user) {
  for (const NavGroup& group : kNav) {
    if (!group.visible(user)) continue;
    for (const NavEntry& e : group.entries) {
      if (!e.label.empty() && e.visible(user)) return e.href;
    }
  }
  return "/account";
}

namespace {

// The page context as values of the whole document, page file included.
void fillPageCtx(ctemplate::TemplateDictionary& dict, const PageCtx& ctx) {
  dict.SetTemplateGlobalValue("TITLE", ts(ctx.Title));
  dict.SetTemplateGlobalValue("SECTION", ts(ctx.Section));
  dict.SetTemplateGlobalValue("CSRF_TOKEN", ts(ctx.CSRFToken));
  dict.SetTemplateGlobalValue("VERSION", ts(ctx.Version));
  if (ctx.User != nullptr) {
    dict.ShowTemplateGlobalSection("USER");
    dict.SetTemplateGlobalValue("USER_NAME", ts(ctx.User->Username));
    if (ctx.User->IsAdmin()) dict.ShowTemplateGlobalSection("IS_ADMIN");
    // The badge is an administrator's notice only, whatever the caller passed.
    if (ctx.User->IsAdmin() && ctx.UpdateAvailable)
      dict.ShowTemplateGlobalSection("UPDATE_AVAILABLE");
    // The search box leads to the vehicle list, so only those who may read the stock get it.
    if (ctx.User->Has(domain::kInventoryRead)) {
      dict.ShowTemplateGlobalSection("CAN_SEARCH");
      dict.SetTemplateGlobalValue("SEARCH_Q", ts(ctx.Search));
    }
  }
  if (ctx.Flash) {
    auto* f = dict.AddSectionDictionary("FLASH");
    f->SetValue("FLASH_KIND", ts(ctx.Flash->Kind));
    f->SetValue("FLASH_MESSAGE", ts(ctx.Flash->Message));
  }
  PageCtx nav_ctx = ctx;
  nav_ctx.UpdateAvailable = ctx.User != nullptr && ctx.User->IsAdmin() && ctx.UpdateAvailable;
  fillNav(dict, nav_ctx);
}

void writeHTML(http::ResponseWriter& w, Result<std::string> page, int status) {
  if (!page) {
    if (page.error().Is(Error::Kind::NotFound)) {
      http::Error(w, page.error().Message(), 500);
    } else {
      // The rows of a page are read while it is written: a failed read carries SQLite's text.
      if (page.error().Code() != 0) Logf("Seite nicht erzeugt: {}", page.error().Message());
      http::Error(w, "Render-Fehler: " + db::UserText(page.error()), 500);
    }
    return;
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  // The page is complete, so its length is known: no chunked framing of a large page.
  w.Header().Set("Content-Length", std::to_string(page->size()));
  w.WriteHeader(status);
  w.WriteOwned(std::move(*page));
}

}  // namespace

struct Renderer::Impl {
  ctemplate::TemplateCache cache;
  // The pages whose file was parsed, each with the size of its last expansion: a list of
  // thousands of vehicles is megabytes of text, and growing the output string step by step
  // copies it again and again.
  std::map<std::string, std::atomic<std::size_t>, std::less<>> pages;
};

Renderer::Renderer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Renderer::Renderer(Renderer&&) noexcept = default;
Renderer& Renderer::operator=(Renderer&&) noexcept = default;
Renderer::~Renderer() = default;

std::span<const std::string_view> PageNames() { return kPageNames; }

Result<Renderer> NewRenderer(std::span<const EmbeddedFile> templates) {
  registerMarkupModifier();
  auto impl = std::make_unique<Renderer::Impl>();
  // base.html belongs to every page's set; a fault in it is reported for the first page.
  auto base = FindEmbedded(templates, "base.html");
  if (!base) return Fail(fmt::format("parse {}: base.html: Datei fehlt", kPageNames[0]));
  if (auto st = parseInto(impl->cache, "base.html", *base); !st)
    return Fail(Wrap(fmt::format("parse {}", kPageNames[0]), st.error()));
  for (std::string_view page : kPageNames) {
    std::string file = std::string(page) + ".html";
    auto text = FindEmbedded(templates, file);
    // A page whose file is not part of the build is left out; Render then answers
    // "Template nicht gefunden" for it, while every other page works.
    if (!text) continue;
    if (auto st = parseInto(impl->cache, file, *text); !st)
      return Fail(Wrap(fmt::format("parse {}", page), st.error()));
    impl->pages.try_emplace(std::string(page));
  }
  auto login = FindEmbedded(templates, "login.html");
  if (!login) return Fail("login.html: Datei fehlt");
  ORVEX_TRY(parseInto(impl->cache, "login.html", *login));
  // From here on nothing is loaded or reloaded, not even from disk; expansion is read-only.
  impl->cache.Freeze();
  return Renderer(std::move(impl));
}

bool Renderer::HasPage(std::string_view page) const { return impl_->pages.contains(page); }

Result<std::string> Renderer::Expand(std::string_view page, const PageCtx& ctx,
                                     const Fill& fill, const MarkupWriter& markup) const {
  auto known = impl_->pages.find(page);
  if (known == impl_->pages.end())
    return Fail("Template nicht gefunden: " + std::string(page), Error::Kind::NotFound);
  ctemplate::TemplateDictionary dict("base");
  fillPageCtx(dict, ctx);
  auto* content = dict.AddIncludeDictionary("CONTENT");
  content->SetFilename(std::string(page) + ".html");
  if (fill) fill(*content);
  std::string out;
  const std::size_t last_size = known->second.load(std::memory_order_relaxed);
  out.reserve(last_size + last_size / 8);
  ctemplate::PerExpandData per_expand;
  markupSlot slot{&markup, {}};
  if (markup) per_expand.InsertForModifiers(kMarkupKey, &slot);
  pageEmitter emitter(out);
  if (!impl_->cache.ExpandNoLoad("base.html", ctemplate::DO_NOT_STRIP, &dict, &per_expand,
                                 &emitter))
    return Fail(fmt::format("Seite {} konnte nicht erzeugt werden", page));
  if (!slot.failure) return Fail(slot.failure.error());
  known->second.store(out.size(), std::memory_order_relaxed);
  return out;
}

Result<std::string> Renderer::ExpandLogin(const LoginData& data) const {
  ctemplate::TemplateDictionary dict("login");
  dict.SetValueAndShowSection("INFO", ts(data.Info), "HAS_INFO");
  dict.SetValueAndShowSection("ERROR", ts(data.Error), "HAS_ERROR");
  if (data.Download) {
    auto* d = dict.AddSectionDictionary("DOWNLOAD");
    d->SetValue("DOWNLOAD_VERSION", ts(data.Download->Version));
    d->SetValue("DOWNLOAD_SIZE", ts(data.Download->Size));
  }
  std::string out;
  if (!impl_->cache.ExpandNoLoad("login.html", ctemplate::DO_NOT_STRIP, &dict, nullptr, &out))
    return Fail("Anmeldeseite konnte nicht erzeugt werden");
  return out;
}

void Renderer::Render(http::ResponseWriter& w, std::string_view page, const PageCtx& ctx,
                      const Fill& fill, int status) const {
  writeHTML(w, Expand(page, ctx, fill), status);
}

void Renderer::Render(http::ResponseWriter& w, std::string_view page, const PageCtx& ctx,
                      const Fill& fill, const MarkupWriter& markup, int status) const {
  writeHTML(w, Expand(page, ctx, fill, markup), status);
}

void Renderer::Stream(http::ResponseWriter& w, std::string_view page, const PageCtx& ctx,
                      const Fill& fill, const MarkupWriter& markup) const {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  auto rest = Expand(page, ctx, fill, markup);
  if (w.StatusCode() == 0) {
    // Nothing was spilled: the page went by as one piece, sent with its length like any other
    // (or the error reply, which can still take its place).
    writeHTML(w, std::move(rest), 200);
    return;
  }
  if (!rest) {
    w.Abort();  // bytes have left: the cut tells the browser
    return;
  }
  w.Write(*rest);
}

Status SendPage(http::ResponseWriter& w, std::string& out) {
  const bool ok = w.Write(out);
  out.clear();
  if (!ok) return Fail("Verbindung zum Browser getrennt");
  w.Flush();
  return {};
}

Status SpillPage(http::ResponseWriter& w, std::string& out) {
  if (out.size() < kPageSpill) return {};
  return SendPage(w, out);
}

void EscapeHTML(std::string& out, std::string_view text) {
  std::size_t plain = 0;  // start of the run of bytes copied as they are
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view entity;
    switch (text[i]) {
      case '&': entity = "&amp;"; break;
      case '"': entity = "&quot;"; break;
      case '\'': entity = "&#39;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '\t': case '\n': case '\v': case '\f': case '\r': entity = " "; break;
      default: continue;
    }
    out.append(text.data() + plain, i - plain);
    out.append(entity);
    plain = i + 1;
  }
  out.append(text.data() + plain, text.size() - plain);
}

void Renderer::RenderLogin(http::ResponseWriter& w, const LoginData& data, int status) const {
  writeHTML(w, ExpandLogin(data), status);
}

std::string berlinTime(Time t) { return berlinFmt(t); }

std::string berlinTime(const std::optional<Time>& t) { return t ? berlinFmt(*t) : ""; }

std::string berlinInputVal(const std::optional<Time>& t) {
  return t ? BerlinInputValue(*t) : "";
}

std::string monthName(int month) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Januar", "Februar", "März",      "April",   "Mai",      "Juni",
      "Juli",   "August",  "September", "Oktober", "November", "Dezember"};
  if (month < 1 || month > 12) return "";
  return std::string(kMonths[month - 1]);
}

std::string fileSize(std::int64_t n) {
  if (n >= 1048576) {
    std::string s = fmt::format("{:.1f}", static_cast<double>(n) / 1048576.0);
    if (auto dot = s.find('.'); dot != std::string::npos) s[dot] = ',';
    return s + std::string(kNoBreakSpace) + "MB";
  }
  if (n < 1024) return fmt::format("{}{}Bytes", n, kNoBreakSpace);
  return fmt::format("{}{}KB", (n + 512) / 1024, kNoBreakSpace);
}

std::string rfcTime(std::string_view text) {
  auto t = ParseRFC3339(text);
  if (!t) return std::string(text);
  return berlinFmt(*t);
}

}  // namespace orvex::handlers
