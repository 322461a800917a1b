/*
 * Chooses the power function by CPU level, with the plain x86-64 one for any level but v3 and v4;
 * each declaration must match its definition in namespace, name and type.
 */
#include "scale_by_power_before.h"

namespace tarlen {
namespace bench_before {
namespace x86_64 {
extern const ScaleByPowerBeforeFn kScaleByPower;
}
namespace x86_64_v3 {
extern const ScaleByPowerBeforeFn kScaleByPower;
}
namespace x86_64_v4 {
extern const ScaleByPowerBeforeFn kScaleByPower;
}
}  // namespace bench_before

ScaleByPowerBeforeFn ScaleByPowerBeforeFor(CpuLevel level) {
  switch (level) {
    case CpuLevel::kV3:
      return bench_before::x86_64_v3::kScaleByPower;
    case CpuLevel::kV4:
      return bench_before::x86_64_v4::kScaleByPower;
    default:
      return bench_before::x86_64::kScaleByPower;
  }
}

}  // namespace tarlen
