/*
 * Gathers the newest log files and a description of a case into a fresh folder under the outbox,
 * then packs that folder into a zip beside it. `create_support_bundle` claims the folder, picks
 * the logs, stores text as masked copies, writes the manifest, summary and optional extras, and
 * zips last, because `write_zip` packs whatever is on disk at that moment. `attach_comment` relies
 * on the same property: it adds a file to the folder and builds the zip again. The caption
 * functions decide when that second step is needed. The disk is the shared state, with
 * `SupportBundle` carrying the paths between calls.
 */
#include "diagnostics/diagnostics_bundle.hpp"

#include "platform/base/clock.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "runtime/app_version.hpp"
#include "runtime/runtime_paths.hpp"

#include <zip.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <set>
#include <stdexcept>

namespace fs = std::filesystem;

namespace qb::diagnostics {

namespace {

using SortedJson = nlohmann::json;

// The result refers either into `j` or to a static, so it must not outlive `j`; `from_json` copies
// the text out at once.
const Json& str_or_empty(const Json& j, const char* key) {
  static const Json kEmpty = "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? *it : kEmpty;
}

std::string utc_text(std::chrono::system_clock::time_point t, const char* fmt) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // `gmtime_r` fills a local struct, where `gmtime` would share one static buffer between threads.
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

std::string iso_utc_micro(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(t.time_since_epoch()).count() % 1'000'000;
  if (us < 0) us += 1'000'000;
  char frac[16];
  // The fraction is padded to six digits, so 42 microseconds prints as ".000042" and not ".42".
  std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(us));
  return utc_text(time_point_cast<seconds>(t), "%Y-%m-%dT%H:%M:%S") + frac + "+00:00";
}

// Key-sorted copy, for files written with sorted keys.
SortedJson sorted(const Json& j) { return SortedJson::parse(j.dump(-1, ' ', false, Json::error_handler_t::replace)); }

// Goes through text and back because the two JSON types may order their keys differently; invalid
// UTF-8 is replaced rather than thrown on.
std::string dump_sorted(const Json& j) { return sorted(j).dump(2, ' ', false, SortedJson::error_handler_t::replace); }

// One-line JSON with ", " between items and ": " after keys.
std::string dump_line(const SortedJson& j) {
  if (j.is_object()) {
    std::string s = "{";
    bool first = true;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!first) s += ", ";
      first = false;
      // The key is dumped as a JSON value of its own so that quotes and control characters in it
      // are escaped. An object with b = [1,2] and a = "x" comes out as {"a": "x", "b": [1, 2]}.
      s += SortedJson(it.key()).dump(-1, ' ', false, SortedJson::error_handler_t::replace) + ": " + dump_line(*it);
    }
    return s + "}";
  }
  if (j.is_array()) {
    std::string s = "[";
    for (std::size_t i = 0; i < j.size(); ++i) s += (i ? ", " : "") + dump_line(j[i]);
    return s + "]";
  }
  return j.dump(-1, ' ', false, SortedJson::error_handler_t::replace);
}

bool has_text_suffix(const fs::path& p) {
  const std::string name = text::to_lower(p.filename().string());
  // Every dotted part counts, so rotated logs ("bot.log.1") and ".env" are masked too.
  for (const auto& suf : text_file_suffixes()) {
    // Looks at each occurrence of the suffix, not just the first. In "bot.log.1", ".log" starts at
    // 3 and ends at 7, where a dot follows, so it counts; in "a.logic" an "i" follows, so it does
    // not.
    for (std::size_t at = name.find(suf); at != std::string::npos; at = name.find(suf, at + 1)) {
      const std::size_t end = at + suf.size();
      if (end == name.size() || name[end] == '.') return true;
    }
  }
  return false;
}

// Text files are masked; so is any other file whose bytes read as UTF-8 text without NUL bytes.
bool looks_like_text(const std::string& bytes) {
  if (bytes.find('\0') != std::string::npos) return false;
  return text::utf8_replace_invalid(bytes).size() == bytes.size();
}

// Files of one search folder at any depth, newest first.
std::vector<fs::path> files_newest_first(const fs::path& dir) {
  // The write time is read once per file and kept with the path. Reading it inside the comparison
  // could give the sort changing answers while a log is still being written.
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) found.emplace_back(it->last_write_time(), it->path());
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    // Equal times fall back to path order, which keeps the selection repeatable.
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  });
  std::vector<fs::path> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

