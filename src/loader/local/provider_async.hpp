// The asynchronous side of LocalSkillProvider: blocking loads and inventory
// scans run on a worker thread of the executor's WorkerPool, stopped through
// their std::stop_token when the awaiting coroutine is cancelled. A cancelled
// call returns only after the worker has finished (its descriptors closed),
// with exactly one asio::system_error(operation_aborted); without
// cancellation the worker's value or exception comes back unchanged.
//
//   auto doc = co_await load_in_worker(provider, locator, std::nullopt);
//   auto found = co_await scan_available_skills_async(provider, source, "pdf", std::nullopt);
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "loader/local/inventory.hpp"
#include "quor_skill/loader/contracts.hpp"
#include "quor_skill/loader/local.hpp"

namespace quor_skill::loader::detail {

// Runs `provider.load_sync(locator, limits, &stop)` on a worker thread. The
// worker shares the provider's ownership when a std::shared_ptr owns it;
// otherwise `provider` must outlive the worker.
asio::awaitable<std::shared_ptr<const SkillDocumentData>> load_in_worker(const LocalSkillProvider& provider,
                                                                         SkillLocatorData locator,
                                                                         std::optional<LoadLimits> limits);

// How `provider` reads one inventory candidate: its bounded SKILL.md read,
// its validation (parser, strictness, limits) without the deferred ref
// warning, and its platform matcher.
CandidateRules candidate_rules(const LocalSkillProvider& provider);

// The inventory scan of `source` for `provider`, leaving out `exclude_ref`
// (see scan_available_skills in inventory.hpp). Blocking.
std::vector<SkillCandidate> scan_available_skills(const LocalSkillProvider& provider, std::string_view source,
                                                  std::string_view exclude_ref,
                                                  const std::optional<LoadLimits>& limits,
                                                  const std::stop_token* cancel);

// The same scan on a worker thread; cancelling the awaiting coroutine stops
// it at its next check. The provider is held as by load_in_worker.
asio::awaitable<std::vector<SkillCandidate>> scan_available_skills_async(const LocalSkillProvider& provider,
                                                                         std::string source,
                                                                         std::string exclude_ref,
                                                                         std::optional<LoadLimits> limits);

}  // namespace quor_skill::loader::detail
