#include "global/build_stamp.h"

namespace tarlen {

std::string_view BuildStamp() {
  constexpr std::string_view kStamp =
#include "build_stamp.inc"
      ;
  static_assert(kStamp.size() == 14);
  return kStamp;
}

}  // namespace tarlen
