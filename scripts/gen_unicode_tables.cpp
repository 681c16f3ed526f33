// Build-time generator of the Unicode tables of quor_skill::support.
//
//   gen_unicode_tables <ucd-dir> <output.cpp>
//
// Reads UnicodeData.txt, NameAliases.txt, NamedSequences.txt and
// DerivedCoreProperties.txt and writes sorted arrays: code-point ranges of the
// properties the library needs, numeric types, and character names as
// (code point, offset, length) into one string blob, plus the name order for
// lookups.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Range {
  std::uint32_t first;
  std::uint32_t last;
  int value;
};

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, sep)) out.push_back(field);
  if (!line.empty() && line.back() == sep) out.emplace_back();
  return out;
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

std::uint32_t hex(const std::string& s) { return static_cast<std::uint32_t>(std::stoul(trim(s), nullptr, 16)); }

std::ifstream open(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    std::cerr << "cannot read " << path << "\n";
    std::exit(1);
  }
  return in;
}

// Adjacent or overlapping ranges with the same value become one.
std::vector<Range> merge(std::vector<Range> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
  std::vector<Range> out;
  for (const Range& r : ranges) {
    if (!out.empty() && out.back().value == r.value && out.back().last + 1 >= r.first) {
      out.back().last = std::max(out.back().last, r.last);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

void write_ranges(std::ostream& out, const char* name, const std::vector<Range>& ranges, bool with_value) {
  out << "const " << (with_value ? "ValueRange " : "CodePointRange ") << name << "[] = {\n";
  for (const Range& r : ranges) {
    out << "{0x" << std::hex << r.first << ",0x" << r.last << std::dec;
    if (with_value) out << "," << r.value;
    out << "},\n";
  }
  out << "};\nconst std::size_t " << name << "_SIZE = " << ranges.size() << ";\n\n";
}

struct Blob {
  std::string text;
  std::map<std::string, std::uint32_t> offsets;
  std::uint32_t add(const std::string& s) {
    auto it = offsets.find(s);
    if (it != offsets.end()) return it->second;
    const auto off = static_cast<std::uint32_t>(text.size());
    text += s;
    offsets.emplace(s, off);
    return off;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: gen_unicode_tables <ucd-dir> <output.cpp>\n";
    return 2;
  }
  const std::string dir = argv[1];

  struct Name {
    std::uint32_t cp;
    std::string name;
  };
  std::vector<Name> names;
  std::vector<Range> numeric;  // 1 decimal, 2 digit, 3 numeric
  std::vector<Range> cjk;      // algorithmically named ideograph ranges
  std::vector<Range> titlecase;  // general category Lt
  {
    std::ifstream in = open(dir + "/UnicodeData.txt");
    std::string line;
    std::uint32_t range_first = 0;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      const auto f = split(line, ';');
      if (f.size() < 9) continue;
      const std::uint32_t cp = hex(f[0]);
      const std::string& name = f[1];
      if (f[2] == "Lt") titlecase.push_back({cp, cp, 0});
      if (name.size() > 8 && name.compare(name.size() - 8, 8, ", First>") == 0) {
        range_first = cp;
        continue;
      }
      if (name.size() > 7 && name.compare(name.size() - 7, 7, ", Last>") == 0) {
        if (name.rfind("<CJK Ideograph", 0) == 0) cjk.push_back({range_first, cp, 0});
        continue;
      }
      if (!name.empty() && name[0] != '<') names.push_back({cp, name});
      int type = 0;
      if (!f[6].empty()) type = 1;
      else if (!f[7].empty()) type = 2;
      else if (!f[8].empty()) type = 3;
      if (type != 0) numeric.push_back({cp, cp, type});
    }
  }

  std::map<std::string, std::vector<Range>> props;
  {
    std::ifstream in = open(dir + "/DerivedCoreProperties.txt");
    std::string line;
    while (std::getline(in, line)) {
      const auto hash = line.find('#');
      if (hash != std::string::npos) line.resize(hash);
      if (trim(line).empty()) continue;
      const auto f = split(line, ';');
      if (f.size() < 2) continue;
      const std::string prop = trim(f[1]);
      if (prop != "Cased" && prop != "Case_Ignorable" && prop != "XID_Start" && prop != "XID_Continue" &&
          prop != "Lowercase" && prop != "Uppercase") {
        continue;
      }
      const std::string cps = trim(f[0]);
      const auto dots = cps.find("..");
      const std::uint32_t first = hex(cps.substr(0, dots));
      const std::uint32_t last = dots == std::string::npos ? first : hex(cps.substr(dots + 2));
      props[prop].push_back({first, last, 0});
    }
  }

  // Aliases and named sequences: looked up by name only.
  struct Extra {
    std::string name;
    std::vector<std::uint32_t> cps;
    bool sequence;
  };
  std::vector<Extra> extras;
  {
    std::ifstream in = open(dir + "/NameAliases.txt");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      const auto f = split(line, ';');
      if (f.size() < 2) continue;
      extras.push_back({trim(f[1]), {hex(f[0])}, false});
    }
  }
  {
    std::ifstream in = open(dir + "/NamedSequences.txt");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      const auto f = split(line, ';');
      if (f.size() < 2) continue;
      Extra e{trim(f[0]), {}, true};
      std::istringstream cps(f[1]);
      std::string cp;
      while (cps >> cp) e.cps.push_back(hex(cp));
      extras.push_back(std::move(e));
    }
  }

  std::sort(names.begin(), names.end(), [](const Name& a, const Name& b) { return a.cp < b.cp; });
  std::sort(extras.begin(), extras.end(), [](const Extra& a, const Extra& b) { return a.name < b.name; });

  Blob blob;
  std::vector<std::uint32_t> name_offsets;
  for (const Name& n : names) name_offsets.push_back(blob.add(n.name));
  std::vector<std::uint32_t> extra_offsets;
  for (const Extra& e : extras) extra_offsets.push_back(blob.add(e.name));

  std::vector<std::uint32_t> by_name(names.size());
  for (std::uint32_t i = 0; i < by_name.size(); ++i) by_name[i] = i;
  std::sort(by_name.begin(), by_name.end(), [&](std::uint32_t a, std::uint32_t b) { return names[a].name < names[b].name; });

  std::ofstream out(argv[2]);
  out << "// Generated by scripts/gen_unicode_tables.cpp from the Unicode Character Database. Do not edit.\n"
      << "#include \"support/unicode_tables.hpp\"\n\nnamespace quor_skill::detail {\n\n";
  write_ranges(out, "NUMERIC_TYPE_RANGES", merge(numeric), true);
  write_ranges(out, "CASED_RANGES", merge(props["Cased"]), false);
  write_ranges(out, "CASE_IGNORABLE_RANGES", merge(props["Case_Ignorable"]), false);
  write_ranges(out, "XID_START_RANGES", merge(props["XID_Start"]), false);
  write_ranges(out, "XID_CONTINUE_RANGES", merge(props["XID_Continue"]), false);
  write_ranges(out, "CJK_IDEOGRAPH_RANGES", merge(cjk), false);
  write_ranges(out, "LOWERCASE_RANGES", merge(props["Lowercase"]), false);
  write_ranges(out, "UPPERCASE_RANGES", merge(props["Uppercase"]), false);
  write_ranges(out, "TITLECASE_RANGES", merge(titlecase), false);

  out << "const char NAME_BLOB[] =\n";
  for (std::size_t i = 0; i < blob.text.size(); i += 100) out << "\"" << blob.text.substr(i, 100) << "\"\n";
  out << ";\n\n";

  out << "const NameEntry NAMES[] = {\n";
  for (std::size_t i = 0; i < names.size(); ++i) {
    out << "{0x" << std::hex << names[i].cp << std::dec << "," << name_offsets[i] << "," << names[i].name.size() << "},\n";
  }
  out << "};\nconst std::size_t NAMES_SIZE = " << names.size() << ";\n\n";

  out << "const std::uint16_t NAMES_BY_NAME[] = {\n";
  for (std::size_t i = 0; i < by_name.size(); ++i) out << by_name[i] << ((i % 16 == 15) ? ",\n" : ",");
  out << "};\n\n";

  std::vector<std::uint32_t> seq_cps;
  out << "const ExtraName EXTRA_NAMES[] = {\n";
  for (std::size_t i = 0; i < extras.size(); ++i) {
    out << "{" << extra_offsets[i] << "," << extras[i].name.size() << "," << seq_cps.size() << ","
        << extras[i].cps.size() << "," << (extras[i].sequence ? "true" : "false") << "},\n";
    seq_cps.insert(seq_cps.end(), extras[i].cps.begin(), extras[i].cps.end());
  }
  out << "};\nconst std::size_t EXTRA_NAMES_SIZE = " << extras.size() << ";\n\n";
  out << "const char32_t EXTRA_CODE_POINTS[] = {\n";
  for (std::size_t i = 0; i < seq_cps.size(); ++i) out << "0x" << std::hex << seq_cps[i] << std::dec << ((i % 12 == 11) ? ",\n" : ",");
  out << "};\n\n}  // namespace quor_skill::detail\n";
  if (names.size() > 65535) {
    std::cerr << "too many names for a 16-bit index\n";
    return 1;
  }
  return out ? 0 : 1;
}
