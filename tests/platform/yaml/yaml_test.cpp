#include "platform/yaml/yaml.hpp"
#include "platform/yaml/yaml_node.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

using qb::Json;
using namespace qb::yaml;

namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Case names of a data folder: the file names with `suffix` cut off.
std::set<std::string> cases_in(const fs::path& dir, const std::string& suffix) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.insert(name.substr(0, name.size() - suffix.size()));
  }
  return out;
}

struct ScalarCase {
  const char* text;
  Json expected;
};

TEST(YamlRead, CoreSchemaScalars) {
  const ScalarCase cases[] = {
      {"v: 12", 12},          {"v: -7", -7},          {"v: 0x1F", 31},          {"v: 0o17", 15},
      {"v: 1.5", 1.5},        {"v: 1e-05", 1e-05},    {"v: .5", 0.5},           {"v: true", true},
      {"v: False", false},    {"v: null", nullptr},   {"v: ~", nullptr},        {"v:", nullptr},
      {"v: yes", "yes"},      {"v: '12'", "12"},      {"v: \"true\"", "true"},  {"v: !!str 5", "5"},
      {"v: 2.9.1", "2.9.1"},  {"v: 0,75", "0,75"},    {"v: Привет", "Привет"},  {"v: 'it''s'", "it's"},
      {"v: \"a\\tb\"", "a\tb"}, {"v: 1_000", "1_000"},
      // The escapes of U+00A0 and U+0085 give UTF-8 text, also beside other non-ASCII text.
      {"v: \"a\\_b\\Nc\"", "a\u00a0b\u0085c"}, {"v: \"\u00e9\\_\u00e0\\N\"", "\u00e9\u00a0\u00e0\u0085"},
      {"\"k\\_\": 1\nv: \"\\x85\\u00A0\"", "\u0085\u00a0"},
  };
  for (const auto& c : cases) {
    Json got = parse_yaml(c.text);
    EXPECT_EQ(got["v"], c.expected) << c.text;
  }
  EXPECT_TRUE(std::isinf(parse_yaml("v: -.inf")["v"].get<double>()));
  EXPECT_TRUE(std::isnan(parse_yaml("v: .nan")["v"].get<double>()));
}

TEST(YamlRead, StructureKeepsOrderAndAliases) {
  Json got = parse_yaml(
      "# head\n"
      "z: 1\n"
      "a:\n"
      "  base: &b {x: 1, y: [1, 2]}\n"
      "  copy: *b\n"
      "list:\n"
      "- one\n"
      "- k: v\n"
      "  n: 2\n"
      "text: |\n"
      "  line1\n"
      "  line2\n");
  std::vector<std::string> keys;
  for (auto it = got.begin(); it != got.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "list", "text"}));
  EXPECT_EQ(got["a"]["copy"], got["a"]["base"]);
  EXPECT_EQ(got["list"], Json::parse(R"(["one", {"k": "v", "n": 2}])"));
  EXPECT_EQ(got["text"], "line1\nline2\n");
}

