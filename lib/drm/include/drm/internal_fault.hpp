// The one exception of the library: a fault that ends the process rather
// than one file's work. Thrown only when OpenSSL or the HTTP layer cannot
// create a context or handle at all (out of memory, a broken installation);
// every failure a file or a run can have is an error value instead
// (drm/error.hpp). The tools catch it at the top and end with status 101.
// A plain value, thrown on the thread that meets the fault.
#pragma once

#include <stdexcept>

namespace drm {

class InternalFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace drm
