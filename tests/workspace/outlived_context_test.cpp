// A workspace runtime that outlives the io_context its runs used, with the
// long-lived state that holds tasks still pending when the loop went: an
// abandoned creation waiting for its late transport, and a session whose
// termination was running. Closing and destroying the runtime afterwards
// must touch nothing of the destroyed loop (ASan and TSan watch this).
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "quor_skill/support/errors.hpp"
#include "workspace/fakes.hpp"
#include "workspace/runtime_state.hpp"

namespace quor_skill::workspace::detail {
namespace {

using testing::Harness;
using testing::Step;

TEST(WorkspaceOutlivesItsLoop, PendingLateCreationAndTerminationAreReleasedSafely) {
  Harness h;
  h.backend->create_default.step = Step::SUCCEED_ANYWAY;
  h.backend->terminate_default.step = Step::HANG;
  std::shared_ptr<Task<Transport>> creation;
  std::shared_ptr<Task<void>> closing;
  {
    asio::io_context io;
    const asio::any_io_executor strand = asio::make_strand(io);
    creation = spawn_task(strand, h.state->create_backend(h.backend, "r1", h.owner, 7, h.scope(true, 0.02)));
    ASSERT_TRUE(testing::run_until(io, [&] { return creation->done(); }));
    ASSERT_EQ(h.records(), 1u) << "the creation is abandoned and waits for its late transport";
    // A second run's session whose termination hangs.
    auto session = h.install("r2");
    closing = spawn_task(strand, h.state->cleanup("r2", h.owner));
    ASSERT_TRUE(testing::run_until(io, [&] { return !h.backend->terminate_calls.empty(); }));
    ASSERT_TRUE(session->termination_task);
  }
  EXPECT_FALSE(closing->done());
  EXPECT_FALSE(closing->cancel());
  closing.reset();
  creation.reset();
  // The harness, and with it the runtime's state, goes after the loop.
}

}  // namespace
}  // namespace quor_skill::workspace::detail
