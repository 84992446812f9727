/*
 * Collects one request body while the connection reads it, in memory or through the multipart
 * parser, and then hands the result to the request. Start comes first, Feed runs while state_ is
 * NeedMore, and AttachTo comes last and once, because it moves the collected data out. Failures
 * are kept in over_ and parse_error_ until AttachTo passes them on.
 */
#include <algorithm>
#include <utility>

#include "http/connection.h"

namespace orvex::http::internal {

// A parser that could not be created still counts as multipart, so its error reaches the request
// as an upload error.
BodyIntake::BodyIntake(std::int64_t limit, bool chunked, std::int64_t length,
                       std::unique_ptr<MultipartParser> parser, std::optional<orvex::Error> parse_error)
    : limit_(limit),
      chunked_(chunked),
      left_(chunked ? 0 : length),
      parser_(std::move(parser)),
      parse_error_(std::move(parse_error)),
      multipart_(parser_ != nullptr || parse_error_.has_value()) {}

BodyIntake::~BodyIntake() = default;

void BodyIntake::Refuse(orvex::Error why) {
  // The first error wins; a later refusal only cuts the reading.
  if (!parse_error_) parse_error_ = std::move(why);
  state_ = Progress::Cut;
}

BodyIntake::Progress BodyIntake::Start() {
  if (!chunked_ && left_ <= 0) return state_ = Progress::Complete;
  // A declared length over the limit is refused unread; the client that waits for
  // "100 Continue" never has to send it.
  if (!chunked_ && left_ > limit_) {
    over_ = true;
    return state_ = Progress::Cut;
  }
  if (multipart_ && parse_error_) return state_ = Progress::Cut;
  return state_ = Progress::NeedMore;
}

// Takes body bytes; false stops the reading (limit passed or the upload is malformed).
bool BodyIntake::take(std::string_view bytes) {
  // Checked before storing, so a piece is taken whole or not at all: with limit 10 and total_ 8, a
  // piece of 3 leaves total_ at 8.
  if (total_ + static_cast<std::int64_t>(bytes.size()) > limit_) {
    over_ = true;
    return false;
  }
  total_ += static_cast<std::int64_t>(bytes.size());
  if (!multipart_) {
    memory_.append(bytes);
    return true;
  }
  if (parse_error_) return false;
  if (auto st = parser_->Feed(bytes); !st) {
    parse_error_ = st.error();
    return false;
  }
  return true;
}

std::size_t BodyIntake::Feed(std::string_view data) {
  if (state_ != Progress::NeedMore) return 0;
  bool stopped = false;
  std::size_t used = 0;
  if (chunked_) {
    used = chunks_.Feed(data, [&](std::string_view b) {
      if (take(b)) return true;
      stopped = true;
      return false;
    });
    if (chunks_.Bad()) return state_ = Progress::Bad, used;
    if (chunks_.Done() && !stopped) return state_ = Progress::Complete, used;
  } else {
    // Bytes past the declared length stay with the caller: with left_ 5 and 8 bytes of data, 3
    // remain for the next request.
    used = static_cast<std::size_t>(std::min<std::int64_t>(left_, static_cast<std::int64_t>(data.size())));
    if (used > 0) {
      stopped = !take(data.substr(0, used));
      left_ -= static_cast<std::int64_t>(used);
    }
    if (left_ == 0 && !stopped) return state_ = Progress::Complete, used;
  }
  if (stopped) state_ = Progress::Cut;
  return used;
}

void BodyIntake::AttachTo(Request& req) {
  const bool complete = state_ == Progress::Complete;
  if (!multipart_) {
    req.SetBodyReader(StringBody(std::move(memory_), over_));
    return;
  }
  if (!parse_error_ && over_) parse_error_ = orvex::Error("http: request body too large", orvex::Error::Kind::TooLarge);
  if (!parse_error_ && complete) {
    // Only a complete body is finished; a cut one already has its error here, so Take follows a
    // successful Finish.
    if (auto st = parser_->Finish(); !st) parse_error_ = st.error();
  }
  if (parse_error_) {
    RequestAccess::AttachMultipart(req, std::unexpected(*parse_error_));
  } else {
    RequestAccess::AttachMultipart(req, parser_->Take());
  }
}

}  // namespace orvex::http::internal
