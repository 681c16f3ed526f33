// tests/common/scoped_env.hpp
//
// Sets or removes an environment variable for one test, restoring it after.
//
//   ScopedEnv key("OPENAI_API_KEY", nullptr);  // unset until the scope ends
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace quor_skill::testing {

class ScopedEnv {
 public:
  // `value` null: the variable is removed.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

}  // namespace quor_skill::testing
