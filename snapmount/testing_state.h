// What the cache reads of the test seam (testing.h). Internal.
#pragma once

#include <string_view>

#include "kolvex/snapmount/testing.h"

namespace kolvex::snapmount::testing_state {

// Calls the hook that a test installed, if any.
void reached(testing::LookupStep step, std::string_view pointer);

}  // namespace kolvex::snapmount::testing_state
