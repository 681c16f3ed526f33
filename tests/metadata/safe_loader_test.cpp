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
#include "quor_skill/support/text.hpp"
#include "quor_skill/yaml/error.hpp"
#include "support/python_oracle.hpp"

namespace quor_skill::metadata {
namespace {

using yaml::Value;
using yaml::ValueKind;

std::string two(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

std::string iso_date(int y, int m, int d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
  return buf;
}

// The canonical text of a value: "<Python type>:<value>", containers
// bracketed, set members sorted.
std::string describe(const Value& v) {
  const std::string type(v.python_type_name());
  switch (v.kind()) {
    case ValueKind::null: return type + ":None";
    case ValueKind::boolean: return type + (v.as_bool() ? ":True" : ":False");
    case ValueKind::integer: return type + ":" + std::to_string(v.as_int());
    case ValueKind::big_int: return type + ":" + v.as_big_int();
    case ValueKind::floating: return type + ":" + py_float_repr(v.as_float());
    case ValueKind::str: return type + ":" + quoted(v.as_str());
    case ValueKind::bytes: {
      std::string hex;
      char buf[4];
      for (unsigned char c : v.as_bytes()) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        hex += buf;
      }
      return type + ":" + hex;
    }
    case ValueKind::date: {
      const auto& d = v.as_date();
      return type + ":" + iso_date(d.year, d.month, d.day);
    }
    case ValueKind::datetime: {
      const auto& d = v.as_datetime();
      std::string out = type + ":" + iso_date(d.year, d.month, d.day) + "T" + two(d.hour) + ":" + two(d.minute) +
                        ":" + two(d.second);
      if (d.microsecond != 0) {
        char buf[16];
        std::snprintf(buf, sizeof buf, ".%06d", d.microsecond);
        out += buf;
      }
      if (d.utc_offset_seconds) {
        const int off = *d.utc_offset_seconds;
        const int a = off < 0 ? -off : off;
        out += (off < 0 ? "-" : "+") + two(a / 3600) + ":" + two(a % 3600 / 60);
      }
      return out;
    }
    case ValueKind::list:
    case ValueKind::tuple: {
      const auto& items = v.kind() == ValueKind::list ? v.list() : v.tuple();
      std::string out = type + (v.kind() == ValueKind::list ? ":[" : ":(");
      for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + describe(items[i]);
      return out + (v.kind() == ValueKind::list ? "]" : ")");
    }
    case ValueKind::set: {
      std::vector<std::string> members;
      for (const auto& m : v.set()) members.push_back(describe(m));
      std::sort(members.begin(), members.end());
      std::string out = type + ":{";
      for (std::size_t i = 0; i < members.size(); ++i) out += (i ? ", " : "") + members[i];
      return out + "}";
    }
    case ValueKind::mapping: {
      std::string out = type + ":{";
      bool first = true;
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
    std::string d = describe(v);
    yaml::release_graph(v);
    return d;
  } catch (const yaml::ConstructorError& e) {
    return "error:ConstructorError:" + e.problem().value_or("");
  } catch (const yaml::YamlError& e) {
    return "error:YAMLError:" + e.problem().value_or("");
  } catch (const TypeError& e) {
    return std::string("error:TypeError:") + e.what();
  } catch (const std::invalid_argument& e) {
    return std::string("error:ValueError:") + e.what();
  } catch (const LookupError& e) {
    return std::string("error:LookupError:") + e.what();
  }
}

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

void expect_like_pyyaml(const std::vector<std::string>& texts) {
  if (!testing::python_available()) GTEST_SKIP() << "no /usr/bin/python3";
  const auto output = testing::run_python(ORACLE, Json(texts).dump());
  ASSERT_TRUE(output.has_value()) << "the oracle failed";
  std::vector<std::string> expected;
  for (std::string_view rest = *output; !rest.empty();) {
    const std::size_t lf = rest.find('\n');
    expected.push_back(Json::parse(rest.substr(0, lf)).get<std::string>());
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
  }
  ASSERT_EQ(expected.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(outcome(texts[i]), expected[i]) << "YAML: " << texts[i];
  }
}

// Each scalar is the value of one key, so the empty scalar has a place too.
TEST(SafeSchema, ScalarsResolveAndConstructAsPyYamlDoes) {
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
  ASSERT_GE(texts.size(), 40U);
  expect_like_pyyaml(texts);
}

TEST(SafeSchema, ConstructionFailuresMatchPyYaml) {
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
}

TEST(SafeSchema, CollectionsMergesAndKeysMatchPyYaml) {
  expect_like_pyyaml({
      "!!set {a, b, 1}",
      "!!set {.nan, .nan}",
      "!!omap [a: 1, b: 2]",
      "!!pairs [a: 1, a: 2]",
      "{x: 1, <<: [{x: 2, y: 3}, {y: 4, z: 5}]}",
      "base: &b {a: 1, b: 2}\nderived: {<<: *b, b: 3}",
      "a: &a {x: 1, <<: *a}",
      "- &m {a: 1}\n- {<<: [*m, {b: 2}], c: 3}",
      "x: &m {=: 3}\ny: !!str {=: 5}",
      "{1: a, true: b, 1.0: c}",
      "{.nan: 1, .NaN: 2}",
      "{null: a, ~: b}",
      "{2001-12-14: a, 2001-12-14 00:00:00: b}",
      "[a, [b, [c]], {d: [e]}]",
      "a: &x [1, 2]\nb: *x",
      "",
      "# only a comment",
      "--- 5",
      "[1, 2",
  });
}

TEST(SafeSchema, AliasesShareOneValue) {
  Value v = yaml_load("a: &x [1]\nb: *x\nc: &s {k: v}\nd: *s\n");
  const yaml::Mapping& m = v.mapping();
  EXPECT_EQ(m.find("a")->identity(), m.find("b")->identity());
  EXPECT_EQ(m.find("c")->identity(), m.find("d")->identity());
  m.find("a")->list().push_back(Value::integer(2));
  EXPECT_EQ(m.find("b")->list().size(), 2U) << "one object, seen through both keys";
}

TEST(SafeSchema, AnAliasInsideItsAnchorMakesACycle) {
  Value v = yaml_load("&a [*a, 1]");
  ASSERT_EQ(v.kind(), ValueKind::list);
  ASSERT_EQ(v.list().size(), 2U);
  EXPECT_EQ(v.list()[0].identity(), v.identity());
  yaml::release_graph(v);

  Value m = yaml_load("&m {self: *m}");
  EXPECT_EQ(m.mapping().find("self")->identity(), m.identity());
  yaml::release_graph(m);
}

TEST(SafeSchema, ErrorsCarryTheNodeMarks) {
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
    EXPECT_EQ(e.problem_mark()->column, 6U);
  }
}

TEST(SafeSchema, ChainedMergesOfAliasesAreBounded) {
  // Each level merges the previous one twice: PyYAML would copy 2^40 pairs.
  std::string text = "l0: &l0 {k: v}\n";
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
  EXPECT_EQ(small.mapping().find("c")->mapping().size(), 1U);
}

TEST(SafeSchema, DeepNestingFailsWithoutExhaustingTheStack) {
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  EXPECT_THROW(yaml_load(deep), yaml::NestingError);
  // Deep but within the composer's bound: built without recursion.
  const std::string fine = std::string(900, '[') + std::string(900, ']');
  Value v = yaml_load(fine);
  EXPECT_EQ(v.kind(), ValueKind::list);
}

TEST(SafeSchema, LenientBase64SkipsForeignCharactersAndStopsAtPadding) {
  struct Case {
    std::string input;
    std::string expected;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"aGVsbG8=", "hello", "a padded quantum"},
      {"aGVs\nbG8=", "hello", "line breaks are skipped"},
      {"aGVsbG8=trailing", "hello", "a completing pad ends the data"},
      {"aGVsbA==", "hell", "two pads"},
      {"a=GVsbA==", "hell", "a pad too early is ignored"},
      {"", "", "nothing"},
      {"!!!!", "", "only foreign characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::decode_base64_lenient(c.input), c.expected) << c.why;
  EXPECT_THROW(detail::decode_base64_lenient("aGVsbG"), std::invalid_argument);
}

}  // namespace
}  // namespace quor_skill::metadata
