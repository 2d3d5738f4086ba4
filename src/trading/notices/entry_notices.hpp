/*
 * Splits the work in two: the text builders return plain strings, and the awaitable methods do the
 * sending. The object owns no transport. It reaches the notice sender and the voice through raw
 * pointers from its owner, and it asks callbacks for the configuration, clock and chart history.
 * Four sets of strings hold what has already gone out, so one object has to serve successive
 * entries: a fresh one starts with empty sets and remembers nothing.
 */
#pragma once
// The entry's operator notices: the refusal notice, the phase-one and filled notices, the open
// banner (each once per entry), the entry chart, and chart photos to the main chat (once per file).
#include "platform/base/clock.hpp"
#include "platform/base/json.hpp"
#include "trading/entry_work.hpp"

#include <boost/asio/awaitable.hpp>
#include <spdlog/fwd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

namespace qb {

class DataHandler;
class OperatorNotices;
class VoiceAnnouncer;

class EntryNotices {
 public:
  struct Deps {
    // Called again on every access, so a replaced configuration or clock is picked up without
    // rebuilding this object.
    std::function<const Json&()> config;
    std::function<Clock&()> clock;
    std::shared_ptr<spdlog::logger> logger;
    std::function<DataHandler*()> data_handler;  // the entry chart's history (null: no chart)
    // Not owned. Both pointers default to null but are dereferenced without a check by the
    // accessors below, so they must be set and must outlive this object.
    OperatorNotices* notices = nullptr;
    VoiceAnnouncer* voice = nullptr;
  };
  explicit EntryNotices(Deps deps) : deps_(std::move(deps)) {}
  EntryNotices(const EntryNotices&) = delete;
  EntryNotices& operator=(const EntryNotices&) = delete;

  boost::asio::awaitable<void> _send_entry_refusal_notice(const Json& signal, const std::string& symbol,
                                                          const std::string& side, const std::string& mode);
  std::string _entry_refusal_text(const Json& signal, const std::string& symbol, const std::string& side,
                                  const std::string& mode, bool& prepared);
  std::string _open_banner_text(const EntryWork& w, double qty, double avg_price, double fill_scale,
                                const std::string& entry_cid) const;
  boost::asio::awaitable<void> _send_phase_one_notice(const EntryWork& w, const std::string& entry_cid, bool reused);
  boost::asio::awaitable<void> _send_entry_filled_notice(const EntryWork& w, int64_t order_id, double qty,
                                                         double avg_price, const std::string& entry_cid);
  boost::asio::awaitable<void> _send_open_banner(const EntryWork& w, const std::string& position_key, int64_t order_id,
                                                 double qty, double avg_price, double fill_scale,
                                                 const std::string& entry_cid);
  boost::asio::awaitable<void> _draw_entry_chart(const EntryWork& w, std::chrono::system_clock::time_point entry_time,
                                                 double avg_price);
  // Chart photo to the main chat, once per canonical file path.
  boost::asio::awaitable<void> _tg_send_photo_main(std::string photo_path, std::string caption = {});
  static std::string _to_html_safe(const std::string& text);

  // Chart files already sent ("entry" or "close" charts).
  std::size_t charts_sent(const std::string& tag) const {
    // Any tag other than "entry" returns the close count, so a misspelt tag gives a number rather
    // than an error.
    return tag == "entry" ? _entry_chart_sent.size() : _close_chart_sent.size();
  }

 private:
  const Json& cfg() const { return deps_.config(); }
  Clock& clock() const { return deps_.clock(); }
  OperatorNotices& notices() const { return *deps_.notices; }
  VoiceAnnouncer& voice() const { return *deps_.voice; }
  std::string _entry_extra_blocks(const EntryWork& w) const;
  static std::string _entry_filter_summary(const Json& signal);
  static std::string _ml_filter_line(const Json& signal);

  Deps deps_;
  // An alias of deps_.logger, not a second owner. Members initialise in declaration order, so it
  // has to stay below deps_.
  std::shared_ptr<spdlog::logger>& logger = deps_.logger;
  std::set<std::string> _open_banners_sent;
  std::set<std::string> _entry_filled_sent;
  std::set<std::string> _entry_chart_sent;
  std::set<std::string> _close_chart_sent;
};

}  // namespace qb
