#pragma once
// The voice list of the voice field and the voice preview's values and speaking paths.
#include "launcher/field_catalogue.hpp"
#include "platform/base/json.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::launcher {

struct VoiceEntry {
  std::string name;
  std::string id;
  std::vector<std::string> languages;
};

// Voices of the target language ("ru" or "en") first, then by name without case; the configured
// voice in front when it is missing; "Default" when there is nothing at all.
ChoiceList order_voice_choices(const std::vector<VoiceEntry>& voices, std::string_view target_language,
                               std::string_view configured);

struct PreviewVolume {
  double fraction = 1.0;  // 0.01 .. 1.0
  int percent = 100;      // 1 .. 100
};
// From the slider's value (an empty one counts as 0, an unreadable one as 100).
PreviewVolume volume_from_slider(std::string_view raw);
// From the configured value: above 1.0 a percentage; 1.0 when absent or not a number.
PreviewVolume volume_from_config(const Json& value);

// A decimal text or number truncated to an integer; 180 when it does not read.
int preview_rate(const Json& value);
// The rate mapped to the Windows speech scale -10..10.
int windows_tts_rate(const Json& value);

struct SpeakOutcome {
  bool ok = false;
  std::string error;
};
// The operating system's speech service (Windows only; elsewhere "windows_tts_unavailable").
SpeakOutcome run_windows_tts_preview(const std::string& voice_name, int rate, int volume_pct, const std::string& text);
// espeak-ng: the named voice when installed, rate clamped to 80..300; writes `wav_path` when the
// machine has no audio device. Never throws.
SpeakOutcome preview_voice_with_tts_engine(const std::string& voice_name, int rate, double volume_fraction,
                                           const std::string& text, const std::filesystem::path& wav_path);

}  // namespace qb::launcher
