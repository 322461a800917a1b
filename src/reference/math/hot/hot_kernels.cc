/*
 * Picks one of three kernel tables by what the processor supports and keeps the choice in one
 * process-wide atomic pointer. The first use sets it to the highest level, and UseCpuLevel can
 * replace it later.
 */
#include "reference/math/hot/hot_kernels.h"

#include <atomic>

namespace tarlen {

namespace x86_64 {
extern const HotKernels kKernels;
}
namespace x86_64_v3 {
extern const HotKernels kKernels;
}
namespace x86_64_v4 {
extern const HotKernels kKernels;
}

CpuLevel HighestCpuLevel() {
  __builtin_cpu_init();
  const bool v3 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                  __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
  // The v4 level builds on v3, so a processor without one of these four features gets the plain
  // kernels whatever else it reports.
  if (!v3) return CpuLevel::kPlain;
  const bool v4 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                  __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx512dq") &&
                  __builtin_cpu_supports("avx512vl");
  return v4 ? CpuLevel::kV4 : CpuLevel::kV3;
}

const HotKernels& HotKernelsFor(CpuLevel level) {
  if (level == CpuLevel::kV4) return x86_64_v4::kKernels;
  return level == CpuLevel::kV3 ? x86_64_v3::kKernels : x86_64::kKernels;
}

namespace {

std::atomic<const HotKernels*>& ChosenKernels() {
  static std::atomic<const HotKernels*> chosen = &HotKernelsFor(HighestCpuLevel());
  return chosen;
}

}  // namespace

// Relaxed order is enough, since the tables are constants and nothing else is published with the
// pointer.
const HotKernels& Hot() { return *ChosenKernels().load(std::memory_order_relaxed); }

void UseCpuLevel(CpuLevel level) { ChosenKernels().store(&HotKernelsFor(level)); }

}  // namespace tarlen
