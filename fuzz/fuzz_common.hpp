// fuzz/fuzz_common.hpp
//
// What every fuzz target shares: the input as text, and a stand-in file
// system for the steps that would otherwise examine the host's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quor_skill::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits at the first NUL byte: the text before it and the text after it
// (empty when there is none).
inline std::pair<std::string_view, std::string_view> split_at_nul(std::string_view input) {
  const std::size_t nul = input.find('\0');
  if (nul == std::string_view::npos) return {input, {}};
  return {input.substr(0, nul), input.substr(nul + 1)};
}

}  // namespace quor_skill::fuzz
