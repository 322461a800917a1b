// Walks the programs of a network that a host has handed to the exported entry, from the folder in
// which its files lie: "net.cfg" with the files that it names, "net.prototxt" and "net.caffemodel".
//
//   walk_network FOLDER BATCH
//
// The folder's files are compiled once more, at the batch given, in the way the tests compile.
// Where the folder holds the entry's output for the same batch, the two must agree byte for byte.
// Every segment is then walked with either kind of polling, each with a side of the rounding, and
// with two maxima for the reductions, and a line printed for each. The exit status is 1 when a
// walk faults or the files differ.

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "instblocknode/framework/gpr_ram.h"
#include "support/compile.h"
#include "support/roi_host.h"

namespace tarlen {
namespace {

// A large segmentation network runs past 5 million instructions.
constexpr uint64_t kInstructionLimit = 100'000'000;
// What a reduction leaves in its register: a softmax branches on its maximum.
constexpr uint32_t kUnitResults[] = {0, 1000};
// Two compilations differ only in the build stamp and in the checksum over it.
constexpr size_t kCrcEnd = 4, kStampBegin = 32, kStampEnd = 46;

struct EntryOutput {
  std::string file;  // empty when the entry wrote none
  uint32_t batch_num = 0;
};

// The configuration names its files relative to the folder, and the parser looks for them.
EntryOutput ReadEntryOutput(const std::filesystem::path& folder) {
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(folder);
  CompileConfig config;
  const Status status = ReadConfigFile(config);
  std::filesystem::current_path(previous);
  if (status != kOk) throw std::runtime_error("cannot read " + (folder / "net.cfg").string());
  return {ReadFile(folder / (config.instructionName + ".zv")), config.batchNum};
}

bool SameModel(std::string_view ours, std::string_view entry) {
  const auto part = [](std::string_view file, size_t begin, size_t end) {
    return file.substr(begin, end - begin);
  };
  return ours.size() == entry.size() && ours.size() >= kStampEnd &&
         part(ours, kCrcEnd, kStampBegin) == part(entry, kCrcEnd, kStampBegin) &&
         ours.substr(kStampEnd) == entry.substr(kStampEnd);
}

// What the runtime gives a task beyond its inputs and reports: the information block of an ROI
// layer, with a proposal or two in the whole map and in the first and last band, and the lengths
// of a recurrent segment's sequences: a stream for each picture, each as long as the input.
class Runtime {
 public:
  explicit Runtime(const CompiledNetwork& net) : m_streams(net.Pictures()) {
    for (size_t segment = 0; segment < net.SegmentCount(); ++segment) {
      for (const auto& block : net.Program(segment).blocks) {
        const OpNode& node = block->GetOpNode();
        if (node.IsRoiPoolingOp()) AddRoiLayer(node);
        if (node.IsRecurrentOp()) m_sequence_steps = node.m_input_blobs.front().Dim(0);
      }
    }
  }

  WalkOptions Options(Polling polling, uint32_t unit_result) const {
    WalkOptions options = HostOptions(m_roi_block, polling);
    if (m_roi_block.empty()) options = {.polling = polling};
    if (m_sequence_steps) {
      options.load_word = [steps = *m_sequence_steps, streams = m_streams](const Step& load, Word,
                                                                           uint32_t word) -> Word {
        if (load.inst->As<GPRLoadInst>()->base_type != NO_BASE_TYPE) return std::nullopt;
        if (word == gpr_ram::kLongestSequence) return steps;
        if (word == gpr_ram::kSequenceCount) return streams;
        if (word == gpr_ram::kTotalSequenceSteps) return steps * streams;
        return word >= gpr_ram::kSequenceLengths ? steps : 0;
      };
    }
    options.unit_result = [unit_result](const Step&) -> Word { return unit_result; };
    // A layer that branches on a value made of its sums follows it through fixed-point products.
    options.rounding = polling == Polling::kEngineDoneFirst ? Rounding::kDown : Rounding::kUp;
    options.instruction_limit = kInstructionLimit;
    return options;
  }

