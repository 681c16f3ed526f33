// support/move_only_function.hpp
//
// A type-erased callable that only needs its target to be movable, for work
// that owns a descriptor, a process handle or a connection (std::function
// requires a copyable target). Moving it moves the ownership; the target is
// destroyed with the last owner.
//
//   UniqueFd fd = open_log();
//   MoveOnlyFunction<void(std::stop_token)> job =
//       [fd = std::move(fd)](std::stop_token) { write_all(fd.get(), "done\n"); };
//   job(std::stop_token());
//
// Calling an empty one throws std::bad_function_call.
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace quor_skill {

template <typename Signature>
class MoveOnlyFunction;

template <typename R, typename... Args>
class MoveOnlyFunction<R(Args...)> {
 public:
  MoveOnlyFunction() noexcept = default;
  MoveOnlyFunction(std::nullptr_t) noexcept {}

  // Takes `f` (moved or copied in). A null function pointer or member
  // pointer gives an empty function.
  template <typename F>
    requires(!std::same_as<std::remove_cvref_t<F>, MoveOnlyFunction> &&
             std::is_invocable_r_v<R, std::decay_t<F>&, Args...>)
  MoveOnlyFunction(F&& f) {
    using Target = std::decay_t<F>;
    if constexpr ((std::is_pointer_v<Target> || std::is_member_pointer_v<Target>) &&
                  !std::is_function_v<std::remove_reference_t<F>>) {
      if (f == nullptr) return;
    }
    impl_ = std::make_unique<Model<Target>>(std::forward<F>(f));
  }

  MoveOnlyFunction(MoveOnlyFunction&&) noexcept = default;
  MoveOnlyFunction& operator=(MoveOnlyFunction&&) noexcept = default;
  MoveOnlyFunction(const MoveOnlyFunction&) = delete;
  MoveOnlyFunction& operator=(const MoveOnlyFunction&) = delete;

  MoveOnlyFunction& operator=(std::nullptr_t) noexcept {
    impl_.reset();
    return *this;
  }

  explicit operator bool() const noexcept { return impl_ != nullptr; }

  R operator()(Args... args) {
    if (!impl_) throw std::bad_function_call();
    return impl_->call(std::forward<Args>(args)...);
  }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual R call(Args&&... args) = 0;
  };

  template <typename F>
  struct Model final : Concept {
    template <typename G>
    explicit Model(G&& g) : target(std::forward<G>(g)) {}
    R call(Args&&... args) override {
      if constexpr (std::is_void_v<R>) {
        std::invoke(target, std::forward<Args>(args)...);
      } else {
        return std::invoke(target, std::forward<Args>(args)...);
      }
    }
    F target;
  };

  std::unique_ptr<Concept> impl_;
};

}  // namespace quor_skill
