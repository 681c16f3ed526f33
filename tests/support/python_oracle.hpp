// Runs Debian's /usr/bin/python3 as an oracle: a script reads its input from
// a temporary file and prints its answer, which the test compares.
#pragma once

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace quor_skill::testing {

inline constexpr const char* PYTHON = "/usr/bin/python3";

inline bool python_available() { return ::access(PYTHON, X_OK) == 0; }

// The standard output of `python3 -c script` with `input` on standard input;
// none when the interpreter fails.
inline std::optional<std::string> run_python(const std::string& script, const std::string& input) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path();
  const std::string stamp = std::to_string(::getpid()) + "_" + std::to_string(reinterpret_cast<std::uintptr_t>(&input));
  const fs::path script_path = dir / ("quor_oracle_" + stamp + ".py");
  const fs::path input_path = dir / ("quor_oracle_" + stamp + ".in");
  std::ofstream(script_path, std::ios::binary) << script;
  std::ofstream(input_path, std::ios::binary) << input;
  const std::string command = std::string(PYTHON) + " " + script_path.string() + " < " + input_path.string();
  std::optional<std::string> output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::string text;
    std::array<char, 65536> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) text.append(buf.data(), n);
    if (::pclose(pipe) == 0) output = std::move(text);
  }
  fs::remove(script_path);
  fs::remove(input_path);
  return output;
}

// `bytes` as lower-case hexadecimal digits, which a script reads back with
// bytes.fromhex: any bytes pass through a line of text that way.
inline std::string hex_of(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const unsigned char c : bytes) {
    hex.push_back(DIGITS[c >> 4]);
    hex.push_back(DIGITS[c & 0xF]);
  }
  return hex;
}

}  // namespace quor_skill::testing
