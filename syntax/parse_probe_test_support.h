// The parse probe of tests that compare what parses did and made with the
// runtime built without one patch (header-only): testdata/parse_probe.c is
// compiled into the test against the project's runtime as kolvex_parse_probe,
// and into the reference module (KOLVEX_TEST_REFERENCE_RUNTIME) against the
// copy without the patch as kolvex_reference_parse_probe; both return the text
// of what the parse did and made (free it with test::take).
#pragma once

#include <cstdint>

#include "kolvex/syntax/reference_runtime_test_support.h"
#include "kolvex/tree_sitter/api.h"

extern "C" char* kolvex_parse_probe(const TSLanguage* language, const char* bytes, uint32_t length, uint64_t stop_every,
                                    int after_stop, uint64_t give_up_after, uint64_t* reports);

namespace kolvex::syntax::test {

using ParseProbe = char* (*)(const TSLanguage*, const char*, uint32_t, uint64_t, int, uint64_t, uint64_t*);

// What the probe does with a parse stopped at a progress report.
inline constexpr int RESUME = 0;
inline constexpr int RESET = 1;
inline constexpr int DELETE = 2;
// A parse stopped and resumed is stopped about this many times.
inline constexpr std::uint64_t STOPS_PER_PARSE = 24;

// The probe of the reference module; null when it cannot be loaded (dlerror
// says why).
inline ParseProbe reference_probe() {
  return reference_function<ParseProbe>(KOLVEX_TEST_REFERENCE_RUNTIME, "kolvex_reference_parse_probe");
}

}  // namespace kolvex::syntax::test
