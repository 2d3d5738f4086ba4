#include "launcher/voice_preview.hpp"

#include "launcher/field_values.hpp"
#include "platform/base/text.hpp"
#include "platform/tts/tts.hpp"

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <algorithm>
#include <cmath>

namespace qb::launcher {
namespace {

const std::vector<std::string>& voice_tokens(std::string_view lang) {
  static const std::vector<std::string> kRu = {"ru", "russian", "рус", "irina", "pavel", "aleks", "milena", "елена"};
  static const std::vector<std::string> kEn = {"en", "english", "zira", "david", "mark", "hazel", "eva", "aria"};
  return lang == "ru" ? kRu : kEn;
}

std::string voice_lower(const std::string& s) { return QString::fromStdString(s).toLower().toStdString(); }

PreviewVolume from_fraction(double f) {
  f = std::clamp(f, 0.01, 1.0);
  return {f, static_cast<int>(text::round_half_even(f * 100.0, 0))};
}

}  // namespace

ChoiceList order_voice_choices(const std::vector<VoiceEntry>& voices, std::string_view target, std::string_view configured_raw) {
  struct Scored {
    int score;
    std::string name;
  };
  std::vector<Scored> list;
  for (const auto& v : voices) {
    std::string name = text::trim(v.name);
    if (name.empty()) name = text::trim(v.id);
    if (name.empty()) continue;
    std::string hay = v.name + " " + v.id;
    for (const auto& l : v.languages) hay += " " + l;
    hay = voice_lower(hay);
    int score = 0;
    for (const auto& t : voice_tokens(target == "ru" ? "ru" : "en"))
      if (hay.find(t) != std::string::npos) score = 1;
    list.push_back({score, name});
  }
  std::stable_sort(list.begin(), list.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return QString::fromStdString(a.name).compare(QString::fromStdString(b.name), Qt::CaseInsensitive) < 0;
  });
  ChoiceList out;
  for (const auto& s : list) out.emplace_back(s.name, s.name);
  const std::string configured = text::trim(configured_raw);
  if (!configured.empty() &&
      std::none_of(out.begin(), out.end(), [&](const Choice& c) { return c.first == configured; }))
    out.insert(out.begin(), Choice{configured, configured});
  if (out.empty()) out.emplace_back(configured.empty() ? "Default" : configured, configured.empty() ? "Default" : configured);
  return out;
}

PreviewVolume volume_from_slider(std::string_view raw) {
  const std::string t = text::trim(raw);
  double v = 0;
  if (!t.empty()) v = parse_number_text(t, false).value_or(100.0);
  if (std::isnan(v)) v = 100.0;
  v = std::clamp(v, 1.0, 100.0);
  return {v / 100.0, static_cast<int>(std::lround(v))};
}

PreviewVolume volume_from_config(const Json& value) {
  auto n = numeric_value(value);
  double f = n && std::isfinite(*n) ? *n : 1.0;
  if (f > 1.0) f /= 100.0;
  return from_fraction(f);
}

int preview_rate(const Json& value) {
  auto n = numeric_value(value);
  if (!n || !std::isfinite(*n) || std::fabs(*n) > 1e9) return 180;
  return static_cast<int>(std::trunc(*n));
}

int windows_tts_rate(const Json& value) {
  const int r = std::clamp(preview_rate(value), 80, 300);
  const int w = static_cast<int>(text::round_half_even((r - 180) / 12.0, 0));
  return std::clamp(w, -10, 10);
}

SpeakOutcome run_windows_tts_preview(const std::string& voice_name, int rate, int volume_pct, const std::string& text) {
#ifndef _WIN32
  (void)voice_name, (void)rate, (void)volume_pct, (void)text;
  return {false, "windows_tts_unavailable"};
#else
  // Every value comes from the environment; none is spliced into the script.
  static const char* kScript =
      "Add-Type -AssemblyName System.Speech; $s = New-Object System.Speech.Synthesis.SpeechSynthesizer; "
      "try { if ($env:LAUNCHER_TTS_VOICE) { try { $s.SelectVoice($env:LAUNCHER_TTS_VOICE) } catch {} }; "
      "$s.Rate = [Math]::Max(-10, [Math]::Min(10, [int]$env:LAUNCHER_TTS_RATE)); "
      "$s.Volume = [Math]::Max(0, [Math]::Min(100, [int]$env:LAUNCHER_TTS_VOLUME)); "
      "$s.Speak($env:LAUNCHER_TTS_TEXT) } finally { try { $s.Dispose() } catch {} }";
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("LAUNCHER_TTS_TEXT", QString::fromStdString(text));
  env.insert("LAUNCHER_TTS_VOICE", QString::fromStdString(voice_name));
  env.insert("LAUNCHER_TTS_RATE", QString::number(windows_tts_rate(rate)));
  env.insert("LAUNCHER_TTS_VOLUME", QString::number(std::clamp(volume_pct, 0, 100)));
  p.setProcessEnvironment(env);
  p.start("powershell", {"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", kScript});
  if (!p.waitForStarted(5000)) return {false, p.errorString().toStdString()};
  if (!p.waitForFinished(30000)) {
    p.kill();
    return {false, "powershell timed out"};
  }
  if (p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0) return {true, {}};
  std::string err = QString::fromLocal8Bit(p.readAllStandardError()).trimmed().toStdString();
  if (err.empty()) err = QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed().toStdString();
  if (err.empty()) err = "powershell_exit_" + std::to_string(p.exitCode());
  return {false, err};
#endif
}

SpeakOutcome preview_voice_with_tts_engine(const std::string& voice_name, int rate, double volume_fraction,
                                           const std::string& text, const std::filesystem::path& wav_path) {
  try {
    tts::SpeakOptions o;
    const std::string wanted = qb::text::trim(voice_name);
    if (!wanted.empty()) {
      for (const auto& v : tts::list_voices()) {
        if (qb::text::trim(v.name) == wanted || qb::text::trim(v.identifier) == wanted) {
          o.voice = v.languages.empty() ? v.name : v.languages.front();
          break;
        }
      }
    }
    o.rate = std::clamp(rate, 80, 300);
    o.volume = std::clamp(volume_fraction, 0.0, 1.0);
    o.wav_path = wav_path;
    tts::speak(text, o);
    return {true, {}};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

}  // namespace qb::launcher
