/*
 * Drives the descriptor helpers over real kernel pipes and checks what they return or throw when a
 * transfer is interrupted, split, bounded or refused. Pipe supplies a connected pair of owned
 * descriptors, and InterruptingSignal makes blocked calls return early. RecordingCloser takes the
 * place of the kernel's close, so the ownership tests can use made-up descriptor numbers. A reader
 * sees the end of input once the write end is closed, so the order of close and read matters
 * throughout.
 */
#include "support/fd_io.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quor_skill/support/os_error.hpp"
#include "support/unique_fd.hpp"

namespace quor_skill {
namespace {

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
  Pipe() {
    // When pipe2 fails, both members are still empty, so the throw leaves nothing to close.
    // O_CLOEXEC keeps the ends out of executed child processes; a write end inherited there would
    // hide the end of input from the reader.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw OsError::from_errno(errno);
    read_end = UniqueFd(fds[0]);
    write_end = UniqueFd(fds[1]);
  }
};

// A handler installed without SA_RESTART, so a blocked read or write returns
// EINTR or a short count when the signal arrives.
struct InterruptingSignal {
  // Holds the process-wide disposition found at construction, which the destructor puts back.
  struct sigaction previous {};
  InterruptingSignal() {
    struct sigaction action {};
    // An empty handler, not SIG_IGN: an ignored signal would not interrupt a blocked call.
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(SIGUSR1, &action, &previous);
  }
  ~InterruptingSignal() { ::sigaction(SIGUSR1, &previous, nullptr); }
};

TEST(FdIo, TransfersEverythingThroughSignalsAndShortTransfers) {
  // Installed before the threads start, because the default action of SIGUSR1 would end the test
  // process.
  InterruptingSignal interrupting;
  Pipe pipe;
  // 4 MiB is far more than a pipe holds by default, so the writer must block and resume many times
  // while the reader drains it.
  std::string payload(4 << 20, '\0');
  // The pattern repeats after 251 bytes, a prime, so a lost or repeated block shows up as shifted
  // content: 4096 bytes shift it by 80.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 % 251);

  // Each flag is set as its thread's last step and ends the signalling for that thread.
  std::atomic<bool> writer_done = false, reader_done = false;
  std::string received;
  std::string writer_error, reader_error;
  std::thread writer([&] {
    try {
      write_all(pipe.write_end.get(), payload);
      // Closing tells read_to_end that the input is over; without it the reader would wait
      // forever.
      pipe.write_end.close();
    } catch (const std::exception& e) {
      writer_error = e.what();
      // A failed writer must give up its end too, or the reader would never return and the loop
      // below would not finish.
      pipe.write_end.reset();
    }
    writer_done = true;
  });
  std::thread reader([&] {
    try {
      received = read_to_end(pipe.read_end.get());
    } catch (const std::exception& e) {
      reader_error = e.what();
    }
    reader_done = true;
  });
  // Interrupt both ends over and over while they block on the pipe.
  while (!writer_done || !reader_done) {
    // The threads are joined after this loop, so the handle stays valid even when a thread
    // finishes between the check and the signal.
    if (!writer_done) ::pthread_kill(writer.native_handle(), SIGUSR1);
    if (!reader_done) ::pthread_kill(reader.native_handle(), SIGUSR1);
    std::this_thread::yield();
  }
  writer.join();
  reader.join();
  // The strings are plain objects written by the threads; the joins above make reading them here
  // free of races.
  EXPECT_EQ(writer_error, "");
  EXPECT_EQ(reader_error, "");
  // Compared inside EXPECT_TRUE so that a mismatch prints two sizes, not megabytes of payload.
  EXPECT_TRUE(received == payload) << received.size() << " of " << payload.size() << " bytes";
}

TEST(FdIo, ReadAllFillsTheBufferOrStopsAtTheEnd) {
  Pipe pipe;
  write_all(pipe.write_end.get(), "abc");
  write_all(pipe.write_end.get(), "def");
  char buffer[4];
  // Six bytes are waiting, so this read crosses the boundary between the two writes and leaves
  // "ef".
  EXPECT_EQ(read_all(pipe.read_end.get(), buffer, 4), 4u) << "two writes, one whole read";
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  // With the write end still open, the next read would block waiting for two more bytes instead of
  // returning a short count.
  pipe.write_end.close();
  EXPECT_EQ(read_all(pipe.read_end.get(), buffer, 4), 2u);
  EXPECT_EQ(read_all(pipe.read_end.get(), buffer, 4), 0u);
}

TEST(FdIo, ReadToEndRefusesInputBeyondItsLimit) {
  Pipe pipe;
  write_all(pipe.write_end.get(), "12345");
  pipe.write_end.close();
  // Five bytes against a limit of four throw rather than return a truncated text. The second pipe
  // shows that the limit is inclusive: four bytes still pass.
  EXPECT_THROW(read_to_end(pipe.read_end.get(), 4), std::length_error);
  Pipe exact;
  write_all(exact.write_end.get(), "1234");
  exact.write_end.close();
  EXPECT_EQ(read_to_end(exact.read_end.get(), 4), "1234");
}

TEST(FdIo, ReadUpToStopsAtItsBoundOrAtTheEnd) {
  Pipe pipe;
  write_all(pipe.write_end.get(), "123456");
  EXPECT_EQ(read_up_to(pipe.read_end.get(), 4), "1234") << "more is waiting; the bound stops the read";
  pipe.write_end.close();
  EXPECT_EQ(read_up_to(pipe.read_end.get(), 100), "56") << "the end comes first";
  EXPECT_EQ(read_up_to(pipe.read_end.get(), 0), "");
}

TEST(FdIo, FailuresAreOsErrorsWithTheErrno) {
  Pipe pipe;
  // With its one reader gone, the pipe refuses writes with EPIPE.
  pipe.read_end.close();
  struct sigaction ignore {}, previous {};
  // A write to a pipe without a reader also raises SIGPIPE, whose default action would end the
  // process before the error could be checked.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  try {
    write_all(pipe.write_end.get(), "x");
    ADD_FAILURE() << "wrote to a pipe without a reader";
  } catch (const OsError& error) {
    EXPECT_EQ(error.error_number(), EPIPE);
  }
  ::sigaction(SIGPIPE, &previous, nullptr);
  char byte;
  try {
    read_some(-1, &byte, 1);
    ADD_FAILURE() << "read from no descriptor";
  } catch (const OsError& error) {
    EXPECT_EQ(error.error_number(), EBADF);
  }
}

