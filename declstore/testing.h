// Test seam of the syntax build: lets tests set the bound on the bytes of large
// sources in flight at once, and watch each large source come into flight and
// leave it, so that the bound can be observed with small files and few of them.
//
// For tests only. The settings are process-wide and hold while a LargeSourceSeam
// lives; make one before a build starts and end it after the build returned. The
// observer is called on the threads that hold the sources, several at once.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace kolvex::declstore::testing {

// Called with a large source's path and bytes when its work comes into flight
// (`held` true) and once what that work holds is gone (false).
using LargeSourceObserver = std::function<void(std::string_view file_path, std::size_t bytes, bool held)>;

class LargeSourceSeam {
 public:
  // A bound of `budget` bytes (0: the build's own), every large source told to `observer`.
  LargeSourceSeam(std::size_t budget, LargeSourceObserver observer);
  ~LargeSourceSeam();
  LargeSourceSeam(const LargeSourceSeam&) = delete;
  LargeSourceSeam& operator=(const LargeSourceSeam&) = delete;
};

}  // namespace kolvex::declstore::testing
