#include "launcher/working_config.hpp"

#include "config/config.hpp"
#include "config/config_limits.hpp"
#include "diagnostics/diagnostics_bundle.hpp"
#include "launcher/field_values.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/files.hpp"
#include "platform/base/private_file.hpp"
#include "platform/base/text.hpp"
#include "platform/yaml/yaml.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <stdexcept>

namespace fs = std::filesystem;

namespace qb::launcher {
namespace {

std::tm local_tm(std::time_t t) {
  std::tm out{};
#ifdef _WIN32
  localtime_s(&out, &t);
#else
  localtime_r(&t, &out);
#endif
  return out;
}

}  // namespace

namespace {

// A strict reading, then a lenient one (duplicate keys allowed) whose error is thrown.
Json parse_config_yaml_text(const std::string& text, const fs::path& path) {
  yaml::ReadOptions strict;
  strict.source_name = path.filename().string();
  try {
    return yaml::parse_yaml(text, strict);
  } catch (const std::exception&) {
    yaml::ReadOptions lenient = strict;
    lenient.allow_duplicate_keys = true;
    return yaml::parse_yaml(text, lenient);
  }
}

}  // namespace

Json read_config_file(const fs::path& path) {
  auto text = read_file(path);
  if (!text) throw std::runtime_error("Cannot read " + path.string());
  Json data;
  if (text::to_lower(path.extension().string()) == ".json") data = parse_json(*text);
  else data = parse_config_yaml_text(*text, path);
  if (!data.is_object()) throw std::runtime_error("Config file must contain an object/map at the top level.");
  return data;
}

std::optional<std::string> unreadable_config_reason(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  // The bot's own reading: a file it refuses (a duplicate key among them) is never replaced.
  try {
    check_config_yaml_file(path);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

Json disk_safe_form(const Json& mapping) { return _sanitize_for_disk(mapping); }

void write_config_file(const fs::path& path, const Json& mapping) {
  atomic_write_file(path, yaml::dump_yaml(disk_safe_form(mapping)));
}

std::string preview_text(const Json& mapping) {
  return disk_safe_form(mapping).dump(2, ' ', false, Json::error_handler_t::replace);
}

std::vector<fs::path> config_backups(const LauncherPaths& paths) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(paths.config_backup_dir(), ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("config_", 0) == 0 && e.path().extension() == ".yaml" && e.is_regular_file(ec)) out.push_back(e.path());
  }
  // The names hold the time to the millisecond; a repeat within it has "_2", "_3"... after it.
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    const std::string x = a.stem().string(), y = b.stem().string();
    const std::size_t stamp = std::string("config_YYYYMMDD_HHMMSS_mmm").size();
    if (x.compare(0, stamp, y, 0, stamp) != 0) return x.compare(0, stamp, y, 0, stamp) < 0;
    if (x.size() != y.size()) return x.size() < y.size();
    return x < y;
  });
  return out;
}

ConfigBackup make_config_backup(const LauncherPaths& paths, std::chrono::system_clock::time_point now,
                                bool reuse_unchanged) {
  const fs::path source = ensure_config_file(paths);
  const fs::path dir = paths.config_backup_dir();
  fs::create_directories(dir);
  auto text = read_file(source);
  if (!text) throw std::runtime_error("Cannot read " + source.string());
  // Masked as YAML, so that a backup put back in place loads; a file without secrets is copied byte for byte.
  const std::string masked = diagnostics::mask_yaml_text(*text);
  ConfigBackup out{{}, masked != *text};
  const auto existing = config_backups(paths);
  if (reuse_unchanged && !existing.empty()) {
    if (auto last = read_file(existing.back()); last && *last == masked) {
      out.path = existing.back();
      out.reused = true;
      return out;
    }
  }
  const auto secs = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::tm tm = local_tm(secs);
  const std::string stem = fmt::format("config_{:%Y%m%d_%H%M%S}_{:03d}", tm, static_cast<int>(ms));
  fs::path target = dir / (stem + ".yaml");
  std::error_code ec;
  for (int n = 2; fs::exists(target, ec); ++n) target = dir / fmt::format("{}_{}.yaml", stem, n);
  atomic_write_private_file(target, masked);
  fs::last_write_time(target, fs::last_write_time(source));
  out.path = target;
  // The newest ones are kept.
  auto all = config_backups(paths);
  for (std::size_t k = 0; k + CONFIG_BACKUPS_KEPT < all.size(); ++k) {
    if (all[k] == target) continue;
    fs::remove(all[k], ec);
    if (ec) launcher_log()->warn("old config backup not removed: {}: {}", all[k].string(), ec.message());
  }
  return out;
}

std::string timestamp_now() {
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", local_tm(std::time(nullptr)));
}

Json default_value_for_spec(const FieldSpec& field_spec, const Json& reference, const Json& working) {
  Json value;
  if (field_spec.default_value) {
    value = *field_spec.default_value;
  } else {
    value = deep_get_value(reference, field_spec.path);
    if (value.is_null()) value = deep_get_value(working, field_spec.path);
    if (value.is_null() && field_spec.kind == FieldKind::boolean)
      if (auto on = qb::bool_default_when_absent(field_spec.path)) value = *on;
  }
  if (field_spec.kind == FieldKind::boolean) {
    if (value.is_string()) {
      const std::string t = text::to_lower(text::trim(value.get<std::string>()));
      return t == "1" || t == "on" || t == "yes" || t == "true";
    }
    return py_truthy(value);
  }
  return value.is_null() ? Json(std::string()) : value;
}

}  // namespace qb::launcher
