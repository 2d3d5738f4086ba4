// YAML reader: any input reads or fails with YamlError; what reads is valid UTF-8 and the plain
// writer's text of it reads back to the same data.
#include "platform/yaml/yaml.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

using namespace qb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool lenient : {false, true}) {
    yaml::ReadOptions o;
    o.allow_duplicate_keys = lenient;
    o.source_name = "fuzz.yaml";
    Json doc;
    try {
      doc = yaml::parse_yaml(text, o);
    } catch (const yaml::YamlError&) {
      continue;
    }
    (void)doc.dump();  // throws on text that is not UTF-8
    const std::string out = yaml::dump_yaml(doc);
    Json back;
    try {
      back = yaml::parse_yaml(out);
    } catch (const yaml::YamlError& e) {
      std::fprintf(stderr, "plain writer's text does not read: %s\n%s\n", e.what(), out.c_str());
      std::abort();
    }
    if (!yaml::same_data(back, doc)) {
      std::fprintf(stderr, "plain writer's text reads differently:\n%s\n", out.c_str());
      std::abort();
    }
  }
  return 0;
}
