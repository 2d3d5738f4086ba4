#pragma once
// One item of the user-event queue: the user-data stream message decoded from JSON, or the raw
// text when it was not valid JSON.
#include "platform/base/json.hpp"

#include <optional>
#include <string>

namespace qb {

struct UserStreamEvent {
  std::optional<Json> json;  // the decoded message (may be a wrapper whose "data" is the event)
  std::string raw;           // the message as received when it was not JSON

  bool is_json() const { return json.has_value(); }
  // Decodes `text` (invalid UTF-8 is tolerated); keeps it raw when it is not JSON.
  static UserStreamEvent from_text(std::string text);
  static UserStreamEvent from_json(Json j) { return UserStreamEvent{std::move(j), {}}; }
};

}  // namespace qb
