#include "diagnostics/diagnostics_bundle.hpp"

#include "platform/base/clock.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/yaml/yaml.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>
#include <zip.h>

#include <filesystem>
#include <random>
#include <set>
#include <thread>

namespace fs = std::filesystem;
namespace dg = qb::diagnostics;
using qb::Json;

namespace {

const std::string BOT_TOKEN = "1234567890:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw1";

std::set<std::string> zip_entries(const std::string& path) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!za) return {"<cannot open>"};
  std::set<std::string> out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) out.insert(zip_get_name(za, i, 0));
  zip_close(za);
  return out;
}

std::string zip_read(const std::string& path, const std::string& entry) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!za) return "<cannot open>";
  std::string out = "<missing>";
  zip_stat_t st;
  if (zip_stat(za, entry.c_str(), 0, &st) == 0) {
    zip_file_t* f = zip_fopen(za, entry.c_str(), 0);
    out.assign(st.size, '\0');
    zip_fread(f, out.data(), st.size);
    zip_fclose(f);
  }
  zip_close(za);
  return out;
}

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("qb_diag_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  void put(const fs::path& rel, const std::string& content, int age_s = 0) {
    qb::atomic_write_file(dir / rel, content);
    fs::last_write_time(dir / rel, fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
  }
  dg::SupportBundleOptions opts(std::vector<fs::path> roots) {
    dg::SupportBundleOptions o;
    o.case_type = "launcher_diagnostics";
    o.source = "launcher_ui";
    o.root_dir = dir / "data";
    o.search_roots = std::move(roots);
    o.clock = &clock;
    return o;
  }
  fs::path dir;
  qb::ManualClock clock{std::chrono::system_clock::time_point{std::chrono::milliseconds{1'765'000'000'123}}};
};

TEST(Masking, Values) {
  EXPECT_EQ(dg::redact_secret_value(""), "<redacted>");
  EXPECT_EQ(dg::redact_secret_value("  12345678 "), "<redacted>");
  EXPECT_EQ(dg::redact_secret_value("123456789"), "123...89");
  EXPECT_EQ(dg::redact_secret_value("секретный"), "сек...ый");
  for (const char* k : {"BOT_TOKEN", "telegram_token", "Api_Key", "webhook_url", " password ", "PRIVATE_KEY"})
    EXPECT_TRUE(dg::is_secret_key(k)) << k;
  for (const char* k : {"apikey", "chat_id", "symbol", ""}) EXPECT_FALSE(dg::is_secret_key(k)) << k;
}

TEST(Masking, TextLines) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"API_SECRET: abcdefghijk", "API_SECRET=abc...jk"},
      {"TOKEN=12345678", "TOKEN=<redacted>"},
      {"TOKEN = 123456789", "TOKEN=123...89"},
      {"  token: abcdefghijk", "  token: abc...jk"},
      {"\tapi_key = \"abcdefghijk\"", "\tapi_key = \"ab...k\""},
      {"    password: my secret phrase", "    password: my ...se"},
      {"2026-01-01 INFO start api_key=abcdefghijk symbol=BTCUSDT", "2026-01-01 INFO start api_key=abc...jk symbol=BTCUSDT"},
      {"cfg {'telegram_token': 'abcdefghijk', 'chat_id': 42}", "cfg {'telegram_token': 'abc...jk', 'chat_id': 42}"},
      {"json {\"secret\":\"zz\"}", "json {\"secret\":\"<redacted>\"}"},
      {"GET https://api.telegram.org/bot" + BOT_TOKEN + "/getMe 200", "GET https://api.telegram.org/bot123...w1/getMe 200"},
      {"sent with " + BOT_TOKEN, "sent with 123...w1"},
      {"TELEGRAM_TOKEN=" + BOT_TOKEN, "TELEGRAM_TOKEN=123...w1"},
      {"header Authorization: Bearer eyJhbGciOi.payload.sig done", "header Authorization: Bearer eyJ...ig done"},
      {"chat_id: 123456789", "chat_id: 123456789"},
      {"symbol: BTCUSDT, tokens used: 12", "symbol: BTCUSDT, tokens used: 12"},
      {"Token refresh: ok", "Token refresh: ok"},
      {"plain log line", "plain log line"},
  };
  for (const auto& c : cases) EXPECT_EQ(dg::sanitize_text(c.in), c.out) << c.in;
  EXPECT_EQ(dg::sanitize_text("a\r\nTOKEN=1\r\nb\n"), "a\nTOKEN=<redacted>\nb");
}

