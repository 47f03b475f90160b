// The environment of a kolvex run on a file system where removals do not
// finish (tests/e2e/removal_fault_preload.c): the fault library preloaded and
// `faults` naming what fails. The library's path comes from the
// REMOVAL_FAULT_PRELOAD definition of the test target.
#pragma once

#include <cstdlib>
#include <string>

#include "kolvex/testkit/fake_program.h"

namespace kolvex::e2e {

inline testkit::EnvOverlay with_removal_faults(const testkit::EnvOverlay& faults) {
  std::string asan_options = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  // A sanitizer runtime would insist on being loaded before the preloaded library.
  asan_options += std::string(asan_options.empty() ? "" : ":") + "verify_asan_link_order=0";
  return testkit::merge_env({{"LD_PRELOAD", REMOVAL_FAULT_PRELOAD}, {"ASAN_OPTIONS", asan_options}}, faults);
}

}  // namespace kolvex::e2e
