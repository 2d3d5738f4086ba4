// Comment-keeping YAML writer: for a document that reads, the unchanged data and a few edits of it
// (a value changed, a key removed, a key added) render to a text that reads back as the data
// written, or the render refuses with YamlError.
#include "platform/yaml/yaml.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace qb;

namespace {

void expect_round_trip(const yaml::RoundTripDocument& doc, const Json& want) {
  std::string out;
  try {
    out = doc.render(want);
  } catch (const yaml::YamlError&) {
    return;
  }
  Json back;
  try {
    back = yaml::parse_yaml(out);
  } catch (const yaml::YamlError& e) {
    std::fprintf(stderr, "rendered text does not read: %s\n--- in:\n%s\n--- out:\n%s\n", e.what(),
                 doc.text().c_str(), out.c_str());
    std::abort();
  }
  // An empty document reads as null: the configuration takes it for an empty mapping.
  if (back.is_null() && want.empty()) return;
  if (!yaml::same_data(back, want)) {
    std::fprintf(stderr, "rendered text reads differently\n--- in:\n%s\n--- out:\n%s\n--- want: %s\n",
                 doc.text().c_str(), out.c_str(), want.dump().c_str());
    std::abort();
  }
}

// Pointers to the values of mappings, depth first, at most `limit`.
void collect(const Json& j, const Json::json_pointer& at, std::vector<Json::json_pointer>& out, std::size_t limit) {
  if (!j.is_object()) return;
  for (auto it = j.begin(); it != j.end() && out.size() < limit; ++it) {
    out.push_back(at / it.key());
    collect(it.value(), at / it.key(), out, limit);
  }
}

Json changed(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>() == 20 ? Json(21) : Json(20);
  if (v.is_number()) return 0.5;
  if (v.is_string()) return v.get<std::string>() + " x";
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_object() && !v.empty()) return Json::array({1, "a b"});
  return Json::object({{"k", 1}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  yaml::RoundTripDocument doc;
  try {
    doc = yaml::RoundTripDocument::parse(std::move(text));
  } catch (const yaml::YamlError&) {
    return 0;
  }
  const Json base = doc.data().is_object() ? doc.data() : Json::object();
  expect_round_trip(doc, base);

  std::vector<Json::json_pointer> paths;
  collect(base, Json::json_pointer(), paths, 6);
  for (const auto& p : paths) {
    Json edit = base;
    edit[p] = changed(base[p]);
    expect_round_trip(doc, edit);
    Json removed = base;
    removed[p.parent_pointer()].erase(p.back());
    expect_round_trip(doc, removed);
  }
  Json added = base;
  added["fuzz_added"] = Json::object({{"a", 1}, {"b", Json::array({"x", 2.5})}});
  expect_round_trip(doc, added);
  return 0;
}
