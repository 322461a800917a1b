#include "interface/compiler_manager.h"

#include <string>

#include "global/log.h"
#include "interface/log_level.h"
#include "interface/progress.h"

namespace tarlen {
namespace {

Status MissingPass(const char* name) {
  return LOG_FAILURE(kFailure, "This version of the compiler has no %s.\n", name);
}

std::string SegmentName(int segment) { return "QARN[" + std::to_string(segment) + "]"; }

}  // namespace

CompilerManager::CompilerManager() = default;
CompilerManager::~CompilerManager() = default;

Status CompilerManager::ProcessLogInfo(uint32_t log_level, std::string_view module_list) {
  const Status status = ApplyLogLevel(log_level, module_list);
  if (status == kOk) m_traced = IsTracing(DebugModule::kLasm);
  return status;
}

Status CompilerManager::Compile(CompileConfig& config, const NetworkSource& network) {
  if (network.IsInMemory()) m_traced = false;
  RETURN_IF_FAILED(GenerateProgram(config, network));
  RETURN_IF_FAILED(ProcessCompress(config));
  RETURN_IF_FAILED(ProcessBinaryCodeGen(config));
  return kOk;
}

Status CompilerManager::CompileSim(CompileConfig& config, const NetworkSource& network) {
  RETURN_IF_FAILED(GenerateProgram(config, network));
  RETURN_IF_FAILED(ProcessLbsBinaryCodeGen(config));
  return kOk;
}

Status CompilerManager::CheckPrototxt(const CompileConfig& config, const NetworkSource& network) {
  RETURN_IF_FAILED(ProcessLogInfo(config.logLevel, config.moduleList));
  RETURN_IF_FAILED(ProcessParse(config, network, {.image_count = 1}));
  PrintProgress("\nprototxt check OK!");
  return kOk;
}

Status CompilerManager::CompileLasm(const char* lasm_file, uint32_t offset, uint32_t log_level,
                                    std::string_view module_list) {
  if (!lasm_file) return LOG_FAILURE(kInvalidParameter, "asm file null string!\n");
  PrintProgress("begin parseing ...");
  RETURN_IF_FAILED(ProcessLogInfo(log_level, module_list));
  LOG_TRACE(m_traced, "Enter compileLASM1\n");
  LOG_TRACE(m_traced, "lasm_file:%s\n", lasm_file);
  LOG_TRACE(m_traced, "lasm_offset:%d\n", offset);
  RETURN_IF_FAILED(MissingPass("assembler"));
  PrintProgress("parseing OK");
  return kOk;
}

Status CompilerManager::GenerateProgram(CompileConfig& config, const NetworkSource& network) {
  CalibrationInputs inputs;
  RETURN_IF_FAILED(InitForCompile(config, inputs));
  RETURN_IF_FAILED(ProcessParse(config, network, inputs));
  RETURN_IF_FAILED(ProcessPrevOptimize(config));
  RETURN_IF_FAILED(ProcessQuantalize(config, inputs));
  RETURN_IF_FAILED(ProcessPostOptimize(config));
  RETURN_IF_FAILED(ProcessSegments(config));
  return kOk;
}

Status CompilerManager::ProcessParse(const CompileConfig& config, const NetworkSource&,
                                     const CalibrationInputs&) {
  LOG_TRACE(m_traced, "begin net parsing....\n");
  PrintProgress("begin net parsing....");
  if (config.imageType.empty())
    return LOG_FAILURE(kFailure, "Check [%s] failed. \n", "compileConfig.imageType.size() > 0");
  RETURN_IF_FAILED(MissingPass("import"));
  LOG_TRACE(m_traced, "end net parsing\n");
  PrintProgress("end net parsing");
  return kOk;
}

Status CompilerManager::ProcessPrevOptimize(const CompileConfig&) {
  LOG_TRACE(m_traced, "begin prev optimizing....\n");
  PrintProgress("begin prev optimizing....");
  RETURN_IF_FAILED(MissingPass("pre-optimiser"));
  LOG_TRACE(m_traced, "end prev optimizing\n");
  PrintProgress("end prev optimizing....");
  return kOk;
}

Status CompilerManager::ProcessQuantalize(const CompileConfig&, const CalibrationInputs&) {
  PrintProgress("begin net quantalizing(CPU)....");
  LOG_TRACE(m_traced, "begin quantalizing(CPU)....\n");
  RETURN_IF_FAILED(MissingPass("quantiser"));
  LOG_TRACE(m_traced, "end quantalizing\n");
  PrintProgress("end quantalizing");
  return kOk;
}

Status CompilerManager::ProcessPostOptimize(CompileConfig&) {
  PrintProgress("begin optimizing....");
  RETURN_IF_FAILED(MissingPass("post-optimiser"));
  PrintProgress("end optimizing");
  return kOk;
}

Status CompilerManager::ProcessSegments(const CompileConfig&) {
  return MissingPass("segment loop");
}

Status CompilerManager::PlanSegmentMemory(const CompileConfig&, int segment) {
  PrintProgress("begin " + SegmentName(segment) + " mem allocation....");
  LOG_TRACE(m_traced, "begin QARN[%d] memory allocating....\n", segment);
  RETURN_IF_FAILED(MissingPass("memory manager"));
  LOG_TRACE(m_traced, "end QARN[%d] memory allocating\n", segment);
  PrintProgress("end " + SegmentName(segment) + " memory allocating");
  return kOk;
}

Status CompilerManager::GenerateSegmentInstructions(int segment) {
  PrintProgress("begin " + SegmentName(segment) + " instruction generating....");
  LOG_TRACE(m_traced, "begin QARN[%d] instruction generating....\n", segment);
  RETURN_IF_FAILED(MissingPass("instruction generator"));
  PrintProgress("end " + SegmentName(segment) + " instruction generating");
  LOG_TRACE(m_traced, "end QARN[%d] instruction generating\n", segment);
  return kOk;
}

Status CompilerManager::ProcessCompress(const CompileConfig&) {
  PrintProgress("begin parameter compressing....");
  LOG_TRACE(m_traced, "begin parameter compressing....\n");
  RETURN_IF_FAILED(MissingPass("parameter layout"));
  PrintProgress("end parameter compressing");
  LOG_TRACE(m_traced, "end parameter compressing\n");

  PrintProgress("begin compress index generating....");
  LOG_TRACE(m_traced, "begin compress index generating....\n");
  RETURN_IF_FAILED(MissingPass("compress index"));
  PrintProgress("end compress index generating");
  LOG_TRACE(m_traced, "end compress index generating\n");
  return kOk;
}

Status CompilerManager::ProcessBinaryCodeGen(const CompileConfig&) {
  PrintProgress("begin binary code generating....");
  RETURN_IF_FAILED(MissingPass("model file writer"));
  LOG_TRACE(m_traced, "end table generating....\n");
  PrintProgress("end binary code generating");
  return kOk;
}

Status CompilerManager::ProcessLbsBinaryCodeGen(const CompileConfig&) {
  PrintProgress("begin lbs binary code generating....");
  RETURN_IF_FAILED(MissingPass("layer table writer"));
  LOG_TRACE(m_traced, "end table generating....\n");
  PrintProgress("end lbs binary code generating");
  return kOk;
}

}  // namespace tarlen
