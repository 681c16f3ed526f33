/*
 * Assembles JSON records describing the workspace's list, read, write and command capabilities.
 * Small schema helpers feed the argument and result builders, and each pair of schemas is then
 * digested and joined with a name, a source and effects. The name table and the finished set live
 * in function-local statics, while the other builders return a new value on each call. Since the
 * digest is computed from both schemas, editing either one also changes the published digest.
 */
#include "workspace/descriptors.hpp"

#include <optional>
#include <utility>

#include "support/canonical_json.hpp"

namespace quor_skill::workspace::detail {
namespace {

Json typed(const char* type) {
  Json schema = Json::object();
  schema["type"] = type;
  return schema;
}

// Writes "type" as an array such as ["integer", "null"], which JSON Schema reads as either type
// being allowed.
Json typed_union(const char* first, const char* second) {
  Json schema = Json::object();
  schema["type"] = Json::array({first, second});
  return schema;
}

// "type" "object", then "additionalProperties" where given, "required" and
// "properties", the order every schema here keeps.
Json object_schema(std::optional<bool> additional, Json required, Json properties) {
  Json schema = typed("object");
  // Without a value the key is left out, and JSON Schema then allows extra properties. The result
  // schemas do this, while the argument schemas pass false and so refuse unknown keys.
  if (additional) schema["additionalProperties"] = *additional;
  schema["required"] = std::move(required);
  schema["properties"] = std::move(properties);
  return schema;
}

Json non_empty_string() {
  Json schema = typed("string");
  schema["minLength"] = 1;
  return schema;
}

// Only the path must be non-empty; content may be "", so an empty file can be written.
Json write_arguments() {
  Json properties = Json::object();
  properties["path"] = non_empty_string();
  properties["content"] = typed("string");
  return object_schema(false, Json::array({"path", "content"}), std::move(properties));
}

// The minimum of one item matches the check in execute_command, which refuses an empty argv as
// well. Single items may be empty strings.
Json command_arguments() {
  Json argv = typed("array");
  argv["minItems"] = 1;
  argv["items"] = typed("string");
  Json properties = Json::object();
  properties["argv"] = std::move(argv);
  properties["cwd"] = typed("string");
  return object_schema(false, Json::array({"argv", "cwd"}), std::move(properties));
}

// Has to match the object that list_files builds, so a key renamed there must be renamed here.
Json list_result() {
  Json file_properties = Json::object();
  file_properties["path"] = typed("string");
  file_properties["size_bytes"] = typed("integer");
  Json files = typed("array");
  files["items"] = object_schema(std::nullopt, Json::array({"path", "size_bytes"}), std::move(file_properties));
  Json properties = Json::object();
  properties["path"] = typed("string");
  properties["files"] = std::move(files);
  properties["truncated"] = typed("boolean");
  return object_schema(std::nullopt, Json::array({"path", "files", "truncated"}), std::move(properties));
}

// byte_count is the size of the whole file, so it can exceed the length of content when truncated
// is true.
Json read_result() {
  Json properties = Json::object();
  properties["path"] = typed("string");
  properties["content"] = typed("string");
  properties["byte_count"] = typed("integer");
  properties["truncated"] = typed("boolean");
  return object_schema(std::nullopt, Json::array({"path", "content", "byte_count", "truncated"}),
                       std::move(properties));
}

Json write_result() {
  Json properties = Json::object();
  properties["path"] = typed("string");
  properties["bytes_written"] = typed("integer");
  properties["overwritten"] = typed("boolean");
  return object_schema(std::nullopt, Json::array({"path", "bytes_written", "overwritten"}), std::move(properties));
}

// Four of the seven properties are optional here, although execute_command fills in all of them.
// It also throws rather than return a null exit_code or duration_ms.
Json command_result() {
  Json properties = Json::object();
  properties["exit_code"] = typed_union("integer", "null");
  properties["stdout"] = typed("string");
  properties["stderr"] = typed("string");
  properties["duration_ms"] = typed_union("number", "null");
  properties["timed_out"] = typed("boolean");
  properties["stdout_truncated"] = typed("boolean");
  properties["stderr_truncated"] = typed("boolean");
  return object_schema(std::nullopt, Json::array({"exit_code", "stdout", "stderr"}), std::move(properties));
}

Json descriptor(std::string_view id, Json input_schema, Json output_schema, std::string_view side_effect) {
  // The digest has to be taken before the schemas are moved into the descriptor below, since a
  // moved-from value no longer holds the schema.
  std::string digest = schema_sha256(input_schema, output_schema);
  Json d = Json::object();
  d["capability_id"] = id;
  // at() throws for an id that capability_names() lacks, so a new capability needs its name there
  // first.
  d["name"] = capability_names().at(std::string(id));
  d["source"] = source();
  d["input_schema"] = std::move(input_schema);
  d["output_schema"] = std::move(output_schema);
  d["schema_sha256"] = std::move(digest);
  d["effects"] = effects(side_effect);
  return d;
}

}  // namespace

const Json& capability_names() {
  static const Json names = [] {
    Json n = Json::object();
    n[std::string(LIST_CAPABILITY)] = "workspace_list";
    n[std::string(READ_CAPABILITY)] = "workspace_read";
    n[std::string(WRITE_CAPABILITY)] = "workspace_write";
    n[std::string(COMMAND_CAPABILITY)] = "workspace_execute_command";
    return n;
  }();
  return names;
}

Json source() {
  Json s = Json::object();
  s["kind"] = SOURCE_KIND;
  s["id"] = SOURCE_ID;
  return s;
}

Json effects(std::string_view side_effect) {
  // The match is exact: any text other than "read" gets idempotency "none" and retry "never".
  const bool read = side_effect == "read";
  Json e = Json::object();
  e["side_effect"] = side_effect;
  e["idempotency"] = read ? "intrinsic" : "none";
  e["retry"] = read ? "safe" : "never";
  e["cancellation"] = "hard_deadline";
  e["sandbox"] = "required";
  e["network_access"] = false;
  return e;
}

// With false, "required" is still written, as an empty array, and the path has no minimum length,
// so {} and {"path": ""} both validate.
Json path_schema(bool required) {
  Json path = typed("string");
  if (required) path["minLength"] = 1;
  Json properties = Json::object();
  properties["path"] = std::move(path);
  return object_schema(false, required ? Json::array({"path"}) : Json::array(), std::move(properties));
}

Json canonical_schema_json(const Json& value) { return canonical_json(value, NON_FINITE_SCHEMA_NUMBER); }

std::string schema_sha256(const Json& input_schema, const Json& output_schema) {
  return schema_digest(input_schema, output_schema, NON_FINITE_SCHEMA_NUMBER);
}

Json capability_descriptors() {
  Json all = Json::object();
  all[std::string(LIST_CAPABILITY)] = descriptor(LIST_CAPABILITY, path_schema(false), list_result(), "read");
  all[std::string(READ_CAPABILITY)] = descriptor(READ_CAPABILITY, path_schema(true), read_result(), "read");
  all[std::string(WRITE_CAPABILITY)] = descriptor(WRITE_CAPABILITY, write_arguments(), write_result(), "write");
  all[std::string(COMMAND_CAPABILITY)] =
      descriptor(COMMAND_CAPABILITY, command_arguments(), command_result(), "execute");
  return all;
}

const Json& builtin_descriptors() {
  // If building throws, the static stays uninitialised and the next call tries again.
  static const Json descriptors = capability_descriptors();
  return descriptors;
}

}  // namespace quor_skill::workspace::detail