TEST(YamlRead, MergeKeysAreApplied) {
  struct Case {
    const char* text;
    const char* expected;  // the mapping under "m"
  } cases[] = {
      {"b: &b {x: 1, y: 2}\nm:\n  <<: *b\n  y: 3\n", R"({"x": 1, "y": 3})"},
      {"b: &b {x: 1, y: 2}\nm:\n  y: 3\n  <<: *b\n", R"({"y": 3, "x": 1})"},
      {"a: &a {x: 1}\nb: &b {x: 2, z: 2}\nm:\n  <<: [*a, *b]\n", R"({"x": 1, "z": 2})"},
      {"m:\n  <<: {k: v}\n  n: 1\n", R"({"k": "v", "n": 1})"},
      {"m:\n  \"<<\": 1\n", R"({"<<": 1})"},  // a quoted key is an ordinary key
      {"b: &b {x: {deep: 1}}\nm: {<<: *b, w: 0}\n", R"({"x": {"deep": 1}, "w": 0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_yaml(c.text)["m"], Json::parse(c.expected)) << c.text;
  for (const char* bad : {"m:\n  <<: 5\n", "a: &a [1]\nm:\n  <<: *a\n", "m:\n  <<: [{x: 1}, 2]\n"})
    EXPECT_THROW(parse_yaml(bad), YamlError) << bad;
}

TEST(YamlRead, SelfReferencingAliasFailsAndFreesTheTree) {
  const char* text = "a: &x\n  b: *x\n";
  try {
    parse_yaml(text);
    FAIL() << "recursive alias accepted";
  } catch (const YamlError& e) {
    EXPECT_NE(std::string(e.what()).find("recursive alias at line 2"), std::string::npos) << e.what();
  }
  detail::NodePtr root = detail::parse_tree(text, {});
  std::weak_ptr<detail::Node> watch = root;
  root.reset();
  EXPECT_TRUE(watch.expired());  // no reference cycle through the alias
}

TEST(YamlRead, EmptyDocumentsAreNull) {
  EXPECT_TRUE(parse_yaml("").is_null());
  EXPECT_TRUE(parse_yaml("# only a comment\n\n").is_null());
}

TEST(YamlRead, DuplicateKeyStrictNamesKeyAndLine) {
  const char* text = "a: 1\nb:\n  c: 1\n  c: 2\n";
  ReadOptions opts;
  opts.source_name = "config.yaml";
  try {
    parse_yaml(text, opts);
    FAIL() << "duplicate accepted";
  } catch (const YamlError& e) {
    EXPECT_EQ(e.line(), 4);
    EXPECT_NE(std::string(e.what()).find("duplicate key \"c\" at line 4"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("config.yaml"), std::string::npos) << e.what();
  }
  opts.allow_duplicate_keys = true;
  EXPECT_EQ(parse_yaml(text, opts)["b"]["c"], 1);  // lenient: the first value stays
}

TEST(YamlRead, UnclosedQuotedTextIsAnError) {
  for (const char* text : {"a: \"unclosed\n", "a: 'unclosed", "a: \"esc \\\"\n", "a: 'it''s\n",
                           "a: &x !!str \"open\nb: 1\n", "- \"x\\\n"})
    EXPECT_THROW(parse_yaml(text), YamlError) << text;
  EXPECT_EQ(parse_yaml("a: \"two\n  lines\"\nb: 'x''y'\n")["a"], "two lines");
}

TEST(YamlRead, ErrorsCarryTheLine) {
  try {
    parse_yaml("a: 1\nb: [1, 2\nc: 3\n");
    FAIL();
  } catch (const YamlError& e) {
    EXPECT_GT(e.line(), 0);
  }
  EXPECT_THROW(parse_yaml("a: 1\n---\nb: 2\n"), YamlError);
}

TEST(YamlDump, PlainStyleLayout) {
  Json data = Json::parse(R"({"ui": {"language": "en"}, "list": [1, "two", {"k": "v", "m": [true]}], "empty": {},
                              "none": null, "f": 0.5, "s": "yes", "n": "12", "q": "a: b", "ru": "Привет"})");
  EXPECT_EQ(dump_yaml(data),
            "ui:\n"
            "  language: en\n"
            "list:\n"
            "  - 1\n"
            "  - two\n"
            "  - k: v\n"
            "    m:\n"
            "      - true\n"
            "empty: {}\n"
            "none: null\n"
            "f: 0.5\n"
            "s: 'yes'\n"
            "n: '12'\n"
            "q: 'a: b'\n"
            "ru: Привет\n");
}

TEST(YamlDump, RoundTripsAwkwardValues) {
  Json data = Json::parse(R"({
    "strings": ["", " lead", "trail ", "#hash", "x #y", "- dash", "it's", "line\nbreak", "tab\there",
                "true", "null", "~", "1e3", "0x10", ".inf", "---", "key:", "{a}", "[b]", "*star", "&amp", "!bang",
                "%pct", "@at", "`tick", "quote\"d", "back\\slash", "Юникод: да"],
    "numbers": [0, -1, 1.0, 1e-05, 1e+16, 123456.789, 9007199254740993],
    "nested": [[1, [2]], {}, [], {"a": {"b": {"c": null}}}],
    "weird key: x": 1, "": 2, "123": 3
  })");
  Json back = parse_yaml(dump_yaml(data));
  EXPECT_EQ(back, data) << dump_yaml(data);
}

TEST(YamlDump, ReproducerDataReadsBack) {
  const fs::path dir = fs::path(QB_TEST_DATA_DIR) / "config" / "plain";
  const auto names = cases_in(dir, ".json");
  ASSERT_FALSE(names.empty());
  for (const auto& name : names) {
    Json data = Json::parse(read_text(dir / (name + ".json")));
    std::string text = dump_yaml(data);
    Json back;
    EXPECT_NO_THROW(back = parse_yaml(text)) << name;
    EXPECT_EQ(back, data) << name;
  }
}

struct EditCase {
  const char* name;
  const char* original;
  const char* patch;  // JSON merge applied to the original's data (null removes)
  const char* expected;
};

TEST(YamlRoundTrip, EditsKeepTheRestOfTheText) {
  const EditCase cases[] = {
      {"unchanged", "# c\na: 1  # x\n\nb:\n  c: 'q'\n", "{}", "# c\na: 1  # x\n\nb:\n  c: 'q'\n"},
      {"scalar in place", "a: 1  # keep\nb: 2\n", R"({"a": 5})", "a: 5  # keep\nb: 2\n"},
      {"quoted replaced", "a: \"x # y\"   # c\n", R"({"a": "z"})", "a: z   # c\n"},
      {"remove with comment", "a: 1\n# about b\nb: 2  # x\nc: 3\n", R"({"b": null})", "a: 1\nc: 3\n"},
      {"remove nested block", "a:\n  x: 1\n  # inner\n  y: 2\nb: 3\n", R"({"a": null})", "b: 3\n"},
      {"add at end of nested", "a:\n  x: 1\n\n# next\nb: 2\n", R"({"a": {"y": [1, 2]}})",
       "a:\n  x: 1\n  y:\n    - 1\n    - 2\n\n# next\nb: 2\n"},
      {"add at top end", "a: 1\n# trailing\n", R"({"z": {"k": "v"}})", "a: 1\nz:\n  k: v\n# trailing\n"},
      {"list replaced", "l:\n- 1   # one\n- 2\nn: 1\n", R"({"l": [3]})", "l:\n  - 3\nn: 1\n"},
      {"block to scalar keeps key comment", "a:   # note\n  x: 1\nb: 2\n", R"({"a": 7})", "a: 7   # note\nb: 2\n"},
      {"scalar to block", "a: 1 # c\nb: 2\n", R"({"a": {"k": [1]}})", "a: # c\n  k:\n    - 1\nb: 2\n"},
      {"nested mapping emptied", "a:\n  x: 1\nb: 2\n", R"({"a": {"x": null, "y": 1}})", "a:\n  y: 1\nb: 2\n"},
      {"empty value set", "a:\nb: 2\n", R"({"a": "v"})", "a: v\nb: 2\n"},
      {"flow map rewritten", "a: {x: 1}  # f\n", R"({"a": {"x": 2}})", "a:  # f\n  x: 2\n"},
      {"crlf kept", "a: 1\r\nb: 2\r\n", R"({"b": 3})", "a: 1\r\nb: 3\r\n"},
      {"empty document", "# only\n", R"({"a": 1})", "# only\na: 1\n"},
  };
  for (const auto& c : cases) {
    RoundTripDocument doc = RoundTripDocument::parse(c.original);
    Json data = doc.data().is_null() ? Json::object() : doc.data();
    data.merge_patch(Json::parse(c.patch));
    std::string out = doc.render(data);
    EXPECT_EQ(out, c.expected) << c.name;
    EXPECT_EQ(parse_yaml(out), data) << c.name;
  }
}

// Each case: <name>.yaml is the original, <name>.patch.json a merge patch of its data (null removes),
// <name>.expected.yaml the text the writer must produce.
TEST(YamlRoundTrip, ReproducerEdits) {
  const fs::path dir = fs::path(QB_TEST_DATA_DIR) / "config" / "edits";
  const auto names = cases_in(dir, ".patch.json");
  ASSERT_FALSE(names.empty());
  for (const auto& name : names) {
    RoundTripDocument doc = RoundTripDocument::parse(read_text(dir / (name + ".yaml")));
    Json data = doc.data();
    data.merge_patch(Json::parse(read_text(dir / (name + ".patch.json"))));
    std::string out;
    try {
      out = doc.render(data);
    } catch (const YamlError& e) {
      ADD_FAILURE() << name << ": " << e.what();
      continue;
    }
    EXPECT_EQ(out, read_text(dir / (name + ".expected.yaml"))) << name;
    Json back;
    EXPECT_NO_THROW(back = parse_yaml(out)) << name << "\n" << out;
    EXPECT_TRUE(same_data(back, data)) << name << "\n" << back.dump() << "\n" << data.dump();
  }
}

TEST(YamlRoundTrip, UnsupportedLayoutThrows) {
  RoundTripDocument doc = RoundTripDocument::parse("{a: 1}\n");
  EXPECT_THROW(doc.render(Json::parse(R"({"a": 2})")), YamlError);
}

}  // namespace
