// The source URI and the skill ref checks. The root path is "resolved" by a
// stand-in that hands the path back, so no input reaches the host's file
// system; the first byte chooses the POSIX or the NT form of the checks.
#include <exception>
#include <stdexcept>

#include "fuzz_common.hpp"
#include "loader/local/fs_backend.hpp"
#include "loader/local/portable_identity.hpp"
#include "loader/local/source.hpp"

namespace {

using namespace quor_skill::loader::detail;

class PathOnlyBackend final : public FileSystemBackend {
 public:
  explicit PathOnlyBackend(bool windows) : windows_(windows) {}
  bool is_windows() const noexcept override { return windows_; }
  std::string resolve_path(std::string_view path) const override { return std::string(path); }
  RootComponents root_components(std::string_view) const override { throw std::logic_error("not used"); }
  quor_skill::UniqueFd open_root(std::string_view) const override { throw std::logic_error("not used"); }
  quor_skill::UniqueFd open_child(int, std::string_view, ChildKind) const override { throw std::logic_error("not used"); }
  DirectoryListing list_directory(int) const override { throw std::logic_error("not used"); }
  quor_skill::UniqueFd duplicate(int) const override { throw std::logic_error("not used"); }
  FileStatus fstat(int) const override { throw std::logic_error("not used"); }
  std::size_t read(int, char*, std::size_t) const override { throw std::logic_error("not used"); }
  void close(int) const override {}

 private:
  bool windows_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const PathOnlyBackend posix(false);
  static const PathOnlyBackend nt(true);
  const std::string_view text = quor_skill::fuzz::as_text(data + 1, size - 1);
  try {
    validate_ref(text);
  } catch (const quor_skill::loader::LoadError&) {
  }
  is_portable_skill_name(text);
  is_windows_device_component(text);
  try {
    parse_source_uri(text, (data[0] & 1) != 0 ? nt : posix);
  } catch (const quor_skill::loader::LoadError&) {
  }
  return 0;
}
