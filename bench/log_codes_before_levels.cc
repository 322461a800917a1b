/*
 * Maps a CpuLevel to one of three sets of lookups, each set holding the same two names in a
 * namespace of its own so that they can link into one program. Both functions just return a
 * constant, so the choice can be made once, ahead of a timed loop.
 */
#include "log_codes_before.h"

namespace tarlen {
namespace bench_before {
namespace x86_64 {
// A const at namespace scope has internal linkage by default, so extern is what makes these names
// refer to definitions elsewhere.
extern const LookUpLogCodes kLookUpLogCodes;
extern const LookUpLogCodes kLookUpLogCodesByPower;
}  // namespace x86_64
namespace x86_64_v3 {
extern const LookUpLogCodes kLookUpLogCodes;
extern const LookUpLogCodes kLookUpLogCodesByPower;
}  // namespace x86_64_v3
namespace x86_64_v4 {
extern const LookUpLogCodes kLookUpLogCodes;
extern const LookUpLogCodes kLookUpLogCodesByPower;
}  // namespace x86_64_v4
}  // namespace bench_before

LookUpLogCodes LookUpLogCodesBeforeFor(CpuLevel level) {
  switch (level) {
    case CpuLevel::kV3:
      return bench_before::x86_64_v3::kLookUpLogCodes;
    case CpuLevel::kV4:
      return bench_before::x86_64_v4::kLookUpLogCodes;
    // Any level besides kV3 and kV4 gets the x86_64 entry.
    default:
      return bench_before::x86_64::kLookUpLogCodes;
  }
}

LookUpLogCodes LookUpLogCodesByPowerBeforeFor(CpuLevel level) {
  switch (level) {
    case CpuLevel::kV3:
      return bench_before::x86_64_v3::kLookUpLogCodesByPower;
    case CpuLevel::kV4:
      return bench_before::x86_64_v4::kLookUpLogCodesByPower;
    default:
      return bench_before::x86_64::kLookUpLogCodesByPower;
  }
}

}  // namespace tarlen
