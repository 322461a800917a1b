/*
 * Chooses the table of measuring loops by CPU level, with the plain x86-64 table for any level but
 * v3 and v4; the declarations must match the definitions in name and type.
 */
#include "measuring_loops_before.h"

namespace tarlen {
namespace bench_before {
namespace x86_64 {
extern const MeasuringLoopsBefore kLoops;
}
namespace x86_64_v3 {
extern const MeasuringLoopsBefore kLoops;
}
namespace x86_64_v4 {
extern const MeasuringLoopsBefore kLoops;
}
}  // namespace bench_before

const MeasuringLoopsBefore& MeasuringLoopsBeforeFor(CpuLevel level) {
  switch (level) {
    case CpuLevel::kV3:
      return bench_before::x86_64_v3::kLoops;
    case CpuLevel::kV4:
      return bench_before::x86_64_v4::kLoops;
    default:
      return bench_before::x86_64::kLoops;
  }
}

}  // namespace tarlen