TEST(Masking, Mapping) {
  const Json in = {{"telegram", {{"token", "abcdefghijk"}, {"chat_id", 5}}},
                   {"secrets", {{"a", 1}}},
                   {"list", {{{"api_key", 123}}, "note " + BOT_TOKEN}},
                   {"n", 1.5}};
  const Json out = dg::sanitize_mapping(in);
  EXPECT_EQ(out["telegram"]["token"], "abc...jk");
  EXPECT_EQ(out["telegram"]["chat_id"], 5);
  EXPECT_EQ(out["secrets"], "<redacted>");
  EXPECT_EQ(out["list"][0]["api_key"], "<redacted>");
  EXPECT_EQ(out["list"][1], "note 123...w1");
  EXPECT_EQ(out["n"], 1.5);
}

// Every leaf of `original` under a secret key: masked in `masked` (nulls, booleans, empty texts and
// counts excepted); every other leaf as it was. Returns the first difference, "" when none.
std::string yaml_secrets_check(const Json& original, const Json& masked, bool secret, bool count,
                               const std::string& path, std::vector<std::string>& hidden) {
  if (original.is_object()) {
    if (!masked.is_object()) return path + ": not a mapping";
    for (auto it = original.begin(); it != original.end(); ++it) {
      if (!masked.contains(it.key())) return path + "." + it.key() + ": gone";
      std::string k = qb::text::to_lower(it.key());
      const bool counting = !secret && dg::is_secret_key(k) && k.find("token") != std::string::npos &&
                            !dg::is_secret_key(k.erase(k.find("token"), 5));
      if (auto e = yaml_secrets_check(it.value(), masked[it.key()], secret || dg::is_secret_key(it.key()), counting,
                                      path + "." + it.key(), hidden);
          !e.empty())
        return e;
    }
    return "";
  }
  if (original.is_array()) {
    if (!masked.is_array() || masked.size() != original.size()) return path + ": not the same list";
    for (std::size_t i = 0; i < original.size(); ++i)
      if (auto e = yaml_secrets_check(original[i], masked[i], secret, false, path + "[" + std::to_string(i) + "]", hidden);
          !e.empty())
        return e;
    return "";
  }
  const bool keep = original.is_null() || original.is_boolean() || (original.is_string() && original.get<std::string>().empty()) ||
                    (count && original.is_number());
  if (!secret || keep) return masked == original ? "" : path + ": changed";
  if (!masked.is_string() || masked == original) return path + ": not masked";
  hidden.push_back(original.is_string() ? original.get<std::string>() : original.dump());
  return "";
}

