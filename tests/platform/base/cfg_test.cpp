#include "platform/base/cfg.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

using qb::Json;

TEST(Cfg, FindDottedPath) {
  const Json root = Json::parse(R"({"risk_management":{"risk_percent":0.01,"nested":{"deep":null}},"list":[1,2],"s":"x"})");
  struct Case {
    const char* path;
    bool found;
  };
  const std::vector<Case> cases = {
      {"risk_management.risk_percent", true}, {"risk_management.nested.deep", true},
      {"risk_management", true},              {"risk_management.missing", false},
      {"list.0", false},                      {"s.x", false},
      {"risk_management.risk_percent.x", false}, {"nope", false},
  };
  for (const auto& c : cases) EXPECT_EQ(qb::cfg_find(root, c.path) != nullptr, c.found) << c.path;
  EXPECT_EQ(*qb::cfg_find(root, "risk_management.risk_percent"), Json(0.01));
  EXPECT_EQ(qb::cfg_find(root, ""), &root);
}

TEST(Cfg, ToBool) {
  struct Case {
    Json v;
    std::optional<bool> want;
  };
  const std::vector<Case> cases = {
      {true, true},        {false, false},     {1, true},           {0, false},         {-3, true},
      {2.5, true},         {0.0, false},       {"true", true},      {" YES ", true},    {"On", true},
      {"1", true},         {"y", true},        {"False", false},    {"no", false},      {"OFF", false},
      {"0", false},        {"n", false},       {"\tN\n", false},    {"maybe", std::nullopt}, {"", std::nullopt},
      {"2", std::nullopt}, {nullptr, std::nullopt}, {Json::array(), std::nullopt}, {Json::object(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(qb::json_to_bool(c.v), c.want) << c.v.dump();
}

TEST(Cfg, ToDouble) {
  struct Case {
    Json v;
    std::optional<double> want;
  };
  const std::vector<Case> cases = {
      {1.5, 1.5},           {3, 3.0},             {"2.5", 2.5},          {" 0,75 ", 0.75},     {"-1e-3", -0.001},
      {"+4", 4.0},          {"10", 10.0},         {"abc", std::nullopt}, {"1.5x", std::nullopt}, {"", std::nullopt},
      {"nan", std::nullopt}, {"inf", std::nullopt}, {"-Infinity", std::nullopt}, {"1e999", std::nullopt},
      {"1,000.5", std::nullopt}, {true, std::nullopt}, {nullptr, std::nullopt}, {Json::array({1}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(qb::json_to_double(c.v), c.want) << c.v.dump();
}

TEST(Cfg, ToInt) {
  struct Case {
    Json v;
    std::optional<long long> want;
  };
  const std::vector<Case> cases = {
      {5, 5},              {-5, -5},            {2.9, 2},              {-2.9, -2},          {"7", 7},
      {" 12.0 ", 12},      {"2,9", 2},          {"-0.5", 0},           {true, 1},           {false, 0},
      {"9223372036854775807", std::numeric_limits<long long>::max()},
      {1e30, std::nullopt}, {"x", std::nullopt}, {"", std::nullopt},    {nullptr, std::nullopt},
      {Json::object(), std::nullopt}, {Json(std::numeric_limits<unsigned long long>::max()), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(qb::json_to_int(c.v), c.want) << c.v.dump();
}

TEST(Cfg, ToString) {
  struct Case {
    Json v;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"text", "text"},  {" keep ", " keep "}, {5, "5"}, {-5, "-5"},
      {Json(std::numeric_limits<unsigned long long>::max()), "18446744073709551615"},           {1.0, "1.0"},   {1e-05, "1e-05"},
      {true, "True"},    {false, "False"},     {nullptr, std::nullopt}, {Json::array(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(qb::json_to_string(c.v), c.want) << c.v.dump();
}

TEST(Cfg, GetWithFallback) {
  const Json root = Json::parse(R"({
    "risk_management": {"risk_percent": "0,02", "max_open_positions": "3.7", "enabled": "yes",
                        "bad": "abc", "none": null, "big": 1e12},
    "name": "bot", "count": 4
  })");
  EXPECT_DOUBLE_EQ(qb::cfg_get<double>(root, "risk_management.risk_percent", 0.01), 0.02);
  EXPECT_DOUBLE_EQ(qb::cfg_get<double>(root, "risk_management.missing", 0.01), 0.01);
  EXPECT_DOUBLE_EQ(qb::cfg_get<double>(root, "risk_management.bad", 0.5), 0.5);
  EXPECT_DOUBLE_EQ(qb::cfg_get<double>(root, "risk_management.none", 0.5), 0.5);
  EXPECT_EQ(qb::cfg_get<int>(root, "risk_management.max_open_positions", 1), 3);
  EXPECT_EQ(qb::cfg_get<int>(root, "risk_management.big", 1), 1);  // does not fit an int
  EXPECT_EQ(qb::cfg_get<long long>(root, "risk_management.big", 1), 1'000'000'000'000LL);
  EXPECT_EQ(qb::cfg_get<int>(root, "count.x", 9), 9);
  EXPECT_TRUE(qb::cfg_get<bool>(root, "risk_management.enabled", false));
  EXPECT_FALSE(qb::cfg_get<bool>(root, "risk_management.bad", false));
  EXPECT_TRUE(qb::cfg_get<bool>(root, "risk_management.none", true));
  EXPECT_EQ(qb::cfg_get<std::string>(root, "name", "x"), "bot");
  EXPECT_EQ(qb::cfg_get<std::string>(root, "count", "x"), "4");
  EXPECT_EQ(qb::cfg_get<std::string>(root, "risk_management", "x"), "x");
  EXPECT_EQ(qb::cfg_get<std::string>(root, "risk_management.none", "dflt"), "dflt");
}

TEST(Cfg, ChildAndChildObj) {
  const Json root = Json::parse(R"({"a":{"b":1},"n":null,"x":2})");
  EXPECT_EQ(qb::cfg_child(root, "a"), &root["a"]);
  EXPECT_EQ(qb::cfg_child(root, "n"), &root["n"]);
  EXPECT_EQ(qb::cfg_child(root, "zz"), nullptr);
  EXPECT_EQ(qb::cfg_child(root["x"], "a"), nullptr);
  EXPECT_EQ(qb::cfg_child(static_cast<const Json*>(nullptr), "a"), nullptr);
  EXPECT_EQ(qb::cfg_child(&root, "x"), &root["x"]);
  EXPECT_EQ(qb::cfg_child_obj(root, "a"), &root["a"]);
  EXPECT_EQ(qb::cfg_child_obj(root, "x"), nullptr);
  EXPECT_EQ(qb::cfg_child_obj(root, "n"), nullptr);
}

TEST(Cfg, TruthyVariants) {
  struct Case {
    Json v;
    bool py;
    bool cfg;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {nullptr, false, false},       {true, true, true},          {false, false, false},
      {0, false, false},             {-1, true, true},            {0u, false, false},
      {0.0, false, false},           {0.5, true, true},           {nan, true, true},
      {"", false, false},            {"x", true, true},           {"false", true, false},
      {" No ", true, false},         {"0", true, false},          {"off", true, false},
      {"yes", true, true},           {"maybe", true, true},       {Json::array(), false, false},
      {Json::array({0}), true, true}, {Json::object(), false, false}, {Json{{"k", 0}}, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qb::py_truthy(c.v), c.py) << c.v.dump();
    EXPECT_EQ(qb::cfg_truthy(c.v), c.cfg) << c.v.dump();
  }
}

TEST(Cfg, ScalarText) {
  struct Case {
    Json v;
    std::string want;
  };
  const std::vector<Case> cases = {
      {nullptr, ""},          {"ab c", "ab c"},      {true, "True"},       {false, "False"},
      {42, "42"},             {-7, "-7"},            {18446744073709551615ull, "18446744073709551615"},
      {1.5, "1.5"},           {2.0, "2.0"},          {Json::array({1, "a"}), "[1,\"a\"]"},
      {Json{{"k", 1}}, "{\"k\":1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(qb::json_scalar_text(c.v), c.want) << c.v.dump();
}

TEST(Cfg, WordBoolAndNonblankText) {
  struct Case {
    Json v;
    std::optional<bool> word;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {true, true, "True"},          {false, false, "False"},        {1, true, "1"},
      {0, false, "0"},               {2, std::nullopt, "2"},         {-1, std::nullopt, "-1"},
      {1.0, std::nullopt, "1.0"},    {0.0, std::nullopt, "0.0"},     {" Yes ", true, "Yes"},
      {"on", true, "on"},            {"Y", true, "Y"},               {"OFF", false, "OFF"},
      {"n", false, "n"},             {"\t0\n", false, "0"},          {"maybe", std::nullopt, "maybe"},
      {"", std::nullopt, std::nullopt}, {"  ", std::nullopt, std::nullopt}, {nullptr, std::nullopt, std::nullopt},
      {Json::array({1}), std::nullopt, std::nullopt}, {Json{{"k", true}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qb::json_word_bool(c.v), c.word) << c.v.dump();
    EXPECT_EQ(qb::json_nonblank_text(c.v), c.text) << c.v.dump();
  }
}

TEST(Cfg, NotSetVariantsAndCustomReader) {
  const Json root = Json::parse(
      R"({"s":{"zero":0,"zf":0.0,"ztext":"0","neg":-2,"half":0.4,"x":1.5,"bad":"abc","none":null,
          "word":" Per_TF ","blank":"  ","num":7,"flag":"on","two":2}})");
  struct NumCase {
    const char* path;
    double want_double;
    long long want_int;
  };
  // Fallbacks 9 and 9: zero, missing, null and unreadable all give them; truncation to 0 does too.
  const std::vector<NumCase> nums = {
      {"s.zero", 9, 9}, {"s.zf", 9, 9},    {"s.ztext", 9, 9}, {"s.neg", -2, -2}, {"s.half", 0.4, 9},
      {"s.x", 1.5, 1},  {"s.bad", 9, 9},   {"s.none", 9, 9},  {"s.gone", 9, 9},  {"nope.x", 9, 9},
  };
  for (const auto& c : nums) {
    EXPECT_EQ(qb::cfg_get_nonzero<double>(root, c.path, 9.0), c.want_double) << c.path;
    EXPECT_EQ(qb::cfg_get_nonzero<long long>(root, c.path, 9), c.want_int) << c.path;
  }
  struct TextCase {
    const char* path;
    std::string want;
  };
  const std::vector<TextCase> texts = {
      {"s.word", "Per_TF"}, {"s.blank", "d"}, {"s.none", "d"}, {"s.gone", "d"}, {"s.num", "7"}, {"s", "d"},
  };
  for (const auto& c : texts) EXPECT_EQ(qb::cfg_get_nonblank(root, c.path, "d"), c.want) << c.path;

  EXPECT_TRUE(qb::cfg_get_as(root, "s.flag", false, qb::json_word_bool));
  EXPECT_FALSE(qb::cfg_get_as(root, "s.two", false, qb::json_word_bool));
  EXPECT_TRUE(qb::cfg_get_as(root, "s.two", true, qb::json_word_bool));
  auto small = [](const Json& v) -> std::optional<int> {
    auto n = qb::json_to_int(v);
    return n && *n < 5 ? std::optional<int>(static_cast<int>(*n)) : std::nullopt;
  };
  EXPECT_EQ(qb::cfg_get_as(root, "s.x", 3, small), 1);
  EXPECT_EQ(qb::cfg_get_as(root, "s.num", 3, small), 3);
  EXPECT_EQ(qb::cfg_get_as(root, "s.none", 3, small), 3);

  EXPECT_EQ(qb::cfg_read(root, "s.x", qb::json_to_double), std::optional<double>(1.5));
  EXPECT_EQ(qb::cfg_read(root, "s.zero", qb::json_to_double), std::optional<double>(0.0));
  EXPECT_EQ(qb::cfg_read(root, "s.bad", qb::json_to_double), std::nullopt);
  EXPECT_EQ(qb::cfg_read(root, "s.gone", qb::json_to_double), std::nullopt);
  EXPECT_EQ(qb::cfg_read(root, "s.word", qb::json_nonblank_text), std::optional<std::string>("Per_TF"));
  EXPECT_EQ(qb::cfg_read(root, "s.blank", qb::json_nonblank_text), std::nullopt);
}

TEST(Cfg, NonemptyAndNameText) {
  struct Case {
    Json v;
    std::optional<std::string> nonempty;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {
      {"5m", "5m", "5m"},
      {" a b ", " a b ", " a b "},
      {"  ", "  ", "  "},
      {"", std::nullopt, std::nullopt},
      {42, "42", "42"},
      {-7, "-7", "-7"},
      {18446744073709551615ull, "18446744073709551615", "18446744073709551615"},
      {1.5, "1.5", std::nullopt},
      {2.0, "2.0", std::nullopt},
      {true, "True", std::nullopt},
      {false, "False", std::nullopt},
      {nullptr, std::nullopt, std::nullopt},
      {Json::array({"a"}), std::nullopt, std::nullopt},
      {Json{{"k", "v"}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qb::json_nonempty_text(c.v), c.nonempty) << c.v.dump();
    EXPECT_EQ(qb::json_name_text(c.v), c.name) << c.v.dump();
  }

  const Json root = Json::parse(R"({"s":{"tf":" 5m ","empty":"","blank":"  ","none":null,"n":3,"f":0.5,"o":{}}})");
  struct PathCase {
    const char* path;
    std::string want;
  };
  const std::vector<PathCase> paths = {
      {"s.tf", " 5m "}, {"s.empty", "d"}, {"s.blank", "  "}, {"s.none", "d"},
      {"s.n", "3"},     {"s.f", "0.5"},   {"s.o", "d"},      {"s.gone", "d"}, {"x.y", "d"},
  };
  for (const auto& c : paths) EXPECT_EQ(qb::cfg_get_nonempty(root, c.path, "d"), c.want) << c.path;
  EXPECT_EQ(qb::cfg_get_as(root, "s.n", std::string("d"), qb::json_name_text), "3");
  EXPECT_EQ(qb::cfg_get_as(root, "s.f", std::string("d"), qb::json_name_text), "d");
}

TEST(Cfg, MemberOrNull) {
  const Json root = Json::parse(R"({"a":{"b":1},"n":null,"x":2})");
  EXPECT_EQ(&qb::cfg_member(root, "a"), &root["a"]);
  EXPECT_EQ(&qb::cfg_member(&root, "x"), &root["x"]);
  for (const Json* node : {&root, &root["x"], static_cast<const Json*>(nullptr)}) {
    EXPECT_TRUE(qb::cfg_member(node, "zz").is_null());
    EXPECT_TRUE(qb::cfg_member(node, "n").is_null());
  }
  EXPECT_TRUE(qb::cfg_member(root["x"], "a").is_null());
  EXPECT_EQ(qb::cfg_member(qb::cfg_member(root, "a"), "b"), Json(1));
}
