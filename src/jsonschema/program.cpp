/*
 * Turns a JSON Schema into a Program of nodes that point into documents with a stable address. The
 * Compiler first indexes a document, recording its resources, anchors and the vocabularies in
 * force, then hands out node ids on demand and queues each new schema. run() drains that queue;
 * compiling one schema can queue its subschemas and, through references, index further documents.
 * Ids are given out before the nodes are filled, which lets recursive schemas terminate. Schemas
 * are identified by address throughout, so a document must not move or change once it is indexed.
 */
#include "jsonschema/program.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <string_view>
#include <unordered_map>

#include "jsonschema/metaschemas.hpp"
#include "jsonschema/uri.hpp"
#include "support/text.hpp"

namespace quor_skill::jsonschema::detail {
namespace {

constexpr std::string_view UNRESOLVABLE_REFERENCE = "Unresolvable reference: ";
constexpr std::string_view UNRESOLVABLE_POINTER = "Unresolvable JSON pointer: ";
constexpr std::string_view NOT_A_REGEX = " is not a 'regex'";

// Vocabularies whose keywords a schema may switch off through its
// meta-schema's "$vocabulary"; the core vocabulary always applies.
enum Vocabulary : std::uint8_t {
  VOCAB_APPLICATOR = 1,
  VOCAB_UNEVALUATED = 2,
  VOCAB_VALIDATION = 4,
  VOCAB_FORMAT = 8,
  VOCAB_CORE = 16,
  VOCAB_ALL = 0xff,
};

constexpr std::string_view VOCAB_PREFIX = "https://json-schema.org/draft/2020-12/vocab/";

struct KeywordSpec {
  std::string_view name;
  Kw kind;
  std::uint8_t vocabulary;
};

// Keywords without a row are skipped silently by compile_node. "then", "else", "minContains" and
// "maxContains" have none because they are read together with "if" and "contains".
constexpr KeywordSpec KEYWORDS[] = {
    {"$ref", Kw::REF, VOCAB_CORE},
    {"$dynamicRef", Kw::DYNAMIC_REF, VOCAB_CORE},
    {"type", Kw::TYPE, VOCAB_VALIDATION},
    {"enum", Kw::ENUM, VOCAB_VALIDATION},
    {"const", Kw::CONST, VOCAB_VALIDATION},
    {"multipleOf", Kw::MULTIPLE_OF, VOCAB_VALIDATION},
    {"maximum", Kw::MAXIMUM, VOCAB_VALIDATION},
    {"exclusiveMaximum", Kw::EXCLUSIVE_MAXIMUM, VOCAB_VALIDATION},
    {"minimum", Kw::MINIMUM, VOCAB_VALIDATION},
    {"exclusiveMinimum", Kw::EXCLUSIVE_MINIMUM, VOCAB_VALIDATION},
    {"maxLength", Kw::MAX_LENGTH, VOCAB_VALIDATION},
    {"minLength", Kw::MIN_LENGTH, VOCAB_VALIDATION},
    {"pattern", Kw::PATTERN, VOCAB_VALIDATION},
    {"maxItems", Kw::MAX_ITEMS, VOCAB_VALIDATION},
    {"minItems", Kw::MIN_ITEMS, VOCAB_VALIDATION},
    {"uniqueItems", Kw::UNIQUE_ITEMS, VOCAB_VALIDATION},
    {"contains", Kw::CONTAINS, VOCAB_APPLICATOR},
    {"maxProperties", Kw::MAX_PROPERTIES, VOCAB_VALIDATION},
    {"minProperties", Kw::MIN_PROPERTIES, VOCAB_VALIDATION},
    {"required", Kw::REQUIRED, VOCAB_VALIDATION},
    {"dependentRequired", Kw::DEPENDENT_REQUIRED, VOCAB_VALIDATION},
    {"prefixItems", Kw::PREFIX_ITEMS, VOCAB_APPLICATOR},
    {"items", Kw::ITEMS, VOCAB_APPLICATOR},
    {"additionalProperties", Kw::ADDITIONAL_PROPERTIES, VOCAB_APPLICATOR},
    {"properties", Kw::PROPERTIES, VOCAB_APPLICATOR},
    {"patternProperties", Kw::PATTERN_PROPERTIES, VOCAB_APPLICATOR},
    {"dependentSchemas", Kw::DEPENDENT_SCHEMAS, VOCAB_APPLICATOR},
    {"propertyNames", Kw::PROPERTY_NAMES, VOCAB_APPLICATOR},
    {"if", Kw::IF, VOCAB_APPLICATOR},
    {"allOf", Kw::ALL_OF, VOCAB_APPLICATOR},
    {"anyOf", Kw::ANY_OF, VOCAB_APPLICATOR},
    {"oneOf", Kw::ONE_OF, VOCAB_APPLICATOR},
    {"not", Kw::NOT, VOCAB_APPLICATOR},
    {"format", Kw::FORMAT, VOCAB_FORMAT},
    {"unevaluatedItems", Kw::UNEVALUATED_ITEMS, VOCAB_UNEVALUATED},
    {"unevaluatedProperties", Kw::UNEVALUATED_PROPERTIES, VOCAB_UNEVALUATED},
};

const KeywordSpec* find_keyword(std::string_view name) {
  for (const KeywordSpec& spec : KEYWORDS) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// Keywords whose values are subschemas, walked to find identifiers and anchors.
constexpr std::string_view SINGLE_SUBSCHEMA[] = {
    "items", "contains", "additionalProperties", "propertyNames", "if", "then", "else", "not",
    "unevaluatedItems", "unevaluatedProperties"};
constexpr std::string_view SUBSCHEMA_ARRAYS[] = {"prefixItems", "allOf", "anyOf", "oneOf"};
// "$defs" and "definitions" have no row in KEYWORDS, but walking them here makes the identifiers
// and anchors inside them known to references.
constexpr std::string_view SUBSCHEMA_MAPS[] = {"$defs", "definitions", "properties", "patternProperties",
                                               "dependentSchemas"};

const Json* member(const Json& object, std::string_view name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

const std::string* string_member(const Json& object, std::string_view name) {
  const Json* value = member(object, name);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// A copy built without recursion: nlohmann's copy constructor recurses once
// per nesting level, which a deeply nested document turns into a stack overflow.
Json deep_copy(const Json& source) {
  // Copies a scalar whole but a container only as an empty one of the same kind, so no call
  // descends a level.
  auto shell = [](const Json& value) {
    if (value.is_object()) return Json(Json::value_t::object);
    if (value.is_array()) return Json(Json::value_t::array);
    return value;
  };
  Json root = shell(source);
  std::vector<std::pair<const Json*, Json*>> stack{{&source, &root}};
  while (!stack.empty()) {
    auto [from, to] = stack.back();
    stack.pop_back();
    if (from->is_object()) {
      // All members are inserted before any address is taken, because adding a member may move
      // earlier ones in a contiguous container. The second pass walks source and copy in step and
      // relies on both having the same member order.
      for (const auto& [key, value] : from->get_ref<const Json::object_t&>()) (*to)[key] = shell(value);
      auto out = to->begin();
      for (const auto& [key, value] : from->get_ref<const Json::object_t&>()) {
        if (value.is_structured()) stack.emplace_back(&value, &*out);
        ++out;
      }
    } else if (from->is_array()) {
      // The elements are all in place before pointers to them go on the stack; a later push_back
      // could otherwise reallocate the array and leave them dangling.
      to->get_ref<Json::array_t&>().reserve(from->size());
      for (const Json& value : *from) to->push_back(shell(value));
      for (std::size_t i = 0; i < from->size(); ++i) {
        if ((*from)[i].is_structured()) stack.emplace_back(&(*from)[i], &(*to)[i]);
      }
    }
  }
  return root;
}

std::string without_fragment(std::string_view uri) { return std::string(split_fragment(uri).resource); }

class Compiler {
 public:
  Compiler(Program& program, const std::map<std::string, Json>& resources)
      : program_(program), resources_(resources) {}

  // Indexes `document` under `uri` and returns the node of its root.
  NodeId add_document(const Json& document, const std::string& uri) {
    // Indexing has to come first: it registers the root under `uri`, which is what makes the at()
    // below succeed even when the document's "$id" gives it another name.
    index_document(document, uri);
    const Entry& entry = uris_.at(uri);
    return node(&document, Info{entry.resource, entry.vocabulary});
  }

  // Precondition: lookup must be able to find `uri`, since the entry is used without a null check.
  NodeId add_known_document(const std::string& uri) {
    const Entry* entry = lookup(uri);
    return node(entry->root, Info{entry->resource, entry->vocabulary});
  }

  // The pair is copied and popped before compile_node runs, as that call may push to pending_. The
  // order of the work does not affect the result, because ids are fixed when a schema is queued.
  void run() {
    while (!pending_.empty()) {
      auto [schema, id] = pending_.back();
      pending_.pop_back();
      compile_node(*schema, id);
    }
  }

 private:
  // What a schema inherits from its surroundings: the index of its resource, whose URI is the base
  // for its references, and the vocabulary bits that decide which keywords count.
  struct Info {
    std::uint32_t resource;
    std::uint8_t vocabulary;
  };
  struct Entry {
    const Json* root;
    std::uint32_t resource;
    std::uint8_t vocabulary;
  };
  // Outcome of resolving a reference: either `schema` is set and `info` describes it, or `schema`
  // is null and `error` holds the message.
  struct Target {
    const Json* schema = nullptr;
    Info info{};
    std::string error;
  };

  // The returned index stays valid as the vector grows, but references into program_.resources do
  // not survive this call.
  std::uint32_t new_resource(std::string uri) {
    program_.resources.push_back(Resource{std::move(uri), {}});
    return static_cast<std::uint32_t>(program_.resources.size() - 1);
  }

  // A bundled document wins over a handed-in one with the same URI. A handed-in one is copied and
  // owned by the program, so nodes do not depend on the caller's map; bundled ones live in static
  // storage and need no copy.
  const Json* find_document(const std::string& uri) {
    if (const Json* bundled = bundled_document(uri)) return bundled;
    auto it = resources_.find(uri);
    if (it == resources_.end()) return nullptr;
    auto copy = std::make_shared<const Json>(deep_copy(it->second));
    program_.documents.push_back(copy);
    return copy.get();
  }

  // Falls back to all vocabularies when the meta-schema is unknown or has no "$vocabulary" object.
  // Otherwise only listed ones count, whatever their boolean value: a list with just "validation"
  // gives 16 | 4 = 20, so "items" is skipped as 20 & 1 is 0. The document is only read here, so no
  // copy is made.
  std::uint8_t vocabulary_of(const std::string& metaschema_uri) {
    std::string uri = without_fragment(metaschema_uri);
    const Json* document = bundled_document(uri);
    if (document == nullptr) {
      auto it = resources_.find(uri);
      if (it != resources_.end()) document = &it->second;
    }
    if (document == nullptr || !document->is_object()) return VOCAB_ALL;
    const Json* vocabulary = member(*document, "$vocabulary");
    if (vocabulary == nullptr || !vocabulary->is_object()) return VOCAB_ALL;
    std::uint8_t bits = VOCAB_CORE;
    for (const auto& [name, required] : vocabulary->items()) {
      std::string_view key = name;
      if (key.substr(0, VOCAB_PREFIX.size()) != VOCAB_PREFIX) continue;
      key.remove_prefix(VOCAB_PREFIX.size());
      if (key == "applicator") bits |= VOCAB_APPLICATOR;
      if (key == "unevaluated") bits |= VOCAB_UNEVALUATED;
      if (key == "validation") bits |= VOCAB_VALIDATION;
      if (key == "format-annotation" || key == "format-assertion") bits |= VOCAB_FORMAT;
    }
    return bits;
  }

  // Records every schema resource, anchor and dynamic anchor of a document.
  // Iterative, so a deeply nested document cannot exhaust the stack.
  void index_document(const Json& document, const std::string& retrieval_uri) {
    struct Item {
      const Json* schema;
      std::uint32_t resource;
      std::uint8_t vocabulary;
    };
    std::string root_uri = retrieval_uri;
    std::uint8_t root_vocabulary = VOCAB_ALL;
    if (document.is_object()) {
      if (const std::string* id = string_member(document, "$id")) root_uri = without_fragment(resolve_uri(retrieval_uri, *id));
      if (const std::string* meta = string_member(document, "$schema")) root_vocabulary = vocabulary_of(*meta);
    }
    std::uint32_t root_resource = new_resource(root_uri);
    Entry root_entry{&document, root_resource, root_vocabulary};
    // The root is reachable both by its own "$id" and by the URI it was fetched under. try_emplace
    // keeps the first owner of a URI and makes the second call a no-op when both names are equal.
    uris_.try_emplace(root_uri, root_entry);
    uris_.try_emplace(retrieval_uri, root_entry);

    std::vector<Item> stack{{&document, root_resource, root_vocabulary}};
    while (!stack.empty()) {
      Item item = stack.back();
      stack.pop_back();
      const Json& schema = *item.schema;
      if (!schema.is_object()) continue;
      std::uint32_t resource = item.resource;
      std::uint8_t vocabulary = item.vocabulary;
      // The root's "$id" was handled above; going through it again would create a second resource
      // for the same schema.
      if (item.schema != &document) {
        if (const std::string* id = string_member(schema, "$id")) {
          // An embedded "$id" is resolved against the enclosing resource, and the schema becomes a
          // resource of its own. Its "$schema" is looked at only in this case; otherwise the
          // vocabulary of the parent carries on.
          std::string uri = without_fragment(resolve_uri(program_.resources[resource].uri, *id));
          if (const std::string* meta = string_member(schema, "$schema")) vocabulary = vocabulary_of(*meta);
          resource = new_resource(uri);
          uris_.try_emplace(uri, Entry{&schema, resource, vocabulary});
        }
      }
      // Recorded before any node is made, so that the fallback passed to node() cannot take the
      // place of the indexed values.
      info_.try_emplace(&schema, Info{resource, vocabulary});
      // This reference holds for the rest of the iteration because nothing below adds a resource;
      // node() grows program_.nodes only.
      const std::string& base = program_.resources[resource].uri;
      if (const std::string* anchor = string_member(schema, "$anchor")) {
        anchors_.try_emplace(base + "#" + *anchor, &schema);
      }
      // A dynamic anchor can also be the target of a plain reference, hence the entry in anchors_.
      // Its node is requested at once, so it gets compiled even if no static reference or parent
      // keyword leads to it.
      if (const std::string* anchor = string_member(schema, "$dynamicAnchor")) {
        anchors_.try_emplace(base + "#" + *anchor, &schema);
        NodeId id = node(&schema, Info{resource, vocabulary});
        program_.resources[resource].dynamic_anchors.emplace_back(*anchor, id);
      }
      // Boolean subschemas carry no identifiers or anchors, so only objects are worth visiting.
      auto push = [&](const Json& child) {
        if (child.is_object()) stack.push_back(Item{&child, resource, vocabulary});
      };
      // Only places that hold schemas are followed. An "$id" inside the value of "const" or "enum"
      // is plain data and must not open a resource.
      for (std::string_view name : SINGLE_SUBSCHEMA) {
        if (const Json* child = member(schema, name)) push(*child);
      }
      for (std::string_view name : SUBSCHEMA_ARRAYS) {
        const Json* children = member(schema, name);
        if (children != nullptr && children->is_array()) {
          for (const Json& child : *children) push(child);
        }
      }
      for (std::string_view name : SUBSCHEMA_MAPS) {
        const Json* children = member(schema, name);
        if (children != nullptr && children->is_object()) {
          for (const Json& child : *children) push(child);
        }
      }
    }
  }

  // The document or embedded resource known by `uri` (without fragment),
  // indexing a bundled or handed-in document on first use.
  const Entry* lookup(const std::string& uri) {
    auto it = uris_.find(uri);
    // Pointers to unordered_map elements survive rehashing, so the entry stays usable while
    // further documents are indexed.
    if (it != uris_.end()) return &it->second;
    // Each URI is searched for at most once; repeated references to a document that cannot be
    // found end here with nullptr.
    if (!tried_.insert(uri).second) return nullptr;
    const Json* document = find_document(uri);
    if (document == nullptr) return nullptr;
    index_document(*document, uri);
    it = uris_.find(uri);
    return it == uris_.end() ? nullptr : &it->second;
  }

  // Splits the resolved URI into resource and fragment, then picks the schema by the fragment's
  // form: empty means the resource root, a leading slash a JSON pointer from that root, and
  // anything else an anchor. Failure is reported in the Target and not thrown.
  Target resolve(std::string_view reference, const std::string& base) {
    Target target;
    std::string full = resolve_uri(base, reference);
    SplitUri split = split_fragment(full);
    std::string resource(split.resource);
    const Entry* entry = lookup(resource);
    if (entry == nullptr) {
      target.error = std::string(UNRESOLVABLE_REFERENCE) + quoted(full);
      return target;
    }
    std::string fragment = percent_decode(split.fragment);
    const Json* schema = nullptr;
    if (fragment.empty()) {
      schema = entry->root;
    } else if (fragment.front() == '/') {
      schema = walk_pointer(*entry->root, fragment);
    } else {
      auto anchor = anchors_.find(resource + "#" + fragment);
      if (anchor != anchors_.end()) schema = anchor->second;
    }
    if (schema == nullptr) {
      // The message shows the fragment undecoded and without leading slashes, so "#/$defs/x" is
      // reported as $defs/x.
      std::string_view shown = split.fragment;
      while (!shown.empty() && shown.front() == '/') shown.remove_prefix(1);
      target.error = std::string(UNRESOLVABLE_POINTER) + quoted(shown);
      return target;
    }
    target.schema = schema;
    // A pointer can lead to a value the index walk did not visit, such as one under an unknown
    // keyword. It then takes the resource and vocabulary of the entry it was reached through.
    auto known = info_.find(schema);
    target.info = known != info_.end() ? known->second : Info{entry->resource, entry->vocabulary};
    return target;
  }

  // Follows a JSON pointer, which must start with a slash, one token at a time; returns nullptr as
  // soon as a member or index is missing or a scalar would have to be entered.
  static const Json* walk_pointer(const Json& root, std::string_view pointer) {
    const Json* current = &root;
    pointer.remove_prefix(1);
    while (true) {
      std::size_t slash = pointer.find('/');
      std::string token(pointer.substr(0, slash));
      // Unescapes ~1 to a slash and ~0 to a tilde in one pass. Stepping past each replacement
      // keeps its result from being read again: "~01" becomes "~1" and not a slash.
      for (std::size_t at = 0; (at = token.find('~', at)) != std::string::npos; ++at) {
        if (at + 1 < token.size() && token[at + 1] == '1') token.replace(at, 2, "/");
        else if (at + 1 < token.size() && token[at + 1] == '0') token.replace(at, 2, "~");
      }
      if (current->is_object()) {
        auto it = current->find(token);
        if (it == current->end()) return nullptr;
        current = &*it;
      } else if (current->is_array()) {
        // Array tokens must be plain digits; the limit of 18 keeps stoull from overflowing a
        // 64-bit value and throwing.
        if (token.empty() || token.size() > 18 ||
            !std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          return nullptr;
        }
        std::size_t index = std::stoull(token);
        if (index >= current->size()) return nullptr;
        current = &(*current)[index];
      } else {
        return nullptr;
      }
      if (slash == std::string_view::npos) return current;
      pointer.remove_prefix(slash + 1);
    }
  }

  // Returns the id for a schema, creating and queueing it on first sight. Booleans share the two
  // fixed nodes. The id is stored before the schema is compiled, so a schema that refers to itself
  // finds its own id. Adding a node may reallocate program_.nodes, so callers must not hold
  // references into it across this call.
  NodeId node(const Json* schema, Info fallback) {
    if (schema->is_boolean()) return schema->get<bool>() ? TRUE_NODE : FALSE_NODE;
    auto it = node_of_.find(schema);
    if (it != node_of_.end()) return it->second;
    NodeId id = static_cast<NodeId>(program_.nodes.size());
    program_.nodes.emplace_back();
    node_of_.emplace(schema, id);
    info_.try_emplace(schema, fallback);
    pending_.emplace_back(schema, id);
    return id;
  }

  // An invalid pattern throws SchemaError and so ends the whole compilation. The raw pointer stays
  // valid because the vector holds unique_ptrs: growth moves those, not the Regex objects.
  const Regex* regex(std::string_view pattern) {
    auto regex = Regex::compile(pattern);
    if (regex == nullptr) throw SchemaError(quoted(pattern) + std::string(NOT_A_REGEX), {}, {}, "format");
    program_.regexes.push_back(std::move(regex));
    return program_.regexes.back().get();
  }

  void compile_node(const Json& schema, NodeId id) {
    // The node is built in a local and stored by index at the end, because node() may reallocate
    // program_.nodes in between.
    Node out;
    out.schema = &schema;
    if (!schema.is_object()) {
      // A reference into a value that is no schema: it constrains nothing.
      program_.nodes[id] = std::move(out);
      return;
    }
    const Info info = info_.at(&schema);
    out.resource = info.resource;
    // Copied on purpose: resolving a reference may index another document, which grows
    // program_.resources and would invalidate a reference.
    const std::string base = program_.resources[info.resource].uri;
    Info child_info = info;

    // Read whether or not the validation vocabulary is active, unlike the "type" keyword compiled
    // below.
    if (const Json* type = member(schema, "type")) out.declared_types = parse_types(*type);
    // Caches by pattern text within this schema, so property_patterns and the patternProperties
    // keyword share one compiled Regex per pattern.
    std::unordered_map<std::string, const Regex*> patterns;
    auto pattern_regex = [&](const std::string& pattern) {
      auto found = patterns.find(pattern);
      if (found != patterns.end()) return found->second;
      const Regex* compiled = regex(pattern);
      patterns.emplace(pattern, compiled);
      return compiled;
    };
    if (const Json* properties = member(schema, "properties"); properties != nullptr && properties->is_object()) {
      // The views point at the keys in the document, not at copies, and so depend on the document
      // staying alive and unchanged.
      for (const auto& [name, ignored] : properties->get_ref<const Json::object_t&>()) out.property_names.push_back(name);
      std::sort(out.property_names.begin(), out.property_names.end());
    }
    if (const Json* pattern_properties = member(schema, "patternProperties");
        pattern_properties != nullptr && pattern_properties->is_object()) {
      for (const auto& [pattern, ignored] : pattern_properties->get_ref<const Json::object_t&>()) {
        out.property_patterns.push_back(pattern_regex(pattern));
      }
    }

    for (const auto& [name, value] : schema.get_ref<const Json::object_t&>()) {
      const KeywordSpec* spec = find_keyword(name);
      if (spec == nullptr || (spec->vocabulary & info.vocabulary) == 0) continue;
      Keyword kw;
      kw.kind = spec->kind;
      kw.name = name;
      kw.value = &value;
      // Gives nullopt for a value that is neither an object nor a boolean; each case decides
      // whether that drops the keyword or just one entry.
      auto sub = [&](const Json& subschema) -> std::optional<NodeId> {
        if (!subschema.is_object() && !subschema.is_boolean()) return std::nullopt;
        return node(&subschema, child_info);
      };
      bool keep = true;
      switch (spec->kind) {
        case Kw::REF:
        case Kw::DYNAMIC_REF: {
          if (!value.is_string()) { keep = false; break; }
          Target target = resolve(value.get_ref<const std::string&>(), base);
          if (target.schema == nullptr) {
            // The keyword is kept with its error instead of failing the compilation, so a broken
            // reference in a branch that is not reached does no harm.
            kw.ref_error = std::move(target.error);
            break;
          }
          kw.node = node(target.schema, target.info);
          // The anchor name is stored only if the fragment is a plain name and the target itself
          // bears the same "$dynamicAnchor". With "#node" and a target that has just "$anchor":
          // "node", dynamic_anchor stays empty and only the static target in kw.node remains.
          if (spec->kind == Kw::DYNAMIC_REF) {
            std::string fragment = percent_decode(split_fragment(value.get_ref<const std::string&>()).fragment);
            const std::string* anchor =
                target.schema->is_object() ? string_member(*target.schema, "$dynamicAnchor") : nullptr;
            if (!fragment.empty() && fragment.front() != '/' && anchor != nullptr && *anchor == fragment) {
              kw.dynamic_anchor = fragment;
            }
          }
          break;
        }
        case Kw::TYPE: {
          // Unknown type names are not rejected: "type": "foo" yields 0 bits and the keyword
          // stays.
          auto types = parse_types(value);
          if (!types) { keep = false; break; }
          kw.types = *types;
          break;
        }
        case Kw::ENUM: keep = value.is_array(); break;
        case Kw::CONST: break;
        case Kw::MULTIPLE_OF:
        case Kw::MAXIMUM:
        case Kw::EXCLUSIVE_MAXIMUM:
        case Kw::MINIMUM:
        case Kw::EXCLUSIVE_MINIMUM:
        case Kw::MAX_LENGTH:
        case Kw::MIN_LENGTH:
        case Kw::MAX_ITEMS:
        case Kw::MIN_ITEMS:
        case Kw::MAX_PROPERTIES:
        case Kw::MIN_PROPERTIES: keep = value.is_number(); break;
        // "uniqueItems": false constrains nothing, so it is dropped like a malformed value.
        case Kw::UNIQUE_ITEMS: keep = value.is_boolean() && value.get<bool>(); break;
        case Kw::PATTERN:
          if (!value.is_string()) { keep = false; break; }
          kw.regex = pattern_regex(value.get_ref<const std::string&>());
          break;
        case Kw::REQUIRED: keep = value.is_array(); break;
        case Kw::DEPENDENT_REQUIRED: keep = value.is_object(); break;
        // Other formats are dropped at this point, so "regex" is the one format that produces a
        // keyword.
        case Kw::FORMAT: keep = value.is_string() && value.get_ref<const std::string&>() == "regex"; break;
        case Kw::CONTAINS: {
          auto id_ = sub(value);
          if (!id_) { keep = false; break; }
          kw.node = *id_;
          // The bounds belong to the validation vocabulary while "contains" is an applicator. With
          // validation switched off the keyword stays, but both bounds remain null.
          if ((info.vocabulary & VOCAB_VALIDATION) != 0) {
            const Json* min = member(schema, "minContains");
            const Json* max = member(schema, "maxContains");
            if (min != nullptr && min->is_number()) kw.min_contains = min;
            if (max != nullptr && max->is_number()) kw.max_contains = max;
          }
          break;
        }
        case Kw::ITEMS: {
          auto id_ = sub(value);
          if (!id_) { keep = false; break; }
          kw.node = *id_;
          const Json* prefix = member(schema, "prefixItems");
          // With two prefixItems this is 2, so "items" covers the elements from index 2 on;
          // without an array there it stays 0.
          if (prefix != nullptr && prefix->is_array()) kw.prefix = prefix->size();
          break;
        }
        case Kw::ADDITIONAL_PROPERTIES:
        case Kw::PROPERTY_NAMES:
        case Kw::NOT:
        case Kw::UNEVALUATED_ITEMS:
        case Kw::UNEVALUATED_PROPERTIES: {
          auto id_ = sub(value);
          if (!id_) { keep = false; break; }
          kw.node = *id_;
          break;
        }
        case Kw::IF: {
          auto id_ = sub(value);
          if (!id_) { keep = false; break; }
          kw.node = *id_;
          // A branch that is absent or no schema stays NO_NODE. Without a valid "if", neither
          // branch is compiled from here.
          if (const Json* then = member(schema, "then")) kw.then_node = sub(*then).value_or(NO_NODE);
          if (const Json* otherwise = member(schema, "else")) kw.else_node = sub(*otherwise).value_or(NO_NODE);
          break;
        }
        case Kw::PREFIX_ITEMS:
        case Kw::ALL_OF:
        case Kw::ANY_OF:
        case Kw::ONE_OF: {
          if (!value.is_array()) { keep = false; break; }
          for (const Json& element : value) {
            auto id_ = sub(element);
            // This break leaves only the loop. One element that is no schema drops the whole
            // keyword, whereas the name-keyed cases below skip just the bad entry.
            if (!id_) { keep = false; break; }
            kw.nodes.push_back(*id_);
          }
          break;
        }
        case Kw::PROPERTIES:
        case Kw::DEPENDENT_SCHEMAS: {
          if (!value.is_object()) { keep = false; break; }
          for (const auto& [member_name, subschema] : value.get_ref<const Json::object_t&>()) {
            auto id_ = sub(subschema);
            if (!id_) continue;
            kw.named.emplace_back(member_name, *id_);
          }
          break;
        }
        case Kw::PATTERN_PROPERTIES: {
          if (!value.is_object()) { keep = false; break; }
          for (const auto& [pattern, subschema] : value.get_ref<const Json::object_t&>()) {
            auto id_ = sub(subschema);
            if (!id_) continue;
            kw.patterns.emplace_back(pattern_regex(pattern), *id_);
          }
          break;
        }
      }
      if (!keep) continue;
      // Set only for a keyword that is kept; one that is malformed or switched off leaves the flag
      // alone.
      if (kw.kind == Kw::UNEVALUATED_ITEMS || kw.kind == Kw::UNEVALUATED_PROPERTIES) out.has_unevaluated = true;
      out.keywords.push_back(std::move(kw));
    }
    program_.nodes[id] = std::move(out);
  }

  // Combines type names into bits: ["string", "null"] gives 32 | 1 = 33. Unknown names and
  // elements that are not strings add nothing, and nullopt means the value is neither a string nor
  // an array.
  static std::optional<std::uint8_t> parse_types(const Json& value) {
    if (value.is_string()) return type_bit(value.get_ref<const std::string&>());
    if (!value.is_array()) return std::nullopt;
    std::uint8_t bits = 0;
    for (const Json& element : value) {
      if (element.is_string()) bits |= type_bit(element.get_ref<const std::string&>());
    }
    return bits;
  }

  Program& program_;
  // Held by reference, so the map must outlive the Compiler; the finished program does not need
  // it.
  const std::map<std::string, Json>& resources_;
  // Resources by URI without fragment; a document root may appear under two keys.
  std::unordered_map<std::string, Entry> uris_;
  // Anchors keyed by resource URI, "#" and name, as in "b.json#item", so equal names in different
  // resources do not clash.
  std::unordered_map<std::string, const Json*> anchors_;
  std::unordered_map<const Json*, Info> info_;
  std::unordered_map<const Json*, NodeId> node_of_;
  // Schemas that have an id but whose node is still an empty placeholder.
  std::vector<std::pair<const Json*, NodeId>> pending_;
  std::set<std::string> tried_;
};

// The two boolean nodes must occupy ids 0 and 1 before a Compiler adds others, since node()
// returns those constants without checking.
std::shared_ptr<Program> empty_program(bool assert_regex_format) {
  auto program = std::make_shared<Program>();
  program->assert_regex_format = assert_regex_format;
  program->nodes.resize(2);
  program->nodes[TRUE_NODE].kind = Node::Kind::TRUE_SCHEMA;
  program->nodes[FALSE_NODE].kind = Node::Kind::FALSE_SCHEMA;
  return program;
}

}  // namespace

std::uint8_t type_bit(std::string_view name) {
  if (name == "null") return TYPE_NULL;
  if (name == "boolean") return TYPE_BOOLEAN;
  if (name == "object") return TYPE_OBJECT;
  if (name == "array") return TYPE_ARRAY;
  if (name == "number") return TYPE_NUMBER;
  if (name == "string") return TYPE_STRING;
  if (name == "integer") return TYPE_INTEGER;
  return 0;
}

std::uint8_t type_bits_of(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return TYPE_NULL;
    case Json::value_t::boolean: return TYPE_BOOLEAN;
    case Json::value_t::object: return TYPE_OBJECT;
    case Json::value_t::array: return TYPE_ARRAY;
    case Json::value_t::string: return TYPE_STRING;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return TYPE_NUMBER | TYPE_INTEGER;
    case Json::value_t::number_float: {
      double d = value.get<double>();
      // 1.0 counts as number and integer (16 | 64 = 80), 1.5 as number only (16). The finiteness
      // test is needed because infinity equals its own truncation.
      bool integral = std::isfinite(d) && d == std::trunc(d);
      return integral ? (TYPE_NUMBER | TYPE_INTEGER) : TYPE_NUMBER;
    }
    // Kinds without a JSON type, such as binary values, match no type name.
    default: return 0;
  }
}

std::shared_ptr<const Program> compile_program(const Json& schema, const std::map<std::string, Json>& resources,
                                               bool assert_regex_format) {
  auto program = empty_program(assert_regex_format);
  // The nodes point into this copy, which the program owns, so the caller may change or drop
  // `schema` afterwards. An invalid pattern makes the call throw SchemaError.
  auto document = std::make_shared<const Json>(deep_copy(schema));
  program->documents.push_back(document);
  Compiler compiler(*program, resources);
  program->root = compiler.add_document(*document, "");
  compiler.run();
  return program;
}

const Program& metaschema_program() {
  // Initialisation of a local static is thread-safe, so concurrent first callers share one build.
  // The document is not copied, as the bundled one lives in static storage.
  static const std::shared_ptr<const Program> program = [] {
    auto built = empty_program(true);
    static const std::map<std::string, Json> no_resources;
    Compiler compiler(*built, no_resources);
    built->root = compiler.add_known_document(std::string(DRAFT_2020_12_URI));
    compiler.run();
    return std::shared_ptr<const Program>(built);
  }();
  return *program;
}

}  // namespace quor_skill::jsonschema::detail
