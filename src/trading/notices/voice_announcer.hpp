#pragma once
// Voice announcements of opened and closed trades (section voice), one per kind per cooldown.
// Speaking runs on a detached thread; nothing waits for it or reports its failures.
#include "platform/base/clock.hpp"
#include "platform/base/json.hpp"

#include <functional>
#include <map>
#include <string>

namespace qb {

class VoiceAnnouncer {
 public:
  using Speaker = std::function<void(const std::string& sentence, const Json& voice_cfg)>;
  struct Deps {
    std::function<const Json&()> config;  // the running configuration (it may be replaced)
    std::function<Clock&()> clock;        // the cooldowns
  };
  explicit VoiceAnnouncer(Deps deps) : deps_(std::move(deps)) {}

  void _say_trade_open(const std::string& symbol, const std::string& side, double price);
  void _say_trade_close(const std::string& symbol, double pnl_net);
  // Speaks `sentence` when the voice is on and `kind` is out of its cooldown; whether it was sent.
  bool _voice_announce(const std::string& kind, std::string sentence);
  static std::string _voice_open_sentence(const std::string& symbol, const std::string& side, double price);
  static std::string _voice_close_sentence(const std::string& symbol, double pnl_net);
  // The speaking step (tests replace it); empty: the platform engine.
  void set_speaker(Speaker speaker) { _voice_speaker = std::move(speaker); }
  // Whether `kind` was announced at all so far.
  bool announced(const std::string& kind) const { return _tts_cooldowns.count(kind) != 0; }

 private:
  Deps deps_;
  Speaker _voice_speaker;
  std::map<std::string, double> _tts_cooldowns;  // kind -> last announcement, epoch seconds
};

}  // namespace qb
