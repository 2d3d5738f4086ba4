#include "launcher/working_config.hpp"

#include "config/config.hpp"
#include "config/config_limits.hpp"
#include "launcher/field_values.hpp"
#include "platform/base/cfg.hpp"
#include "platform/base/files.hpp"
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

Json read_config_file(const fs::path& path) {
  auto text = read_file(path);
  if (!text) throw std::runtime_error("Cannot read " + path.string());
  Json data;
  if (text::to_lower(path.extension().string()) == ".json") {
    data = parse_json(*text);
  } else {
    yaml::ReadOptions strict;
    strict.source_name = path.filename().string();
    try {
      data = yaml::parse_yaml(*text, strict);
    } catch (const std::exception&) {
      yaml::ReadOptions lenient = strict;
      lenient.allow_duplicate_keys = true;
      data = yaml::parse_yaml(*text, lenient);
    }
  }
  if (!data.is_object()) throw std::runtime_error("Config file must contain an object/map at the top level.");
  return data;
}

Json disk_safe_form(const Json& mapping) { return _sanitize_for_disk(mapping); }

void write_config_file(const fs::path& path, const Json& mapping) {
  atomic_write_file(path, yaml::dump_yaml(disk_safe_form(mapping)));
}

std::string preview_text(const Json& mapping) {
  return disk_safe_form(mapping).dump(2, ' ', false, Json::error_handler_t::replace);
}

fs::path make_config_backup(const LauncherPaths& paths, std::chrono::system_clock::time_point now) {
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
  fs::copy_file(source, target, fs::copy_options::none);
  fs::last_write_time(target, fs::last_write_time(source));
  return target;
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
