/*
 * Checks how capability descriptors and the schemas advertised from them are validated, matched,
 * looked up, copied and measured. The validity tests are tables in which each case edits a freshly
 * made valid value, so the verdict can be traced to that edit. A digest covers both schemas, which
 * is why set_schemas replaces them and the digest together, while cases that edit a schema in
 * place leave the old digest behind. The remaining tests call the lookup, copy and size helpers
 * directly, including with input that they must refuse.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

#include "executor/validation_fixtures.hpp"

namespace quor_skill::executor::engine {
namespace {

using testing::advertised;
using testing::DescriptorSpec;
using testing::FakeTools;
using testing::make_descriptor;
using testing::parse;

// Replaces both schemas and recomputes the digest, so only the schemas differ.
void set_schemas(Json& value, Json input_schema, Json output_schema) {
  // The digest has to be taken first, because the next two lines move the schemas away.
  value["schema_sha256"] = schema_digest(input_schema, output_schema);
  value["input_schema"] = std::move(input_schema);
  value["output_schema"] = std::move(output_schema);
}

// One edit to a valid descriptor and the verdict expected after it; an edit that does nothing
// checks the starting value itself.
struct Case {
  std::function<void(Json&)> change;
  bool expected;
  const char* why;
};

void expect_descriptor_cases(const DescriptorSpec& spec, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Built anew for each case, so an edit cannot carry over into the next one.
    Json descriptor = make_descriptor(spec);
    c.change(descriptor);
    // The requested id comes from the spec and not from the edited descriptor, so a case that
    // rewrites capability_id produces a mismatch and does not change both sides together.
    EXPECT_EQ(descriptor_valid(descriptor, spec.capability_id), c.expected) << c.why;
  }
}

TEST(DescriptorValid, RequiresExactlyTheSevenMembersAndTheRequestedId) {
  // The untouched descriptor comes first: because it passes, each refusal after it can be put down
  // to its own edit. An extra member is refused just like a missing one, so the set of keys is
  // closed.
  expect_descriptor_cases({}, {
      {[](Json&) {}, true, "a complete built-in descriptor"},
      {[](Json& d) { d["description"] = "x"; }, false, "an eighth member"},
      {[](Json& d) { d.erase("effects"); }, false, "a missing member"},
      {[](Json& d) { d["capability_id"] = "workspace.write@2"; }, false, "another capability id"},
      {[](Json& d) { d["capability_id"] = 1; }, false, "a non-string id"},
  });
}

TEST(DescriptorValid, ToolNamesAreOneToSixtyFourLowerCaseCharacters) {
  // The first letter counts towards the limit: "a" and 63 times "b" make 64 characters and pass,
  // one more fails. The trailing line feed is a case of its own because in some regex dialects $
  // also matches just before a final newline.
  expect_descriptor_cases({}, {
      {[](Json& d) { d["name"] = "a" + std::string(63, 'b'); }, true, "64 characters"},
      {[](Json& d) { d["name"] = "a" + std::string(64, 'b'); }, false, "65 characters"},
      {[](Json& d) { d["name"] = "1tool"; }, false, "a digit first"},
      {[](Json& d) { d["name"] = "_tool"; }, false, "an underscore first"},
      {[](Json& d) { d["name"] = "Tool"; }, false, "an upper-case letter"},
      {[](Json& d) { d["name"] = "my-tool"; }, false, "a hyphen"},
      {[](Json& d) { d["name"] = "my.tool"; }, false, "a dot"},
      {[](Json& d) { d["name"] = "tool\n"; }, false, "a trailing line feed"},
      {[](Json& d) { d["name"] = ""; }, false, "empty"},
  });
}

TEST(DescriptorValid, SourcesNeedAKnownKindAndANonEmptyId) {
  // The id is tested for emptiness without trimming, so a single space passes. The kind is
  // compared with its letter case, and the source may hold nothing besides these two members.
  expect_descriptor_cases({}, {
      {[](Json& d) { d["source"]["extra"] = 1; }, false, "a third member"},
      {[](Json& d) { d["source"]["id"] = ""; }, false, "an empty id"},
      {[](Json& d) { d["source"]["id"] = " "; }, true, "an id of one space"},
      {[](Json& d) { d["source"]["kind"] = "BUILTIN_WORKSPACE"; }, false, "a kind in upper case"},
      {[](Json& d) { d["source"] = "builtin_workspace"; }, false, "not an object"},
  });
}

TEST(DescriptorValid, SchemasMustPassTheMetaSchemaAndTheirDigest) {
  // Cases that go through set_schemas carry a matching digest, so a refusal there comes from the
  // schema itself. The title case is the reverse: the schema is still well formed, but the digest
  // no longer belongs to it.
  expect_descriptor_cases({}, {
      {[](Json& d) { set_schemas(d, Json::object(), Json::object()); }, true, "empty schemas"},
      {[](Json& d) { set_schemas(d, parse(R"({"type":"thing"})"), Json::object()); }, false, "an unknown type name"},
      {[](Json& d) { set_schemas(d, Json::object(), parse(R"({"minimum":"1"})")); }, false, "a bad output schema"},
      {[](Json& d) { set_schemas(d, Json::object(), parse(R"({"pattern":"("})")); }, false,
       "a pattern that does not compile"},
      {[](Json& d) { d["input_schema"] = true; }, false, "a boolean schema is not an object"},
      {[](Json& d) { d["input_schema"]["title"] = "changed"; }, false, "a digest of other schemas"},
      {[](Json& d) { d["schema_sha256"] = d["schema_sha256"].get<std::string>().substr(1); }, false, "63 digits"},
      {[](Json& d) {
         // Upper case keeps the same hexadecimal value, so this refusal shows that the digest is
         // compared as text and must be in lower case.
         std::string upper = d["schema_sha256"];
         // toupper is defined for unsigned char values and EOF, so a plain char that may be
         // negative is converted first.
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         d["schema_sha256"] = upper;
       },
       false, "the right digest in upper case"},
  });
}

TEST(DescriptorValid, EffectsAndTheirCrossRules) {
  // network_access must be a real boolean, so 0 and "false" are both refused. Other values are
  // fine alone but not in combination: retry by idempotency_key fails with this descriptor's own
  // idempotency and passes once that is set to "intrinsic".
  expect_descriptor_cases({}, {
      {[](Json& d) { d["effects"]["network_access"] = 0; }, false, "network access 0"},
      {[](Json& d) { d["effects"]["network_access"] = "false"; }, false, "network access as text"},
      {[](Json& d) { d["effects"]["network_access"] = true; }, false, "built-in with network access"},
      {[](Json& d) { d["effects"]["cancellation"] = "cooperative"; }, false, "built-in, cooperative"},
      {[](Json& d) { d["effects"]["sandbox"] = "caller_managed"; }, false, "built-in, caller-managed sandbox"},
      {[](Json& d) { d["effects"]["side_effect"] = "delete"; }, false, "an unknown side effect"},
      {[](Json& d) { d["effects"]["extra"] = 1; }, false, "a seventh effect"},
      {[](Json& d) { d["effects"]["retry"] = "idempotency_key"; }, false, "a key retry without idempotency"},
      {[](Json& d) {
         d["effects"]["retry"] = "idempotency_key";
         d["effects"]["idempotency"] = "intrinsic";
       },
       true, "a key retry with intrinsic idempotency"},
  });
  // The source kind selects the cross-rules. A caller descriptor may not require a sandbox or
  // promise a hard deadline, but it may declare network access, which the built-in one above may
  // not.
  DescriptorSpec caller{.capability_id = "host.tool@1", .name = "host_tool", .source_kind = "caller"};
  expect_descriptor_cases(caller, {
      {[](Json&) {}, true, "a caller descriptor"},
      {[](Json& d) { d["effects"]["sandbox"] = "required"; }, false, "caller, sandbox required"},
      {[](Json& d) { d["effects"]["cancellation"] = "hard_deadline"; }, false, "caller, hard deadline"},
      {[](Json& d) { d["effects"]["cancellation"] = "non_hard_cancellable"; }, true, "caller, non-hard"},
      {[](Json& d) { d["effects"]["network_access"] = true; }, true, "network access is admission's concern"},
  });
  DescriptorSpec mcp{.capability_id = "mcp.fetch@1", .name = "fetch", .source_kind = "mcp"};
  expect_descriptor_cases(mcp, {
      {[](Json& d) {
         // Combines a required sandbox, refused for a caller, with network access, refused for a
         // built-in, and still passes for this kind.
         d["effects"]["sandbox"] = "required";
         d["effects"]["network_access"] = true;
       },
       true, "mcp has no cross-rule; call admission refuses it later"},
  });
}

TEST(DescriptorValid, DigestFailuresPassThrough) {
  Json descriptor = make_descriptor();
  // A Json string accepts bytes unchecked, and 0xff cannot occur in UTF-8, so the trouble starts
  // when the digest encodes the schema. descriptor_valid lets that exception through to its
  // caller.
  descriptor["input_schema"]["title"] = std::string("\xff");
  // A value that cannot be encoded is no verdict of the descriptor's rules.
  EXPECT_ANY_THROW(descriptor_valid(descriptor, "workspace.write@1"));
}

TEST(AdvertisedSchemaValid, RequiresExactlyTheFiveMembers) {
  const Json descriptor = make_descriptor();
  struct AdvertisedCase {
    std::function<void(Json&)> change;
    bool expected;
    const char* why;
  };
  // An advertised schema is the descriptor without effects and source. Putting either of them back
  // makes it invalid even though the values are copied from the valid descriptor.
  const std::vector<AdvertisedCase> cases = {
      {[](Json&) {}, true, "the projection of a valid descriptor"},
      {[](Json& s) { s["description"] = "x"; }, false, "a sixth member"},
      {[&](Json& s) { s["effects"] = descriptor["effects"]; }, false, "effects"},
      {[&](Json& s) { s["source"] = descriptor["source"]; }, false, "a source"},
      {[](Json& s) { s.erase("schema_sha256"); }, false, "no digest"},
      {[](Json& s) { s["capability_id"] = "other@1"; }, false, "another id"},
      {[](Json& s) { s["name"] = "Bad"; }, false, "a bad name"},
      {[](Json& s) { set_schemas(s, parse(R"({"type":5})"), Json::object()); }, false, "a bad schema"},
      {[](Json& s) { s["output_schema"]["title"] = "x"; }, false, "a stale digest"},
      {[](Json& s) { s["output_schema"]["title"] = std::string("\xff"); }, false,
       "a digest failure makes the schema invalid here"},
  };
  for (const auto& c : cases) {
    Json schema = advertised(descriptor);
    c.change(schema);
    // Differs from descriptor_valid on a digest that cannot be computed: the same 0xff title that
    // makes descriptor_valid throw gives a plain false here.
    EXPECT_EQ(advertised_schema_valid("workspace.write@1", schema), c.expected) << c.why;
  }
}

TEST(SchemaMatchesDescriptor, ComparesTheFiveSharedMembersAsJsonValues) {
  const Json descriptor = make_descriptor();
  EXPECT_TRUE(schema_matches_descriptor(advertised(descriptor), descriptor));

  // Member order and 10 against 10.0 vanish in the owned copies.
  DescriptorSpec spec;
  // The digest is one of the five compared members, so it too must come out the same for both
  // spellings of the schema, 10 with type first and 10.0 with type last.
  spec.input_schema = parse(R"({"type":"object","maxProperties":10})");
  DescriptorSpec reordered = spec;
  reordered.input_schema = parse(R"({"maxProperties":10.0,"type":"object"})");
  EXPECT_TRUE(schema_matches_descriptor(owned_mapping(advertised(make_descriptor(reordered))),
                                        owned_mapping(make_descriptor(spec))));

  Json renamed = advertised(descriptor);
  renamed["name"] = "other_name";
  EXPECT_FALSE(schema_matches_descriptor(renamed, descriptor));
  // The descriptor still has an object under this key, so comparing it with null gives a mismatch
  // and no exception.
  Json missing = advertised(descriptor);
  missing.erase("output_schema");
  EXPECT_FALSE(schema_matches_descriptor(missing, descriptor)) << "a missing member reads as null";
}

TEST(DescriptorFor, ReturnsOnlyTheRuntimesMappings) {
  FakeTools tools;
  tools.descriptors["workspace.write@1"] = make_descriptor();
  const auto found = descriptor_for(tools, "workspace.write@1");
  // Ends the test here if nothing was found, since the next line dereferences the optional.
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, tools.descriptors["workspace.write@1"]);
  EXPECT_FALSE(descriptor_for(tools, "missing@1").has_value());

  // From here on the hook answers in place of the descriptors table, so the id that was found
  // above now gives whatever the hook returns or throws.
  tools.capability_hook = [](const std::string&) -> std::optional<Json> { return Json::array({1}); };
  EXPECT_FALSE(descriptor_for(tools, "workspace.write@1").has_value()) << "a sequence is no descriptor";
  tools.capability_hook = [](const std::string&) -> std::optional<Json> { throw std::runtime_error("registry"); };
  EXPECT_FALSE(descriptor_for(tools, "workspace.write@1").has_value()) << "a failing registry gives none";
  tools.capability_hook = [](const std::string&) -> std::optional<Json> {
    throw std::system_error(asio::error::operation_aborted);
  };
  // Nothing here is awaited, so an abort from the registry is its own failure, not the task's cancellation.
  EXPECT_FALSE(descriptor_for(tools, "workspace.write@1").has_value()) << "an internal abort gives none";
}

TEST(OwnedCopies, CanonicaliseAndRefuseWhatIsNotJson) {
  // Whole-valued floats become integers in the copy, so 1.0 turns into 1 and -0.0 into 0, while
  // 2.5 and true stay as they are.
  const Json source = parse(R"({"a":[1.0,-0.0,2.5],"b":true})");
  Json owned = owned_mapping(source);
  EXPECT_EQ(owned.dump(), R"({"a":[1,0,2.5],"b":true})");
  // Overwrites the whole list in the copy; the source must still have its three elements.
  owned["a"] = 0;
  EXPECT_EQ(source["a"].size(), 3u) << "the copy shares nothing with its source";

  // Catches invalid_argument alone, so an exception of another type escapes and fails the test. A
  // call that does not throw returns a text that matches none of the expected messages.
  const auto message_of = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The NaN sits in an array inside an object, so the check has to reach nested leaves and not
  // just the top level.
  EXPECT_EQ(message_of([&] { owned_json({{"x", Json::array({nan})}}); }), "non-finite JSON number");
  EXPECT_EQ(message_of([&] { owned_json({{"x", Json::binary({1})}}); }), "value is not JSON-compatible");
  // A list and a text are valid JSON, so they are refused for not being objects, with a message of
  // their own.
  EXPECT_EQ(message_of([] { owned_mapping(Json::array({1})); }), "value is not a JSON object");
  EXPECT_EQ(message_of([] { owned_mapping(Json("text")); }), "value is not a JSON object");
}

TEST(WireSize, CountsTheAsciiEscapedCompactText) {
  EXPECT_EQ(wire_size({{"a", "é"}}), 14u) << R"({"a":"\u00e9"})";
  EXPECT_EQ(wire_size({{"a", 1.0}}), 9u) << R"({"a":1.0}: not canonicalised)";
  EXPECT_EQ(wire_size({{"a", "😀"}}), 20u) << "two escaped surrogate halves";
  EXPECT_EQ(wire_size(Json()), 4u) << "null";
  // wire_text sorts members by key, so "a" comes out first although "b" was parsed first.
  EXPECT_EQ(wire_text(parse(R"({"b":1,"a":[true]})")), R"({"a":[true],"b":1})");
}

}  // namespace
}  // namespace quor_skill::executor::engine
