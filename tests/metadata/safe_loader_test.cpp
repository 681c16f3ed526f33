// The safe schema against Debian's python3-yaml: every case is loaded here
// and by yaml.load(..., Loader=yaml.CSafeLoader), both described in one
// canonical text (kind and value), and compared.
#include "metadata/safe_loader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "quor_skill/metadata.hpp"
#include "quor_skill/support/errors.hpp"
#include "quor_skill/support/json.hpp"
#include "quor_skill/support/py_json.hpp"
#include "support/text.hpp"
#include "quor_skill/yaml/error.hpp"
#include "support/python_oracle.hpp"

namespace quor_skill::metadata {
namespace {

using yaml::Value;
using yaml::ValueKind;

// "%02d" pads to two digits, so 5 gives "05". describe uses it for clock fields and offset parts,
// which isoformat() in the oracle also pads.
std::string two(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

// The year is padded to four digits because isoformat() does the same: the case 0001-01-01 would
// otherwise come out as "1-01-01" and differ.
std::string iso_date(int y, int m, int d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
  return buf;
}

// The canonical text of a value: "<Python type>:<value>", containers
// bracketed, set members sorted.
std::string describe(const Value& v) {
  // The type name keeps equal-looking values of different kinds apart: 1, 1.0 and true become
  // "int:1", "float:1.0" and "bool:True". It has to be spelled as type(v).__name__ spells it in
  // the oracle.
  const std::string type(v.python_type_name());
  switch (v.kind()) {
    case ValueKind::NONE: return type + ":None";
    case ValueKind::BOOLEAN: return type + (v.as_bool() ? ":True" : ":False");
    case ValueKind::INTEGER: return type + ":" + std::to_string(v.as_int());
    // Python has one int type, so a number beyond 64 bits carries the same type name as a small
    // one. Its decimal text is appended as it is, since std::to_string has no type wide enough for
    // it.
    case ValueKind::BIG_INT: return type + ":" + v.as_big_int();
    // The text has to equal Python's repr(), which is what the oracle prints: 1.0e+5 must read
    // "100000.0", and 1.0e+999, which overflows, "inf".
    case ValueKind::FLOATING: return type + ":" + py_float_repr(v.as_float());
    case ValueKind::STR: return type + ":" + quoted(v.as_str());
    case ValueKind::BYTES: {
      std::string hex;
      char buf[4];
      // Reading each byte as unsigned keeps values from 0x80 up at two hex digits, as bytes.hex()
      // prints them. A signed char would be widened to a negative int and print leading f digits.
      for (unsigned char c : v.as_bytes()) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        hex += buf;
      }
      return type + ":" + hex;
    }
    case ValueKind::DATE: {
      const auto& d = v.as_date();
      return type + ":" + iso_date(d.year, d.month, d.day);
    }
    case ValueKind::DATETIME: {
      const auto& d = v.as_datetime();
      std::string out = type + ":" + iso_date(d.year, d.month, d.day) + "T" + two(d.hour) + ":" + two(d.minute) +
                        ":" + two(d.second);
      // isoformat() leaves the fraction out when it is zero and otherwise prints all six digits,
      // so ".10" in the YAML, 100000 microseconds, is described as ".100000".
      if (d.microsecond != 0) {
        char buf[16];
        std::snprintf(buf, sizeof buf, ".%06d", d.microsecond);
        out += buf;
      }
      // An absent offset means a time without a zone and adds nothing, while a present offset of
      // zero still adds "+00:00". Testing the number instead of the optional would merge the two.
      if (d.utc_offset_seconds) {
        const int off = *d.utc_offset_seconds;
        // The sign is split off before dividing, or it would show up in the hours and again in the
        // minutes. For +05:30 the offset is 19800: 19800 / 3600 = 5 and 19800 % 3600 / 60 = 30.
        // For -5 it is -18000, which gives "-05:00".
        const int a = off < 0 ? -off : off;
        out += (off < 0 ? "-" : "+") + two(a / 3600) + ":" + two(a % 3600 / 60);
      }
      return out;
    }
    case ValueKind::LIST:
    case ValueKind::TUPLE: {
      const auto& items = v.kind() == ValueKind::LIST ? v.list() : v.tuple();
      std::string out = type + (v.kind() == ValueKind::LIST ? ":[" : ":(");
      // The description recurses into each item and keeps no record of what it has visited, so it
      // must not be given a value that contains itself. The cycle test further down compares
      // identities for that reason.
      for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + describe(items[i]);
      return out + (v.kind() == ValueKind::LIST ? "]" : ")");
    }
    case ValueKind::SET: {
      std::vector<std::string> members;
      // A Python set has no dependable order, so both sides describe the members first and then
      // sort the texts. Byte order of UTF-8 equals code point order, so std::sort and Python's
      // sorted() agree on non-ASCII members too.
      for (const auto& m : v.set()) members.push_back(describe(m));
      std::sort(members.begin(), members.end());
      std::string out = type + ":{";
      for (std::size_t i = 0; i < members.size(); ++i) out += (i ? ", " : "") + members[i];
      return out + "}";
    }
    case ValueKind::MAPPING: {
      std::string out = type + ":{";
      bool first = true;
      // Entries are written in the mapping's own order and the oracle walks items() in insertion
      // order. A comparison therefore also fails when the pairs are right but a merge has put them
      // in the wrong place.
      for (const auto& [key, value] : v.mapping().entries()) {
        out += (first ? "" : ", ") + describe(key) + ": " + describe(value);
        first = false;
      }
      return out + "}";
    }
  }
  return "?";
}

// What a load gives: the description, or "error:<kind>:<text>" with the
// kind named as Python names it.
std::string outcome(const std::string& text) {
  try {
    Value v = yaml_load(text);
    // The description is complete text of its own, so the value is not read again once its graph
    // is released. When yaml_load throws, v never comes into being and there is nothing to
    // release.
    std::string d = describe(v);
    yaml::release_graph(v);
    return d;
  } catch (const yaml::ConstructorError& e) {
    // Handlers are tried from top to bottom, so a constructor error gets its own label before the
    // general YAML handler can take it. Only the problem text is compared, with a missing one read
    // as empty, as in the oracle; contexts and marks are left to ErrorsCarryTheNodeMarks.
    return "error:ConstructorError:" + e.problem().value_or("");
  } catch (const yaml::YamlError& e) {
    return "error:YAMLError:" + e.problem().value_or("");
  } catch (const TypeError& e) {
    return std::string("error:TypeError:") + e.what();
  } catch (const std::invalid_argument& e) {
    return std::string("error:ValueError:") + e.what();
  } catch (const LookupError& e) {
    // One label covers two Python errors: in PyYAML an unknown !!bool word raises KeyError and an
    // empty !!int raises IndexError, and both are LookupErrors.
    return std::string("error:LookupError:") + e.what();
  }
}

// The script reads a JSON array of texts from standard input and prints one JSON string per text,
// in order. json.dumps escapes line feeds, so each result stays on one line and can be split again
// there. The test for bool has to precede the one for int, because bool is a subclass of int in
// Python; likewise ConstructorError has to be caught before MarkedYAMLError. An AttributeError is
// reported under the TypeError label.
constexpr const char* ORACLE = R"PY(
import datetime, json, sys, yaml
def describe(v):
    t = type(v).__name__
    if v is None: return t + ':None'
    if isinstance(v, bool): return t + (':True' if v else ':False')
    if isinstance(v, int): return t + ':' + str(v)
    if isinstance(v, float): return t + ':' + repr(v)
    if isinstance(v, str): return t + ':' + repr(v)
    if isinstance(v, bytes): return t + ':' + v.hex()
    if isinstance(v, (datetime.date, datetime.datetime)): return t + ':' + v.isoformat()
    if isinstance(v, list): return t + ':[' + ', '.join(describe(x) for x in v) + ']'
    if isinstance(v, tuple): return t + ':(' + ', '.join(describe(x) for x in v) + ')'
    if isinstance(v, set): return t + ':{' + ', '.join(sorted(describe(x) for x in v)) + '}'
    if isinstance(v, dict): return t + ':{' + ', '.join(describe(k) + ': ' + describe(x) for k, x in v.items()) + '}'
    return '?'
for text in json.load(sys.stdin):
    try:
        out = describe(yaml.load(text, Loader=yaml.CSafeLoader))
    except yaml.constructor.ConstructorError as e:
        out = 'error:ConstructorError:' + (e.problem or '')
    except yaml.MarkedYAMLError as e:
        out = 'error:YAMLError:' + (e.problem or '')
    except (TypeError, AttributeError) as e:
        out = 'error:TypeError:' + str(e)
    except ValueError as e:
        out = 'error:ValueError:' + str(e)
    except LookupError as e:
        out = 'error:LookupError:' + str(e)
    print(json.dumps(out))
)PY";

// Runs one Python process for the whole batch and pairs results with texts by position. GTEST_SKIP
// and the ASSERT macros return from this function only, so it must stay void, and a test that
// calls it twice goes on to its second call.
void expect_like_pyyaml(const std::vector<std::string>& texts) {
  if (!testing::python_available()) GTEST_SKIP() << "no /usr/bin/python3";
  const auto output = testing::run_python(ORACLE, Json(texts).dump());
  ASSERT_TRUE(output.has_value()) << "the oracle failed";
  std::vector<std::string> expected;
  // rest is a view into output, which outlives the loop.
  for (std::string_view rest = *output; !rest.empty();) {
    const std::size_t lf = rest.find('\n');
    expected.push_back(Json::parse(rest.substr(0, lf)).get<std::string>());
    // The last line may lack its line feed. find then gives npos, and npos + 1 would wrap to 0,
    // remove nothing and loop for ever, so the whole remainder is dropped instead.
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
  }
  // A script that stopped half-way leaves fewer results than texts. Ending here keeps expected[i]
  // below within its bounds.
  ASSERT_EQ(expected.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(outcome(texts[i]), expected[i]) << "YAML: " << texts[i];
  }
}

// Each scalar is the value of one key, so the empty scalar has a place too.
TEST(SafeSchema, ScalarsResolveAndConstructAsPyYamlDoes) {
  // The spellings sit on both sides of what the YAML 1.1 patterns accept. 017 is octal 15, while
  // 08 is no octal number and stays text. 190:20:30 is 190 * 3600 + 20 * 60 + 30 = 685230, while
  // 1:70 stays text because a base 60 place ends at 59. -9223372036854775808 is the last value
  // that fits 64 bits; 9223372036854775808 is the first above them.
  const std::vector<std::string> scalars = {
      // null
      "~", "null", "Null", "NULL", "", "nULL", "'null'",
      // YAML 1.1 booleans, exactly the listed spellings
      "yes", "No", "ON", "off", "True", "FALSE", "y", "n", "tRUE", "oN",
      // integers: binary, octal, hex, underscores, base 60, beyond 64 bits
      "0", "-0", "+42", "1_000", "0b1010", "-0b_11", "017", "0o17", "08", "0x_1F", "-0x1f", "0x", "0b", "0_",
      "190:20:30", "-1:30", "12:30", "1:70", "0:30", "1__", "12345678901234567890123", "-9223372036854775808",
      "9223372036854775808", "-0x8000000000000001",
      // floats: the exponent needs a sign and a point before it
      "1.5", "1.", ".5", "-.5", "+.5", "1e5", "1.0e+5", "1.0e5", "6.8523015e+5", "1_0.5_0", "0.1", "1.0e+999",
      "1.0e-400", "190:20:30.15", "1:00:00.5", ".inf", "-.Inf", "+.INF", ".NaN", ".nan", ".NAN", "-.nan", ".", "-",
      // timestamps
      "2001-12-14", "2000-02-29", "2001-1-1", "2001-12-14t21:59:43.10-05:00", "2001-12-14 21:59:43.10 -5",
      "2001-12-15T02:59:43.1Z", "2001-1-1 1:02:03", "2001-12-14 21:59:43.1234567 +05:30", "2001-12-14T21:59:43Z",
      "0001-01-01",
      // quoted scalars and explicit tags
      "'123'", "\"true\"", "! 123", "!!str 123", "!!int \"0x10\"", "!!int 1:-5", "!!float 1", "!!float 1:30",
      "!!float .NAN", "!!bool \"YES\"", "!!null ''", "!!timestamp 2001-1-1", "!!binary aGVsbG8=",
      "!!binary \"aGVs bG8=\"", "!!binary aGVsbG8=x", "!!str 0x10",
      // non-ASCII first characters never resolve
      "\xC3\xBF" "es", "\xEF\xBC\x91",
  };
  std::vector<std::string> texts;
  for (const auto& s : scalars) texts.push_back("v: " + s);
  // Guards against a table that has lost its rows: with no texts at all the comparison would pass
  // without comparing anything.
  ASSERT_GE(texts.size(), 40U);
  expect_like_pyyaml(texts);
}

TEST(SafeSchema, ConstructionFailuresMatchPyYaml) {
  // The expected error comes from Python, not from the notes beside the rows. A row passes
  // whenever both sides give the same outcome, so a text that loads equally on both sides would go
  // unnoticed here.
  expect_like_pyyaml({
      "v: 2001-13-01",                    // month out of range
      "v: 2001-02-29",                    // not a leap year
      "v: 2001-12-14 24:00:00",           // hour out of range
      "v: 2001-12-14 23:00:00 +24",       // offset of a whole day
      "v: 0b_",                           // nothing left after the prefix
      "v: 0x_",                           //
      "v: !!bool maybe",                  // no boolean word
      "v: !!int ''",                      // empty text
      "v: !!int 1.5",                     //
      "v: !!float abc",                   //
      "v: !!binary aGVsbG",               // incorrect padding
      "v: !!binary aGVsb",                // one more than a multiple of four
      "v: !!binary h\xC3\xA9" "llo",         // not ASCII
      "v: !!binary h\xC3\xA9\xC3\xA9" "llo", // a run of non-ASCII characters
      "v: !!timestamp nope",              //
      "v: !foo x",                        // no constructor for the tag
      "v: <<",                            // a merge key as a value
      "v: =",                             // a value key as a value
      "v: !!str [a]",                     // a scalar tag on a sequence
      "v: !!seq {a: 1}",                  //
      "v: !!map [a]",                     //
      "v: !!omap {a: 1}",                 //
      "v: !!omap [a, b]",                 //
      "v: !!pairs [{a: 1, b: 2}]",        //
      "? [a]\n: 1",                       // an unhashable key
      "? {a: 1}\n: 1",                    //
      "{<<: 1}",                          // merging a scalar
      "{<<: [{a: 1}, b]}",                // merging a list holding a scalar
  });
  // Python's bound on decimal digits: the longest run of digits counts.
  const std::string digits(4300, '7');
  // The first number has 4300 digits and is within the bound; a leading 1 makes 4301, one too
  // many. With ":5" the 4300-digit part is itself within the bound, but 60 times that part plus 5
  // has 4302 digits.
  expect_like_pyyaml({"v: " + digits, "v: 1" + digits, "v: !!int 1" + digits + "x", "v: !!int " + digits + ":5",
                      "v: !!int 1" + digits + ":5"});
}

TEST(SafeSchema, CollectionsMergesAndKeysMatchPyYaml) {
  // In the list merge the mappings are laid down last to first, then the mapping's own pairs: y:
  // 4, z: 5, x: 2, y: 3, x: 1. A repeated key keeps its first place and takes the last value,
  // which gives {y: 3, z: 5, x: 1}. By the same rule {1: a, true: b, 1.0: c} ends as {1: c}, since
  // the three keys are equal in Python. NaN keys collapse as well, because PyYAML hands out one
  // NaN object.
  expect_like_pyyaml({
      "!!set {a, b, 1}",
      "!!set {.nan, .nan}",
      "!!omap [a: 1, b: 2]",
      "!!pairs [a: 1, a: 2]",
      "{x: 1, <<: [{x: 2, y: 3}, {y: 4, z: 5}]}",
      "base: &b {a: 1, b: 2}\nderived: {<<: *b, b: 3}",
      "a: &a {x: 1, <<: *a}",
      "a: &a {<<: {y: 2}, x: 1, <<: *a}",
      "a: &a {<<: *a, x: 1, <<: {y: 2}}",
      "a: &a {x: 1, <<: [*a, {z: 3}], w: 4, <<: {v: 5}}",
      "a: &a {<<: {<<: *a, q: 1}, x: 2}",
      "{<<: {}, a: 1, <<: {b: 2}, <<: [{}, {c: 3}], d: 4}",
      "- &m {a: 1}\n- {<<: [*m, {b: 2}], c: 3}",
      "x: &m {=: 3}\ny: !!str {=: 5}",
      "{1: a, true: b, 1.0: c}",
      "{0: a, -0.0: b, false: c, 0.5: d, 2: e, 2.0: f, .inf: g, .Inf: h, -.inf: i}",
      "{~: a, null: b, 12345678901234567890123: c, 12345678901234567890123: d}",
      "{2001-12-14: a, 2001-12-14: b, 2001-12-14 1:02:03: c, 2001-12-14 1:02:03: d}",
      "{!!binary aGk=: 1, !!binary aGk=: 2, !!binary aGo=: 3}",
      "!!set {1, 1.0, true, 2, .nan, .nan, 2001-12-14}",
      "{.nan: 1, .NaN: 2}",
      "{null: a, ~: b}",
      "{2001-12-14: a, 2001-12-14 00:00:00: b}",
      "[a, [b, [c]], {d: [e]}]",
      "a: &x [1, 2]\nb: *x",
      "",
      "# only a comment",
      "--- 5",
      "[1, 2",
      "a: 1\n---\nb: 2",
      "a: 1\n...\n",
      "%YAML 1.1\n--- {a: 1}",
  });
}

TEST(SafeSchema, AliasesShareOneValue) {
  Value v = yaml_load("a: &x [1]\nb: *x\nc: &s {k: v}\nd: *s\n");
  const yaml::Mapping& m = v.mapping();
  // Equal contents would not be enough here: identity() has to show that the alias refers to the
  // anchored object itself and not to a copy of it.
  EXPECT_EQ(m.find("a")->identity(), m.find("b")->identity());
  EXPECT_EQ(m.find("c")->identity(), m.find("d")->identity());
  // m is const, yet the list reached through it can be changed: the constness covers the mapping's
  // entries, not the objects they refer to.
  m.find("a")->list().push_back(Value::integer(2));
  EXPECT_EQ(m.find("b")->list().size(), 2U) << "one object, seen through both keys";
}

TEST(SafeSchema, AnAliasInsideItsAnchorMakesACycle) {
  Value v = yaml_load("&a [*a, 1]");
  ASSERT_EQ(v.kind(), ValueKind::LIST);
  ASSERT_EQ(v.list().size(), 2U);
  // The outer list is its own first element, which works only if the anchor is known before the
  // contents are finished. Comparing identities ends at once, where describe would recurse without
  // end.
  EXPECT_EQ(v.list()[0].identity(), v.identity());
  yaml::release_graph(v);

  Value m = yaml_load("&m {self: *m}");
  EXPECT_EQ(m.mapping().find("self")->identity(), m.identity());
  yaml::release_graph(m);
}

TEST(SafeSchema, ErrorsCarryTheNodeMarks) {
  // FAIL() returns from the test, so the second load is tried only when the first one threw.
  try {
    yaml_load("a: 1\nb: !foo x\n");
    FAIL() << "no error";
  } catch (const yaml::ConstructorError& e) {
    EXPECT_EQ(e.problem(), "could not determine a constructor for the tag '!foo'");
    ASSERT_TRUE(e.problem_mark().has_value());
    EXPECT_EQ(e.problem_mark()->line, 1U);
    EXPECT_EQ(e.problem_mark()->column, 3U);
  }
  try {
    yaml_load("m:\n  <<: 5\n");
    FAIL() << "no error";
  } catch (const yaml::ConstructorError& e) {
    EXPECT_EQ(e.context(), "while constructing a mapping");
    EXPECT_EQ(e.context_mark()->line, 1U);
    EXPECT_EQ(e.problem_mark()->line, 1U);
    // The mark points at the merged value, not at its key: in "  <<: 5" the key starts at column 2
    // and the 5 stands at column 6.
    EXPECT_EQ(e.problem_mark()->column, 6U);
  }
}

TEST(SafeSchema, ChainedMergesOfAliasesAreBounded) {
  // Each level merges the previous one twice: PyYAML would copy 2^40 pairs.
  std::string text = "l0: &l0 {k: v}\n";
  // The first round appends "l1: &l1 {<<: [*l0, *l0]}", so the text grows by one short line a
  // level while the merged pairs double. Level 20 alone would copy 2^20 = 1048576 pairs, already
  // more than the 1000000 allowed.
  for (int i = 1; i <= 40; ++i) {
    const std::string name = std::to_string(i);
    const std::string previous = std::to_string(i - 1);
    text.append("l").append(name).append(": &l").append(name);
    text.append(" {<<: [*l").append(previous).append(", *l").append(previous).append("]}\n");
  }
  try {
    yaml_load(text);
    FAIL() << "no error";
  } catch (const yaml::ConstructorError& e) {
    EXPECT_EQ(e.problem(), "merged mappings copy more than 1000000 entries");
  }
  // A few levels stay well inside the bound and merge as usual.
  Value small = yaml_load("a: &a {k: v}\nb: &b {<<: [*a, *a]}\nc: {<<: [*b, *b]}\n");
  // b receives k twice and c receives it again through both aliases, but all copies share one key,
  // so a single entry is left.
  EXPECT_EQ(small.mapping().find("c")->mapping().size(), 1U);
}

TEST(SafeSchema, IntegersOfMoreThan4300DecimalDigitsFailInEveryBase) {
  // Integers are held as decimal text, which Python refuses to make beyond
  // 4300 digits; the bound also keeps long digit runs from costing quadratic time.
  struct Case {
    std::string scalar;
    bool fits;
    const char* why;
  };
  // Three of the failing rows are the same number written differently: 3600 hex digits f, 14400
  // binary ones and 4800 octal sevens are all 14400 one bits, or 4335 decimal digits. In the base
  // 60 row each ":59" adds about 1.78 digits, so 2500 of them give 4446.
  const std::vector<Case> cases = {
      {"0x" + std::string(3500, 'f'), true, "14000 bits: 4215 digits"},
      {"0x" + std::string(3600, 'f'), false, "14400 bits: 4335 digits"},
      {"0b" + std::string(14400, '1'), false, "binary"},
      {"0" + std::string(4800, '7'), false, "octal"},
      {"0x" + std::string(100000, '0') + "1", true, "leading zeros do not count"},
      {"1" + [] { std::string s; for (int i = 0; i < 2500; ++i) s += ":59"; return s; }(), false, "base 60"},
  };
  for (const auto& c : cases) {
    const std::string text = "v: " + c.scalar;
    if (c.fits) {
      EXPECT_NO_THROW(yaml_load(text)) << c.why;
    } else {
      try {
        yaml_load(text);
        ADD_FAILURE() << c.why << ": loaded";
      } catch (const std::invalid_argument& e) {
        // The text has to be Python's own, since outcome compares the message of a ValueError word
        // for word.
        EXPECT_EQ(std::string(e.what()),
                  "Exceeds the limit (4300 digits) for integer string conversion; use sys.set_int_max_str_digits() "
                  "to increase the limit")
            << c.why;
      }
    }
  }
  // 20000 one bits make 6021 decimal digits, so the YAML load fails. parse_frontmatter does not
  // pass the error on, and v holds the scalar as it was written.
  EXPECT_EQ(parse_frontmatter("---\nv: 0b" + std::string(20000, '1') + "\n---\nb").frontmatter.mapping().find("v")->as_str(),
            "0b" + std::string(20000, '1'))
      << "the Lantern parser falls back to the line reading";
}

TEST(SafeSchema, LargeMappingsSetsAndMergesKeepPythonsKeys) {
  // Many number keys, set members and merge keys in one mapping each.
  constexpr int COUNT = 5000;
  std::string numbers = "{";
  std::string set = "!!set {";
  std::string merges = "{";
  for (int i = 0; i < COUNT; ++i) {
    const std::string k = std::to_string(i);
    // Each number is followed by its float twin, as in "7: a, 7.0: b". The two are equal in
    // Python, so the float must not add an entry.
    numbers.append(k).append(": a, ").append(k).append(".0: b, ");
    set.append("k").append(k).append(", ");
    // Every round adds a merge key of its own, so the mapping carries 5000 separate "<<" keys in
    // between its ordinary ones.
    merges.append("<<: {m").append(k).append(": 1}, k").append(k).append(": 2, ");
  }
  numbers += ".nan: x, .nan: y}";
  set += "k0}";
  merges += "m0: 3}";
  Value n = yaml_load(numbers);
  // The 5000 floats fall on their integer keys and the two NaN keys on each other, which leaves
  // 5000 + 1 entries.
  ASSERT_EQ(n.mapping().size(), static_cast<std::size_t>(COUNT + 1));
  EXPECT_EQ(n.mapping().entries()[7].first.as_int(), 7) << "the first key stays";
  EXPECT_EQ(n.mapping().entries()[7].second.as_str(), "b") << "the last value wins";
  EXPECT_EQ(n.mapping().entries().back().second.as_str(), "y") << "one NaN key";
  Value s = yaml_load(set);
  EXPECT_EQ(s.set().size(), static_cast<std::size_t>(COUNT));
  Value m = yaml_load(merges);
  const yaml::Mapping& merged = m.mapping();
  // The entries are m0 to m4999 and k0 to k4999. The closing "m0: 3" changes a merged value and
  // adds no entry, so k0 comes right after the 5000 merged keys.
  ASSERT_EQ(merged.size(), static_cast<std::size_t>(2 * COUNT));
  EXPECT_EQ(merged.entries()[1].first.as_str(), "m1") << "merged pairs go first, in order";
  EXPECT_EQ(merged.entries()[COUNT].first.as_str(), "k0");
  EXPECT_EQ(merged.find("m0")->as_int(), 3) << "the mapping's own key wins";
  EXPECT_EQ(merged.find("k5")->as_int(), 2);
}

TEST(SafeSchema, DeepNestingFailsWithoutExhaustingTheStack) {
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // The two depths lie on either side of the composer's bound, 5000 beyond it and 900 within it.
  // The exact bound is not pinned here.
  EXPECT_THROW(yaml_load(deep), yaml::NestingError);
  // Deep but within the composer's bound: built without recursion.
  const std::string fine = std::string(900, '[') + std::string(900, ']');
  Value v = yaml_load(fine);
  EXPECT_EQ(v.kind(), ValueKind::LIST);
}

}  // namespace
}  // namespace quor_skill::metadata
