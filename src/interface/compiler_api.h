// The operations beneath the exported entry: open a compiler, compile once, close it.
#pragma once

#include <cstdint>

#include "global/compile_config.h"
#include "global/log.h"

namespace caffe {
class NetParameter;
}

namespace tarlen {

class CompilerManager;
class WeightIndex;

// Only empties the two log files: the function is checked and not installed.
Status IZekLogFuncRegister(LogFunc function);

// *compiler must be null. Closing does not set it back.
Status IZekOpenCompiler(CompilerManager** compiler);
Status IZekCloseCompiler(CompilerManager* compiler);

// Checks, simulates or compiles, as the record says. All but the check run with every trace and
// dump switch off, whatever the log level.
Status IZekCompileFromMessage(CompilerManager* compiler, CompileConfig& config,
                              const caffe::NetParameter& description,
                              const caffe::NetParameter& weights);
// The same with the weights as WeightIndex::Read finds them in their buffer.
Status IZekCompileFromMessage(CompilerManager* compiler, CompileConfig& config,
                              const caffe::NetParameter& description, const WeightIndex& weights);

// The same for the two files that the record names. Here the log level holds.
Status IZekCompile(CompilerManager* compiler, CompileConfig& config);

// Assembles a LASM source into a model file. The module list may be null.
Status IZeklasmCompile(CompilerManager* compiler, const char* lasm_file, uint32_t offset,
                       uint32_t log_level, const char* module_list);

}  // namespace tarlen
