/*
 * Guards the entry points and leads each compile call to a CompilerManager. The calls that take
 * messages and the one that takes files differ just in the NetworkSource they build; both kinds
 * meet in CompileNetwork, which checks the description, simulates or compiles. Assembly goes
 * straight to the manager and takes no CompileConfig. A handle is opened first, then passed to the
 * compile calls and closed last, after which the pointer must not be used again.
 */
#include "interface/compiler_api.h"

#include "import/weight_index.h"
#include "interface/compiler_manager.h"

namespace tarlen {
namespace {

constexpr Status kAlreadyOpen{0x20009};

Status CompileNetwork(CompilerManager& compiler, CompileConfig& config,
                      const NetworkSource& network) {
  // The check returns before ProcessLogInfo is reached because CheckPrototxt calls it itself.
  if (config.isCheckPrototxt) {
    RETURN_IF_FAILED(compiler.CheckPrototxt(config, network));
    return kOk;
  }
  RETURN_IF_FAILED(compiler.ProcessLogInfo(config.logLevel, config.moduleList));
  // Has to come after ProcessLogInfo, which sets the switches from the log level and would turn
  // them on again.
  if (network.IsInMemory())
    g_trace_flag = g_dump_flag = g_debug_file_flag = g_ast_dump_flag = false;

  if (config.isSimulation && config.netType == kNetTypeRecurrent && config.batchNum > 1) {
    LOG_TRACE(
        g_trace_flag,
        "[simulation mode]:batch_num[%d] set to 1 for recurrent network (net_type == %d case).\n",
        config.batchNum, kNetTypeRecurrent);
    // Written into the caller's own record, so the caller finds 1 there after the call.
    config.batchNum = 1;
  }
  RETURN_IF_FAILED(config.isSimulation ? compiler.CompileSim(config, network)
                                       : compiler.Compile(config, network));
  return kOk;
}

}  // namespace

Status IZekLogFuncRegister(LogFunc function) {
  LOG_TRACE(g_trace_flag, "Enter IZEKLogFuncRegister\n");
  if (!function)
    return LOG_FAILURE(kInvalidParameter, "invalid parameter of function IZEKLogFuncRegister");
  ClearLogFiles();
  return kOk;
}

Status IZekOpenCompiler(CompilerManager** compiler) {
  LOG_TRACE(g_trace_flag, "Enter iZEKOpenCompiler\n");
  if (!compiler)
    return LOG_FAILURE(kInvalidParameter,
                       "Compiler error: invalid parameter of function OpenCompiler");
  if (*compiler)
    return LOG_FAILURE(kAlreadyOpen, "pCompiler is not NULL. Already started compiling.\n");
  *compiler = new CompilerManager;
  return kOk;
}

Status IZekCloseCompiler(CompilerManager* compiler) {
  if (!compiler)
    return LOG_FAILURE(kInvalidParameter, "invalid parameter of function closeCompiler");
  delete compiler;
  return kOk;
}

Status IZekCompileFromMessage(CompilerManager* compiler, CompileConfig& config,
                              const caffe::NetParameter& description,
                              const caffe::NetParameter& weights) {
  // The temporary index lives until the whole call has returned, so the pointer that the overload
  // below takes to it stays valid throughout.
  return IZekCompileFromMessage(compiler, config, description, WeightIndex(weights));
}

Status IZekCompileFromMessage(CompilerManager* compiler, CompileConfig& config,
                              const caffe::NetParameter& description, const WeightIndex& weights) {
  if (!compiler)
    return LOG_FAILURE(kInvalidParameter, "Compile error: compiler pointer is NULL.\n");
  return CompileNetwork(*compiler, config, {&description, &weights});
}

Status IZekCompile(CompilerManager* compiler, CompileConfig& config) {
  if (!compiler) return LOG_FAILURE(kInvalidParameter, "Compile error:compiler pointer is NULL.\n");
  // An empty source has no description, so IsInMemory() is false and the importer falls back to
  // the paths in the record.
  return CompileNetwork(*compiler, config, NetworkSource{});
}

Status IZeklasmCompile(CompilerManager* compiler, const char* lasm_file, uint32_t offset,
                       uint32_t log_level, const char* module_list) {
  LOG_TRACE(g_trace_flag, "Enter iZEKLASMCompile\n");
  if (!compiler) return LOG_FAILURE(kInvalidParameter, "Compile error:compiler pointer is NULL.\n");
  // A null module list is replaced by an empty one, since a string_view must not be built from a
  // null pointer.
  RETURN_IF_FAILED(
      compiler->CompileLasm(lasm_file, offset, log_level, module_list ? module_list : ""));
  LOG_TRACE(g_trace_flag, "end iZEKLASMCompile\n");
  return kOk;
}

}  // namespace tarlen
