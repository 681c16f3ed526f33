// quor_skill/adapters.hpp
//
// The adapters package exports nothing: include the adapter module itself,
// `quor_skill/adapters/quorlm.hpp`.
#pragma once
