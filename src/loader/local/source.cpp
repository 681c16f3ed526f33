/*
 * Turns a skill's source URI into a decoded path plus a resolved root path, and decides whether a
 * ref can serve as a single directory name. parse_source_uri drives the URI side: it checks the
 * encoding, splits the text, rejects unwanted components, decodes and checks the path, converts it
 * for the platform, then lets the backend resolve links. The helpers it calls throw errors without
 * a site, and its outer handler tags them. validate_ref is independent of that path and tags its
 * own error. Nothing is kept between calls.
 */
#include "loader/local/source.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

#include "loader/local/cancel.hpp"
#include "quor_skill/support/os_error.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"
#include "support/hex_digit.hpp"

namespace quor_skill::loader::detail {
namespace {

constexpr const char* INVALID_REF_MESSAGE = "Invalid skill ref: ";
constexpr const char* INVALID_REF_CODE = "invalid_ref";

constexpr const char* INVALID_URI_CODE = "invalid_uri";
constexpr const char* UNSUPPORTED_SCHEME_CODE = "unsupported_scheme";
constexpr const char* PATH_TRAVERSAL_CODE = "path_traversal";

constexpr const char* INVALID_FILE_URI_MESSAGE = "Invalid file URI";
constexpr const char* UNSUPPORTED_SCHEME_PREFIX = "Unsupported scheme: ";
constexpr const char* UNSUPPORTED_SCHEME_SUFFIX = "; only 'file' is accepted";
constexpr const char* AUTHORITY_MESSAGE = "Authority component is not allowed: ";
constexpr const char* QUERY_FRAGMENT_MESSAGE = "Query and fragment components are not allowed";
constexpr const char* URI_CONTROL_MESSAGE = "Control characters are not allowed in URI";
constexpr const char* MALFORMED_ESCAPE_MESSAGE = "Malformed percent escape: ";
constexpr const char* PATH_NOT_UTF8_MESSAGE = "URI path is not valid UTF-8";
constexpr const char* ABSOLUTE_PATH_MESSAGE = "Absolute file URI path is required";
constexpr const char* PARENT_SEGMENT_MESSAGE = "Parent-directory segments are not allowed in the source";
constexpr const char* PATH_CONTROL_MESSAGE = "Control characters are not allowed in URI path";
constexpr const char* BACKSLASH_MESSAGE = "Backslash is not allowed in the URI path";
constexpr const char* ENCODED_SEPARATOR_MESSAGE = "Encoded separator detected in URI";
constexpr const char* DRIVE_PATH_MESSAGE = "Absolute Windows drive path is required";
constexpr const char* INVALID_PATH_MESSAGE = "Invalid file URI path";
constexpr const char* UNBALANCED_AUTHORITY_MESSAGE = "Invalid IPv6 URL";

// Code points 0 to 31 and 127 to 159 count as controls. The space, 32, does not.
constexpr char32_t FIRST_PRINTABLE_CODE_POINT = 32;
constexpr char32_t DEL_CODE_POINT = 127;
constexpr char32_t C1_CONTROL_END_CODE_POINT = 159;
constexpr std::size_t PERCENT_ESCAPE_DIGITS = 2;

bool is_control(char32_t cp) noexcept {
  return cp < FIRST_PRINTABLE_CODE_POINT || (cp >= DEL_CODE_POINT && cp <= C1_CONTROL_END_CODE_POINT);
}

// Valid UTF-8 only.
bool has_control(std::string_view text) noexcept {
  // next_code_point moves pos past the character it reads, so the loop has no step of its own.
  for (std::size_t pos = 0; pos < text.size();) {
    if (is_control(next_code_point(text, pos))) return true;
  }
  return false;
}

bool is_ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Components are stored without their delimiters, and a missing one is an empty string.
struct UriParts {
  std::string scheme;
  std::string authority;
  std::string path;
  std::string query;
  std::string fragment;
};

// The generic URI split of a cleaned copy of the source: leading controls
// and spaces dropped, tabs and line breaks removed everywhere. Throws
// std::invalid_argument for an authority with unbalanced brackets.
UriParts split_uri(std::string_view source) {
  // The cast matters where char is signed: a byte from 0x80 up would otherwise be negative and be
  // skipped as if it were a leading control.
  std::size_t start = 0;
  while (start < source.size() && static_cast<unsigned char>(source[start]) <= 0x20) ++start;
  // Only this copy is cleaned. The caller still passes the original source to decode_source_path,
  // so a tab inside the URI is dropped here but refused there.
  std::string rest;
  rest.reserve(source.size() - start);
  for (char c : source.substr(start)) {
    if (c != '\t' && c != '\n' && c != '\r') rest.push_back(c);
  }

  UriParts parts;
  const std::size_t colon = rest.find(':');
  if (colon != std::string::npos && colon > 0 && is_ascii_letter(rest[0])) {
    bool scheme_chars = true;
    for (std::size_t i = 0; i < colon && scheme_chars; ++i) {
      const char c = rest[i];
      scheme_chars = is_ascii_letter(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
    }
    if (scheme_chars) {
      for (std::size_t i = 0; i < colon; ++i) parts.scheme.push_back(ascii_lower(rest[i]));
      rest.erase(0, colon + 1);
    }
  }
  if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    std::size_t end = rest.find_first_of("/?#", 2);
    if (end == std::string::npos) end = rest.size();
    parts.authority = rest.substr(2, end - 2);
    rest.erase(0, end);
    // An authority such as "[::1" has an opening bracket and no closing one, so it throws.
    const bool open = parts.authority.find('[') != std::string::npos;
    const bool close = parts.authority.find(']') != std::string::npos;
    if (open != close) throw std::invalid_argument(UNBALANCED_AUTHORITY_MESSAGE);
  }
  // The fragment is cut before the query because a "?" after "#" belongs to the fragment: "/a#b?c"
  // has fragment "b?c" and no query.
  if (const std::size_t hash = rest.find('#'); hash != std::string::npos) {
    parts.fragment = rest.substr(hash + 1);
    rest.erase(hash);
  }
  if (const std::size_t question = rest.find('?'); question != std::string::npos) {
    parts.query = rest.substr(question + 1);
    rest.erase(question);
  }
  parts.path = std::move(rest);
  return parts;
}

// Only text is folded to lower case, so the needle must already be lower case.
bool contains_ascii_case_insensitive(std::string_view text, std::string_view lower_needle) {
  if (text.size() < lower_needle.size()) return false;
  for (std::size_t i = 0; i + lower_needle.size() <= text.size(); ++i) {
    bool match = true;
    for (std::size_t j = 0; j < lower_needle.size() && match; ++j) {
      match = ascii_lower(text[i + j]) == lower_needle[j];
    }
    if (match) return true;
  }
  return false;
}

// The encoding check comes first because the length, normalisation and character steps all read
// code points.
bool ref_is_acceptable(std::string_view ref) {
  if (!is_valid_utf8(ref)) return false;
  const std::size_t length = code_point_length(ref);
  if (length < 1 || length > REF_MAX_LENGTH) return false;
  const std::string normalized = nfkc(ref);
  // NFKC can lengthen a ref, so the limit is applied again. 128 copies of the single ligature
  // U+FB01 pass the first check, but normalise to 256 letters and fail here.
  const std::size_t normalized_length = code_point_length(normalized);
  if (normalized_length < 1 || normalized_length > REF_MAX_LENGTH) return false;
  std::size_t pos = 0;
  if (!is_alnum(next_code_point(normalized, pos))) return false;
  if (normalized == "." || normalized == "..") return false;
  // Windows drops trailing dots and spaces from names, so "v1." could open the directory "v1".
  if (normalized.back() == '.' || normalized.back() == ' ') return false;
  if (is_windows_device_component(ref)) return false;
  // This allow-list is what keeps a ref to one component, since neither "/" nor "\" is on it.
  for (pos = 0; pos < normalized.size();) {
    const char32_t cp = next_code_point(normalized, pos);
    if (!is_alnum(cp) && cp != '.' && cp != '_' && cp != '-') return false;
  }
  return true;
}

}  // namespace

LoadError& at_site(LoadError& error, RaiseSite site) noexcept {
  if (error.code() != CANCELLED_CODE) error.set_raise_site(site);
  return error;
}

LoadError at_site(LoadError&& error, RaiseSite site) noexcept {
  // The named parameter is an lvalue, so this picks the other overload and does not recurse.
  // Returning by value lets a caller tag and throw a temporary.
  at_site(error, site);
  return std::move(error);
}

bool is_windows_device_component(std::string_view component) {
  if (component.size() < 3) return false;
  std::string stem;
  for (char c : component.substr(0, 3)) stem.push_back(ascii_lower(c));
  std::string_view rest = component.substr(3);
  // "com" and "lpt" are reserved only with a digit from 1 to 9, so plain "com" is an ordinary
  // name.
  if (stem == "com" || stem == "lpt") {
    if (!rest.empty() && rest[0] >= '1' && rest[0] <= '9') {
      rest.remove_prefix(1);
    } else if (rest.starts_with("\u00b9") || rest.starts_with("\u00b2") || rest.starts_with("\u00b3")) {
      // Each superscript digit takes two bytes in UTF-8.
      rest.remove_prefix(2);
    } else {
      return false;
    }
  } else if (stem != "con" && stem != "prn" && stem != "aux" && stem != "nul") {
    return false;
  }
  // "nul.txt" leaves ".txt" and is reserved. "console" leaves "sole" and "com10" leaves "0", so
  // neither is.
  return rest.empty() || (rest[0] == '.' && rest.find('/') == std::string_view::npos);
}

void validate_ref(std::string_view ref) {
  if (!ref_is_acceptable(ref)) {
    throw at_site(coded_error(INVALID_REF_MESSAGE + quoted(ref), INVALID_REF_CODE),
                  RaiseSite::REF_SHAPE);
  }
}

namespace {

// Called inside the handler of the decoding failure, which becomes the cause.
[[noreturn]] void throw_path_not_utf8() {
  LoadError error = coded_error(PATH_NOT_UTF8_MESSAGE, INVALID_URI_CODE);
  error.set_cause(std::current_exception());
  throw error;
}

}  // namespace

std::string strict_unquote(std::string_view text) {
  // The escapes are read character by character, so the text itself must
  // decode first.
  try {
    validate_utf8(text);
  } catch (const UnicodeDecodeError&) {
    throw_path_not_utf8();
  }
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    if (text[pos] != '%') {
      const std::size_t start = pos;
      next_code_point(text, pos);
      bytes.append(text.substr(start, pos - start));
      continue;
    }
    // The escape is the "%" and at most two characters after it.
    std::size_t end = pos + 1;
    // For "%2F" the value goes from 2 to 2 * 16 + 15 = 47, the byte for "/".
    int value = 0;
    std::size_t digits = 0;
    bool well_formed = true;
    while (digits < PERCENT_ESCAPE_DIGITS && end < text.size()) {
      const char32_t cp = next_code_point(text, end);
      const int digit = hex_digit_value(cp);
      // A bad digit does not end the loop, so the message quotes the whole escape: "%zz", not
      // "%z". Stepping by code point also keeps a multi-byte character whole in that quote.
      if (digit < 0) well_formed = false;
      value = value * 16 + (digit < 0 ? 0 : digit);
      ++digits;
    }
    // An escape cut off by the end of the text, such as "%4", has only one digit and fails here.
    if (!well_formed || digits != PERCENT_ESCAPE_DIGITS) {
      throw coded_error(MALFORMED_ESCAPE_MESSAGE + quoted(text.substr(pos, end - pos)), INVALID_URI_CODE);
    }
    bytes.push_back(static_cast<char>(value));
    pos = end;
  }
  // One character may be spread over several escapes, as in "%C3%A9", so the bytes can be checked
  // only once all are collected. A lone "%FF" fails here.
  try {
    validate_utf8(bytes);
  } catch (const UnicodeDecodeError&) {
    throw_path_not_utf8();
  }
  return bytes;
}

