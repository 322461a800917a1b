#include "support/compile.h"

#include <gmock/gmock.h>
#include <google/protobuf/text_format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "instblocknode/driver/block_node_table.h"
#include "instblocknode/driver/control_block_node.h"
#include "instblocknode/driver/inst_generator.h"
#include "instblocknode/framework/gpr_ram.h"
#include "interface/compiler_api.h"
#include "interface/compiler_manager.h"
#include "interface/config_parser.h"
#include "opgraph/axes.h"
#include "proto/caffe.pb.h"
#include "support/layer_records.h"
#include "support/machine_model.h"
#include "support/machine_sync.h"
#include "support/segment_walk.h"
#include "tarlen/tarlen.h"

namespace tarlen {
namespace {

constexpr const char* kConfigFile = "net.cfg";
constexpr const char* kOutputName = "inst";  // the file is this with ".zv"
constexpr const char* kOutputFile = "inst.zv";

ImportSettings ImportSettingsOf(const CompileSettings& settings) {
  return {.compile_mode = settings.compile_mode,
          .internal_stride = settings.internal_stride,
          .batch_value = settings.batch_num == 1 ? 1 : kBatchModeNum,
          .max_roi_frame_cnt = settings.max_roi_frame_cnt,
          .expand_detection = settings.expand_detection,
          .detection = settings.detection};
}

// One sample, or of a recurrent network a line for each time step and stream.
void WriteFeatureMap(const std::string& path, const Blob& blob, bool recurrent,
                     std::mt19937& random) {
  const int32_t lines = recurrent ? blob.Dim(0) * (blob.Rank() > 2 ? blob.Dim(1) : 1) : 1;
  const int32_t values = blob.Count() / (recurrent ? lines : blob.Num());
  std::string text;
  for (int32_t line = 0; line < lines; ++line, text += '\n') {
    for (int32_t i = 0; i < values; ++i)
      (text += random() % 2 ? "-." : ".") += std::to_string(random() % 999) + ',';
  }
  WriteFile(path, text);
}

void WriteImageList(const std::string& path, std::mt19937& random) {
  std::string image = "P6 16 16 255\n";
  for (int i = 0; i < 16 * 16 * 3; ++i) image += static_cast<char>(random());
  WriteFile(path + ".ppm", image);
  WriteFile(path, path + ".ppm\n");
}

// A value for each channel, or for each pixel where the norm type takes a mean image.
void WriteMean(const std::string& path, const Blob& blob, uint32_t norm_type) {
  const int32_t values = norm_type == 1 || norm_type == 4 ? blob.Count() : blob.Channels();
  std::string text;
  for (int32_t i = 0; i < values; ++i) text += std::to_string(120 + i % 8) + '\n';
  WriteFile(path, text);
}

CompileConfig ReadConfig() {
  CompileConfig config;
  EXPECT_EQ(ReadConfigFile(config), kOk) << ReadFile(kConfigFile);
  return config;
}

// Empty when the load stays inside the areas of the model file that it may read.
std::string CheckModelLoad(const ModelFile& model, const Step& step) {
  const auto within = [&](ModelFile::Area area, GprId address, GprId length) {
    return step.gprs[address] && step.gprs[length] &&
           area.Holds(step.gprs.Value(address), step.gprs.Value(length));
  };
  if (const auto* load = step.inst->As<ParaLoadInst>()) {
    if (load->base_type == INTER_BASE_TYPE &&
        !within(model.weights, load->src_ddr_addr, load->data_len))
      return "a parameter load leaves the weight area";
  }
  if (const auto* load = step.inst->As<TableLoadInst>()) {
    const auto holds = [&](ModelFile::Area area) {
      return within(area, load->src_ddr_addr, load->data_len);
    };
    if (load->type == AF_TABLE ? std::ranges::none_of(model.lookup_tables, holds)
                               : !holds(model.table_rows))
      return "a table load misses its table";
  }
  return "";
}

// Where TARLEN_KEEP_MODELS names a directory (an absolute path), every file compiled here is kept
// in it as SUITE.TEST.N.zv, so that the outputs of two builds of the library can be compared byte
// for byte: which registers a generator takes must not depend on the C++ compiler that built it.
void KeepOutput() {
  static const char* const kKeepDirectory = std::getenv("TARLEN_KEEP_MODELS");
  if (kKeepDirectory == nullptr || !std::filesystem::is_regular_file(kOutputFile)) return;
  static std::map<std::string, int> counts;
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  std::string name = test ? std::string(test->test_suite_name()) + '.' + test->name() : "outside";
  std::ranges::replace(name, '/', '_');
  const std::string kept = name + '.' + std::to_string(counts[name]++) + ".zv";
  std::filesystem::copy_file(kOutputFile, std::filesystem::path(kKeepDirectory) / kept,
                             std::filesystem::copy_options::overwrite_existing);
}

// Reads the host's files as the entry does, with the batch given, and compiles them into `output`.
// Gives back in `batch_num` the batch that the compilation runs.
Status CompileHostFiles(CompilerManager& compiler, const std::filesystem::path& output,
                        uint32_t& batch_num) {
  CompileConfig config;
  RETURN_IF_FAILED(ReadConfigFile(config, "[batch_num] " + std::to_string(batch_num)));
  config.instructionName = output.string();
  batch_num = config.batchNum;

  caffe::NetParameter description, weights;
  if (!google::protobuf::TextFormat::ParseFromString(ReadFile("net.prototxt"), &description) ||
      !weights.ParseFromString(ReadFile("net.caffemodel")))
    return LOG_FAILURE(kFailure, "cannot read net.prototxt and net.caffemodel\n");
  return IZekCompileFromMessage(&compiler, config, description, weights);
}

}  // namespace

Status ReadConfigFile(CompileConfig& config, std::string_view more) {
  std::string text = ReadFile(kConfigFile);
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  std::istringstream lines(text += more);
  ConfigParser parser;
  for (std::string line; std::getline(lines, line);) RETURN_IF_FAILED(parser.DealLine(line));
  config = parser.MakeCompileConfig();
  return kOk;
}

Network PrepareCompilation(std::string_view text, const CompileSettings& settings) {
  const ImportedNetwork net(text, ImportSettingsOf(settings));
  const bool recurrent = std::ranges::any_of(net.Nodes(), &OpNode::IsRecurrentOp);
  const size_t roi_layers = std::ranges::count_if(net.Nodes(), &OpNode::IsRoiPoolingOp);

  std::ostringstream config;
  config << "[net_type] "
         << (recurrent    ? kNetTypeRecurrent
             : roi_layers ? kNetTypeRoi
                          : kNetTypePlain)
         << "\n[batch_num] " << settings.batch_num << "\n[compile_mode] " << settings.compile_mode
         << "\n[internal_stride] " << settings.internal_stride << "\n[max_roi_frame_cnt] "
         << settings.max_roi_frame_cnt << "\n[is_simulation] " << settings.simulation << '\n'
         << settings.config;
  for (size_t i = 0; i < roi_layers; ++i) {
    const std::string path = "rois" + std::to_string(i) + ".txt";
    WriteFile(path, "0 0 0 7 7\n0 2 1 30 20\n");
    config << "[roi_coordinate_file] " << path << '\n';
  }

  std::mt19937 random(1);
  for (size_t i = 0; i < std::max<size_t>(net.Inputs().size(), 1); ++i) {
    const OpNode* input = net.status == kOk ? net.Inputs()[i] : nullptr;
    const Blob shape = input ? input->m_output_blobs.front() : Blob(1, 2);
    const bool is_image =
        settings.image_type != kImageTypeFeatureMap && input && input->m_source_nodes.empty();
    const std::string list = "input" + std::to_string(i) + ".txt", mean = "mean_" + list;
    is_image ? WriteImageList(list, random) : WriteFeatureMap(list, shape, recurrent, random);
    const uint32_t norm_type =
        settings.norm_types.empty() ? settings.norm_type : settings.norm_types.at(i);
    if (norm_type != 0) WriteMean(mean, shape, norm_type);
    config << "[image_list] " << list << "\n[image_type] " << (is_image ? settings.image_type : 0)
           << "\n[norm_type] " << norm_type << "\n[mean_file] " << (norm_type != 0 ? mean : "null")
           << '\n';
  }
  WriteFile(kConfigFile, config.str());
  ClearLogFiles();
  return net.network;
}

bool CallEntry(const Network& network) {
  const bool compiled = GenerateModelBinary(
      kConfigFile, network.description.data(), network.description.size(),
      reinterpret_cast<const uint8_t*>(network.weights.data()), network.weights.size());
  KeepOutput();
  return compiled;
}

CompiledNetwork::CompiledNetwork(std::string_view text, const CompileSettings& settings)
    : network(PrepareCompilation(text, settings)),
      m_settings(settings),
      m_compiler(std::make_unique<CompilerManager>()) {
  CompileConfig config = ReadConfig();
  if (settings.expand_detection) {
    m_imported = std::make_unique<ImportedNetwork>(text, ImportSettingsOf(settings));
    const NetworkSource source{.imported = &m_imported->parser};
    status = m_imported->status != kOk ? m_imported->status
             : settings.simulation     ? m_compiler->CompileSim(config, source)
                                       : m_compiler->Compile(config, source);
  } else {
    caffe::NetParameter description, weights;
    description.ParseFromString(network.description);
    weights.ParseFromString(network.weights);
    status = IZekCompileFromMessage(m_compiler.get(), config, description, weights);
  }
  file = ReadFile(kOutputFile);
  KeepOutput();
}

// The configuration names its files relative to the folder, so the compilation runs there.
CompiledNetwork::CompiledNetwork(const HostFolder& folder)
    : m_settings{.batch_num = folder.batch_num}, m_compiler(std::make_unique<CompilerManager>()) {
  const std::filesystem::path workspace_path = std::filesystem::current_path();
  std::filesystem::current_path(folder.path);
  status = CompileHostFiles(*m_compiler, workspace_path / kOutputName, m_settings.batch_num);
  std::filesystem::current_path(workspace_path);
  file = ReadFile(kOutputFile);
}

CompiledNetwork::~CompiledNetwork() = default;

namespace {

// The address that a consumer reads its input blob at: the producer's output address of that top.
// A channel slice has addresses only for the tops that are read.
std::optional<uint64_t> AddressOfInput(const OpNode& consumer, size_t input) {
  const OpNode& producer = *consumer.m_prev_nodes.at(input);
  size_t index = consumer.m_input_blobs.at(input).m_output_index;
  if (producer.GetOpType() == OpType::kSlice && producer.m_slice.axis == kChannelAxis) {
    index = std::ranges::count_if(std::span(producer.m_output_blobs).first(index),
                                  [](const Blob& blob) { return !blob.m_consumer_nodes.empty(); });
  }
  if (index >= producer.m_output_addrs.size()) return std::nullopt;
  return producer.m_output_addrs[index];
}

// Every node reads each input where its producer wrote it. Where only one input is read, and for
// the kinds that tell their inputs apart by position, the addresses come in the order of the
// inputs; otherwise in the order in which the producers were placed.
std::string FindMisplacedInputs(const SegmentProgram& program) {
  for (const auto& block : program.blocks) {
    const OpNode& node = block->GetOpNode();
    if (node.m_input_addrs.empty()) continue;
    std::vector<std::optional<uint64_t>> expected,
        given(node.m_input_addrs.begin(), node.m_input_addrs.end());
    for (size_t i = 0; i < node.m_prev_nodes.size(); ++i)
      expected.push_back(AddressOfInput(node, i));
    const bool positional = node.m_prev_nodes.size() == 1 ||
                            node.IsOneOf(OpType::kEltwise, OpType::kUpsample, OpType::kScale,
                                         OpType::kBias, OpType::kConcat) ||
                            node.IsRecurrentOp() || node.IsRoiPoolingOp() ||
                            node.GetOpType() == OpType::kMatMul;
    if (!positional) {
      std::ranges::sort(expected);
      std::ranges::sort(given);
    }
    if (expected != given) return node.GetName() + " reads its inputs elsewhere than they were put";
  }
  return "";
}

// The rows of the segment's blocks where the driver put them, and the words of the model file's
// body by their address.
TableRowsAt RowsOf(const SegmentProgram& program, const ModelFile& model) {
  auto ibd = std::make_shared<std::map<uint32_t, const IBDParaTableItem*>>();
  auto dout = std::make_shared<std::map<uint32_t, const DoutMivoParaTableItem*>>();
  std::vector<uint32_t> addresses;
  for (const auto& block : program.blocks) {
    for (const AddrPatch& patch : block->GetPatches()) {
      const uint32_t address = patch.move->As<GPRMoveInst>()->src_addr.bits;
      if (patch.kind == AddrKind::kIbdRow) (*ibd)[address] = &block->GetIbdTable().at(patch.row);
      if (patch.kind == AddrKind::kDoutRow) (*dout)[address] = &block->GetDoutTable().at(patch.row);
      if (patch.kind == AddrKind::kIbdRow || patch.kind == AddrKind::kDoutRow)
        addresses.push_back(address);
    }
  }
  const auto row_of = [](const auto& rows, uint32_t address) {
    const auto found = rows->find(address);
    return found == rows->end() ? nullptr : found->second;
  };
  return {.ibd = [=](uint32_t address) { return row_of(ibd, address); },
          .dout = [=](uint32_t address) { return row_of(dout, address); },
          .param_word = [body = model.body](uint32_t address) -> std::optional<uint32_t> {
            if (uint64_t{address} + 4 > body.size()) return std::nullopt;
            return static_cast<uint32_t>(NumberAt(body, address));
          },
          .addresses = std::move(addresses)};
}

// The model follows every element that a transfer moves, so its cost grows with their bytes.
uint64_t BytesMoved(const Walk& walk) {
  uint64_t bytes = 0;
  for (const Transfer& transfer : walk.transfers)
    bytes += uint64_t{transfer.planes} * transfer.bytes;
  return bytes;
}

// The lanes that a recurrent layer runs in batch mode, and the slots of its work area.
constexpr uint32_t kBatchLanes = 16;
constexpr uint32_t kLstmSlots = 14;
constexpr uint32_t kRnnSlots = 4;

// An area of the temporary buffer that a batch lays out lane after lane: row k, `row_bytes` long,
// holds lane k modulo 16.
struct LaneRows {
  uint64_t start;
  uint64_t end;
  uint32_t row_bytes;
};

// The rows of a recurrent layer in batch mode: its work area holds slots of a 32-bit row of the
// hidden width for each of the 16 lanes, its sequence output a row of the output's width for each
// lane and step, step after step, and its final states a 32-bit row of the hidden width for each
// lane. The output's elements are as wide as its first consumer reads them.
std::vector<LaneRows> RecurrentLaneRows(const OpNode& node) {
  constexpr uint32_t kStateBytes = 4;
  const uint32_t lanes = kBatchLanes;
  const uint32_t slots = node.GetOpType() == OpType::kLSTM ? kLstmSlots : kRnnSlots;
  const auto align = static_cast<uint32_t>(node.m_align_bytes);
  const RecurrentParams& shape = node.m_recurrent;
  const auto hidden = static_cast<uint32_t>(shape.hidden_h * shape.hidden_w * shape.hidden_c);
  const auto ceil_align = [&](uint32_t bytes) { return (bytes + align - 1) / align * align; };
  const uint32_t state_row = ceil_align(hidden * kStateBytes);
  uint32_t output_bytes = 1;
  if (!node.m_next_nodes.empty()) {
    const DataBitMode mode = node.m_next_nodes.front()->m_data_bit_mode;
    output_bytes = mode == DataBitMode::k16Bit ? 2 : mode == DataBitMode::k32Bit ? 4 : 1;
  }
  std::vector<LaneRows> rows{{.start = node.m_extra_buffer_addr,
                              .end = node.m_extra_buffer_addr + uint64_t{slots} * lanes * state_row,
                              .row_bytes = state_row}};
  const std::vector<uint64_t>& outputs = node.m_output_addrs;
  for (size_t k = 0; k < outputs.size(); ++k) {
    rows.push_back({.start = outputs[k],
                    .end = outputs[k] + node.m_output_mem_size,
                    .row_bytes = k == 0 ? ceil_align(hidden * output_bytes) : state_row});
  }
  return rows;
}

// The reshape behind an output of a recurrent layer turns its 16 rows into as many channels, and
// every layer behind the reshape takes its channel count: each lane is a channel, a plane of a
// sixteenth of the layer's padded output.
std::vector<LaneRows> ChannelLaneRows(const OpNode& node) {
  std::vector<LaneRows> rows;
  for (const uint64_t start : node.m_output_addrs) {
    rows.push_back({.start = start,
                    .end = start + node.m_aligned_output_data_size,
                    .row_bytes = node.m_aligned_output_data_size / kBatchLanes});
  }
  return rows;
}

// In batch mode a recurrent layer runs the 16 lanes of its batch (its frame sets the batch register
// to 16), and the layers that read what it made, as far as they go, take its rows of all 16: the
// readers of its outputs copy each output whole. Each such layer, with the rows that its stores lay
// out lane after lane.
std::map<const OpNode*, std::vector<LaneRows>> LayersOfAllLanes(const SegmentProgram& program) {
  std::map<const OpNode*, std::vector<LaneRows>> layers;
  std::vector<const OpNode*> pending;
  for (const auto& block : program.blocks) {
    const OpNode& node = block->GetOpNode();
    if (!IsControlBlock(*block) && node.IsRecurrentOp() && node.IsBatchNode())
      pending.push_back(&node);
  }
  while (!pending.empty()) {
    const OpNode* node = pending.back();
    pending.pop_back();
    if (layers.contains(node)) continue;
    layers[node] = node->IsRecurrentOp() ? RecurrentLaneRows(*node) : ChannelLaneRows(*node);
    pending.insert(pending.end(), node->m_next_nodes.begin(), node->m_next_nodes.end());
  }
  return layers;
}

// The lane of the rows that hold `address`, if any do.
std::optional<uint32_t> LaneAt(const std::vector<LaneRows>& areas, uint64_t address) {
  for (const LaneRows& area : areas) {
    if (area.row_bytes != 0 && address >= area.start && address < area.end)
      return static_cast<uint32_t>((address - area.start) / area.row_bytes % kBatchLanes);
  }
  return std::nullopt;
}

// The layers that a batch loop encloses, but for those of a box loop in it: the loop count names
// the picture of their runs. A box loop counts its boxes in the register.
std::set<const OpNode*> LayersOfBatchLoops(const SegmentProgram& program) {
  std::set<const OpNode*> layers;
  int batch_loops = 0, box_loops = 0;
  for (const auto& block : program.blocks) {
    const OpBlockNode* node = block.get();
    if (dynamic_cast<const BatchLoopBeginBlockNode*>(node)) {
      ++batch_loops;
    } else if (dynamic_cast<const BatchLoopEndBlockNode*>(node)) {
      --batch_loops;
    } else if (dynamic_cast<const BoxLoopBeginBlockNode*>(node)) {
      ++box_loops;
    } else if (dynamic_cast<const BoxLoopEndBlockNode*>(node)) {
      --box_loops;
    } else if (!IsControlBlock(*node) && batch_loops > 0 && box_loops == 0) {
      layers.insert(&node->GetOpNode());
    }
  }
  return layers;
}

// The layers that serve a whole batch in one run: the inner product, which takes the batch's
// vectors as rows of one product, the poolings of regions of interest, and the permute that turns
// a map's channels into its rows. Every other layer runs once for each picture of the batch.
bool RunsPerPicture(const OpNode& node) {
  return !node.IsOneOf(OpType::kInnerProduct) && !node.IsRoiPoolingOp() &&
         !(node.GetOpType() == OpType::kPermute && node.IsPermute0312());
}

// Of a layer that serves the whole batch in one run, the picture whose data its output holds at
// `address`, counted from 1, as the loop of its readers counts them. An inner product lays out a
// row of its outputs for each item of the batch, whatever pass of its engines made it: the pass's
// rows count from its first item. A recurrent layer's sequence holds a row for each stream of a
// step, step after step, and its readers run once a step: the rows of a step are that step's. Its
// final states, a row for each stream, are read by one run, the first.
std::optional<uint16_t> PictureOfWholeBatchOutput(const OpNode& node, uint64_t address,
                                                  bool items_in_passes) {
  if (node.m_output_addrs.empty()) return std::nullopt;
  const uint64_t start = node.m_output_addrs.front();
  if (node.IsOneOf(OpType::kInnerProduct)) {
    if (!items_in_passes) return std::nullopt;
    const uint64_t pitch = node.m_aligned_output_data_size;
    if (pitch == 0 || address < start || address >= start + node.m_output_mem_size)
      return std::nullopt;
    return static_cast<uint16_t>((address - start) / pitch + 1);
  }
  if (!node.IsRecurrentOp()) return std::nullopt;
  // The areas of the outputs after the work area: the sequence, then the final states.
  const std::vector<LaneRows> rows = RecurrentLaneRows(node);
  const uint32_t streams = node.IsBatchNode() ? kBatchLanes : 1;
  for (size_t k = 2; k < rows.size(); ++k) {
    if (address >= rows[k].start && address < rows[k].start + uint64_t{streams} * rows[k].row_bytes)
      return 1;
  }
  const LaneRows& sequence = rows.at(1);
  if (address < sequence.start || address >= sequence.end || sequence.row_bytes == 0)
    return std::nullopt;
  return static_cast<uint16_t>((address - sequence.start) / sequence.row_bytes / streams + 1);
}

}  // namespace

TableRowsAt CompiledNetwork::TableRows(size_t segment) const {
  return RowsOf(Program(segment), ModelFile(file));
}

std::string CompiledNetwork::RunOnModel(size_t segment, uint32_t pictures,
                                        WalkOptions options) const {
  if (options.rounding == Rounding::kNone) options.rounding = Rounding::kDown;
  Machine machine(TableRows(segment));
  machine.strict = true;
  machine.once_per_layer_run = true;
  const std::vector<const OpNode*> node_of = NodeOfEachPosition(Program(segment));
  machine.op_type_at = [&](size_t position) { return node_of[position]->GetOpType(); };
  machine.bit_mode_at = [&](size_t position) { return node_of[position]->m_data_bit_mode; };
  // A run takes its picture from the loop count where a batch loop runs it: the picture of the
  // batch, the region of interest of a task of them, the time step of a recurrent task.
  const std::set<const OpNode*> of_batch_loops = LayersOfBatchLoops(Program(segment));
  machine.runs_per_picture = [&](size_t position) {
    const OpNode& node = *node_of[position];
    return of_batch_loops.contains(&node) && RunsPerPicture(node);
  };
  // The inner products of a task of regions of interest count their items in passes that restart
  // the engines' rows, and those of a recurrent task its time steps; elsewhere each row of the
  // engines is its own picture, which holds a row stored at another address to the picture that
  // its engines made.
  const bool items_in_passes = std::ranges::any_of(
      node_of, [](const OpNode* node) { return node->IsRoiPoolingOp() || node->IsRecurrentOp(); });
  machine.picture_at = [&](size_t position, uint64_t address) {
    return PictureOfWholeBatchOutput(*node_of[position], address, items_in_passes);
  };
  const std::map<const OpNode*, std::vector<LaneRows>> all_lanes =
      LayersOfAllLanes(Program(segment));
  // The lanes in use are those that the test's runtime counts in the run-time information; where
  // it leaves the count open, the walk's runtime counts one.
  uint32_t lanes_in_use = 1;
  if (!all_lanes.empty()) {
    options.load_word = [&, attached = options.load_word](const Step& load, Word address,
                                                          uint32_t ram_word) -> Word {
      const Word word = attached ? attached(load, address, ram_word) : std::nullopt;
      if (ram_word == gpr_ram::kSequenceCount && word) lanes_in_use = *word;
      return word;
    };
    machine.lane_without_picture = [&](size_t position, uint64_t address) {
      const auto layer = all_lanes.find(node_of[position]);
      if (layer == all_lanes.end()) return false;
      const std::optional<uint32_t> lane = LaneAt(layer->second, address);
      return lane && *lane >= lanes_in_use;
    };
  }
  machine.Attach(options);
  std::optional<size_t> fault_position;
  options.on_step = [&, attached = options.on_step](const Step& step, std::span<const Word> ram) {
    attached(step, ram);
    if (!machine.fault.empty() && !fault_position) fault_position = step.position;
  };
  options.record = false;
  const Walk walk = WalkSegment(segment, pictures, options);
  machine.Finish();
  if (!walk.fault.empty()) return "the walk: " + walk.fault;
  if (!fault_position) return machine.fault;
  return node_of[*fault_position]->GetName() + ": " + machine.fault;
}

void CompiledNetwork::ExpectSound(const WalkOptions& options, ModelRun run) const {
  ASSERT_EQ(status, kOk) << workspace.Errors();
  for (size_t segment = 0; segment < SegmentCount(); ++segment)
    EXPECT_EQ(FindMisplacedInputs(Program(segment)), "") << "in segment " << segment;
  if (!m_settings.expand_detection) {
    std::filesystem::remove(kOutputFile);
    EXPECT_TRUE(CallEntry(network));
    EXPECT_TRUE(ReadFile(kOutputFile) == file) << "a second compilation gives other bytes";
  }

  const uint32_t pictures = Pictures();
  const ModelFile model(file);
  ASSERT_EQ(model.segments.size(), SegmentCount());
  std::vector<const SegmentProgram*> programs;
  for (size_t segment = 0; segment < SegmentCount(); ++segment)
    programs.push_back(&Program(segment));
  EXPECT_EQ(FindWrongLayerRecord(model, programs), "");
  for (size_t segment = 0; segment < SegmentCount(); ++segment) {
    EXPECT_EQ(model.segments[segment].words.size(), Program(segment).stream.size());
    uint64_t moved = 0;
    // Each walk takes one side of the rounding too, where the test takes none: two more walks
    // would double what the sound check costs.
    const std::pair<Polling, Rounding> sides[] = {{Polling::kEngineDoneFirst, Rounding::kDown},
                                                  {Polling::kLoaderReadyFirst, Rounding::kUp}};
    for (const auto& [polling, rounding] : sides) {
      WalkOptions polled = options;
      polled.polling = polling;
      if (polled.rounding == Rounding::kNone) polled.rounding = rounding;
      const Walk walk = WalkSegment(segment, pictures, polled);
      ASSERT_EQ(walk.fault, "") << "in segment " << segment;
      EXPECT_EQ(FindUnawaitedRead(walk), "") << "in segment " << segment;
      moved = std::max(moved, BytesMoved(walk));
    }
    if (run == ModelRun::kFull ||
        (run == ModelRun::kWhereAffordable && moved <= kModelRunBudgetBytes)) {
      EXPECT_EQ(RunOnModel(segment, pictures, options), "") << "in segment " << segment;
    }
  }
}

// Without batch mode a recurrent task finds the sequence lengths of 16 pictures in one block, a
// lane for each, and takes the lane of its picture number modulo 16; the walk goes past the first
// block, so that a lane taken by the whole number shows. A recurrent network runs without batch
// mode only at batch 1: every other batch compiles its layers in batch mode.
uint32_t CompiledNetwork::Pictures() const {
  const auto is_recurrent = [](const auto& block) { return block->GetOpNode().IsRecurrentOp(); };
  bool recurrent = false;
  for (size_t segment = 0; segment < SegmentCount(); ++segment)
    recurrent |= std::ranges::any_of(Program(segment).blocks, is_recurrent);
  if (recurrent && m_settings.batch_num == 1) return gpr_ram::kSequenceBlockPictures + 1;
  return std::min(m_settings.batch_num + 1, 5u);
}

Walk CompiledNetwork::WalkSegment(size_t segment, uint32_t pictures, WalkOptions options) const {
  const ModelFile model(file);
  options.load_word = [&, given = options.load_word](const Step& load, Word address,
                                                     uint32_t ram_word) -> Word {
    if (load.inst->As<GPRLoadInst>()->base_type != INTER_BASE_TYPE)
      return given ? given(load, address, ram_word) : std::nullopt;
    if (!address || *address >= model.body.size()) return std::nullopt;
    return NumberAt(model.body, *address);
  };
  Walk walk = tarlen::WalkSegment(Program(segment), pictures, options);
  for (const Step& step : walk.steps) {
    if (!walk.fault.empty()) break;
    if (const std::string fault = CheckModelLoad(model, step); !fault.empty())
      walk.fault = NodeOfEachPosition(Program(segment))[step.position]->GetName() + ": " + fault;
  }
  for (const Transfer& transfer : walk.transfers) {
    if (walk.fault.empty() && transfer.End() > model.tmp_buf_size)
      walk.fault = "a transfer leaves the temporary buffer";
  }
  return walk;
}

size_t CompiledNetwork::SegmentCount() const {
  return m_compiler->GetInstGenerator().GetSegments().size();
}

const SegmentProgram& CompiledNetwork::Program(size_t segment) const {
  return m_compiler->GetInstGenerator().GetSegments().at(segment);
}

const OpNode& CompiledNetwork::Node(std::string_view name) const {
  std::string names;
  for (size_t segment = 0; segment < SegmentCount(); ++segment) {
    for (const auto& block : Program(segment).blocks) {
      if (block->GetName() == name) return block->GetOpNode();
      names += ' ' + block->GetName();
    }
  }
  throw std::out_of_range("no node " + std::string(name) + " among" + names);
}

std::vector<Transfer> CompiledNetwork::TransfersOf(std::string_view name, const Walk& walk,
                                                   size_t segment) const {
  const std::vector<const OpNode*> nodes = NodeOfEachPosition(Program(segment));
  std::vector<Transfer> transfers;
  std::ranges::copy_if(
      walk.transfers, std::back_inserter(transfers),
      [&](const Transfer& transfer) { return nodes[transfer.position]->GetName() == name; });
  return transfers;
}

std::vector<std::vector<Transfer>> CompiledNetwork::RunsOf(std::string_view name, const Walk& walk,
                                                           size_t segment) const {
  const std::vector<const OpNode*> nodes = NodeOfEachPosition(Program(segment));
  const auto of_block = [&](size_t position) { return nodes[position]->GetName() == name; };
  // Each transfer is issued by the next step at its position.
  std::vector<std::vector<Transfer>> runs;
  size_t step = 0;
  for (const Transfer& transfer : walk.transfers) {
    for (; step < walk.steps.size() && walk.steps[step].position != transfer.position; ++step) {
      const auto* set = walk.steps[step].inst->As<FlagSetInst>();
      if (set && set->value_flag && set->bit_list == Bits(FLAG_REG_LAYRE_BEGIN) &&
          of_block(walk.steps[step].position))
        runs.emplace_back();
    }
    if (step == walk.steps.size())
      throw std::logic_error("a transfer of no step: a walk that records no steps?");
    if (of_block(transfer.position) && !runs.empty()) runs.back().push_back(transfer);
    ++step;
  }
  return runs;
}

void ExpectCompiles(std::string_view text, const CompileSettings& settings, ModelRun model) {
  SCOPED_TRACE(std::string(text));
  CompiledNetwork(text, settings).ExpectSound({}, model);
}

void ExpectRefused(std::string_view text, Status status, std::string_view message,
                   const CompileSettings& settings) {
  SCOPED_TRACE(std::string(text));
  const CompiledNetwork net(text, settings);
  EXPECT_EQ(net.status, status);
  EXPECT_THAT(net.workspace.Errors(), testing::HasSubstr(std::string(message)));
}

std::vector<std::string> BlockTrace(OpNode& node, std::string_view owner) {
  const bool trace_flag = std::exchange(g_trace_flag, true);
  const auto module_flags = g_module_flags;
  g_module_flags.set(static_cast<int>(DebugModule::kNet2Asm));
  EXPECT_EQ(ClearLogFiles(), 0);
  GPRManager gprs;
  EXPECT_EQ(MakeBlockNode(node, gprs, 1)->Generate(), kOk);
  g_trace_flag = trace_flag;
  g_module_flags = module_flags;

  const std::string name = std::string(owner) + "::";
  std::vector<std::string> records;
  std::istringstream lines(ReadFile("tarlen_debug.log"));
  for (std::string line; std::getline(lines, line);) {
    if (const size_t at = line.find(name); at != std::string::npos)
      records.push_back(line.substr(at));
  }
  return records;
}

}  // namespace tarlen
