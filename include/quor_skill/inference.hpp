// quor_skill/inference.hpp
//
// The inference library's records and invoker interface (no transport; the
// OpenAI-compatible invoker is `quor_skill/inference/openai_lm_invoker.hpp`,
// target quor_skill::inference_openai).
#pragma once

#include "quor_skill/inference/events.hpp"
#include "quor_skill/inference/lm_invoker.hpp"
#include "quor_skill/inference/schema.hpp"