std::string decode_source_path(std::string_view source, std::string_view parsed_path) {
  if (has_control(source)) throw coded_error(URI_CONTROL_MESSAGE, INVALID_URI_CODE);
  std::string decoded = strict_unquote(parsed_path);
  const std::size_t colon = source.find(':');
  if (colon == std::string_view::npos || !source.substr(colon + 1).starts_with("///") || decoded.empty() ||
      decoded.front() != '/') {
    throw coded_error(ABSOLUTE_PATH_MESSAGE, INVALID_URI_CODE);
  }
  // The search runs on decoded text, so "%2e%2e" is seen as "..". For "/srv/.." the segments are
  // "", "srv" and "..", and the last one is refused.
  bool traversal = decoded.find("//") != std::string::npos;
  for (std::size_t start = 0; !traversal && start <= decoded.size();) {
    std::size_t slash = decoded.find('/', start);
    if (slash == std::string::npos) slash = decoded.size();
    const std::string_view segment = std::string_view(decoded).substr(start, slash - start);
    traversal = segment == "." || segment == "..";
    start = slash + 1;
  }
  if (traversal) throw coded_error(PARENT_SEGMENT_MESSAGE, PATH_TRAVERSAL_CODE);
  // The first control check sees only the escaped text. A control written as an escape, such as
  // "%0A", appears only after decoding.
  if (has_control(decoded)) throw coded_error(PATH_CONTROL_MESSAGE, PATH_TRAVERSAL_CODE);
  return decoded;
}