void write_zip(const fs::path& outbox, const fs::path& bundle_dir, const fs::path& zip_path) {
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(bundle_dir); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) files.push_back(it->path());
  // Directory iteration has no fixed order; sorting gives the zip a stable entry order.
  std::sort(files.begin(), files.end());

  int err = 0;
  // `ZIP_TRUNCATE` starts from an empty archive, so a rebuild keeps no entries from the earlier
  // zip.
  zip_t* za = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    const std::string msg = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw std::runtime_error("cannot create " + zip_path.string() + ": " + msg);
  }
  // The message is copied before `zip_discard`, since the error text belongs to the archive
  // handle. Discarding also frees the handle without writing the pending changes.
  auto fail = [&](const std::string& what) {
    const std::string msg = what + ": " + zip_strerror(za);
    zip_discard(za);
    throw std::runtime_error(msg);
  };
  for (const auto& f : files) {
    // Names are relative to the outbox, so each entry starts with the report id and unpacking
    // yields a single folder.
    const std::string name = f.lexically_relative(outbox).generic_string();
    // libzip reads the file only when the archive is closed, so the files must stay in place until
    // `zip_close` returns.
    zip_source_t* src = zip_source_file(za, f.c_str(), 0, -1);
    if (!src) fail("cannot read " + f.string());
    const zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      // The archive owns the source only after a successful add; until then it has to be freed
      // here.
      zip_source_free(src);
      fail("cannot add " + name);
    }
    if (zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0) < 0)
      fail("cannot compress " + name);
  }
  // A failed `zip_close` leaves the handle open, which is why `fail` may still use and discard it.
  if (zip_close(za) < 0) fail("cannot write " + zip_path.string());
}

// Claims a fresh bundle folder: the base id, else the id with "_2", "_3", ... appended.
std::string claim_report_id(const fs::path& outbox, const std::string& base) {
  for (int n = 1; n < 10000; ++n) {
    const std::string id = n == 1 ? base : base + "_" + std::to_string(n);
    // A zip left behind after its folder was deleted also blocks the id, so it is not overwritten.
    if (fs::exists(outbox / (id + ".zip"))) continue;
    // `create_directory` returns false when the folder already exists, so testing and claiming are
    // one step. Two callers in the same second cannot both get the base id: the later one moves on
    // to "_2".
    if (fs::create_directory(outbox / id)) return id;
  }
  throw std::runtime_error("no free bundle folder for " + base + " in " + outbox.string());
}

}  // namespace

const std::vector<std::string>& text_file_suffixes() {
  static const std::vector<std::string> kSuffixes = {".md",  ".cfg",  ".env", ".ini", ".log",
                                                     ".txt", ".yml", ".json", ".yaml"};
  return kSuffixes;
}

const std::vector<std::string>& default_search_dirs() {
  static const std::vector<std::string> kDirs = {runtime_folder_name(RuntimeFolder::bot_logs),
                                                 runtime_folder_name(RuntimeFolder::backtest_logs),
                                                 runtime_folder_name(RuntimeFolder::launcher_logs), "logi"};
  return kDirs;
}

Json SupportBundle::to_json() const {
  Json files = Json::array();
  for (const auto& f : included_files)
    files.push_back({{"source", f.source}, {"stored_as", f.stored_as}, {"size", f.size}});
  return {{"report_id", report_id},         {"bundle_dir", bundle_dir},     {"zip_path", zip_path},
          {"manifest_path", manifest_path}, {"summary_path", summary_path}, {"included_files", files}};
}

SupportBundle SupportBundle::from_json(const Json& j) {
  SupportBundle b;
  if (!j.is_object()) return b;
  b.report_id = str_or_empty(j, "report_id").get<std::string>();
  b.bundle_dir = str_or_empty(j, "bundle_dir").get<std::string>();
  b.zip_path = str_or_empty(j, "zip_path").get<std::string>();
  b.manifest_path = str_or_empty(j, "manifest_path").get<std::string>();
  b.summary_path = str_or_empty(j, "summary_path").get<std::string>();
  // Entries that are not objects are dropped, while an object with missing fields is kept with
  // empty texts and size 0.
  if (auto it = j.find("included_files"); it != j.end() && it->is_array()) {
    for (const auto& f : *it) {
      if (!f.is_object()) continue;
      SupportFileEntry e;
      e.source = str_or_empty(f, "source").get<std::string>();
      e.stored_as = str_or_empty(f, "stored_as").get<std::string>();
      e.size = checked_int<std::uintmax_t>(f.value("size", Json(0))).value_or(0);
      b.included_files.push_back(std::move(e));
    }
  }
  return b;
}

