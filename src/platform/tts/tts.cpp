#include "platform/tts/tts.hpp"

#include <espeak-ng/espeak_ng.h>
#include <espeak-ng/speak_lib.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <vector>

namespace qb::tts {

namespace fs = std::filesystem;

namespace {

std::mutex& engine_mutex() {
  static std::mutex mu;
  return mu;
}

bool g_initialized = false;

std::string status_text(espeak_ng_STATUS st) {
  char buf[512] = {0};
  espeak_ng_GetStatusCodeMessage(st, buf, sizeof buf);
  return buf;
}

void check(espeak_ng_STATUS st, const char* what) {
  if (st != ENS_OK) throw TtsError(std::string(what) + ": " + status_text(st));
}

void ensure_initialized() {
  if (g_initialized) return;
  espeak_ng_InitializePath(nullptr);
  espeak_ng_ERROR_CONTEXT ctx = nullptr;
  espeak_ng_STATUS st = espeak_ng_Initialize(&ctx);
  if (ctx) espeak_ng_ClearErrorContext(&ctx);
  check(st, "espeak-ng initialisation failed");
  g_initialized = true;
}

bool has_cyrillic(const std::string& s) {
  // UTF-8 lead bytes 0xD0..0xD3 start the Cyrillic block.
  for (unsigned char c : s)
    if (c >= 0xD0 && c <= 0xD3) return true;
  return false;
}

void apply_options(const std::string& text, const SpeakOptions& o) {
  const std::string voice = o.voice.empty() ? (has_cyrillic(text) ? "ru" : "en") : o.voice;
  check(espeak_ng_SetVoiceByName(voice.c_str()), "espeak-ng voice");
  check(espeak_ng_SetParameter(espeakRATE, o.rate, 0), "espeak-ng rate");
  double v = o.volume < 0 ? 0 : (o.volume > 1 ? 1 : o.volume);
  check(espeak_ng_SetParameter(espeakVOLUME, static_cast<int>(v * 100 + 0.5), 0), "espeak-ng volume");
}

int collect_samples(short* wav, int n, espeak_EVENT* events) {
  if (wav && n > 0 && events && events->user_data) {
    auto* out = static_cast<std::vector<int16_t>*>(events->user_data);
    out->insert(out->end(), wav, wav + n);
  }
  return 0;
}

void put_le(std::string& b, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void write_wav(const fs::path& path, const std::vector<int16_t>& samples, int rate) {
  const uint32_t data_bytes = static_cast<uint32_t>(samples.size() * 2);
  std::string h;
  h += "RIFF";
  put_le(h, 36 + data_bytes, 4);
  h += "WAVEfmt ";
  put_le(h, 16, 4);
  put_le(h, 1, 2);  // PCM
  put_le(h, 1, 2);  // mono
  put_le(h, static_cast<uint32_t>(rate), 4);
  put_le(h, static_cast<uint32_t>(rate * 2), 4);
  put_le(h, 2, 2);
  put_le(h, 16, 2);
  h += "data";
  put_le(h, data_bytes, 4);
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw TtsError("cannot write " + path.string());
  out.write(h.data(), static_cast<std::streamsize>(h.size()));
  for (int16_t s : samples) {
    const char b[2] = {static_cast<char>(s & 0xFF), static_cast<char>((s >> 8) & 0xFF)};
    out.write(b, 2);
  }
  out.flush();
  if (!out) throw TtsError("cannot write " + path.string());
}

void synthesize_locked(const std::string& text, const fs::path& path, const SpeakOptions& o) {
  ensure_initialized();
  check(espeak_ng_InitializeOutput(ENOUTPUT_MODE_SYNCHRONOUS, 0, nullptr), "espeak-ng output");
  espeak_SetSynthCallback(collect_samples);
  apply_options(text, o);
  std::vector<int16_t> samples;
  check(espeak_ng_Synthesize(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, &samples),
        "espeak-ng synthesis");
  check(espeak_ng_Synchronize(), "espeak-ng synthesis");
  write_wav(path, samples, espeak_ng_GetSampleRate());
}

// Plays on the audio device; false when the device cannot be used.
bool play_locked(const std::string& text, const SpeakOptions& o) {
  ensure_initialized();
  if (espeak_ng_InitializeOutput(static_cast<espeak_ng_OUTPUT_MODE>(ENOUTPUT_MODE_SPEAK_AUDIO | ENOUTPUT_MODE_SYNCHRONOUS),
                                 0, nullptr) != ENS_OK)
    return false;
  espeak_SetSynthCallback(nullptr);
  apply_options(text, o);
  if (espeak_ng_Synthesize(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, nullptr) != ENS_OK)
    return false;
  return espeak_ng_Synchronize() == ENS_OK;
}

// One file, overwritten by each speech, so fallback output does not pile up.
fs::path default_wav_path() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) dir = fs::current_path();
  return dir / "quorvel_tts" / "speech.wav";
}

}  // namespace

bool audio_device_available() {
#ifdef _WIN32
  return true;
#else
  std::error_code ec;
  if (std::getenv("PULSE_SERVER")) return true;
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR")) {
    if (fs::exists(fs::path(rt) / "pulse" / "native", ec) || fs::exists(fs::path(rt) / "pipewire-0", ec)) return true;
  }
  if (fs::is_directory("/dev/snd", ec)) {
    for (const auto& e : fs::directory_iterator("/dev/snd", ec))
      if (e.path().filename().string().rfind("pcm", 0) == 0) return true;
  }
  return false;
#endif
}

void synthesize_to_wav(const std::string& text, const fs::path& path, const SpeakOptions& opts) {
  std::lock_guard lk(engine_mutex());
  synthesize_locked(text, path, opts);
}

std::vector<VoiceInfo> list_voices() {
  std::lock_guard lk(engine_mutex());
  ensure_initialized();
  std::vector<VoiceInfo> out;
  const espeak_VOICE** voices = espeak_ListVoices(nullptr);
  for (; voices && *voices; ++voices) {
    const espeak_VOICE* v = *voices;
    VoiceInfo info;
    info.name = v->name ? v->name : "";
    info.identifier = v->identifier ? v->identifier : "";
    // Languages: a priority byte, then a NUL-terminated code, repeated; a zero byte ends the list.
    for (const char* p = v->languages; p && *p;) {
      ++p;
      const std::string code = p;
      if (!code.empty()) info.languages.push_back(code);
      p += code.size() + 1;
    }
    out.push_back(std::move(info));
  }
  return out;
}

SpeakResult speak(const std::string& text, const SpeakOptions& opts) {
  std::lock_guard lk(engine_mutex());
  SpeakResult r;
  if (!opts.force_wav && audio_device_available() && play_locked(text, opts)) {
    r.played = true;
    return r;
  }
  const fs::path path = opts.wav_path ? *opts.wav_path : default_wav_path();
  synthesize_locked(text, path, opts);
  r.wav_file = path;
  return r;
}

}  // namespace qb::tts
