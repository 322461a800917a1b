// The earlier forms kept beside the benchmark are built once for each level of the instruction
// set, each level in a namespace of its own; these give the form of a level.
#include "large_tiles_before.h"
#include "log_codes_before.h"
#include "max_windows_before.h"
#include "measuring_loops_before.h"
#include "scale_by_power_before.h"

namespace tarlen {
namespace bench_before {
namespace x86_64 {
// A const at namespace scope has internal linkage by default, so extern is what makes these names
// refer to objects defined elsewhere.
extern const LargeTilesBefore kLargeTiles;
extern const LookUpLogCodes kLookUpLogCodes;
// Three look-ups share the type LookUpLogCodes, so taking one for another would still compile.
extern const LookUpLogCodes kLookUpLogCodesByPower;
extern const LookUpLogCodes kLookUpLogCodesByFour;
extern const MeasuringLoopsBefore kLoops;
extern const ScaleByPowerBeforeFn kScaleByPower;
extern const MaxWindowsBeforeFn kMaxWindows;
}  // namespace x86_64
namespace x86_64_v3 {
extern const LargeTilesBefore kLargeTiles;
extern const LookUpLogCodes kLookUpLogCodes;
extern const LookUpLogCodes kLookUpLogCodesByPower;
extern const LookUpLogCodes kLookUpLogCodesByFour;
extern const MeasuringLoopsBefore kLoops;
extern const ScaleByPowerBeforeFn kScaleByPower;
extern const MaxWindowsBeforeFn kMaxWindows;
}  // namespace x86_64_v3
namespace x86_64_v4 {
extern const LargeTilesBefore kLargeTiles;
extern const LookUpLogCodes kLookUpLogCodes;
extern const LookUpLogCodes kLookUpLogCodesByPower;
extern const LookUpLogCodes kLookUpLogCodesByFour;
extern const MeasuringLoopsBefore kLoops;
extern const ScaleByPowerBeforeFn kScaleByPower;
extern const MaxWindowsBeforeFn kMaxWindows;
}  // namespace x86_64_v4

namespace {

// One T is deduced from all three arguments, so the forms of a level must agree in type exactly.
// The result refers to the chosen argument itself, which must therefore outlive it; the constants
// passed below last for the whole program.
template <typename T>
const T& AtLevel(CpuLevel level, const T& plain, const T& v3, const T& v4) {
  switch (level) {
    case CpuLevel::kV3:
      return v3;
    case CpuLevel::kV4:
      return v4;
    // CpuLevel::kPlain comes here, as would any level without a case of its own.
    default:
      return plain;
  }
}

}  // namespace
}  // namespace bench_before

// The level is not compared with what the processor runs, so the caller must choose one that it
// does. The reference stays good for the whole program.
const LargeTilesBefore& LargeTilesBeforeFor(CpuLevel level) {
  using namespace bench_before;
  return AtLevel(level, x86_64::kLargeTiles, x86_64_v3::kLargeTiles, x86_64_v4::kLargeTiles);
}

// Hands back its own copy of the chosen constant, not a reference as LargeTilesBeforeFor does.
LookUpLogCodes LookUpLogCodesBeforeFor(CpuLevel level) {
  using namespace bench_before;
  return AtLevel(level, x86_64::kLookUpLogCodes, x86_64_v3::kLookUpLogCodes,
                 x86_64_v4::kLookUpLogCodes);
}

LookUpLogCodes LookUpLogCodesByPowerBeforeFor(CpuLevel level) {
  using namespace bench_before;
  // The order is plain, v3, v4. All three have one type, so the compiler would not notice two of
  // them swapped.
  return AtLevel(level, x86_64::kLookUpLogCodesByPower, x86_64_v3::kLookUpLogCodesByPower,
                 x86_64_v4::kLookUpLogCodesByPower);
}

LookUpLogCodes LookUpLogCodesByFourBeforeFor(CpuLevel level) {
  using namespace bench_before;
  return AtLevel(level, x86_64::kLookUpLogCodesByFour, x86_64_v3::kLookUpLogCodesByFour,
                 x86_64_v4::kLookUpLogCodesByFour);
}

const MeasuringLoopsBefore& MeasuringLoopsBeforeFor(CpuLevel level) {
  using namespace bench_before;
  // The using directive reaches AtLevel too, although it stands in an unnamed namespace inside
  // bench_before.
  return AtLevel(level, x86_64::kLoops, x86_64_v3::kLoops, x86_64_v4::kLoops);
}

ScaleByPowerBeforeFn ScaleByPowerBeforeFor(CpuLevel level) {
  using namespace bench_before;
  return AtLevel(level, x86_64::kScaleByPower, x86_64_v3::kScaleByPower, x86_64_v4::kScaleByPower);
}

MaxWindowsBeforeFn MaxWindowsBeforeFor(CpuLevel level) {
  using namespace bench_before;
  // For example, kV3 picks x86_64_v3::kMaxWindows.
  return AtLevel(level, x86_64::kMaxWindows, x86_64_v3::kMaxWindows, x86_64_v4::kMaxWindows);
}

}  // namespace tarlen
