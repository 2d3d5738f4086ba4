#pragma once
// Text-to-speech through espeak-ng: speaks to the audio device, or writes a WAV file when the
// machine has no audio device.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qb::tts {

// The engine itself failed (missing data, bad voice); audio device problems are not errors.
class TtsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SpeakOptions {
  int rate = 180;        // words per minute
  double volume = 0.9;   // 0..1
  std::string voice;     // empty: "ru" for Cyrillic text, else "en"
  // Where the speech goes when no audio device is present (default: a new file in the temp folder).
  std::optional<std::filesystem::path> wav_path;
  bool force_wav = false;  // skip the audio device
};

struct SpeakResult {
  bool played = false;                          // sent to the audio device
  std::optional<std::filesystem::path> wav_file;  // written instead
};

// Speaks `text` and waits until it is spoken (or written). Throws TtsError when the engine fails.
SpeakResult speak(const std::string& text, const SpeakOptions& opts = {});
// Synthesises `text` into a 16-bit mono PCM WAV file. Throws TtsError.
void synthesize_to_wav(const std::string& text, const std::filesystem::path& path, const SpeakOptions& opts = {});
// An installed voice: its name, its identifier (file name), its language codes in priority order.
struct VoiceInfo {
  std::string name;
  std::string identifier;
  std::vector<std::string> languages;
};
// The installed voices in the engine's order. Throws TtsError when the engine fails.
std::vector<VoiceInfo> list_voices();

// Whether an audio output looks present (sound devices or a sound server).
bool audio_device_available();

}  // namespace qb::tts
