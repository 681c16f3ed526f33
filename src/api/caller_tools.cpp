/*
 * Checks and stores a tool definition supplied by the caller: once the constructor has returned,
 * the capability ID and name are valid, the schemas and effects are JSON objects, and the
 * descriptor has passed the capability schema. The constructor tests the plain fields first, then
 * hashes the two schemas, then builds the descriptor carrying that hash and validates it. The
 * descriptor is rebuilt from the fields on each call and leaves out the description and the
 * handler, though equality compares both.
 */
#include "quor_skill/api/caller_tools.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

#include "api/schemas.hpp"
#include "executor/engine/vocabulary.hpp"
#include "quor_skill/api/errors.hpp"
#include "quor_skill/jsonschema/validator.hpp"
#include "support/canonical_json.hpp"
#include "quor_skill/support/errors.hpp"

namespace quor_skill::api {
namespace {

constexpr const char* BAD_CAPABILITY_ID = "CallerToolSpec capability ID is invalid.";
constexpr const char* BAD_NAME = "CallerToolSpec model-visible name is invalid.";
constexpr const char* NOT_AN_OBJECT = "CallerToolSpec schemas and effects must be JSON objects.";
constexpr const char* INVALID_SPEC = "Invalid caller tool specification: ";

void require_object(const Json& value) {
  if (!value.is_object()) throw TypeError(NOT_AN_OBJECT);
}

}  // namespace

// A handler without a shape gets a reference to one static value, so callers need no null check.
const CallerHandler::Shape& CallerHandler::shape() const noexcept {
  static const Shape EMPTY{};
  return shape_ ? *shape_ : EMPTY;
}

bool CallerHandler::empty() const noexcept { return !shape_ || std::holds_alternative<std::monostate>(*shape_); }

CallerToolSpec::CallerToolSpec(std::string capability_id, std::string name, std::string description,
                               Json input_schema, Json output_schema, Json effects, CallerHandler handler)
    : capability_id_(std::move(capability_id)),
      name_(std::move(name)),
      description_(std::move(description)),
      input_schema_(std::move(input_schema)),
      output_schema_(std::move(output_schema)),
      effects_(std::move(effects)),
      handler_(std::move(handler)) {
  if (!executor::engine::is_capability_id(capability_id_)) throw std::invalid_argument(BAD_CAPABILITY_ID);
  if (!executor::engine::is_tool_name(name_)) throw std::invalid_argument(BAD_NAME);
  require_object(input_schema_);
  require_object(output_schema_);
  require_object(effects_);
  // Has to precede descriptor(), which copies this member into the JSON being validated.
  schema_sha256_ = schema_digest(input_schema_, output_schema_);

  const Json descriptor = this->descriptor();
  const Json capability_schema = detail::load_schema(detail::CAPABILITY_SCHEMA);
  try {
    jsonschema::validate(descriptor, capability_schema);
    jsonschema::check_schema(descriptor["input_schema"]);
    jsonschema::check_schema(descriptor["output_schema"]);
  } catch (const jsonschema::Error& error) {
    ContractError refused(INVALID_SPEC + error.message());
    // Reads the active exception, so it has to run inside this handler; the schema error then
    // stays reachable as the cause of the ContractError.
    refused.set_cause(std::current_exception());
    throw refused;
  }
}

Json CallerToolSpec::descriptor() const {
  Json descriptor = Json::object();
  descriptor["capability_id"] = capability_id_;
  descriptor["name"] = name_;
  descriptor["source"] = Json{{"kind", "caller"}, {"id", CALLER_SOURCE_ID}};
  descriptor["input_schema"] = input_schema_;
  descriptor["output_schema"] = output_schema_;
  descriptor["schema_sha256"] = schema_sha256_;
  descriptor["effects"] = effects_;
  return descriptor;
}

// The schema hash is not compared because it is derived from the two schemas, which are.
bool CallerToolSpec::operator==(const CallerToolSpec& other) const {
  return capability_id_ == other.capability_id_ && name_ == other.name_ && description_ == other.description_ &&
         json_equal_strict(input_schema_, other.input_schema_) &&
         json_equal_strict(output_schema_, other.output_schema_) && json_equal_strict(effects_, other.effects_) &&
         handler_ == other.handler_;
}

}  // namespace quor_skill::api
