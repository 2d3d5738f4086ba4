#pragma once
// Operator notices: routing by level (the queued log channel, or a direct, paged HTML send to the
// log chat with retries), token and chat resolution, and the notice-to-HTML conversion.
#include "platform/base/clock.hpp"
#include "platform/base/json.hpp"

#include <boost/asio/awaitable.hpp>
#include <spdlog/fwd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qb {

namespace telegram {
class Bot;
}

class OperatorNotices {
 public:
  struct Deps {
    std::function<const Json&()> config;  // the running configuration (it may be replaced)
    std::function<Clock&()> clock;        // sleeps between retries
    std::shared_ptr<spdlog::logger> logger;
  };
  explicit OperatorNotices(Deps deps);
  ~OperatorNotices();
  OperatorNotices(const OperatorNotices&) = delete;
  OperatorNotices& operator=(const OperatorNotices&) = delete;

  // Routine levels (LOG, INFO, WARN, DEBUG, WARNING) go to the queued log channel; others are sent
  // at once to the log chat as HTML pages with retries. Never reports a delivery failure.
  boost::asio::awaitable<void> _tg_send_text(std::string text, std::string level = "INFO");
  boost::asio::awaitable<void> _notify(std::optional<std::string> msg, std::optional<std::string> level = std::nullopt);
  // The bot of `kind` ("log" or "main"), made once per token, and its chat; null without either.
  boost::asio::awaitable<std::pair<std::shared_ptr<telegram::Bot>, std::optional<int64_t>>> _get_tg_bot(
      std::string kind = "log");
  std::pair<std::optional<std::string>, std::optional<int64_t>> _resolve_tg_params(const std::string& kind) const;

  static std::string _to_html(const std::string& text);
  static std::string _html_escape(const std::string& text);
  // Pages of at most 3900 characters, cut at a line break past position 200 when there is one.
  static std::vector<std::string> _html_pages(const std::string& html);

 private:
  const Json& cfg() const { return deps_.config(); }
  Clock& clock() const { return deps_.clock(); }
  Deps deps_;
  std::shared_ptr<spdlog::logger> logger;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<telegram::Bot>> _tg_bots;
};

}  // namespace qb