// A secret-named key masks everything below it, whatever its shape: the result reads as YAML (with
// yaml-cpp and with the bot's reader), no secret survives in it, and every other value and, where
// the lines can keep them, the comments stay.
TEST(Masking, YamlSecretsOfEveryShape) {
  const std::string tok = "123456789:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  const struct {
    const char* name;
    std::string text;
    bool comments_kept;
  } cases[] = {
      {"a mapping under a secret key", "# top\nsecrets:\n  exchange: abcdefghijkl\n  telegram:\n    token: " + tok + "\n    chat: 42\nleverage: 5\n", true},
      {"a flow mapping", "# top\nsecrets: {exchange: abcdefghijkl, nested: {k: 'mnopqrstuvwx'}, list: [qwertyuiopas, 12345678901]}  # c\nx: 1\n", true},
      {"a block list", "# top\napi_keys:\n  - abcdefghijkl\n  - 'mnopqrstuvwx'\n  - \"zxcvbnmasdfg\"\nx: 1\n", true},
      {"a list at the key's column", "# top\napi_keys:\n- abcdefghijkl\n- mnopqrstuvwx\nafter: 1\n", true},
      {"a flow list of quoted texts", "# top\npasswords: [\"p4ssw0rd-one\", 'p4ssw0rd-two']\nx: 1\n", true},
      {"an all-digit value", "# top\npassword: 98765432109876\npin_password: 1234\nx: 1\n", true},
      {"a key ending in tokens", "# top\napi_tokens:\n  main: abcdefghijkl\n  spare: [mnopqrstuvwx]\nmax_tokens: 4096\n", true},
      {"a list of mappings", "# top\nsecrets:\n  - name: main\n    value: abcdefghijkl\n  - name: spare\n    value: 777777777777\n", true},
      {"a block scalar in a list", "# top\nprivate_keys:\n  - |\n    BEGIN-abcdefghijkl\n    mnopqrstuvwx\n  - plainvalue-zz\nx: 1\n", true},
      {"deep inside other keys", "# top\na:\n  b:\n    bot_credentials_secret:\n      c:\n        - d: abcdefghijkl\n          e: true\n    f: 3\n", true},
      {"an anchor and its alias", "# top\nsecrets:\n  main: &m abcdefghijkl\nbackup_token: *m\n", true},
      {"a secret over two plain lines", "# top\npassword: first-part-one\n  second-part-two\nx: 1\n", false},
      {"a flow mapping over two lines", "# top\nsecrets: {a: abcdefghijkl,\n  b: mnopqrstuvwx}\nx: 1\n", false},
      {"an alias of a secret defined elsewhere", "# top\nplain: &p abcdefghijkl\napi_secret: *p\n", false},
      {"what stays", "# top\nwebhook_enabled: true\npassword: ~\napi_key: \"\"\ntoken_count: 12\nx: 1\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string masked = dg::mask_yaml_text(c.text);
    ASSERT_NO_THROW(YAML::Load(masked)) << masked;
    const Json original = qb::yaml::parse_yaml(c.text);
    Json back;
    ASSERT_NO_THROW(back = qb::yaml::parse_yaml(masked)) << masked;
    std::vector<std::string> hidden;
    EXPECT_EQ(yaml_secrets_check(original, back, false, false, "", hidden), "") << masked;
    for (const auto& h : hidden)
      if (h.size() > 8 && c.name != std::string("an alias of a secret defined elsewhere"))
        EXPECT_EQ(masked.find(h), std::string::npos) << h << "\n" << masked;
    EXPECT_EQ(masked.find("second-part"), std::string::npos) << masked;
    EXPECT_EQ(masked.find("mnopqrstuvwx"), std::string::npos) << masked;
    EXPECT_EQ(masked.rfind("# top\n", 0) == 0, c.comments_kept) << masked;
  }
  // The values themselves, in their own quoting.
  EXPECT_EQ(dg::mask_yaml_text("password: 98765432109876\n"), "password: 987...76\n");
  EXPECT_EQ(dg::mask_yaml_text("api_keys:\n  - 'abcdefghijkl'  # main\n"), "api_keys:\n  - 'abc...kl'  # main\n");
  EXPECT_EQ(dg::mask_yaml_text("passwords: [\"p4ssw0rd-one\", x]\n"), "passwords: [\"p4s...ne\", \"<redacted>\"]\n");
}

TEST(Masking, Slug) {
  EXPECT_EQ(dg::safe_slug(" launcher support/startup! "), "launcher-support-startup");
  EXPECT_EQ(dg::safe_slug("!!!"), "bundle");
  EXPECT_EQ(dg::safe_slug("_a.b-"), "a.b");
}

