// quor_skill/loader/contracts.hpp
//
// The Loader's contracts: its one failure type, the raise sites of its
// stages, its limits and records, and the skill-provider interface.
//
//   throw LoadError("Skill loading cancelled", {.code = "cancelled"});
//   LoadError e("x", {.code = "oversize", .line = 3, .column = 1});
//   e.what();  // "x"
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quor_skill/support/errors.hpp"

namespace quor_skill::loader {

// Configurable work and size limits enforced during loading. Values are
// stored unchanged (zero and negative included); each enforcing stage
// compares against the value it reads.
struct LoadLimits {
  long long max_skill_md_bytes = 100000;
  long long max_frontmatter_nodes = 10000;
  long long max_frontmatter_depth = 100;
  long long max_resource_bytes = 10000000;
  long long max_total_resources_bytes = 50000000;
  long long max_resource_count = 1000;
  long long max_resource_scan_entries = 10000;
  long long max_skill_root_scan_entries = 10000;

  bool operator==(const LoadLimits&) const = default;
};

// The stage of a load that raised an error; internal to the Loader, read by
// the public error mapping.
enum class RaiseSite {
  source_uri,
  source_root,
  skill_root_scan,
  ref_shape,
  skill_entry,
  skill_directory,
  skill_file,
  resource,
};

// The text of a raise site ("source_uri", ..., "resource").
std::string_view raise_site_text(RaiseSite site) noexcept;

struct LoadErrorFields {
  std::string code;                 // stable snake_case code; required
  std::optional<long long> line = std::nullopt;    // one-based line in SKILL.md
  std::optional<long long> column = std::nullopt;  // one-based column on that line
};

// Raised when a Skill fails to load for any containment/size/encoding reason.
// Its text is exactly the message; nothing is appended. It may carry the
// failure it replaces as its cause.
class LoadError : public std::exception, public Caused {
 public:
  LoadError(std::string message, LoadErrorFields fields);

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const std::string& code() const noexcept { return code_; }
  const std::optional<long long>& line() const noexcept { return line_; }
  const std::optional<long long>& column() const noexcept { return column_; }

  // Internal to the Loader: the stage that raised the error (see `at_site`).
  const std::optional<RaiseSite>& raise_site() const noexcept { return raise_site_; }
  void set_raise_site(RaiseSite site) noexcept { raise_site_ = site; }

 private:
  std::string message_;
  std::string code_;
  std::optional<long long> line_;
  std::optional<long long> column_;
  std::optional<RaiseSite> raise_site_;
};

}  // namespace quor_skill::loader
