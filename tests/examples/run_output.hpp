// tests/examples/run_output.hpp
//
// What run_skill prints, parsed: one event per line, then the result
// indented over several lines.
//
//   RunOutput run = parse_run_output(exit.out);
//   run.types();                  // {"quor_skill.run_started", ...}
//   run.result.at("status");      // "succeeded"
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "quor_skill/support/json.hpp"
#include "quor_skill/support/json_parse.hpp"

namespace quor_skill::testing {

struct RunOutput {
  std::vector<Json> events;
  Json result;

  std::vector<std::string> types() const {
    std::vector<std::string> types;
    for (const Json& event : events) types.push_back(event.at("type").get<std::string>());
    return types;
  }
};

// Fails the test (and returns what it has) when the output has another shape.
inline RunOutput parse_run_output(std::string_view out) {
  RunOutput run;
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t end = out.find('\n', at);
    const std::string_view line = out.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (line == "{") {
      run.result = parse_json(out.substr(at));
      return run;
    }
    run.events.push_back(parse_json(line));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  ADD_FAILURE() << "no result in the output:\n" << out;
  return run;
}

}  // namespace quor_skill::testing
