// Voice announcements through the platform's speech engine.
#include "platform/base/cfg.hpp"
#include "platform/base/text.hpp"
#include "platform/tts/tts.hpp"
#include "trading/notices/voice_announcer.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <thread>

namespace qb {

namespace {

// The engine writes nothing to the process's own output (its errors come back as status codes),
// so the process's stdout and stderr stay untouched while it speaks.
void speak_with_engine(const std::string& sentence, const Json& voice) {
  try {
    // No sound device: nothing can be heard, so nothing is synthesised (no stray WAV files).
    if (!tts::audio_device_available()) return;
    tts::SpeakOptions o;
    // The value goes through json_to_double, and a non-finite result is refused before the cast,
    // since converting NaN or infinity to int is undefined in C++.
    const auto rate = json_to_double(voice.value("rate", Json(180)));
    if (!rate || !std::isfinite(*rate)) return;  // an unusable setting: nothing is spoken
    o.rate = static_cast<int>(*rate);
    // Out-of-range volumes are clamped, so 1.5 plays as 1.0. Unlike a bad rate, an unusable volume
    // falls back to full and the sentence is still spoken.
    if (auto v = json_to_double(voice.value("volume", Json(1.0))); v && std::isfinite(*v))
      o.volume = std::clamp(*v, 0.0, 1.0);
    else
      o.volume = 1.0;
    const std::string want = text::to_lower(text::trim(json_to_string(voice.value("voice_name", Json(""))).value_or("")));
    if (!want.empty()) {
      try {
        // A case-insensitive part of the name is enough, and the first match wins: "anna" selects
        // a voice called "Anna Desktop". No match leaves the default.
        for (const auto& vi : tts::list_voices())
          if (text::to_lower(vi.name).find(want) != std::string::npos) {
            o.voice = vi.identifier;
            break;
          }
      } catch (const std::exception&) {
        // the default voice stays
      }
    }
    tts::speak(sentence, o);
  } catch (...) {
    // nothing is reported
  }
}

}  // namespace

std::string VoiceAnnouncer::_voice_open_sentence(const std::string& symbol, const std::string& side, double price) {
  // Trailing zeros are cut so they are not read aloud: 0.0123 is formatted as 0.012300 and
  // shortened back, and 65000.000000 becomes 65000. The check for a point protects the zeros of a
  // whole number.
  std::string p = text::fmt_fixed(price, 6);
  if (p.find('.') != std::string::npos) {
    while (!p.empty() && p.back() == '0') p.pop_back();
    if (!p.empty() && p.back() == '.') p.pop_back();
  }
  // Any side other than BUY is announced as a sale.
  const char* dir = text::to_upper(side) == "BUY" ? "покупка" : "продажа";
  return "Открыта сделка по монете " + symbol + ". Цена входа " + p + ". Направление " + dir + ".";
}

std::string VoiceAnnouncer::_voice_close_sentence(const std::string& symbol, double pnl) {
  const std::string amount = text::fmt_fixed(std::fabs(pnl), 2);
  // The word carries the sign, so the amount is absolute: -3.5 is read as a loss of 3.50. A result
  // of exactly zero is announced as a loss of 0.00.
  const std::string result = pnl > 0 ? "прибыль " + amount + " доллара." : "убыток " + amount + " доллара.";
  return "Сделка по монете " + symbol + " закрыта. Результат: " + result;
}

bool VoiceAnnouncer::_voice_announce(const std::string& kind, std::string sentence) {
  try {
    const Json* voice = cfg_find(deps_.config(), "voice");
    if (!voice || !voice->is_object()) return false;
    if (!json_to_bool(voice->value("enabled", Json(false))).value_or(false)) return false;
    double cooldown = json_to_double(voice->value("cooldown_sec", Json(2.0))).value_or(2.0);
    const double now = deps_.clock().now_seconds();
    auto it = _tts_cooldowns.find(kind);
    // With the default of 2 seconds, a call 1.5 seconds after the last announcement is refused and
    // one at exactly 2 passes. A refused call leaves the stored time alone, so it does not extend
    // the silence.
    if (it != _tts_cooldowns.end() && now - it->second < cooldown) return false;
    _tts_cooldowns[kind] = now;
    auto speaker = _voice_speaker;
    if (!speaker) speaker = speak_with_engine;
    // The thread owns copies of the speaker, sentence and settings, since it may outlive both this
    // call and the configuration it came from. Its catch-all is needed because an exception
    // leaving a thread ends the process. True means only that the thread was started.
    std::thread([speaker, sentence = std::move(sentence), cfg = *voice] {
      try {
        speaker(sentence, cfg);
      } catch (...) {
      }
    }).detach();
    return true;
  } catch (...) {
    return false;
  }
}

// The cooldown belongs to the kind, not the symbol, so two trades opened within it give one
// announcement.
void VoiceAnnouncer::_say_trade_open(const std::string& symbol, const std::string& side, double price) {
  _voice_announce("open_trade", _voice_open_sentence(symbol, side, price));
}

void VoiceAnnouncer::_say_trade_close(const std::string& symbol, double pnl_net) {
  _voice_announce("close_trade", _voice_close_sentence(symbol, pnl_net));
}

}  // namespace qb
