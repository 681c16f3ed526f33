// The compiled form of a schema: every schema reached from the root (through
// subschemas and references) becomes one node holding its keywords in the
// order they are written, with references, anchors and patterns resolved
// once. Immutable after compilation; validations share it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "jsonschema/regex.hpp"
#include "quor_skill/jsonschema/validator.hpp"
#include "quor_skill/support/json.hpp"

namespace quor_skill::jsonschema::detail {

using NodeId = std::uint32_t;
inline constexpr NodeId NO_NODE = UINT32_MAX;
inline constexpr NodeId TRUE_NODE = 0;
inline constexpr NodeId FALSE_NODE = 1;

// Bits of the JSON types a value has ("integer" values are also "number").
enum TypeBit : std::uint8_t {
  TYPE_NULL = 1,
  TYPE_BOOLEAN = 2,
  TYPE_OBJECT = 4,
  TYPE_ARRAY = 8,
  TYPE_NUMBER = 16,
  TYPE_STRING = 32,
  TYPE_INTEGER = 64,
};

// The type bits of one type name, 0 for an unknown name.
std::uint8_t type_bit(std::string_view name);
// The bits of the types `value` belongs to (1.0 is an integer, true is no number).
std::uint8_t type_bits_of(const Json& value);

enum class Kw : std::uint8_t {
  REF,
  DYNAMIC_REF,
  TYPE,
  ENUM,
  CONST,
  MULTIPLE_OF,
  MAXIMUM,
  EXCLUSIVE_MAXIMUM,
  MINIMUM,
  EXCLUSIVE_MINIMUM,
  MAX_LENGTH,
  MIN_LENGTH,
  PATTERN,
  MAX_ITEMS,
  MIN_ITEMS,
  UNIQUE_ITEMS,
  CONTAINS,
  MAX_PROPERTIES,
  MIN_PROPERTIES,
  REQUIRED,
  DEPENDENT_REQUIRED,
  PREFIX_ITEMS,
  ITEMS,
  ADDITIONAL_PROPERTIES,
  PROPERTIES,
  PATTERN_PROPERTIES,
  DEPENDENT_SCHEMAS,
  PROPERTY_NAMES,
  IF,
  ALL_OF,
  ANY_OF,
  ONE_OF,
  NOT,
  FORMAT,
  UNEVALUATED_ITEMS,
  UNEVALUATED_PROPERTIES,
};

struct Keyword {
  Kw kind = Kw::CONST;
  std::string name;           // as written, for schema paths and the failing keyword
  const Json* value = nullptr;  // the keyword's value, for messages
  NodeId node = NO_NODE;      // the one subschema, or the reference target
  NodeId then_node = NO_NODE;
  NodeId else_node = NO_NODE;
  std::vector<NodeId> nodes;  // prefixItems, allOf, anyOf, oneOf
  std::vector<std::pair<std::string, NodeId>> named;  // properties, dependentSchemas
  std::vector<std::pair<const Regex*, NodeId>> patterns;  // patternProperties
  const Regex* regex = nullptr;  // pattern
  std::uint8_t types = 0;        // type
  std::size_t prefix = 0;        // items: the number of prefixItems
  const Json* min_contains = nullptr;
  const Json* max_contains = nullptr;
  std::string ref_error;       // an unresolvable reference: raised when reached
  std::string dynamic_anchor;  // $dynamicRef whose target bears this $dynamicAnchor
};

struct Node {
  enum class Kind : std::uint8_t { TRUE_SCHEMA, FALSE_SCHEMA, OBJECT_SCHEMA };
  Kind kind = Kind::OBJECT_SCHEMA;
  const Json* schema = nullptr;
  std::uint32_t resource = 0;
  std::vector<Keyword> keywords;
  bool has_unevaluated = false;
  // The schema's own "type", raw, for jsonschema's relevance ordering.
  std::optional<std::uint8_t> declared_types;
  // What additionalProperties leaves out: the names of "properties" (sorted)
  // and the patterns of "patternProperties".
  std::vector<std::string_view> property_names;
  std::vector<const Regex*> property_patterns;
};

struct Resource {
  std::string uri;
  std::vector<std::pair<std::string, NodeId>> dynamic_anchors;
};

struct Program {
  std::vector<std::shared_ptr<const Json>> documents;  // owned copies the nodes point into
  std::vector<std::unique_ptr<Regex>> regexes;
  std::vector<Node> nodes;
  std::vector<Resource> resources;
  NodeId root = NO_NODE;
  // The meta-schema's own program asserts the "regex" format.
  bool assert_regex_format = false;
};

// Compiles `schema`; references resolve inside it, against the bundled
// meta-schemas and against `resources`.
std::shared_ptr<const Program> compile_program(const Json& schema,
                                               const std::map<std::string, Json>& resources,
                                               bool assert_regex_format);

// The program of the bundled Draft 2020-12 meta-schema (built once).
const Program& metaschema_program();

}  // namespace quor_skill::jsonschema::detail
