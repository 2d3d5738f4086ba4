// The voice field's choices and the voice preview: values captured on the window thread, spoken
// on a worker, the outcome posted back to the status line.
#include "launcher/launcher_window.hpp"

#include "launcher/field_values.hpp"
#include "launcher/voice_preview.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/text.hpp"
#include "platform/tts/tts.hpp"

#include <QComboBox>
#include <QLineEdit>
#include <QSlider>

#include <thread>

namespace qb::launcher {

ChoiceList QuorvelLauncher::_voice_choices() {
  std::vector<VoiceEntry> voices;
  try {
    for (auto& v : tts::list_voices()) voices.push_back({v.name, v.identifier, v.languages});
  } catch (const std::exception& e) {
    log()->info("voice enumeration fallback err={}", e.what());
  }
  // The value the card shows (the configured voice, else the field's default) is always a choice,
  // so that a save never refuses a voice it did not let the user pick.
  std::string name = text::trim(value_text(deep_get_value(current_config, "voice.voice_name", Json(""))));
  if (name.empty() || name == "None")
    for (const auto& s : field_specs(active_language, current_config, {}))
      if (s.path == "voice.voice_name" && s.default_value) name = *s.default_value;
  return order_voice_choices(voices, active_language == "ru" ? "ru" : "en", name);
}

std::pair<double, int> QuorvelLauncher::_launcher_resolve_voice_volume_v2() {
  if (FieldBinding* b = binding("voice.volume")) {
    if (auto* slider = dynamic_cast<QSlider*>(b->widget)) {
      const PreviewVolume v = volume_from_slider(std::to_string(slider->value()));
      return {v.fraction, v.percent};
    }
  }
  const PreviewVolume v = volume_from_config(deep_get_value(current_config, "voice.volume", Json(1.0)));
  return {v.fraction, v.percent};
}

void QuorvelLauncher::_launcher_preview_voice_v5() {
  bool enabled;
  if (FieldBinding* b = binding("voice.enabled")) enabled = b->toggle_state;
  else enabled = py_truthy(deep_get_value(current_config, "voice.enabled", Json(true)));
  if (!enabled) {
    set_status(_ui("Сначала включите голосовые уведомления.", "Enable voice alerts first."));
    return;
  }
  std::string voice;
  if (FieldBinding* b = binding("voice.voice_name"); b && b->widget)
    voice = static_cast<QComboBox*>(b->widget)->currentText().toStdString();
  else voice = value_text(deep_get_value(current_config, "voice.voice_name", Json("")));
  voice = text::trim(voice);
  int rate;
  if (FieldBinding* b = binding("voice.rate"); b && b->widget)
    rate = preview_rate(Json(static_cast<QLineEdit*>(b->widget)->text().toStdString()));
  else rate = preview_rate(deep_get_value(current_config, "voice.rate", Json(180)));
  const auto [fraction, percent] = _launcher_resolve_voice_volume_v2();
  const std::string sentence =
      active_language == "ru" ? "Проверка голоса. Этот голос будет использоваться для уведомлений бота."
                              : "Voice preview. This voice will be used for bot notifications.";
  set_status(_ui("Проигрываю проверку голоса (", "Playing voice preview (") + std::to_string(percent) + "%)...");
  const auto wav = paths().user_data_dir / "data" / "voice_preview.wav";
  QPointer<QuorvelLauncher> self(this);
  std::thread([self, voice, rate, fraction, percent, sentence, wav] {
    SpeakOutcome r;
#ifdef _WIN32
    r = run_windows_tts_preview(voice, rate, percent, sentence);
    if (!r.ok) r = preview_voice_with_tts_engine(voice, rate, fraction, sentence, wav);
#else
    r = preview_voice_with_tts_engine(voice, rate, fraction, sentence, wav);
#endif
    post_result(self, [r, percent](QuorvelLauncher& w) {
      if (r.ok) {
        w.set_status(w._ui("Проверка голоса завершена (", "Voice preview finished (") + std::to_string(percent) + "%).");
        return;
      }
      w.set_status(w._ui("Не удалось проиграть голос. Проверьте системный TTS и выбранный голос.",
                         "Could not play voice preview. Check the system TTS and selected voice."));
      if (!r.error.empty()) w.log()->warn("voice preview failed: {}", r.error);
    });
  }).detach();
}

}  // namespace qb::launcher
