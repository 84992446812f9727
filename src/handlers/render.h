#pragma once
// Server-side page rendering: the common page context of every page, the Renderer that holds
// the parsed ctemplate files, and the helpers that turn values into the texts the pages show.
//
// Writing a page: the page's template src/assets/web/templates/<page>.html starts with
// {{%AUTOESCAPE context="HTML"}} and holds only the page's own markup; base.html includes it at
// the place of the content. The handler builds a PageCtx with Handlers::baseCtx and passes a fill
// callback that sets the page's own values and sections on the content dictionary. The values of
// the page context are template-global, so the page file can read them too:
//   {{TITLE}} {{SECTION}} {{CSRF_TOKEN}} {{VERSION}} {{USER_NAME}}, sections {{#USER}}, {{#IS_ADMIN}},
//   {{#UPDATE_AVAILABLE}}. Every value is escaped by ctemplate for the context it appears in
//   (text, attribute, URL, script); no template uses an unescaping modifier.
//
// Long lists (thousands of vehicle rows or pins) are the exception to one dictionary per row:
// a dictionary per row costs more than the row's data. There the template keeps the row's
// markup as the reference and marks the place with {{NAME:x-markup}}; the handler passes a
// MarkupWriter that writes the rows itself, byte for byte what the section would give, every
// text through EscapeHTML (the escaping ctemplate applies in text and quoted attributes). A
// test compares both ways for every page that does this. Without a writer the marker expands
// to nothing.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// ctemplate's str_ref.h uses strlen without including its header.
#include <cstring>

#include <ctemplate/template_dictionary.h>

#include "common/embedded.h"
#include "common/error.h"
#include "common/timeutil.h"
#include "http/http.h"

namespace orvex::domain {
struct User;
}

namespace orvex::handlers {

// The message box above a page's content. Kind is "error", "info" or "warn" and becomes the class
// suffix "flash-<Kind>".
struct FlashMsg {
  std::string Kind;
  std::string Message;
};

// The common context of every framed page (filled by Handlers::baseCtx).
struct PageCtx {
  std::string Title;                    // window title (" – ORVEX" is appended)
  std::string Section;                  // sidebar entry shown as active
  const domain::User* User = nullptr;   // the logged-in user, nullptr on public pages
  std::optional<FlashMsg> Flash;        // set by pages that show a message
  std::string CSRFToken;                // the session's token for the hidden form fields
  bool UpdateAvailable = false;         // badge "neu" beside "System-Update" (admins only)
  std::string Version;                  // program version in the sidebar footer
  std::string Search;                   // the text in the frame's search box (the list's "q")
};

// Download block of the login page (present only when a release can be handed out).
struct LoginDownload {
  std::string Version;  // the release's version text
  std::string Size;     // display text, e.g. "12,3 MB"
};

// The values of the login page, which is a document of its own without the frame.
struct LoginData {
  std::string Info;                       // information line ("info" query parameter)
  std::string Error;                      // error line after a failed login
  std::optional<LoginDownload> Download;  // the setup download, when there is one
};

// Sets a page's own values and sections on the page's content dictionary.
using Fill = std::function<void(ctemplate::TemplateDictionary&)>;

// Appends the markup for the marker {{NAME:x-markup}} whose value is `value` (the dictionary's
// value of NAME: which part of a page, e.g. one box of the pinboard) to `out`, the page being
// written. A writer that reads as it writes may fail; the page then fails with its error.
using MarkupWriter = std::function<Status(std::string_view value, std::string& out)>;

// Appends `text` escaped as ctemplate's HTML escaping does: & < > " ' as entities, the
// white-space characters \t \n \v \f \r as a blank, every other byte as it is.
void EscapeHTML(std::string& out, std::string_view text);

// A text that repeats from row to row (the list comes sorted by manufacturer, model and
// colour, so neighbours share their names): escaped again only when it differs from the
// previous row's.
class RepeatedText {
 public:
  void Append(std::string& out, std::string_view text) {
    if (!set_ || text != raw_) {
      raw_.assign(text);
      escaped_.clear();
      EscapeHTML(escaped_, text);
      set_ = true;
    }
    out += escaped_;
  }

