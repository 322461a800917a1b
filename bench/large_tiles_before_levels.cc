/*
 * Maps a CPU level to one of three kernel tables that share a name and are told apart by their
 * namespace alone.
 */
#include "large_tiles_before.h"

namespace tarlen {
namespace bench_before {
namespace x86_64 {
extern const LargeTilesBefore kLargeTiles;
}
namespace x86_64_v3 {
extern const LargeTilesBefore kLargeTiles;
}
namespace x86_64_v4 {
extern const LargeTilesBefore kLargeTiles;
}
}  // namespace bench_before

const LargeTilesBefore& LargeTilesBeforeFor(CpuLevel level) {
  switch (level) {
    case CpuLevel::kV3:
      return bench_before::x86_64_v3::kLargeTiles;
    case CpuLevel::kV4:
      return bench_before::x86_64_v4::kLargeTiles;
    // Any level without a case of its own gets the x86_64 table.
    default:
      return bench_before::x86_64::kLargeTiles;
  }
}

}  // namespace tarlen
