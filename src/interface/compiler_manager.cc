/*
 * Turns a network into a model file or a simulator layer table, and an assembly source into a
 * model file. GenerateProgram holds the shared part: import, pre-optimisation, quantisation,
 * post-optimisation, then memory and instructions segment by segment. The passes are kept as
 * members because later steps use the nodes and results that earlier ones hold. Post-optimisation
 * may lower the batch number to 1, so the memory planner and the instruction generator are built
 * after it. A failing step ends the run at once.
 */
#include "interface/compiler_manager.h"

#include <string>

#include "assembler/lasm_parser.h"
#include "encoder/assembled_program.h"
#include "global/log.h"
#include "import/proto2net.h"
#include "instblocknode/driver/block_sequence.h"
#include "instblocknode/driver/inst_generator.h"
#include "interface/log_level.h"
#include "interface/model_file.h"
#include "interface/progress.h"
#include "layertable/lbs_table.h"
#include "memory/plan/memory_manager.h"
#include "memory/weights/compress_index.h"
#include "memory/weights/param_layout.h"
#include "optimize/post/order/batch_order.h"
#include "optimize/post/post_optimize.h"
#include "optimize/pre/node_optimize.h"
#include "optimize/pre/pre_optimize.h"
#include "quant/quant_control.h"

namespace tarlen {
namespace {

constexpr Status kUnbalancedRoiBranches{0x20008};

// Bytes in a megabyte, 1048576, held as a float so that dividing a byte count by it keeps the
// fraction.
constexpr float kMegabyte = 1 << 20;

std::string SegmentName(int segment) { return "QARN[" + std::to_string(segment) + "]"; }

// The importer learns whether there is a batch and not how large it is: a batchNum of 1 gives 1,
// while 4 and 16 both give kBatchModeNum. The real number is used later, by the post-optimiser and
// the instruction generator.
ImportOptions ImportOptionsOf(const CompileConfig& config, const CalibrationInputs& inputs) {
  return {.rgb_order = inputs.rgb_order,
          .max_roi_frame_cnt = config.maxRoiFrameCnt,
          .roi_coordinate_files = config.roiCoordinateFile,
          .batch_value = config.batchNum == 1 ? 1 : kBatchModeNum,
          .description_only = config.isCheckPrototxt,
          .image_count = inputs.image_count,
          .net_type = static_cast<QarnNetType>(config.netType)};
}

// Needs at least one image type, because front() on an empty list is undefined. ProcessParse tests
// for that before it imports. With several inputs, the type of the first one stands for the
// detection settings.
ImportDetectionOptions DetectionOptionsOf(const CompileConfig& config) {
  return {.min_width = config.minWidth,
          .min_height = config.minHeight,
          .low_score_threshold = config.lowScoreThreshold,
          .nms_threshold = config.nmsThreshold,
          .use_class_id = config.useClassId,
          .image_size_set = config.imageSizeConfigured,
          .image_type = config.imageType.front(),
          .image_height = static_cast<int32_t>(config.imageHeight),
          .image_width = static_cast<int32_t>(config.imageWidth),
          .anchor_files = config.anchorsFile};
}

// Lets the importer tell a path that was not configured from a real one. The pointer refers into
// the string, so the configuration has to outlive its use.
const char* PathOrNull(const std::string& path) { return path.empty() ? nullptr : path.c_str(); }

// Applies the compile mode and the stride to the parser before any parsing starts, then picks the
// source. A check of the description leaves the parser's stride as it was.
Status Import(const CompileConfig& config, const NetworkSource& network,
              const CalibrationInputs& inputs, Proto2Net& parser) {
  parser.SetCompileMode(config.compileMode);
  if (!config.isCheckPrototxt) parser.SetInternalStride(config.internalStride);
  const ImportOptions options = ImportOptionsOf(config, inputs);
  const ImportDetectionOptions detection = DetectionOptionsOf(config);
  if (network.IsInMemory())
    return parser.ParseModelFromMessage(network.description, network.weights, options, detection);
  return parser.ParseModel(PathOrNull(config.prototxtFile), PathOrNull(config.caffemodelFile),
                           options, detection);
}

// The four lists are matched to the input layers by position, so each needs exactly one entry per
// input. With two inputs, two image lists and one mean file the compilation stops here.
Status CheckListCounts(const CompileConfig& config, size_t input_count) {
  if (config.imageType.size() == input_count && config.imageList.size() == input_count &&
      config.meanFile.size() == input_count && config.normType.size() == input_count)
    return kOk;
  return LOG_FAILURE(kInputCountMismatch,
                     "The number of image_type[%zu]/image_list[%zu]/mean_file[%zu]/norm_type[%zu] "
                     "must be equal to the number of input layer[%zu], please check cfg file!\n",
                     config.imageType.size(), config.imageList.size(), config.meanFile.size(),
                     config.normType.size(), input_count);
}

// The count that the post-optimiser works with depends on the kind of network: frames for ROI
// networks, time steps for recurrent ones, pictures otherwise. A recurrent network with
// recurrentTmax 20 and batchNum 4 therefore gives 20.
uint32_t BatchCountOf(const CompileConfig& config) {
  if (config.netType == kNetTypeRoi) return config.maxRoiFrameCnt;
  return config.netType == kNetTypeRecurrent ? config.recurrentTmax : config.batchNum;
}

// A segment that cannot run a batch makes the whole network take its pictures one at a time. The
// simulator has no batch loops: there every layer holds the whole batch.
Status LimitBatchNum(const Segment& segment, CompileConfig& config) {
  // Tested before the fallback to one picture, because a ROI segment that cannot run a batch is an
  // error and not a reason to lower the number.
  if (segment.single_batch && segment.net_type == QarnNetType::kRoi)
    return LOG_FAILURE(kUnbalancedRoiBranches,
                       "slice/concat connection with unbalance batch layers followed by roi/psroi "
                       "is not supported.\n");
  // Changes the shared configuration, so the limit found in one segment holds for the whole
  // network. It also makes the test below false, and the warning there is not given for such a
  // segment.
  if (segment.single_batch) config.batchNum = 1;
  if (config.batchNum > 1 && !config.isSimulation && segment.net_type == QarnNetType::kPlain &&
      LosesPicturesBetweenLoops(segment.nodes)) {
    WarnOfSingleBatchMode();
    config.batchNum = 1;
  }
  return kOk;
}

}  // namespace

// Both are defined here and not in the header, where the pass classes are just declared:
// destroying a unique_ptr needs the complete type, which the includes above supply.
CompilerManager::CompilerManager() = default;
CompilerManager::~CompilerManager() = default;

// The manager's own trace switch changes just when the level was accepted; after a failure it
// keeps its earlier value.
Status CompilerManager::ProcessLogInfo(uint32_t log_level, std::string_view module_list) {
  const Status status = ApplyLogLevel(log_level, module_list);
  if (status == kOk) m_traced = IsTracing(DebugModule::kLasm);
  return status;
}

Status CompilerManager::Compile(CompileConfig& config, const NetworkSource& network) {
  // ProcessLogInfo may have turned the manager's switch on, so a network in memory turns it off
  // again before the first trace.
  if (network.IsInMemory()) m_traced = false;
  RETURN_IF_FAILED(GenerateProgram(config, network));
  // Compression follows GenerateProgram because it gathers the nodes of the finished segments. The
  // writer comes last, as it reads the parameter blocks and the index that compression puts into
  // m_model.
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
  // No calibration images are loaded on this road, so an image count of 1 is passed in their
  // place.
  RETURN_IF_FAILED(ProcessParse(config, network, {.image_count = 1}));
  PrintProgress("\nprototxt check OK!");
  // The graph may point into the parser, so it is cleared first and never refers to freed nodes.
  m_graph = nullptr;
  m_parser.reset();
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
  // Kept as a member, because it owns the instructions that insts refers to when they are turned
  // into the table.
  m_lasm_parser = std::make_unique<LASMParser>();
  InstStream insts;
  RETURN_IF_FAILED(m_lasm_parser->Parse(lasm_file, insts));
  RETURN_IF_FAILED(ConvertAsm2Table(insts, offset));
  PrintProgress("parseing OK");
  return kOk;
}

// Each step feeds the next: the calibration inputs decide import options and quantisation, the
// pre-optimiser fills m_nodes, the quantiser works on those nodes and yields the mean values, and
// the post-optimiser uses both to cut the segments.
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

Status CompilerManager::ProcessParse(const CompileConfig& config, const NetworkSource& network,
                                     const CalibrationInputs& inputs) {
  LOG_TRACE(m_traced, "begin net parsing....\n");
  PrintProgress("begin net parsing....");
  // Protects DetectionOptionsOf, which reads the first image type without looking.
  if (config.imageType.empty())
    return LOG_FAILURE(kFailure, "Check [%s] failed. \n", "compileConfig.imageType.size() > 0");
  // A graph imported by the caller takes precedence over messages and files, and no parser is
  // created for it. The caller keeps it alive, since the later passes still read its nodes.
  m_graph = network.imported;
  if (!m_graph) {
    m_parser = std::make_unique<Proto2Net>();
    m_graph = m_parser.get();
    RETURN_IF_FAILED(Import(config, network, inputs, *m_parser));
  }
  LOG_TRACE(m_traced, "end net parsing\n");
  PrintProgress("end net parsing");
  return kOk;
}

Status CompilerManager::ProcessPrevOptimize(const CompileConfig& config) {
  LOG_TRACE(m_traced, "begin prev optimizing....\n");
  PrintProgress("begin prev optimizing....");
  NodeList& layers = m_graph->GetNodeList();
  m_node_optimize = std::make_unique<NodeOptimize>();
  RETURN_IF_FAILED(m_node_optimize->LayerNodeOptimize(layers));
  // Refreshed before PreOptimize is built, so that pass sees flags that match the layers as
  // LayerNodeOptimize left them.
  if (m_node_optimize->NeedsBondRefresh()) m_graph->SetBondTypeFlags(layers);

  m_pre_optimize = std::make_unique<PreOptimize>(layers, config.compileMode == kCompileMode16Bit);
  m_pre_optimize->SetInternalStride(config.internalStride);
  RETURN_IF_FAILED(m_pre_optimize->OptimizePre());
  m_nodes = m_pre_optimize->GetResultNodes();
  LOG_TRACE(m_traced, "end prev optimizing\n");
  PrintProgress("end prev optimizing....");
  return kOk;
}

Status CompilerManager::ProcessQuantalize(const CompileConfig& config,
                                          const CalibrationInputs& inputs) {
  PrintProgress("begin net quantalizing(CPU)....");
  LOG_TRACE(m_traced, "begin quantalizing(CPU)....\n");
  const NodeList& input_nodes = m_graph->GetInputNodeList();
  // Checked here and not earlier because the number of input layers is known once the network has
  // been imported.
  RETURN_IF_FAILED(CheckListCounts(config, input_nodes.size()));
  // Stored in the nodes before the forward pass below, which is handed these same nodes.
  for (OpNode* node : input_nodes) node->m_preprocess.data_scale = config.dataScale;
  QuantControl quantiser(config, inputs.image_lists, inputs.rgb_order);
  RETURN_IF_FAILED(quantiser.InferenceForward(m_nodes, input_nodes, inputs.image_count));
  m_mean_values = quantiser.RoundMeanDatas();
  LOG_TRACE(m_traced, "end quantalizing\n");
  PrintProgress("end quantalizing");
  return kOk;
}

Status CompilerManager::ProcessPostOptimize(CompileConfig& config) {
  PrintProgress("begin optimizing....");
  m_post_optimize =
      std::make_unique<PostOptimize>(m_nodes, m_graph->GetInputNodeList(), BatchCountOf(config));
  m_post_optimize->SetInternalStride(config.internalStride);
  RETURN_IF_FAILED(
      m_post_optimize->OptimizePost({config.normType, config.imageType, m_mean_values}));
  for (const Segment& segment : m_post_optimize->GetSegments()) {
    // May lower config.batchNum, which is why this method takes a configuration it can change.
    // Every segment is examined before ProcessSegments reads the number.
    RETURN_IF_FAILED(LimitBatchNum(segment, config));
    m_model.segments.push_back({.net_type = segment.net_type,
                                .input_nodes = segment.input_nodes,
                                .report_nodes = segment.report_nodes,
                                .roi_nodes = segment.roi_nodes,
                                .detection = segment.detection});
  }
  PrintProgress("end optimizing");
  return kOk;
}

Status CompilerManager::ProcessSegments(const CompileConfig& config) {
  // One planner and one generator serve all segments, so the buffer need and the instructions
  // build up over the loop. The batch number is final by now.
  m_memory_manager = std::make_unique<MemoryManager>(config);
  m_inst_generator = std::make_unique<InstGenerator>(static_cast<QarnNetType>(config.netType),
                                                     config.batchNum, config.maxRoiFrameCnt);
  m_inst_generator->SetDebugMode(config.debugMode);
  const std::vector<Segment>& segments = m_post_optimize->GetSegments();
  for (int segment = 0; segment < std::ssize(segments); ++segment) {
    // Memory is planned first for each segment, and the generator then works on the same nodes.
    // Swapping the two calls would generate instructions before the segment's memory has been
    // planned.
    RETURN_IF_FAILED(PlanSegmentMemory(config, segment));
    RETURN_IF_FAILED(GenerateSegmentInstructions(segment));
    LOG_TRACE(m_traced, "compiler manager debuging--------> seq %d vector length %zu\n", segment,
              segments[segment].nodes.size());
  }
  return kOk;
}

Status CompilerManager::PlanSegmentMemory(const CompileConfig& config, int segment) {
  PrintProgress("begin " + SegmentName(segment) + " mem allocation....");
  LOG_TRACE(m_traced, "begin QARN[%d] memory allocating....\n", segment);
  const Segment& planned = m_post_optimize->GetSegments()[segment];
  RETURN_IF_FAILED(m_memory_manager->StartMemoryManager(planned.nodes, planned.net_type));
  // Overwritten for each segment, so after the loop m_model holds the value reported after the
  // last one, which both writers then use.
  m_model.tmp_buf_size = m_memory_manager->GetTempBufSize();
  LOG_TRACE(m_traced, "end QARN[%d] memory allocating\n", segment);
  // The segments share one buffer, so this is the largest need so far.
  const uint32_t size = m_model.tmp_buf_size;
  if (config.isSimulation) {
    LOG_INFO("temp buffer size is 0x%08x after QARN[%d]\n", size, segment);
  } else {
    // A size of 0x00180000 is 1572864 bytes and is logged as 1.500000 MB.
    LOG_INFO("temp buffer size is 0x%08x (%f MB) after QARN[%d]\n", size, size / kMegabyte,
             segment);
  }
  PrintProgress("end " + SegmentName(segment) + " memory allocating");
  return kOk;
}

Status CompilerManager::GenerateSegmentInstructions(int segment) {
  PrintProgress("begin " + SegmentName(segment) + " instruction generating....");
  LOG_TRACE(m_traced, "begin QARN[%d] instruction generating....\n", segment);
  const Segment& planned = m_post_optimize->GetSegments()[segment];
  RETURN_IF_FAILED(m_inst_generator->GenInst(planned.net_type, planned.nodes));
  RETURN_IF_FAILED(m_inst_generator->GotoOpt());
  PrintProgress("end " + SegmentName(segment) + " instruction generating");
  LOG_TRACE(m_traced, "end QARN[%d] instruction generating\n", segment);
  return kOk;
}

Status CompilerManager::ProcessCompress(const CompileConfig& config) {
  // The nodes of all segments are joined in segment order, so the parameters and the compress
  // index are produced for the whole network in one go and not per segment.
  NodeList all_nodes;
  for (const Segment& segment : m_post_optimize->GetSegments())
    all_nodes.insert(all_nodes.end(), segment.nodes.begin(), segment.nodes.end());
  LOG_TRACE(m_traced, "compiler manager debuging--------> all nodes vector length %zu\n",
            all_nodes.size());

  PrintProgress("begin parameter compressing....");
  LOG_TRACE(m_traced, "begin parameter compressing....\n");
  m_param_layout = std::make_unique<ParamLayout>(config);
  RETURN_IF_FAILED(m_param_layout->GenCompPara(all_nodes));
  m_model.para_blocks = {m_param_layout->GetArea()};
  PrintProgress("end parameter compressing");
  LOG_TRACE(m_traced, "end parameter compressing\n");

  PrintProgress("begin compress index generating....");
  LOG_TRACE(m_traced, "begin compress index generating....\n");
  RETURN_IF_FAILED(HandleCompressedInfo(all_nodes, config.internalStride, m_compress_index));
  m_model.compress_index = m_compress_index;
  PrintProgress("end compress index generating");
  LOG_TRACE(m_traced, "end compress index generating\n");
  return kOk;
}

Status CompilerManager::ProcessBinaryCodeGen(const CompileConfig& config) {
  PrintProgress("begin binary code generating....");
  LOG_TRACE(m_traced, "ibd %zu\n", m_inst_generator->GetIbdTable().size());
  RETURN_IF_FAILED(WriteModelFile(config, *m_inst_generator, m_model));
  LOG_TRACE(m_traced, "end table generating....\n");
  PrintProgress("end binary code generating");
  return kOk;
}

// Takes the segments straight from the post-optimiser, not from m_model, because the layer table
// also needs each segment's layers and norm types. The buffer size is the one thing read from
// m_model, so memory planning must have run. This road skips parameter compression.
Status CompilerManager::ProcessLbsBinaryCodeGen(const CompileConfig& config) {
  PrintProgress("begin lbs binary code generating....");
  std::vector<LbsSegment> segments;
  for (const Segment& segment : m_post_optimize->GetSegments())
    segments.push_back({.layers = segment.nodes,
                        .inputs = segment.input_nodes,
                        .outputs = segment.report_nodes,
                        .rois = segment.roi_nodes,
                        .norm_types = segment.norm_types,
                        .net_type = segment.net_type,
                        .detection = segment.detection});
  const LbsTable table(std::move(segments), {.model_name = config.instructionName,
                                             .arch_num = config.archNum,
                                             .internal_stride = config.internalStride,
                                             .recurrent_tmax = config.recurrentTmax,
                                             .tmp_buf_size = m_model.tmp_buf_size});
  RETURN_IF_FAILED(table.WriteOutLBSTable());
  LOG_TRACE(m_traced, "end table generating....\n");
  PrintProgress("end lbs binary code generating");
  return kOk;
}

}  // namespace tarlen
