/*
 * Moves the blocking load and inventory scan onto a worker thread and gives the provider its
 * coroutine interface. Each worker task owns its strings and limits and a hold on the provider,
 * since it can outlast the caller's frame. The stop token handed to the task is passed down by
 * pointer to the blocking code. The scan reuses the provider's own reading and validation through
 * a set of callbacks, so candidates are judged by the rules of a load.
 */
#include "loader/local/provider_async.hpp"

#include <utility>

#include "loader/local/provider_access.hpp"
#include "loader/local/skill_md.hpp"
#include "support/worker.hpp"

namespace quor_skill::loader::detail {
namespace {

// What a worker holds of its provider: a share of its ownership when it has
// one, so a worker that outlives its caller never reads a destroyed provider.
class ProviderHold {
 public:
  // For a provider that no shared_ptr owns, lock() yields null instead of throwing; the hold then
  // keeps nothing alive and the raw pointer relies on the caller.
  explicit ProviderHold(const LocalSkillProvider& provider)
      : owner_(provider.weak_from_this().lock()), provider_(&provider) {}
  const LocalSkillProvider& get() const noexcept { return *provider_; }

 private:
  std::shared_ptr<const LocalSkillProvider> owner_;
  const LocalSkillProvider* provider_;
};

ProviderHold keep_alive(const LocalSkillProvider& provider) { return ProviderHold(provider); }

}  // namespace

// An asio awaitable starts only when awaited, so the hold is taken at that point and not at the
// call. The provider reference must still be valid then.
asio::awaitable<std::shared_ptr<const SkillDocumentData>> load_in_worker(const LocalSkillProvider& provider,
                                                                         SkillLocatorData locator,
                                                                         std::optional<LoadLimits> limits) {
  // Named before the await: GCC 12 destroys a capturing lambda temporary of a
  // co_await expression twice.
  auto work = [owner = keep_alive(provider), locator = std::move(locator), limits](std::stop_token stop) {
    // `stop` is a parameter of this call, so its address stays valid for the whole blocking load.
    return owner.get().load_sync(locator, limits, &stop);
  };
  co_return co_await run_in_thread_cancellable(std::move(work));
}

// The reader captures the provider by reference and takes no hold, so the returned rules must not
// outlive it.
CandidateRules candidate_rules(const LocalSkillProvider& provider) {
  return CandidateRules{
      .read_frontmatter =
          [&provider](int skill_fd, const std::string&, const std::string& ref, const LoadLimits& limits,
                      const std::stop_token* cancel) {
            const std::string content = load_skill_md(limits, skill_fd, cancel, ProviderAccess::backend(provider));
            // Only the frontmatter is kept. Relaxations buffered in the validation result are
            // dropped with it, so this callback does not emit them for a mere candidate.
            return validate_skill_md(provider, content, ref, limits, cancel, /*deferred_ref_warning=*/false)
                .frontmatter;
          },
      .platform_matcher = provider.platform_matcher(),
  };
}

std::vector<SkillCandidate> scan_available_skills(const LocalSkillProvider& provider, std::string_view source,
                                                  std::string_view exclude_ref,
                                                  const std::optional<LoadLimits>& limits,
                                                  const std::stop_token* cancel) {
  // Calls the overload that takes the source first, not this one again. The temporary rules last
  // until the call returns, which covers the whole scan.
  return scan_available_skills(source, exclude_ref, limits, cancel, candidate_rules(provider),
                               ProviderAccess::backend(provider));
}

asio::awaitable<std::vector<SkillCandidate>> scan_available_skills_async(const LocalSkillProvider& provider,
                                                                         std::string source,
                                                                         std::string exclude_ref,
                                                                         std::optional<LoadLimits> limits) {
  // The closure owns both strings because the scan takes them as views, which would dangle if they
  // pointed into a finished caller.
  auto work = [owner = keep_alive(provider), source = std::move(source), exclude_ref = std::move(exclude_ref),
               limits](std::stop_token stop) {
    return scan_available_skills(owner.get(), source, exclude_ref, limits, &stop);
  };
  co_return co_await run_in_thread_cancellable(std::move(work));
}

}  // namespace quor_skill::loader::detail

namespace quor_skill::loader {

asio::awaitable<std::shared_ptr<const SkillDocumentData>> LocalSkillProvider::load(SkillLocatorData locator,
                                                                                   std::optional<LoadLimits> limits) {
  auto operation = detail::load_in_worker(*this, std::move(locator), std::move(limits));
  // An awaitable can be moved but not copied, and awaiting consumes it, hence the std::move on a
  // named local.
  co_return co_await std::move(operation);
}

asio::awaitable<std::shared_ptr<const SkillDocumentData>> LocalSkillProvider::load_async(
    SkillLocatorData locator, std::optional<LoadLimits> limits) {
  // Delegates to load, so both entry points share one worker path and the same cancellation
  // behaviour.
  auto operation = load(std::move(locator), std::move(limits));
  co_return co_await std::move(operation);
}

asio::awaitable<SkillLoadResult> LocalSkillProvider::load_result(SkillLocatorData locator,
                                                                 LoadSkillResultOptions options) {
  auto operation = load_skill_result(*this, std::move(locator), std::move(options));
  co_return co_await std::move(operation);
}

}  // namespace quor_skill::loader
