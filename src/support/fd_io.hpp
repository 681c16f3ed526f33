// support/fd_io.hpp
//
// Whole reads and writes on a blocking descriptor (a file, a pipe, a
// socket). Each call retries a read or write interrupted by a signal (EINTR)
// and continues after a short one, so callers never see a partial transfer
// except at the end of the input. Failures are OsError with the errno.
//
//   UniqueFd in(::open(path, O_RDONLY | O_CLOEXEC));
//   std::string all = read_to_end(in.get());
//   write_all(out.get(), "done\n");
//
// A non-blocking descriptor with nothing ready fails with EAGAIN: these
// helpers never spin or wait for readiness.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quor_skill {

// Reads at most `size` bytes into `buffer` in one read(); 0 means end of
// input. Retries EINTR. Throws OsError.
std::size_t read_some(int fd, char* buffer, std::size_t size);

// Reads until `size` bytes are in `buffer` or the input ends; returns the
// count (less than `size` only at the end of input). Throws OsError.
std::size_t read_all(int fd, char* buffer, std::size_t size);

// Reads until the input ends or `limit` bytes have arrived and returns
// them; the buffer grows with what arrives, never sized from `limit`.
// Throws OsError.
std::string read_up_to(int fd, std::size_t limit);

// Reads to the end of input and returns the bytes. Throws OsError, and
// std::length_error when the input exceeds `limit` bytes (the bytes read so
// far are dropped).
std::string read_to_end(int fd, std::size_t limit = std::string().max_size());

// Writes all of `bytes`, continuing after short writes. Throws OsError.
void write_all(int fd, std::string_view bytes);

}  // namespace quor_skill
