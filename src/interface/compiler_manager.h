// The object behind a compiler handle. It owns the passes of one compilation and runs them in
// order along one of four roads.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "encoder/model_contents.h"
#include "global/compile_config.h"
#include "global/status.h"
#include "interface/image_list.h"
#include "opgraph/op_node.h"

namespace caffe {
class NetParameter;
}

namespace tarlen {

class InstGenerator;
class LASMParser;
class MemoryManager;
class NetBuilder;
class NodeOptimize;
class ParamLayout;
class PostOptimize;
class PreOptimize;
class Proto2Net;
class WeightIndex;

// A description and its weights in memory or, without them, the two files that the CompileConfig
// names.
struct NetworkSource {
  const caffe::NetParameter* description = nullptr;
  const WeightIndex* weights = nullptr;
  // In place of either: a graph that the caller has imported step by step, and keeps alive.
  NetBuilder* imported = nullptr;

  bool IsInMemory() const { return description != nullptr; }
};

class CompilerManager {
 public:
  CompilerManager();
  ~CompilerManager();

  // Sets the process-wide switches and the manager's own.
  Status ProcessLogInfo(uint32_t log_level, std::string_view module_list);

  // Writes the model file.
  Status Compile(CompileConfig& config, const NetworkSource& network);
  // Writes the simulator's layer table.
  Status CompileSim(CompileConfig& config, const NetworkSource& network);
  // Imports the description alone and writes nothing.
  Status CheckPrototxt(const CompileConfig& config, const NetworkSource& network);
  // Writes a model file from assembly source.
  Status CompileLasm(const char* lasm_file, uint32_t offset, uint32_t log_level,
                     std::string_view module_list);

  // The generated program, once Compile or CompileSim has succeeded.
  const InstGenerator& GetInstGenerator() const { return *m_inst_generator; }

 private:
  // Everything that the model file and the layer table have in common.
  Status GenerateProgram(CompileConfig& config, const NetworkSource& network);

  Status ProcessParse(const CompileConfig& config, const NetworkSource& network,
                      const CalibrationInputs& inputs);
  Status ProcessPrevOptimize(const CompileConfig& config);
  Status ProcessQuantalize(const CompileConfig& config, const CalibrationInputs& inputs);
  Status ProcessPostOptimize(CompileConfig& config);
  Status ProcessSegments(const CompileConfig& config);
  Status PlanSegmentMemory(const CompileConfig& config, int segment);
  Status GenerateSegmentInstructions(int segment);
  Status ProcessCompress(const CompileConfig& config);
  Status ProcessBinaryCodeGen(const CompileConfig& config);
  Status ProcessLbsBinaryCodeGen(const CompileConfig& config);

  bool m_traced = false;

  std::unique_ptr<LASMParser> m_lasm_parser;  // owns the assembled instructions
  std::unique_ptr<Proto2Net> m_parser;        // owns the imported nodes, so it outlives the passes
  NetBuilder* m_graph = nullptr;              // the parser, or the caller's graph
  std::unique_ptr<NodeOptimize> m_node_optimize;
  std::unique_ptr<PreOptimize> m_pre_optimize;
  std::unique_ptr<PostOptimize> m_post_optimize;
  std::unique_ptr<MemoryManager> m_memory_manager;
  std::unique_ptr<InstGenerator> m_inst_generator;
  std::unique_ptr<ParamLayout> m_param_layout;
  std::vector<uint32_t> m_compress_index;

  NodeList m_nodes;                                // the layers as the pre-optimiser has left them
  std::vector<std::vector<double>> m_mean_values;  // of each input, from the quantiser
  ModelContents m_model;  // each step adds what the output needs of its pass
};

}  // namespace tarlen
