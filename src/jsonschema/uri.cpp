/*
 * Resolves one URI reference against another and takes fragments apart. A reference is cut into
 * string views, missing pieces are borrowed from the base, dot segments are removed from the path,
 * and the pieces are joined into a new string. The views point into the caller's text, which must
 * outlive them. Nothing here rejects input: text without a recognisable scheme or authority is
 * treated as a path.
 */
#include "jsonschema/uri.hpp"

#include <optional>

#include "support/hex_digit.hpp"

namespace quor_skill::jsonschema::detail {
namespace {

// An absent piece differs from an empty one: "a?" has an empty query and keeps its "?" when joined
// again, while "a" has none.
struct Parts {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

bool is_scheme_char(char c, bool first) {
  bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The order of the cuts matters: the fragment goes first, so a "?" or ":" behind "#" stays in the
// fragment, and the query goes before the scheme is sought.
Parts parse(std::string_view uri) {
  Parts p;
  std::size_t hash = uri.find('#');
  if (hash != std::string_view::npos) {
    p.fragment = uri.substr(hash + 1);
    uri = uri.substr(0, hash);
  }
  std::size_t question = uri.find('?');
  if (question != std::string_view::npos) {
    p.query = uri.substr(question + 1);
    uri = uri.substr(0, question);
  }
  std::size_t colon = uri.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    bool ok = true;
    // A slash is no scheme character, so the colon in "a/b:c" leaves the whole text as a path.
    for (std::size_t i = 0; i < colon && ok; ++i) ok = is_scheme_char(uri[i], i == 0);
    if (ok) {
      p.scheme = uri.substr(0, colon);
      uri = uri.substr(colon + 1);
    }
  }
  if (uri.substr(0, 2) == "//") {
    uri.remove_prefix(2);
    std::size_t slash = uri.find('/');
    p.authority = uri.substr(0, slash);
    uri = slash == std::string_view::npos ? std::string_view{} : uri.substr(slash);
  }
  p.path = uri;
  return p;
}

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string_view input) {
  std::string out;
  while (!input.empty()) {
    if (input.substr(0, 3) == "../") {
      input.remove_prefix(3);
    } else if (input.substr(0, 2) == "./") {
      input.remove_prefix(2);
    } else if (input.substr(0, 3) == "/./") {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.substr(0, 4) == "/../" || input == "/..") {
      // For "/a/b/../c", out holds "/a/b" here; input becomes "/c", out shrinks to "/a", and the
      // result is "/a/c".
      input = input.size() == 3 ? std::string_view("/") : input.substr(3);
      std::size_t last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      // The search skips a leading slash; otherwise the segment would be empty and the loop would
      // never end.
      std::size_t start = input[0] == '/' ? 1 : 0;
      std::size_t next = input.find('/', start);
      std::string_view segment = input.substr(0, next);
      out.append(segment);
      input.remove_prefix(segment.size());
    }
  }
  return out;
}

// The last segment of the base path is replaced: "/a/b" with "c" gives "/a/c". An empty path
// behind an authority needs the added slash, or the reference would run into the host name.
std::string merge(const Parts& base, std::string_view ref_path) {
  if (base.authority && base.path.empty()) {
    std::string out = "/";
    out.append(ref_path);
    return out;
  }
  std::size_t slash = base.path.rfind('/');
  if (slash == std::string_view::npos) return std::string(ref_path);
  return std::string(base.path.substr(0, slash + 1)) + std::string(ref_path);
}

std::string compose(const std::optional<std::string_view>& scheme,
                    const std::optional<std::string_view>& authority, std::string_view path,
                    const std::optional<std::string_view>& query,
                    const std::optional<std::string_view>& fragment) {
  std::string out;
  if (scheme) out.append(*scheme).push_back(':');
  if (authority) out.append("//").append(*authority);
  out.append(path);
  if (query) out.append("?").append(*query);
  if (fragment) out.append("#").append(*fragment);
  return out;
}

}  // namespace

std::string resolve_uri(std::string_view base, std::string_view ref) {
  Parts r = parse(ref);
  if (r.scheme) {
    return compose(r.scheme, r.authority, remove_dot_segments(r.path), r.query, r.fragment);
  }
  Parts b = parse(base);
  if (r.authority) {
    return compose(b.scheme, r.authority, remove_dot_segments(r.path), r.query, r.fragment);
  }
  // An empty path keeps the base path as it stands, and the base query too unless the reference
  // has its own, even an empty one. The base's fragment is never inherited.
  if (r.path.empty()) {
    return compose(b.scheme, b.authority, b.path, r.query ? r.query : b.query, r.fragment);
  }
  std::string path = r.path.front() == '/' ? remove_dot_segments(r.path)
                                           : remove_dot_segments(merge(b, r.path));
  return compose(b.scheme, b.authority, path, r.query, r.fragment);
}

SplitUri split_fragment(std::string_view uri) {
  std::size_t hash = uri.find('#');
  if (hash == std::string_view::npos) return {uri, {}};
  return {uri.substr(0, hash), uri.substr(hash + 1)};
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit_value(static_cast<unsigned char>(text[i + 1]));
      const int lo = hex_digit_value(static_cast<unsigned char>(text[i + 2]));
      if (hi >= 0 && lo >= 0) {
        // "%41" gives 4 * 16 + 1 = 65, the letter A. The result is not scanned again, so "%2541"
        // becomes "%41".
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace quor_skill::jsonschema::detail
