// How the low-code facade turns the path of a Skill directory into a skill
// source and ref: the checks on the text as given, the home-directory
// expansion of a leading "~" or "~user" from the password database (never
// from the environment), and the absolute path with its links resolved.
//
//   SkillLocation where = skill_location("skills/demo/");
//   // {.source = "file:///home/me/project/skills", .ref = "demo"}
#pragma once

#include <filesystem>
#include <string>

namespace quor_skill::api::detail {

inline constexpr const char* EMPTY_OR_DOT_PATH = "skill must name a Skill directory, not an empty or dot path";
inline constexpr const char* PARENT_ALIAS_PATH = "skill must not contain parent-directory aliases";

struct SkillLocation {
  std::string source;  // file:// URI of the Skill directory's parent, percent-encoded
  std::string ref;     // the Skill directory's name; empty for "/"
};

// A leading "~" (the current user's home) or "~user" (that user's home), up
// to the first "/", replaced from the password database; the path unchanged
// when it does not start with "~" or the user is unknown.
std::string expand_home(const std::string& path);

// The facade's location of a Skill directory. Throws std::invalid_argument
// EMPTY_OR_DOT_PATH for an empty or blank text and for a path that is the
// current directory ("." , "./", "./."), and PARENT_ALIAS_PATH when any piece
// between runs of "/" and "\" is "..". The rest is made absolute against the
// current directory and its links are resolved; components that do not exist
// stay as written. A trailing separator does not empty the ref.
SkillLocation skill_location(const std::filesystem::path& skill);

}  // namespace quor_skill::api::detail
