/*
 * Checks how the text of a skill path becomes a source URI and a ref, the directory's parent and
 * last component. Empty, dot and parent paths are refused with std::invalid_argument, each kind
 * with its own message. Accepted paths are made absolute against the working directory and
 * symlinks are followed, so the test enters a temporary tree before using relative ones. Expansion
 * of a leading tilde is tested apart and takes its answer from the password database.
 */
#include "api/skill_path.hpp"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "common/temp_tree.hpp"
#include "quor_skill/support/percent_encoding.hpp"

namespace quor_skill::api::detail {
namespace {

using quor_skill::testing::TempDir;

// Runs the test body from inside `dir`, restoring the working directory.
class InDirectory {
 public:
  // The member initializer runs before the body, so the old directory is recorded before the
  // change.
  explicit InDirectory(const std::string& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDirectory() { std::filesystem::current_path(saved_); }

 private:
  std::filesystem::path saved_;
};

// An accepted path gives an empty string, which matches neither of the expected messages.
std::string refusal(const std::string& skill) {
  try {
    skill_location(skill);
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "";
}

TEST(SkillLocation, RefusesEmptyDotAndParentAliasPaths) {
  for (const char* skill : {"", "   ", "\t\n", ".", "./", "./.", ".//./"}) {
    EXPECT_EQ(refusal(skill), EMPTY_OR_DOT_PATH) << '"' << skill << '"';
  }
  // A ".." component is refused even where it would cancel out: "a/../b" could be reduced to "b"
  // but is not. Backslashes count as separators for this check, and a leading tilde does not
  // exempt the path.
  for (const char* skill : {"..", "../", "a/../b", "a\\..\\b", "~/../x", "a//..//"}) {
    EXPECT_EQ(refusal(skill), PARENT_ALIAS_PATH) << skill;
  }
}

TEST(SkillLocation, NamesTheDirectoryByItsAbsoluteParentAndLastComponent) {
  TempDir tmp("quor-facade");
  std::filesystem::create_directories(tmp.path("skills/demo"));
  std::filesystem::create_directories(tmp.path("skills/..."));
  std::filesystem::create_directories(tmp.path("my skills/caf\xC3\xA9"));
  // Going through "link" must give the ref "demo", so the same skill has one name however it is
  // reached.
  std::filesystem::create_directory_symlink(tmp.path("skills/demo"), tmp.path("link"));
  InDirectory here(tmp.path());

  struct Case {
    const char* skill;
    std::string parent;
    const char* ref;
  };
  const Case cases[] = {
      {"skills/demo/", tmp.path("skills"), "demo"},
      {"skills/demo", tmp.path("skills"), "demo"},
      {"./skills//demo", tmp.path("skills"), "demo"},
      {"skills/...", tmp.path("skills"), "..."},
      {"link", tmp.path("skills"), "demo"},  // the link's target
      {"skills/absent/", tmp.path("skills"), "absent"},  // need not exist
      {"my skills/caf\xC3\xA9", tmp.path("my skills"), "caf\xC3\xA9"},
  };
  for (const Case& c : cases) {
    const SkillLocation where = skill_location(c.skill);
    EXPECT_EQ(where.source, file_uri(c.parent)) << c.skill;
    EXPECT_EQ(where.ref, c.ref) << c.skill;
  }
  // The source is a URI, so a space becomes %20, while the ref keeps its raw bytes, as the
  // "caf\xC3\xA9" row shows.
  EXPECT_EQ(skill_location("my skills/caf\xC3\xA9").source.find(' '), std::string::npos);
  EXPECT_NE(skill_location("my skills/x").source.find("my%20skills"), std::string::npos);
  // The root has no last component. skill_location lets it through with an empty ref, and it is
  // the request's schema that refuses it later.
  EXPECT_EQ(skill_location("/").ref, "");
}

TEST(SkillLocation, ExpandsTheHomeDirectoryFromThePasswordDatabase) {
  const passwd* me = ::getpwuid(::getuid());
  ASSERT_NE(me, nullptr);
  std::string home = me->pw_dir;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  EXPECT_EQ(expand_home("~"), home == "/" ? "/" : home);
  // A home of "/" is joined as an empty string to avoid a double slash: "/home/u" gives
  // "/home/u/skills/demo", and "/" gives "/skills/demo".
  EXPECT_EQ(expand_home("~/skills/demo"), (home == "/" ? "" : home) + "/skills/demo");
  EXPECT_EQ(expand_home(std::string("~") + me->pw_name + "/x"), (home == "/" ? "" : home) + "/x");
  // An unknown user name leaves the text as it was, without an error. The next check shows that a
  // tilde past the start is an ordinary character.
  EXPECT_EQ(expand_home("~no-such-user-quor/x"), "~no-such-user-quor/x");
  EXPECT_EQ(expand_home("a/~/b"), "a/~/b");
  // HOME takes no part: the environment cannot redirect which skill runs.
  const char* saved = ::getenv("HOME");
  // setenv may invalidate the pointer from getenv, so the value is copied before HOME is changed.
  const std::string saved_home = saved ? saved : "";
  ::setenv("HOME", "/nonexistent-quor-home", 1);
  EXPECT_EQ(expand_home("~/x"), (home == "/" ? "" : home) + "/x");
  // Being unset and being empty are different states, so a variable that was absent is removed
  // again and not set to "".
  if (saved) {
    ::setenv("HOME", saved_home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

}  // namespace
}  // namespace quor_skill::api::detail
