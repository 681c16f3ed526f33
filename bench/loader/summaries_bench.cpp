// Resource summaries: the extractors stop at the decisive line, so their cost
// stays flat as the file grows behind it; summarize_resource adds one strict
// UTF-8 pass and one zero-byte scan over the whole data.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "loader/summaries/summaries_internal.hpp"
#include "quor_skill/loader/summaries.hpp"

namespace {

using quor_skill::loader::detail::Extractor;

// Times five sample files at four sizes through two benchmarks that share the KINDS table. `sizes`
// registers the index and size pairs; range(0) then picks the row and range(1) the size. make_file
// builds the text before the timed loop, so building it is not measured. BM_Extractor calls the
// row's function directly, while BM_SummarizeResource hands the path and the text to
// summarize_resource.
struct Kind {
  const char* path;
  const char* head;  // the decisive leading lines
  Extractor extractor;
};

const Kind KINDS[] = {
    {"notes.txt", "Plain summary line\n", &quor_skill::loader::detail::text_summary},
    {"README.md", "# Title of the document\n", &quor_skill::loader::detail::markdown_summary},
    {"run.sh", "#!/bin/sh\n# -*- coding: utf-8 -*-\n# Deploys the site\n", [](std::string_view t) {
       return quor_skill::loader::detail::hash_comment_summary(t);
     }},
    {"app.js", "/**\n * Builds the bundle\n */\n", &quor_skill::loader::detail::c_style_comment_summary},
    {"tool.py", "#!/usr/bin/env python3\n\"\"\"Build tools \\N{BULLET} fast.\n\nMore.\n\"\"\"\n",
     &quor_skill::loader::detail::python_summary},
};

std::string make_file(const Kind& kind, std::size_t size) {
  std::string text = kind.head;
  // The accented letters are two-byte UTF-8 sequences, so a pass that checks the encoding meets
  // more than plain ASCII.
  constexpr std::string_view FILLER = "value = compute(value) + 1  # r\xc3\xa9sum\xc3\xa9 of the step\n";
  while (text.size() < size) text.append(FILLER);
  // The text is left uncut, since cutting could split a two-byte letter. With the 19-byte head of
  // notes.txt and 51 bytes per filler line, a size of 1,024 gives 20 lines and 1,039 bytes.
  return text;
}

void BM_Extractor(benchmark::State& state) {
  const Kind& kind = KINDS[state.range(0)];
  const std::string text = make_file(kind, static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(kind.extractor(text));
  state.SetLabel(kind.path);
}

void BM_SummarizeResource(benchmark::State& state) {
  const Kind& kind = KINDS[state.range(0)];
  const std::string text = make_file(kind, static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(quor_skill::loader::summarize_resource(kind.path, text));
  state.SetLabel(kind.path);
  // Uses the built length, which can exceed the requested size.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

void sizes(benchmark::internal::Benchmark* bench) {
  for (int kind = 0; kind < static_cast<int>(std::size(KINDS)); ++kind) {
    for (int size : {1 << 10, 1 << 16, 1 << 20, 1 << 24}) bench->Args({kind, size});
  }
}

BENCHMARK(BM_Extractor)->Apply(sizes);
BENCHMARK(BM_SummarizeResource)->Apply(sizes);

}  // namespace
