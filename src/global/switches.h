// The process-wide switches that decide how much a compilation reports. They are unguarded, which
// is one reason why two compilations must not overlap.
#pragma once

#include <bitset>
#include <cstdint>

#include "global/compile_config.h"

namespace tarlen {

inline bool g_trace_flag = false;       // trace records; most also need their module's flag
inline bool g_dump_flag = false;        // intermediate output of the quantiser and the layer table
inline bool g_debug_file_flag = false;  // large debug files, such as the weight dump
inline bool g_ast_dump_flag = true;     // the graph drawing

// The double-precision forwards form their sums as plain loops over the column matrix and products
// by a vector of ones do, in place of the faster roads of the convolutions, Softmax, Normalize and
// MVN, whose sums may differ in the last bits. Tests set it to show that the model files do not
// depend on that; a compilation leaves it as it is.
inline bool g_plain_accumulation = false;

// Test programs set this, and arrays that are made or reused without clearing then hold NaN until
// they are written: a value that is read unwritten shows in the result. The library leaves them as
// the memory held them, which costs nothing.
inline bool g_fill_unwritten_with_nan = false;

// The row alignment that new op nodes take: the internal stride of the latest compilation.
inline uint32_t g_internal_align_bytes = kDefaultInternalStride;

enum class DebugModule {
  kCompilerManager,
  kInterface,
  kProto2Net,
  kPreprocess,
  kPostprocess,
  kMemoryManager,
  kCplInst,
  kCplTable,
  kCplControl,
  kAsm2Table,
  kLasm,
  kNet2Asm,
  kParamOut,
};
inline constexpr int kDebugModuleCount = static_cast<int>(DebugModule::kParamOut) + 1;

// One flag for each DebugModule. A flag once set stays set for the life of the process.
inline std::bitset<kDebugModuleCount> g_module_flags;

inline bool IsModuleFlagSet(DebugModule module) { return g_module_flags[static_cast<int>(module)]; }
inline bool IsTracing(DebugModule module) { return g_trace_flag && IsModuleFlagSet(module); }

}  // namespace tarlen