TEST_F(BundleTest, LayoutEntriesAndMasking) {
  // Three logs of one name from three roots, a sub-folder category, a binary file, masked texts.
  put("data/bot_logs/bot.log", "INFO start\nAPI_SECRET: abcdefghijk\n  token: abcdefghijk\nsend " + BOT_TOKEN + "\n", 30);
  put("app/bot_logs/bot.log", "second\n", 20);
  put("code/bot_logs/bot.log", "third\n", 10);
  put("data/bot_logs/run7/trade.log", "TOKEN=12345678\n", 5);
  put("data/launcher_logs/blob.bin", std::string("\x89PNG\0\x01", 6), 5);
  put("data/launcher_logs/launcher.log.1", "password=hunter2\n", 6);

  auto o = opts({dir / "data", dir / "app", dir / "code", dir / "missing"});
  o.runtime_config = {{"telegram", {{"token", BOT_TOKEN}, {"chat_id", "42"}}}, {"risk", 0.01}};
  o.user_context = {{"surface", "launcher"}, {"ui_language", "en"}};
  const auto b = dg::create_support_bundle(o);

  const std::string id = "support_20251206_054640_launcher_diagnostics";
  EXPECT_EQ(b.report_id, id);
  EXPECT_EQ(fs::path(b.zip_path), dir / "data" / "support_outbox" / (id + ".zip"));
  EXPECT_EQ(fs::path(b.bundle_dir), dir / "data" / "support_outbox" / id);
  EXPECT_EQ(b.included_files.size(), 6u);

  const std::set<std::string> want = {
      id + "/manifest.json",
      id + "/summary.txt",
      id + "/runtime_config_sanitized.json",
      id + "/files/bot_logs/bot.log",
      id + "/files/bot_logs/01_bot.log",
      id + "/files/bot_logs/02_bot.log",
      id + "/files/run7/trade.log",
      id + "/files/launcher_logs/blob.bin",
      id + "/files/launcher_logs/01_launcher.log.1",
  };
  EXPECT_EQ(zip_entries(b.zip_path), want);

  // Newest first within a folder: trade.log (5 s) before bot.log (30 s).
  EXPECT_EQ(zip_read(b.zip_path, id + "/files/bot_logs/bot.log"),
            "INFO start\nAPI_SECRET=abc...jk\n  token: abc...jk\nsend 123...w1");
  EXPECT_EQ(zip_read(b.zip_path, id + "/files/bot_logs/01_bot.log"), "second");
  EXPECT_EQ(zip_read(b.zip_path, id + "/files/run7/trade.log"), "TOKEN=<redacted>");
  EXPECT_EQ(zip_read(b.zip_path, id + "/files/launcher_logs/01_launcher.log.1"), "password=<redacted>");
  EXPECT_EQ(zip_read(b.zip_path, id + "/files/launcher_logs/blob.bin"), std::string("\x89PNG\0\x01", 6));

  const Json manifest = qb::parse_json(zip_read(b.zip_path, id + "/manifest.json"));
  EXPECT_EQ(manifest["report_id"], id);
  EXPECT_EQ(manifest["created_at_utc"], "2025-12-06T05:46:40.123000+00:00");
  EXPECT_EQ(manifest["case_type"], "launcher_diagnostics");
  EXPECT_EQ(manifest["source"], "launcher_ui");
  EXPECT_EQ(manifest["search_roots"].size(), 3u);
  EXPECT_EQ(manifest["runtime_config"]["telegram"]["token"], "123...w1");
  EXPECT_EQ(manifest["included_files"].size(), 6u);
  EXPECT_EQ(manifest.begin().key(), "bot_version");  // keys sorted

  const std::string summary = zip_read(b.zip_path, id + "/summary.txt");
  EXPECT_NE(summary.find("Support bundle: " + id + "\nCreated (UTC): 2025-12-06T05:46:40.123000+00:00\nBot version: v"),
            std::string::npos);
  EXPECT_NE(summary.find("\nCase: launcher_diagnostics\nSource: launcher_ui\nFiles: 6\n"
                         "Context: {\"surface\": \"launcher\", \"ui_language\": \"en\"}\n"),
            std::string::npos);
  const std::string cfg = zip_read(b.zip_path, id + "/runtime_config_sanitized.json");
  EXPECT_EQ(cfg.find(BOT_TOKEN), std::string::npos);
  EXPECT_NE(cfg.find("\"chat_id\": \"42\""), std::string::npos);
}