std::string filesystem_source_path(std::string_view raw_path, const FileSystemBackend& fs) {
  if (!fs.is_windows()) return std::string(raw_path);
  // The file-URL form /C:/srv names the drive path C:\srv.
  std::string_view path = raw_path;
  if (path.size() >= 3 && path[0] == '/' && is_ascii_letter(path[1]) && path[2] == ':') path.remove_prefix(1);
  std::string converted(path);
  for (char& c : converted) {
    if (c == '/') c = '\\';
  }
  // A drive must be followed by a separator. "C:srv" is relative to the drive's current directory,
  // and "\srv" names no drive, so both are refused.
  const bool has_drive = converted.size() >= 2 && converted[1] == ':';
  if (!has_drive || converted.size() < 3 || (converted[2] != '\\' && converted[2] != '/')) {
    throw coded_error(DRIVE_PATH_MESSAGE, INVALID_URI_CODE);
  }
  return converted;
}

SourceRoot parse_source_uri(std::string_view source, const FileSystemBackend& fs) {
  try {
    UriParts parts;
    try {
      // This must precede decode_source_path, whose control check requires valid UTF-8.
      validate_utf8(source);
      parts = split_uri(source);
    } catch (const std::invalid_argument&) {
      LoadError error = coded_error(INVALID_FILE_URI_MESSAGE, INVALID_URI_CODE);
      error.set_cause(std::current_exception());
      throw error;
    }
    if (parts.scheme != "file") {
      throw coded_error(UNSUPPORTED_SCHEME_PREFIX + quoted(parts.scheme) + UNSUPPORTED_SCHEME_SUFFIX,
                      UNSUPPORTED_SCHEME_CODE);
    }
    if (!parts.authority.empty()) throw coded_error(AUTHORITY_MESSAGE + quoted(parts.authority), INVALID_URI_CODE);
    if (!parts.query.empty() || !parts.fragment.empty()) throw coded_error(QUERY_FRAGMENT_MESSAGE, INVALID_URI_CODE);

    std::string raw_path = decode_source_path(source, parts.path);
    if (raw_path.find('\\') != std::string::npos) throw coded_error(BACKSLASH_MESSAGE, PATH_TRAVERSAL_CODE);
    // After decoding, an escaped slash looks like a real one, so the original source is searched.
    // "%252f" passes: it decodes once, to the literal text "%2f".
    if (contains_ascii_case_insensitive(source, "%2f") || contains_ascii_case_insensitive(source, "%5c")) {
      throw coded_error(ENCODED_SEPARATOR_MESSAGE, PATH_TRAVERSAL_CODE);
    }
    const std::string fs_path = filesystem_source_path(raw_path, fs);
    std::string root_path;
    try {
      root_path = fs.resolve_path(fs_path);
    } catch (const OsError&) {
      LoadError error = coded_error(INVALID_PATH_MESSAGE, INVALID_URI_CODE);
      error.set_cause(std::current_exception());
      throw error;
    } catch (const std::invalid_argument&) {
      LoadError error = coded_error(INVALID_PATH_MESSAGE, INVALID_URI_CODE);
      error.set_cause(std::current_exception());
      throw error;
    }
    // Links along the root can lead to a directory whose path is not text;
    // the document could not name it.
    try {
      validate_utf8(root_path);
    } catch (const UnicodeDecodeError&) {
      LoadError error = coded_error(INVALID_PATH_MESSAGE, INVALID_URI_CODE);
      error.set_cause(std::current_exception());
      throw error;
    }
    // root_str keeps the decoded form, including a trailing slash, since conversion and resolution
    // worked on separate strings.
    return SourceRoot{std::move(raw_path), std::move(root_path)};
  } catch (LoadError& error) {
    // Catching by reference and rethrowing with a bare throw keeps the same error object, so the
    // site set here reaches the caller along with its cause.
    at_site(error, RaiseSite::SOURCE_URI);
    throw;
  }
}

}  // namespace quor_skill::loader::detail
