// Refusals for people: a plain error reply to a browser navigation becomes a page.
#include <string>
#include <string_view>
#include <utility>

#include "http/http.h"
#include "http/internal.h"

namespace orvex::http {
namespace {

// Passes everything on to the connection's writer, except a plain error reply, which it keeps
// back (status and text) for the page. Direct file sending goes through when the writer below
// can do it, so downloads reached by navigating keep their fast path.
class RefusalCatcher : public ResponseWriter, public internal::DirectSender {
 public:
  explicit RefusalCatcher(ResponseWriter& inner)
      : inner_(inner), direct_(dynamic_cast<internal::DirectSender*>(&inner)) {}

  Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    if (caught_ != 0 || inner_.StatusCode() != 0) return inner_.WriteHeader(status);
    if (status >= 400 && inner_.Header().Get("Content-Type").starts_with("text/plain")) {
      caught_ = status;
      return;
    }
    inner_.WriteHeader(status);
  }
  bool Write(std::string_view data) override {
    if (caught_ != 0) {
      text_ += data;
      return true;
    }
    return inner_.Write(data);
  }
  bool WriteOwned(std::string data) override {
    if (caught_ != 0) return Write(data);
    return inner_.WriteOwned(std::move(data));
  }
  void Flush() override {
    if (caught_ == 0) inner_.Flush();
  }
  int StatusCode() const override { return caught_ != 0 ? caught_ : inner_.StatusCode(); }
  bool Abort() override {
    if (caught_ != 0) {
      caught_ = 0;
      text_.clear();
      return true;
    }
    return inner_.Abort();
  }
  bool SendFile(int fd, std::int64_t offset, std::int64_t length) override {
    return caught_ == 0 && direct_ != nullptr && direct_->SendFile(fd, offset, length);
  }
  bool SendStatic(std::string_view bytes) override {
    return caught_ == 0 && direct_ != nullptr && direct_->SendStatic(bytes);
  }

  // Writes the page for a caught reply; nothing when there was none.
  void Finish(Request& r, const RefusalPage& page) {
    if (caught_ == 0) return;
    std::string_view text = text_;
    if (text.ends_with('\n')) text.remove_suffix(1);
    Headers& h = inner_.Header();
    h.Del("Content-Type");
    h.Del("X-Content-Type-Options");
    page(inner_, r, caught_, text);
  }

 private:
  ResponseWriter& inner_;
  internal::DirectSender* direct_;
  int caught_ = 0;
  std::string text_;
};

}  // namespace

Handler FramedErrors(Handler next, RefusalPage page) {
  return [next = std::move(next), page = std::move(page)](ResponseWriter& w, Request& r) {
    if (r.headers.Get("Sec-Fetch-Mode") != "navigate") return next(w, r);
    RefusalCatcher catcher(w);
    next(catcher, r);
    catcher.Finish(r, page);
  };
}

}  // namespace orvex::http
