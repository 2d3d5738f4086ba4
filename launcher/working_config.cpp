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
  auto text = read_file(path);
  if (!text) return "Cannot read " + path.string();
  try {
    parse_config_yaml_text(*text, path);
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

ConfigBackup make_config_backup(const LauncherPaths& paths, std::chrono::system_clock::time_point now) {
  const fs::path source = ensure_config_file(paths);
  const fs::path dir = paths.config_backup_dir();
  fs::create_directories(dir);
  const auto secs = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::tm tm = local_tm(secs);
  const std::string stem = fmt::format("config_{:%Y%m%d_%H%M%S}_{:03d}", tm, static_cast<int>(ms));
  fs::path target = dir / (stem + ".yaml");
  std::error_code ec;
  for (int n = 2; fs::exists(target, ec); ++n) target = dir / fmt::format("{}_{}.yaml", stem, n);
  auto text = read_file(source);
  if (!text) throw std::runtime_error("Cannot read " + source.string());
  // Line by line, each line end kept, so a file without secrets is copied byte for byte.
  ConfigBackup out{target, false};
  std::string masked;
  masked.reserve(text->size());
  for (std::size_t i = 0; i < text->size();) {
    std::size_t e = text->find_first_of("\r\n", i);
    if (e == std::string::npos) e = text->size();
    const std::string line = text->substr(i, e - i);
    const std::string m = diagnostics::sanitize_text(line);
    out.secrets_masked = out.secrets_masked || m != line;
    masked += m;
    std::size_t end = e;
    if (end < text->size() && (*text)[end] == '\r') ++end;
    if (end < text->size() && (*text)[end] == '\n') ++end;
    masked.append(*text, e, end - e);
    i = end;
  }
  atomic_write_private_file(target, masked);
  fs::last_write_time(target, fs::last_write_time(source));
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
