// The official JSON Schema Test Suite in the shared data folder: its
// draft 2020-12 files and its remote documents, keyed by the URIs the tests
// refer to them by (http://localhost:1234/...). Nothing is fetched.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "quor_skill/support/json.hpp"

namespace quor_skill::jsonschema::suite {

inline const std::filesystem::path& suite_dir() {
  static const std::filesystem::path dir = std::filesystem::path(QUOR_SKILL_SHARED_DIR) / "json-schema-test-suite";
  return dir;
}

inline Json read_json(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Json::parse(in);
}

// Names of the draft 2020-12 files (without ".json"), empty when absent.
inline std::vector<std::string> suite_files() {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  std::error_code ignored;
  const fs::path dir = suite_dir() / "tests" / "draft2020-12";
  if (!fs::is_directory(dir, ignored)) return out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path().extension() == ".json") out.push_back(entry.path().stem().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The optional files whose behaviour the validator takes on (patterns as
// ECMA-262 means them), as "optional/<name>", the ones present.
inline std::vector<std::string> suite_optional_files() {
  std::vector<std::string> out;
  for (const char* name : {"ecmascript-regex", "non-bmp-regex"}) {
    std::error_code ignored;
    const std::string file = std::string("optional/") + name;
    if (std::filesystem::is_regular_file(suite_dir() / "tests" / "draft2020-12" / (file + ".json"), ignored)) {
      out.push_back(file);
    }
  }
  return out;
}

inline Json suite_file(const std::string& name) {
  return read_json(suite_dir() / "tests" / "draft2020-12" / (name + ".json"));
}

inline const std::map<std::string, Json>& suite_remotes() {
  static const std::map<std::string, Json> documents = [] {
    namespace fs = std::filesystem;
    std::map<std::string, Json> out;
    const fs::path dir = suite_dir() / "remotes";
    std::error_code ignored;
    if (!fs::is_directory(dir, ignored)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
      out.emplace("http://localhost:1234/" + fs::relative(entry.path(), dir).generic_string(), read_json(entry.path()));
    }
    return out;
  }();
  return documents;
}

}  // namespace quor_skill::jsonschema::suite