 private:
  std::string raw_;
  std::string escaped_;
  bool set_ = false;
};

// A streamed page hands its text to the client in pieces of about this size. Below it a page
// goes out whole with its length, which costs the server less than a stream of pieces; from
// it on (a list of more than about 1,300 vehicles) memory stays at one piece and the browser
// gets the first rows while the rest is read.
inline constexpr std::size_t kPageSpill = 1024 * 1024;

// For the MarkupWriter of a page sent with Renderer::Stream: writes `out`, the page text not yet
// sent, to `w` and pushes it out at once (status 200 and the headers go out with the first
// piece), then empties it. For what the browser should have before slow work starts: the
// frame and the page's head before the stock is read. Fails when the client is gone.
Status SendPage(http::ResponseWriter& w, std::string& out);
// The same once `out` holds kPageSpill bytes or more, so a long page leaves in pieces.
Status SpillPage(http::ResponseWriter& w, std::string& out);

// Holds the parsed templates. Built once at start-up; Render may run on any number of threads.
class Renderer {
 public:
  Renderer(Renderer&&) noexcept;
  Renderer& operator=(Renderer&&) noexcept;
  ~Renderer();

  // Writes page `page` inside the frame with status `status`. Unknown page: 500
  // "Template nicht gefunden: <page>"; an expansion failure, a failed MarkupWriter included:
  // 500 "Render-Fehler: <text>".
  // The page is produced completely before anything is sent, so a failure still sets the status.
  void Render(http::ResponseWriter& w, std::string_view page, const PageCtx& ctx,
              const Fill& fill, int status = 200) const;
  // The same with the page's own markup for its x-markup markers.
  void Render(http::ResponseWriter& w, std::string_view page, const PageCtx& ctx,
              const Fill& fill, const MarkupWriter& markup, int status = 200) const;
  // Writes page `page` with status 200 while it is produced: once the page's MarkupWriter has
  // spilled a piece (SpillPage), the status line is out and the text leaves through `w` in
  // pieces, so a list of tens of thousands of rows is never held whole. A page that stays
  // below one piece goes out as Render sends it. A failure before the first piece left answers
  // 500 as Render does; a later one cuts the answer off (ResponseWriter::Abort).
  void Stream(http::ResponseWriter& w, std::string_view page, const PageCtx& ctx,
              const Fill& fill, const MarkupWriter& markup) const;
  // Writes the login page.
  void RenderLogin(http::ResponseWriter& w, const LoginData& data, int status = 200) const;

  // Expands a page into text (what Render sends); for tests and for Render itself.
  Result<std::string> Expand(std::string_view page, const PageCtx& ctx, const Fill& fill,
                             const MarkupWriter& markup = nullptr) const;
  Result<std::string> ExpandLogin(const LoginData& data) const;

  // True when the page's template was found and parsed.
  bool HasPage(std::string_view page) const;

 private:
  friend Result<Renderer> NewRenderer(std::span<const EmbeddedFile> templates);
  struct Impl;
  explicit Renderer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The target of the user's first sidebar entry (the sidebar's order and rules); "/account",
// which every user may open, when nothing comes before it.
std::string_view FirstNavPage(const domain::User& user);

// The page names in the order they are parsed; each page's file is the name plus ".html".
std::span<const std::string_view> PageNames();

// Parses base.html, every page file that exists and login.html from the template tree. A
// template that does not parse ends with "parse <page>: <error>"; a missing base.html or
// login.html is an error too.
Result<Renderer> NewRenderer(std::span<const EmbeddedFile> templates);

// Template helpers: the display texts pages put into their dictionaries.

// "14.12.2026 09:05 CET" in the Berlin zone; absent time: "".
std::string berlinTime(Time t);
std::string berlinTime(const std::optional<Time>& t);
// The value of a datetime-local field, "YYYY-MM-DDThh:mm" in the Berlin zone; absent: "".
std::string berlinInputVal(const std::optional<Time>& t);
// German month name of 1..12 ("März"); any other number gives "".
std::string monthName(int month);
// Byte counts as "1023 Bytes", "2 KB", "1,0 MB" (no-break space before the unit).
std::string fileSize(std::int64_t n);
// An RFC 3339 text as berlinTime; text that is not a date-time comes back unchanged.
std::string rfcTime(std::string_view text);

}  // namespace orvex::handlers
