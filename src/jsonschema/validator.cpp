/*
 * Compiles schemas, runs instances against them and turns the evaluator's raw errors into public
 * exceptions. Errors are collected only after a plain yes-or-no check has said no. Validation then
 * throws the single most relevant error, while a schema check throws the first one found.
 */
#include "quor_skill/jsonschema/validator.hpp"

#include <tuple>

#include "jsonschema/evaluator.hpp"
#include "jsonschema/program.hpp"

namespace quor_skill::jsonschema {
namespace {

using detail::RawError;

// jsonschema's relevance: errors nearer the root first, anyOf/oneOf
// ("weak") after others at the same depth, then errors whose instance is not
// of a type its schema names. No keyword is "strong".
using Relevance = std::tuple<long, bool, bool, bool>;

// Tuples compare from the left and the greater one is more relevant: a path of length 0 gives 0
// and beats length 2, which gives -2. The constant third field never decides.
Relevance relevance(const RawError& error) {
  bool weak = error.keyword && (*error.keyword == "anyOf" || *error.keyword == "oneOf");
  return {-static_cast<long>(error.path.size()), !weak, false, !error.matches_type};
}

// The paths come separately because best_match passes paths joined over several levels, not the
// error's own.
template <typename E>
E to_error(const RawError& error, Path path, Path schema_path) {
  return E(error.message, std::move(path), std::move(schema_path), error.keyword);
}

void append(Path& to, const Path& tail) { to.insert(to.end(), tail.begin(), tail.end()); }

// jsonschema.exceptions.best_match: the most relevant error, then, while it
// has alternatives' errors, the least relevant of those, unless two tie.
ValidationError best_match(const std::vector<RawError>& errors) {
  // The list must not be empty. The strict comparison below keeps the earliest of equally relevant
  // errors.
  const RawError* best = &errors.front();
  for (const RawError& error : errors) {
    if (relevance(error) > relevance(*best)) best = &error;
  }
  Path path = best->path;
  Path schema_path = best->schema_path;
  while (!best->context.empty()) {
    const std::vector<RawError>& context = best->context;
    std::size_t first = 0;
    for (std::size_t i = 1; i < context.size(); ++i) {
      // Here the lowest wins, so with path lengths 1 and 3 the deeper error, at -3, is taken.
      if (relevance(context[i]) < relevance(context[first])) first = i;
    }
    if (context.size() >= 2) {
      std::optional<std::size_t> second;
      for (std::size_t i = 0; i < context.size(); ++i) {
        if (i == first) continue;
        if (!second || relevance(context[i]) < relevance(context[*second])) second = i;
      }
      // With at least two entries, second is set by now. A tie means no alternative stands out, so
      // the parent error is reported.
      if (relevance(context[first]) == relevance(context[*second])) break;
    }
    best = &context[first];
    // Paths in a context continue those of the parent, so they are appended at each step down.
    append(path, best->path);
    append(schema_path, best->schema_path);
  }
  return to_error<ValidationError>(*best, std::move(path), std::move(schema_path));
}

}  // namespace

CompiledSchema::CompiledSchema(std::shared_ptr<const detail::Program> program) : program_(std::move(program)) {}

CompiledSchema CompiledSchema::compile(const Json& schema, const CompileOptions& options) {
  // Checking comes first, so a schema the meta-schema refuses throws SchemaError before it is
  // compiled.
  if (options.check_schema) jsonschema::check_schema(schema);
  return CompiledSchema(detail::compile_program(schema, options.resources, false));
}

bool CompiledSchema::is_valid(const Json& instance) const { return detail::is_valid(*program_, instance); }

void CompiledSchema::validate(const Json& instance) const {
  if (detail::is_valid(*program_, instance)) return;
  std::vector<RawError> errors = detail::iter_errors(*program_, instance);
  if (!errors.empty()) throw best_match(errors);
}

std::vector<ValidationError> CompiledSchema::iter_errors(const Json& instance) const {
  std::vector<ValidationError> out;
  if (detail::is_valid(*program_, instance)) return out;
  for (const RawError& error : detail::iter_errors(*program_, instance)) {
    // The alternatives' errors held in context are not carried over.
    out.push_back(to_error<ValidationError>(error, error.path, error.schema_path));
  }
  return out;
}

void check_schema(const Json& schema) {
  const detail::Program& meta = detail::metaschema_program();
  if (detail::is_valid(meta, schema)) return;
  std::vector<RawError> errors = detail::iter_errors(meta, schema);
  if (errors.empty()) return;
  const RawError& first = errors.front();
  throw to_error<SchemaError>(first, first.path, first.schema_path);
}

void validate(const Json& instance, const Json& schema) {
  CompileOptions options;
  // Set explicitly, so the schema is checked whatever the default; it is also compiled anew on
  // each call.
  options.check_schema = true;
  CompiledSchema::compile(schema, options).validate(instance);
}

}  // namespace quor_skill::jsonschema
