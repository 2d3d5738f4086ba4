#include "platform/dotenv/dotenv.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>

namespace fs = std::filesystem;
using namespace qb::dotenv;

namespace {

std::map<std::string, std::string> as_map(const std::vector<Entry>& v) {
  std::map<std::string, std::string> m;
  for (const auto& e : v) m[e.key] = e.value;
  return m;
}

TEST(Dotenv, ParsesTheCommonForms) {
  const std::string text =
      "# comment\n"
      "\n"
      "PLAIN=value\n"
      "SPACED = spaced value   \n"
      "export EXPORTED=yes\n"
      "COMMENTED=abc # trailing comment\n"
      "HASH_IN=abc#def\n"
      "SINGLE='a # not comment \\n raw'\n"
      "DOUBLE=\"line1\\nline2 \\\"q\\\"\"  # c\n"
      "EMPTY=\n"
      "EMPTY_QUOTED=\"\"\n"
      "NO_EQUALS\n"
      "MULTI=\"first\n"
      "second\"\n"
      "CRLF=win\r\n"
      "EQ=a=b\n"
      "BROKEN=\"never closed\n"
      "AFTER=ok\n";
  auto m = as_map(parse_dotenv(text));
  const std::map<std::string, std::string> expected = {
      {"PLAIN", "value"},          {"SPACED", "spaced value"},
      {"EXPORTED", "yes"},         {"COMMENTED", "abc"},
      {"HASH_IN", "abc#def"},      {"SINGLE", "a # not comment \\n raw"},
      {"DOUBLE", "line1\nline2 \"q\""}, {"EMPTY", ""},
      {"EMPTY_QUOTED", ""},        {"MULTI", "first\nsecond"},
      {"CRLF", "win"},             {"EQ", "a=b"},
      {"AFTER", "ok"},
  };
  EXPECT_EQ(m, expected);
}

TEST(Dotenv, LinesAreReported) {
  auto v = parse_dotenv("A=1\n\nB=\"x\ny\"\nC=3\n");
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].line, 1);
  EXPECT_EQ(v[1].line, 3);
  EXPECT_EQ(v[2].line, 5);
}

class DotenvFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("qb_dotenv_test_" + std::to_string(rd()));
    fs::create_directories(dir_ / "a" / "b");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    for (const char* k : {"QB_DOTENV_T_SET", "QB_DOTENV_T_NEW", "QB_DOTENV_T_EMPTY", "QB_DOTENV_T_TWICE"}) ::unsetenv(k);
  }
  void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  fs::path dir_;
};

TEST_F(DotenvFiles, NeverReplacesSetVariables) {
  ::setenv("QB_DOTENV_T_SET", "process", 1);
  ::setenv("QB_DOTENV_T_EMPTY", "", 1);
  write(dir_ / ".env", "QB_DOTENV_T_SET=file\nQB_DOTENV_T_NEW=file\nQB_DOTENV_T_EMPTY=file\n"
                       "QB_DOTENV_T_TWICE=first\nQB_DOTENV_T_TWICE=second\n");
  ASSERT_TRUE(load_dotenv(dir_ / ".env"));
  EXPECT_STREQ(std::getenv("QB_DOTENV_T_SET"), "process");
  EXPECT_STREQ(std::getenv("QB_DOTENV_T_EMPTY"), "");
  EXPECT_STREQ(std::getenv("QB_DOTENV_T_NEW"), "file");
  EXPECT_STREQ(std::getenv("QB_DOTENV_T_TWICE"), "second");
  EXPECT_FALSE(load_dotenv(dir_ / "missing.env"));
}

TEST_F(DotenvFiles, FindsTheNearestFileUpward) {
  const std::string name = ".env.qbtest";
  write(dir_ / name, "X=1\n");
  EXPECT_EQ(find_dotenv_upward(dir_ / "a" / "b", name), dir_ / name);
  write(dir_ / "a" / name, "X=2\n");
  EXPECT_EQ(find_dotenv_upward(dir_ / "a" / "b", name), dir_ / "a" / name);
  EXPECT_FALSE(find_dotenv_upward(dir_ / "a" / "b", ".env.qbtest-none-anywhere").has_value());
}

}  // namespace
