// bench/executor/bench_capabilities.hpp
//
// The caller capability the executor benchmarks run: a "read" descriptor
// with the given id, name and schemas, bound to them by its digest.
//
//   const Json input = Json::parse(R"({"type":"object"})");
//   Json made = quor_skill::bench::read_descriptor("caller.read@1", "read", input, input);
#pragma once

#include <string>

#include "quor_skill/support/json.hpp"
#include "support/canonical_json.hpp"

namespace quor_skill::bench {

inline Json read_descriptor(const std::string& capability_id, const std::string& name, const Json& input,
                            const Json& output) {
  return {{"capability_id", capability_id},
          {"name", name},
          {"source", {{"kind", "caller"}, {"id", "bench"}}},
          {"input_schema", input},
          {"output_schema", output},
          {"schema_sha256", schema_digest(input, output)},
          {"effects",
           {{"side_effect", "read"},
            {"idempotency", "none"},
            {"retry", "never"},
            {"cancellation", "cooperative"},
            {"sandbox", "not_applicable"},
            {"network_access", false}}}};
}

}  // namespace quor_skill::bench