SupportBundle create_support_bundle(const SupportBundleOptions& opts) {
  // The time is read once, so the report id and the creation time in the manifest agree.
  const auto now = (opts.clock ? *opts.clock : system_clock()).now();
  const fs::path root = fs::absolute(opts.root_dir.value_or(get_runtime_data_dir()));
  const fs::path outbox = root / DEFAULT_SUPPORT_DIRNAME;
  // Must come before the claim, as `create_directory` does not make missing parents.
  fs::create_directories(outbox);
  const std::string report_id =
      claim_report_id(outbox, "support_" + utc_text(now, "%Y%m%d_%H%M%S") + "_" + safe_slug(opts.case_type));
  const fs::path bundle_dir = outbox / report_id;
  fs::create_directories(bundle_dir / "files");

  std::vector<fs::path> roots;
  for (const auto& r : opts.search_roots.empty() ? std::vector<fs::path>{get_runtime_data_dir()} : opts.search_roots)
    if (fs::exists(r)) roots.push_back(r);

  const Json runtime_config = sanitize_mapping(opts.runtime_config.is_object() ? opts.runtime_config : Json::object());
  const Json user_context = sanitize_mapping(opts.user_context.is_object() ? opts.user_context : Json::object());

  std::vector<fs::path> selected;
  std::set<fs::path> taken;
  for (const auto& r : roots) {
    for (const auto& d : default_search_dirs()) {
      const fs::path dir = r / d;
      if (!fs::is_directory(dir)) continue;
      std::size_t count = 0;
      for (const auto& f : files_newest_first(dir)) {
        if (count >= FILES_PER_SEARCH_DIR) break;
        // Overlapping roots or symbolic links can reach one file by several paths; the resolved
        // path identifies it. A duplicate is passed over before `count` grows, so it does not use
        // up a place in the folder's quota.
        const fs::path real = fs::weakly_canonical(f);
        if (!taken.insert(real).second) continue;
        selected.push_back(f);
        ++count;
      }
    }
  }

  SupportBundle bundle;
  bundle.report_id = report_id;
  bundle.bundle_dir = bundle_dir.string();
  bundle.zip_path = (outbox / (report_id + ".zip")).string();
  bundle.manifest_path = (bundle_dir / "manifest.json").string();
  bundle.summary_path = (bundle_dir / "summary.txt").string();

  std::map<std::string, int> per_category;
  for (const auto& src : selected) {
    std::string category = src.parent_path().filename().string();
    if (category.empty()) category = "misc";
    if (!opts.include_backtest && category == "backtest_logs") continue;
    // The counter runs per category, whatever the file names are. With a.log then b.log in one
    // category, the copies are a.log and 01_b.log. Folders of the same name under different roots
    // share the counter, which keeps equal file names apart.
    const int index = per_category[category]++;
    std::string name = src.filename().string();
    if (index > 0) {
      char prefix[16];
      std::snprintf(prefix, sizeof prefix, "%02d_", index);
      name = prefix + name;
    }
    const fs::path dest = bundle_dir / "files" / category / name;
    fs::create_directories(dest.parent_path());
    auto bytes = read_file(src);
    // One unreadable file ends the whole build, before the manifest, summary and zip are written.
    if (!bytes) throw std::runtime_error("cannot read " + src.string());
    if (has_text_suffix(src) || looks_like_text(*bytes)) {
      atomic_write_file(dest, sanitize_text(text::utf8_replace_invalid(*bytes)));
    } else {
      fs::copy_file(src, dest, fs::copy_options::overwrite_existing);
      // A byte-for-byte copy takes over the source's write time; a masked copy keeps the time it
      // was written.
      fs::last_write_time(dest, fs::last_write_time(src));
    }
    // The size is that of the stored copy, which masking can make different from the source.
    bundle.included_files.push_back({src.string(), dest.string(), fs::file_size(dest)});
  }

  const std::string created_at = iso_utc_micro(now);
  const std::string version = get_display_app_version();
  Json files = bundle.to_json()["included_files"];
  Json search_roots = Json::array();
  for (const auto& r : roots) search_roots.push_back(r.string());
  const Json manifest = {{"report_id", report_id},   {"created_at_utc", created_at},
                         {"case_type", opts.case_type}, {"source", opts.source},
                         {"bot_version", version},    {"bundle_dir", bundle.bundle_dir},
                         {"search_roots", search_roots}, {"runtime_config", runtime_config},
                         {"user_context", user_context}, {"included_files", files}};
  atomic_write_file(bundle.manifest_path, dump_sorted(manifest));

  std::string summary = "Support bundle: " + report_id + "\n" + "Created (UTC): " + created_at + "\n" +
                        "Bot version: " + version + "\n" + "Case: " + opts.case_type + "\n" +
                        "Source: " + opts.source + "\n" + "Files: " + std::to_string(bundle.included_files.size()) +
                        "\n";
  if (!user_context.empty()) summary += "Context: " + dump_line(sorted(user_context)) + "\n";
  atomic_write_file(bundle.summary_path, summary);

  if (!runtime_config.empty()) atomic_write_file(bundle_dir / "runtime_config_sanitized.json", dump_sorted(runtime_config));
  // Trimming only decides whether there is a comment; the stored text is the untrimmed one,
  // masked.
  if (!text::trim(opts.comment).empty()) atomic_write_file(bundle_dir / COMMENT_FILE_NAME, sanitize_text(text::utf8_replace_invalid(opts.comment)));

  write_zip(outbox, bundle_dir, bundle.zip_path);
  return bundle;
}