TEST_F(BundleTest, SameSecondGetsOwnFolderAndZip) {
  put("data/bot_logs/a.log", "a\n");
  const auto first = dg::create_support_bundle(opts({dir / "data"}));
  clock.advance(std::chrono::milliseconds(200));
  const auto second = dg::create_support_bundle(opts({dir / "data"}));
  EXPECT_NE(first.report_id, second.report_id);
  EXPECT_EQ(second.report_id, first.report_id + "_2");
  EXPECT_NE(first.zip_path, second.zip_path);
  for (const auto& e : zip_entries(second.zip_path)) EXPECT_EQ(e.rfind(second.report_id + "/", 0), 0u) << e;

  // Builds racing on worker threads never share a folder either.
  std::vector<std::string> ids(4);
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < ids.size(); ++i)
    workers.emplace_back([&, i] { ids[i] = dg::create_support_bundle(opts({dir / "data"})).report_id; });
  for (auto& w : workers) w.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
}

TEST_F(BundleTest, NoSearchFoldersAndRepeatedRoot) {
  const auto empty = dg::create_support_bundle(opts({dir / "nothing"}));
  EXPECT_EQ(zip_entries(empty.zip_path),
            (std::set<std::string>{empty.report_id + "/manifest.json", empty.report_id + "/summary.txt"}));
  EXPECT_NE(qb::read_file(empty.summary_path)->find("Files: 0\n"), std::string::npos);

  // A folder reached through the same root twice: 5 files, then the next 5.
  for (int i = 0; i < 12; ++i) put("data/logi/f" + std::to_string(i) + ".txt", "x", i);
  clock.advance(std::chrono::seconds(1));
  const auto twice = dg::create_support_bundle(opts({dir / "data", dir / "data"}));
  EXPECT_EQ(twice.included_files.size(), 10u);
  EXPECT_EQ(fs::path(twice.included_files[0].source).filename(), "f0.txt");
}

TEST_F(BundleTest, LongCaptionIsCutAndCommentGoesIntoZip) {
  const auto b = dg::create_support_bundle(opts({dir / "data"}));
  const std::string comment = std::string(600, 'x') + " 🚀 " + std::string(600, 'y') + " TOKEN=12345678";
  const std::string caption = "Новый пакет диагностики\nReport ID: " + b.report_id + "\nКомментарий: " + comment;

  const auto fit = dg::fit_caption_to_bundle(b, caption, comment);
  EXPECT_TRUE(fit.cut);
  EXPECT_EQ(fit.caption.rfind("Новый пакет диагностики\n", 0), 0u);
  EXPECT_EQ(fit.caption.substr(fit.caption.size() - 3), "…");
  std::size_t units = 0;  // UTF-16 code units, as Telegram counts
  for (unsigned char c : fit.caption) units += (c & 0xC0) != 0x80 ? ((c >= 0xF0) ? 2 : 1) : 0;
  EXPECT_LE(units, dg::TELEGRAM_CAPTION_LIMIT);
  EXPECT_GT(units, dg::TELEGRAM_CAPTION_LIMIT - 4);
  const std::string stored = zip_read(b.zip_path, b.report_id + "/comment.txt");
  EXPECT_EQ(stored, comment.substr(0, comment.size() - 8) + "<redacted>");

  const auto shortcap = dg::split_caption("short");
  EXPECT_FALSE(shortcap.cut);
  EXPECT_EQ(shortcap.caption, "short");
}

TEST(BundleJson, RoundTrip) {
  dg::SupportBundle b{"support_x", "/o/support_x", "/o/support_x.zip", "/o/support_x/manifest.json",
                      "/o/support_x/summary.txt", {{"/s/a.log", "/o/support_x/files/s/a.log", 12}}};
  const auto back = dg::SupportBundle::from_json(b.to_json());
  EXPECT_EQ(back.to_json(), b.to_json());
  EXPECT_TRUE(dg::SupportBundle::from_json(Json("junk")).report_id.empty());
}

}  // namespace
