// The Loader's own view of a provider's file-system backend, kept out of the
// public header: the inventory and the asynchronous wrappers read it, and the
// Loader's tests and benchmarks give a provider another backend (the NT
// branch over a fake volume, a backend that counts its calls).
//
//   detail::nt::NtBackend fs(volume);
//   auto provider = ProviderAccess::with_backend({}, fs);
//   provider->load_sync({.source = "file:///C:/skills", .ref = "my-skill"});
#pragma once

#include <memory>
#include <utility>

#include "loader/local/fs_backend.hpp"
#include "quor_skill/loader/local.hpp"

namespace quor_skill::loader::detail {

struct ProviderAccess {
  // The backend through which every load of `provider` passes.
  static const FileSystemBackend& backend(const LocalSkillProvider& provider) noexcept { return *provider.backend_; }

  // A provider built from `options` whose every load passes through
  // `backend`, which must outlive it and every load it starts.
  static std::shared_ptr<LocalSkillProvider> with_backend(LocalSkillProviderOptions options,
                                                          const FileSystemBackend& backend) {
    auto provider = std::make_shared<LocalSkillProvider>(std::move(options));
    provider->backend_ = &backend;
    return provider;
  }
};

}  // namespace quor_skill::loader::detail