void attach_comment(const SupportBundle& bundle, std::string_view comment) {
  if (text::trim(comment).empty()) return;
  const fs::path dir = bundle.bundle_dir;
  if (bundle.bundle_dir.empty() || !fs::is_directory(dir))
    throw std::runtime_error("bundle folder not found: " + bundle.bundle_dir);
  atomic_write_file(dir / COMMENT_FILE_NAME, sanitize_text(text::utf8_replace_invalid(comment)));
  // A bundle restored by `from_json` may lack its zip path; the name is then rebuilt from the
  // folder, matching how `create_support_bundle` names it.
  const fs::path zip = bundle.zip_path.empty() ? fs::path(dir.string() + ".zip") : fs::path(bundle.zip_path);
  write_zip(dir.parent_path(), dir, zip);
}

CaptionSplit split_caption(std::string_view caption, std::size_t limit) {
  // Telegram counts UTF-16 code units: two for a code point beyond the basic plane.
  auto units = [](std::string_view s, std::size_t i, std::size_t* len) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // A stray continuation byte or a sequence cut off at the end counts as one byte and one unit,
    // so the scan moves on and never reads past the text.
    if (i + n > s.size() || c < 0xC0) n = 1;
    *len = n;
    return n == 4 ? std::size_t{2} : std::size_t{1};
  };
  std::size_t total = 0;
  for (std::size_t i = 0, len = 0; i < caption.size(); i += len) total += units(caption, i, &len);
  if (total <= limit) return {std::string(caption), false};
  const std::string ellipsis = "…";
  std::size_t used = 0, end = 0;
  for (std::size_t i = 0, len = 0; i < caption.size(); i += len) {
    const std::size_t u = units(caption, i, &len);
    // The extra 1 reserves room for the ellipsis, a single UTF-16 unit. With limit 5, "abcdef" has
    // 6 units, stops after "abcd" and becomes "abcd…". Since `end` moves by whole code points, no
    // character is split.
    if (used + u + 1 > limit) break;
    used += u;
    end = i + len;
  }
  return {std::string(caption.substr(0, end)) + ellipsis, true};
}

CaptionSplit fit_caption_to_bundle(const SupportBundle& bundle, std::string_view caption, std::string_view comment,
                                   std::size_t limit) {
  CaptionSplit split = split_caption(caption, limit);
  // Attaching comes before the return, so if it throws, the caller gets no shortened caption.
  if (split.cut) attach_comment(bundle, comment);
  return split;
}

}  // namespace qb::diagnostics
