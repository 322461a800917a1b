#include "interface/log_level.h"

#include "global/log.h"
#include "global/public_functions/text.h"

namespace tarlen {
namespace {

// In the order of DebugModule.
constexpr std::string_view kModuleNames[] = {
    "compiler_manager", "interface", "proto2net",   "preprocess", "postprocess", "memory_manager",
    "cpl_inst",         "cpl_table", "cpl_control", "asm2table",  "lasm",        "net2asm",
    "paramout"};
static_assert(std::size(kModuleNames) == kDebugModuleCount);

void SetModuleFlags(std::string_view module_list) {
  for (const std::string& name : Split(module_list, ".")) {
    for (int module = 0; module < kDebugModuleCount; ++module) {
      if (name == "all" || name == kModuleNames[module]) g_module_flags.set(module);
    }
  }
}

}  // namespace

Status ApplyLogLevel(uint32_t log_level, std::string_view module_list) {
  SetModuleFlags(module_list);
  if (log_level > kMaxLogLevel)
    return LOG_FAILURE(kBadLogLevel, "Not support [log level] %d.\n", log_level);
  g_trace_flag = log_level >= 1;
  g_dump_flag = log_level >= 2;
  g_debug_file_flag = log_level >= 3;
  return kOk;
}

}  // namespace tarlen