 private:
  void AddRoiLayer(const OpNode& node) {
    if (!m_roi_block.empty()) throw std::runtime_error("the walk serves one ROI layer only");
    const RoiParams& roi = node.m_roi;
    const bool is_roi_pooling = node.GetOpType() == OpType::kROIPooling;
    const uint32_t bins =
        is_roi_pooling ? roi.pooled_h * roi.pooled_w : roi.group_size * roi.group_size;
    const uint32_t bands = roi.blocking.block_num;
    RoiLists rois{2, std::vector<uint32_t>(bands, 0)};
    rois.banded.front() += 1;
    rois.banded.back() += 1;
    m_roi_block = InfoBlock(rois, bins, roi_info::HeaderBytes(bands),
                            is_roi_pooling ? RoiTail::kProposalIndices : RoiTail::kRowFactors);
  }

  std::vector<uint32_t> m_roi_block;
  std::optional<uint32_t> m_sequence_steps;
  uint32_t m_streams;
};

struct SegmentResult {
  uint64_t instructions = 0;  // executed, the most of its walks
  size_t unit_steps = 0;      // likewise
  std::string fault;
};

SegmentResult WalkEachWay(const CompiledNetwork& net, const Runtime& runtime, size_t segment) {
  SegmentResult result;
  for (const Polling polling : {Polling::kEngineDoneFirst, Polling::kLoaderReadyFirst}) {
    for (const uint32_t unit_result : kUnitResults) {
      const Walk walk =
          net.WalkSegment(segment, net.Pictures(), runtime.Options(polling, unit_result));
      result.instructions = std::max(result.instructions, walk.instruction_count);
      result.unit_steps = std::max(result.unit_steps, walk.steps.size());
      if (!walk.fault.empty() && result.fault.empty()) {
        result.fault = std::string(polling == Polling::kEngineDoneFirst ? "engine done first"
                                                                        : "loader ready first") +
                       ", unit result " + std::to_string(unit_result) + ": " + walk.fault;
      }
    }
  }
  return result;
}

int WalkFolder(const std::filesystem::path& folder, uint32_t batch_num) {
  const EntryOutput entry = ReadEntryOutput(folder);
  const CompiledNetwork net(HostFolder{folder, batch_num});
  if (net.status != kOk) {
    std::printf("compilation failed with 0x%x; see %s\n", Code(net.status),
                (folder / "tarlen_error.log").c_str());
    return 1;
  }
  bool sound = true;
  if (entry.file.empty() || entry.batch_num != net.BatchNum()) {
    std::printf("model file: not compared, the folder holds none for batch %u\n", net.BatchNum());
  } else {
    sound = SameModel(net.file, entry.file);
    std::printf("model file: %s the entry's\n", sound ? "the same as" : "OTHER THAN");
  }

  const ModelFile model(net.file);
  if (model.segments.size() != net.SegmentCount()) {
    std::printf("the model file has %zu segments, the compilation %zu\n", model.segments.size(),
                net.SegmentCount());
    return 1;
  }
  const Runtime runtime(net);
  std::printf("batch %u, %u pictures a walk, %zu walks a segment\n", net.BatchNum(), net.Pictures(),
              2 * std::size(kUnitResults));
  for (size_t segment = 0; segment < net.SegmentCount(); ++segment) {
    SegmentResult result = WalkEachWay(net, runtime, segment);
    const size_t words = model.segments[segment].words.size();
    if (result.fault.empty() && words != net.Program(segment).stream.size())
      result.fault = "the model file holds other instructions than the program";
    std::printf("segment %zu: %zu words, %llu instructions, %zu unit steps: %s\n", segment, words,
                static_cast<unsigned long long>(result.instructions), result.unit_steps,
                result.fault.empty() ? "sound" : ("FAULT " + result.fault).c_str());
    sound = sound && result.fault.empty();
  }
  return sound ? 0 : 1;
}

}  // namespace
}  // namespace tarlen

int main(int argc, char** argv) {
  uint32_t batch_num = 0;
  const std::string_view batch = argc == 3 ? argv[2] : "";
  if (std::from_chars(batch.data(), batch.data() + batch.size(), batch_num).ec != std::errc() ||
      batch_num == 0) {
    std::fprintf(stderr, "usage: %s FOLDER BATCH\n", argv[0]);
    return 2;
  }
  try {
    return tarlen::WalkFolder(std::filesystem::absolute(argv[1]), batch_num);
  } catch (const std::exception& error) {
    std::printf("the walk failed: %s\n", error.what());
    return 1;
  }
}
