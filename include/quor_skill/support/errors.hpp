// quor_skill/support/errors.hpp
//
// The error types that stand for Python's built-in exceptions where a value is
// dynamic in C++ too. The system's own errors (LoadError, WorkspaceError, ...)
// derive from std::exception and carry a cause slot like `Caused`.
#pragma once

#include <exception>
#include <stdexcept>

namespace quor_skill {

// A value of the wrong kind where the kind is only known at run time.
class TypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class TimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class LookupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class NotImplementedError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// A broken internal guarantee that the system checks at run time (Python's
// AssertionError), e.g. an executor stream that breaks its own contract.
class AssertionError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// The failure an error replaces ("raise ... from cause"); empty when none.
class Caused {
 public:
  const std::exception_ptr& cause() const noexcept { return cause_; }
  void set_cause(std::exception_ptr cause) noexcept { cause_ = std::move(cause); }

 private:
  std::exception_ptr cause_;
};

}  // namespace quor_skill