// Records the number before it may throw, so a failed attempt counts as a close as well. The
// vector is mutable because the interface's close is const.
struct RecordingCloser final : DescriptorCloser {
  mutable std::vector<int> closed;
  bool fail = false;
  void close(int fd) const override {
    closed.push_back(fd);
    if (fail) throw OsError::from_errno(EIO);
  }
};

TEST(UniqueFd, ClosesExactlyOnceThroughItsCloser) {
  // Must outlive the UniqueFd objects below, which keep a pointer to it.
  RecordingCloser closer;
  {
    UniqueFd a(7, &closer);
    // The number 7 travels from a to b to c, and the closer travels with it; the moved-from owners
    // must not close it again.
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    UniqueFd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), 7);
    EXPECT_EQ(c.closer(), &closer);
    UniqueFd released(9, &closer);
    // release hands 9 back without closing it, which is why the list checked below holds 7 alone.
    EXPECT_EQ(released.release(), 9);
  }
  EXPECT_EQ(closer.closed, std::vector<int>{7});

  closer.fail = true;
  UniqueFd failing(8, &closer);
  EXPECT_THROW(failing.close(), OsError);
  EXPECT_FALSE(failing.valid()) << "a failed close still gives the descriptor up";
  { UniqueFd quiet(10, &closer); }  // the destructor ignores the failure
  EXPECT_EQ(closer.closed, (std::vector<int>{7, 8, 10}));
}

TEST(UniqueFd, ReportsAFailedHostClose) {
  Pipe pipe;
  const int number = pipe.read_end.get();
  // Closes the number behind the owner's back, so the owner's own close fails with EBADF. Nothing
  // may open a descriptor in between: a reused number would close without an error.
  ASSERT_EQ(::close(number), 0);
  try {
    pipe.read_end.close();
    ADD_FAILURE() << "closed a closed descriptor";
  } catch (const OsError& error) {
    EXPECT_EQ(error.error_number(), EBADF);
  }
}

}  // namespace
}  // namespace quor_skill
