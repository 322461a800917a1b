#include "support/segment_walk.h"

#include <algorithm>
#include <bitset>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "instblocknode/framework/gpr_ram.h"
#include "support/block_walk.h"
#include "support/picture_format.h"

namespace tarlen {
namespace {

bool Holds(const OpNode& node, const Transfer& transfer) {
  return std::ranges::any_of(node.m_output_addrs, [&](uint64_t start) {
    return transfer.address >= start && transfer.End() <= start + node.m_output_mem_size;
  });
}

// A YOLOv2 decoder rewrites the class scores of its input with their softmax.
bool StoresInPlace(const OpNode& node) {
  return node.GetOpType() == OpType::kDecBbox &&
         node.m_decbbox.calc_mode == DecBboxCalcMode::kYoloV2;
}

bool IsPlanned(const OpNode& node, const Transfer& transfer) {
  const auto holds = [&](const OpNode* producer) { return Holds(*producer, transfer); };
  return Holds(node, transfer) || ((!transfer.is_store || StoresInPlace(node)) &&
                                   std::ranges::any_of(node.m_prev_nodes, holds));
}

// The bytes of a row in the host's memory; a vector is one row. A picture's row holds its pixels.
uint32_t Pitch(const OpNode& node) {
  const bool is_vector = node.m_bond_type == BondType::kBond0;
  const uint32_t pixel =
      node.GetOpType() == OpType::kPreprocess ? PixelElements(node.m_preprocess.image_type) : 1;
  const uint32_t elements = is_vector ? node.m_input_data_size : node.m_input_width * pixel;
  return CeilAlign(elements * BytesPerElement(node.m_data_bit_mode), node.m_align_bytes);
}

// A report of a recurrent network writes each row of its tensor as the input's height in 32-bit
// words. A vector is one row of its elements there too.
uint32_t RecurrentReportPitch(const OpNode& node) {
  if (node.m_bond_type == BondType::kBond0) return Pitch(node);
  return CeilAlign(node.m_input_height * uint32_t{sizeof(uint32_t)}, node.m_align_bytes);
}

uint32_t CeilTo16(uint32_t bytes) {
  return (bytes + gpr_ram::kLineBytes - 1) / gpr_ram::kLineBytes * gpr_ram::kLineBytes;
}

// The bytes of a picture's entry in its input's link list: an address for each plane that the
// image type reads.
uint32_t EntryBytes(const OpNode& input) {
  constexpr uint32_t kAddressBytes = 8;
  switch (input.m_preprocess.image_type) {
    case 0:
    case 6:
    case 7:
    case 8:
    case 9:
      return kAddressBytes;
    case 2:
    case 3:
    case 4:
    case 5:
      return 2 * kAddressBytes;
    case 1: {
      const uint32_t channels = input.m_input_channel;
      return channels == 1 ? kAddressBytes : 2 * kAddressBytes * ((channels + 1) / 2);
    }
    default:
      return 0;
  }
}

// The picture-link area that the runtime hands to a task, and the areas that it points at. The
// area begins with the load information: a pitch for each input and report, padded to a line;
// the addresses of the ROI layers' information blocks (or of a recurrent task's block of
// sequence lengths), padded; those of the report areas, padded; then each input's entries, a
// picture after the other, padded; last the detection information, of which the box table's
// and the prior-box block's addresses and the block's plane size are given. Every address that the
// runtime gives is that of an area of its own, just below a 4 GiB boundary, so that each step
// through an area carries into the high word, and apart from the others by 8 GiB, so that a lost
// carry or a lost high word leaves every area.
class Runtime {
 public:
  static constexpr uint64_t kBelowBoundary = 16;
  static constexpr uint64_t kHalfBelowBoundary = (uint64_t{1} << 31) + (uint64_t{1} << 16);
  static constexpr uint64_t kAreaBytes = uint64_t{1} << 31;  // at most, from its address
  // Words of the detection information: the prior-box block's address, then the bytes of each of
  // its planes.
  static constexpr uint32_t kPriorBoxAddr = 488;
  static constexpr uint32_t kPriorPlaneBytes = 4096;

  Runtime(const SegmentProgram& program, uint32_t pictures) {
    std::vector<const OpNode*> inputs, reports;
    uint32_t roi_layers = 0;
    bool recurrent = false;
    for (const auto& block : program.blocks) {
      const OpNode& node = block->GetOpNode();
      if (node.GetOpType() == OpType::kPreprocess) inputs.push_back(&node);
      if (node.GetOpType() == OpType::kReportop) reports.push_back(&node);
      roi_layers += node.IsRoiPoolingOp();
      recurrent |= node.IsRecurrentOp();
    }
    uint32_t offset = 0;
    for (const OpNode* node : inputs) Put(offset++ * 4, Pitch(*node));
    for (const OpNode* node : reports)
      Put(offset++ * 4, recurrent ? RecurrentReportPitch(*node) : Pitch(*node));
    offset = CeilTo16(offset * 4);
    if (const uint32_t blocks = roi_layers + recurrent; blocks != 0) {
      for (uint32_t block = 0; block < roi_layers; ++block) PutArea(offset + 8 * block);
      // The lengths of a recurrent task's sequences, a block for every 16 of its pictures.
      if (recurrent) {
        const uint32_t length_blocks =
            (std::max(pictures, 1u) + gpr_ram::kSequenceBlockPictures - 1) /
            gpr_ram::kSequenceBlockPictures;
        PutArea(offset + 8 * roi_layers, kBelowBoundary,
                uint64_t{length_blocks} * gpr_ram::kSequenceBlockBytes);
      }
      offset += CeilTo16(8 * blocks);
    }
    for (uint32_t report = 0; report < reports.size(); ++report) {
      PutArea(offset + 8 * report,
              InBoxLoop(reports, report) ? kHalfBelowBoundary : kBelowBoundary);
      m_report_areas[reports[report]] = m_areas.back().address;
    }
    offset += CeilTo16(8 * static_cast<uint32_t>(reports.size()));
    for (const OpNode* input : inputs) {
      const uint32_t entry = EntryBytes(*input);
      for (uint32_t place = 0; place < pictures * entry; place += 8) PutArea(offset + place);
      offset += CeilTo16(pictures * entry);
    }
    const auto detection_word = [&](uint32_t word) {
      return offset + (word - gpr_ram::kDetectionInfo) * 4;
    };
    PutArea(detection_word(kPriorBoxAddr));
    Put(detection_word(kPriorBoxAddr + 2), kPriorPlaneBytes);
    PutArea(detection_word(gpr_ram::kBoxTableAddr));
  }

  // A word of the picture-link area, by its offset; the rest is 0.
  Word LinkWord(Word offset) const {
    if (!offset) return std::nullopt;
    const auto found = m_link_words.find(*offset);
    return found == m_link_words.end() ? 0 : found->second;
  }

  // A word of a recurrent task's block of sequence lengths, which its control code loads into the
  // GPR RAM. Unless the test gives its own, the streams are of at most `kLongestSteps` steps, and
  // neighbouring lanes differ in length, so that a picture that takes another's lane shows: the
  // first ends a step sooner, the next runs the whole sequence, the one after a single step.
  static constexpr uint32_t kLongestSteps = 3;
  static Word SequenceWord(uint32_t ram_word) {
    switch (ram_word) {
      case gpr_ram::kLongestSequence:
        return kLongestSteps;
      case gpr_ram::kSequenceCount:
        return 1;
      case gpr_ram::kTotalSequenceSteps:
        return kLongestSteps;
      default:
        if (ram_word < gpr_ram::kSequenceLengths) return kLongestSteps;
        return 1 + (ram_word - gpr_ram::kSequenceLengths + 1) % kLongestSteps;
    }
  }
  static bool IsSequenceWord(uint32_t ram_word) {
    return ram_word >= gpr_ram::kSequenceBlock &&
           ram_word < gpr_ram::kSequenceBlock + gpr_ram::kSequenceBlockBytes / 4;
  }

  // The address of the area that the runtime gave to a report.
  uint64_t ReportArea(const OpNode& report) const { return m_report_areas.at(&report); }

  bool Holds(const HostTransfer& transfer) const {
    return std::ranges::any_of(m_areas, [&](const Area& area) {
      return transfer.address >= area.address && transfer.End() <= area.address + area.bytes;
    });
  }

 private:
  void Put(uint32_t offset, uint32_t word) { m_link_words[offset] = word; }

  // A report in a box loop rounds its address down to a line by a division, which the walk follows
  // only on a low word below 2 GiB (whether the machine divides with a sign is not defined), so its
  // area lies 2 GiB further down, 64 KiB below that.
  static bool InBoxLoop(const std::vector<const OpNode*>& reports, uint32_t report) {
    return std::ranges::any_of(reports, [&](const OpNode* node) {
      return node->m_input_index == static_cast<int32_t>(report) &&
             node->m_detection.multi_class_output;
    });
  }

  void PutArea(uint32_t offset, uint64_t below_boundary = kBelowBoundary,
               uint64_t bytes = kAreaBytes) {
    const uint64_t area = (uint64_t{2 * m_areas.size() + 2} << 32) - below_boundary;
    m_areas.push_back({area, bytes});
    Put(offset, static_cast<uint32_t>(area));
    Put(offset + 4, static_cast<uint32_t>(area >> 32));
  }

  std::map<uint32_t, uint32_t> m_link_words;
  struct Area {
    uint64_t address;
    uint64_t bytes;
  };
  std::vector<Area> m_areas;
  std::map<const OpNode*, uint64_t> m_report_areas;
};

// The words of the sequence block that the task loaded, by their GPR RAM word.
using SequenceWords = std::map<uint32_t, uint32_t>;

// A store that uploads, with the batches done and the step of the loop when it is issued.
struct UploadStep {
  size_t position;
  Word batches_done;
  Word loop_count;
};

// A report of a sequence of a single stream of a recurrent task writes a row at each step of its
// stream, from the start of its area: a row for each step up to the stream's length, each once and
// in the place of its step, and nothing for the steps past it; and it leaves its address just
// behind the last row, for the next task. Each batch of the task takes the stream that the batches
// done before it select.
std::string FindUnreportedSteps(const SegmentProgram& program,
                                const std::vector<const OpNode*>& nodes, const Runtime& runtime,
                                const SequenceWords& words, const std::vector<UploadStep>& uploads,
                                const Walk& walk, uint32_t pictures) {
  const auto word = [&](uint32_t at) -> std::optional<uint32_t> {
    const auto found = words.find(at);
    if (found == words.end()) return std::nullopt;
    return found->second;
  };
  const std::optional<uint32_t> steps = word(gpr_ram::kLongestSequence);
  // The task counts a batch as done when it goes on to the next one.
  const Word batches_done = walk.gpr_ram[gpr_ram::kBatchesDone];
  if (!steps || !batches_done || pictures == 0) return "";
  const uint32_t batches = *batches_done + 1;
  uint32_t owed = 0;
  std::vector<uint32_t> lengths;
  for (uint32_t batch = 0; batch < batches; ++batch) {
    const std::optional<uint32_t> length =
        word(gpr_ram::kSequenceLengths + batch % gpr_ram::kSequenceBlockPictures);
    if (!length) return "";
    lengths.push_back(*length);
    owed += std::min(*steps, *length);
  }
  for (const auto& block : program.blocks) {
    const OpNode& report = block->GetOpNode();
    if (report.GetOpType() != OpType::kReportop || !report.m_recurrent_input ||
        report.m_batch_mode == kBatchModeNum)
      continue;
    // Only a report whose code runs at each step reports the sequence.
    std::optional<size_t> first;
    size_t runs = 0;
    for (const Step& step : walk.steps) {
      if (nodes[step.position] != &report) continue;
      if (!first) first = step.position;
      runs += step.position == *first;
    }
    if (runs != batches * *steps) continue;
    const auto fault = [&](const std::string& what) {
      return report.GetName() + ": " + what + " (" + std::to_string(owed) + " rows owed over " +
             std::to_string(batches) + " batches of " + std::to_string(*steps) + " steps)";
    };
    const uint64_t area = runtime.ReportArea(report);
    const uint64_t pitch = RecurrentReportPitch(report);
    // The uploads of the report in the order of the walk, each with the row of its step: the rows
    // that the batches before it owe, and the step that the loop counts.
    std::vector<uint64_t> rows_of_steps;
    for (const UploadStep& step : uploads) {
      if (nodes[step.position] != &report) continue;
      if (!step.batches_done || !step.loop_count || *step.batches_done >= batches)
        return fault("a store runs at an unknown step");
      uint64_t rows_before = 0;
      for (uint32_t batch = 0; batch < *step.batches_done; ++batch)
        rows_before += std::min(*steps, lengths[batch]);
      rows_of_steps.push_back(rows_before + *step.loop_count);
    }
    std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> written;
    size_t upload = 0;
    for (const HostTransfer& transfer : walk.host_transfers) {
      if (!transfer.is_store || nodes[transfer.position] != &report) continue;
      if (upload == rows_of_steps.size()) return fault("an upload is not a store of the report");
      written.emplace_back(transfer.address, transfer.End(), rows_of_steps[upload++]);
    }
    std::ranges::sort(written);
    std::vector<uint64_t> row_bytes(owed, 0);
    for (size_t at = 0; at < written.size(); ++at) {
      const auto [begin, end, row_of_step] = written[at];
      if (at > 0 && begin < std::get<1>(written[at - 1])) return fault("a row is written twice");
      if (begin < area || (begin - area) / pitch >= owed ||
          (end - 1 - area) / pitch != (begin - area) / pitch)
        return fault("a store lies past the rows of the stream's steps");
      const uint64_t row = (begin - area) / pitch;
      if (row != row_of_step)
        return fault("the row of step " + std::to_string(row_of_step) + " is written into row " +
                     std::to_string(row));
      row_bytes[row] += end - begin;
    }
    for (uint32_t row = 0; row < owed; ++row) {
      if (row_bytes[row] == 0)
        return fault("the row of step " + std::to_string(row) + " is not written");
      if (row_bytes[row] != row_bytes[0]) return fault("the rows differ in size");
    }
    const uint32_t address_word = gpr_ram::kReportAddrs + 2 * report.m_input_index;
    const Word low = walk.gpr_ram[address_word], high = walk.gpr_ram[address_word + 1];
    if (!low || !high || ((uint64_t{*high} << 32) | *low) != area + owed * pitch)
      return fault("the report's address is not left behind its last row");
  }
  return "";
}

// Only a report copies data into the host's area, and only a reported layer uploads its results
// beside it: every other store keeps its data in the accelerator's memory.
std::string FindUploadOutsideReports(const SegmentProgram& program,
                                     const std::vector<const OpNode*>& nodes) {
  for (size_t position = 0; position < program.stream.size(); ++position) {
    const InstructionBase& inst = *program.stream[position];
    const auto* store = inst.As<DataStoreInst>();
    const auto* gpr_store = inst.As<GPRStoreInst>();
    if (!(store && store->upload_flag) && !(gpr_store && gpr_store->upload_flag)) continue;
    const OpNode& node = *nodes[position];
    if (node.GetOpType() == OpType::kReportop || node.IsReported()) continue;
    return node.GetName() + ": a store of a layer that is not reported uploads, at [" +
           std::to_string(position) + "]";
  }
  return "";
}

bool IsDebugWait(const InstructionBase& inst) {
  const auto* wait = inst.As<WaitUntilInst>();
  return wait && wait->bit_list == Bits(FLAG_REG_DEBUG);
}

// A pulse of one flag: it is set, and cleared by the next instruction but for the jumps that
// the shortening of far jumps puts between them. Gives the position of the clear.
std::optional<size_t> PulseEnd(const InstEmitter::InstList& insts, size_t at, FlagRegisterId flag) {
  const auto* set = insts[at]->As<FlagSetInst>();
  if (!set || !set->value_flag || set->bit_list != Bits(flag)) return std::nullopt;
  size_t next = at + 1;
  while (next < insts.size() && insts[next]->As<GotoInst>()) ++next;
  if (next == insts.size()) return std::nullopt;
  const auto* clear = insts[next]->As<FlagSetInst>();
  if (!clear || clear->value_flag || clear->bit_list != Bits(flag)) return std::nullopt;
  return next;
}

// The code of a layer begins with a pulse of the layer-begin flag and ends with one of the
// layer-end flag, which the runtime counts; a layer that runs in parts (the steps of a recurrent
// layer) brackets each part that has a record of its own so. A flag's set without its clear, or
// the other way round, is a bracket out of place; so is code before the first pulse or after the
// last one of a layer in one part, but for the wait that the debug mode puts after each layer and
// the hops of far jumps.
std::string FindBrokenBracket(const SegmentProgram& program) {
  for (const auto& block : program.blocks) {
    const InstEmitter::InstList& insts = block->GetInstList();
    if (IsControlBlock(*block) || insts.empty()) continue;
    const auto fault = [&](const std::string& what, size_t at) {
      return block->GetName() + ": " + what + ", at [" + std::to_string(at) + "] of its block";
    };
    const OpNode& node = block->GetOpNode();
    const size_t brackets = node.IsRecurrentOp() ? node.m_debug_infos.size() : 1;
    bool open = false;
    size_t closed = 0;
    std::optional<size_t> first_begin, last_end;
    for (size_t at = 0; at < insts.size(); ++at) {
      const auto* set = insts[at]->As<FlagSetInst>();
      if (!set || !(set->bit_list & (Bits(FLAG_REG_LAYRE_BEGIN) | Bits(FLAG_REG_LAYER_END))).any())
        continue;
      const std::optional<size_t> begin_end = PulseEnd(insts, at, FLAG_REG_LAYRE_BEGIN);
      const std::optional<size_t> pulse_end =
          begin_end ? begin_end : PulseEnd(insts, at, FLAG_REG_LAYER_END);
      if (!pulse_end) return fault("a layer flag is set or cleared outside a pulse", at);
      const bool begin = begin_end.has_value();
      if (begin == open) return fault(begin ? "a layer begins twice" : "a layer ends unbegun", at);
      open = begin;
      closed += !begin;
      if (begin && !first_begin) first_begin = at;
      if (!begin) last_end = *pulse_end;
      at = *pulse_end;
    }
    if (open) return fault("a layer begins and never ends", insts.size());
    if (closed != brackets)
      return fault(std::to_string(closed) + " layer brackets for " + std::to_string(brackets),
                   insts.size());
    if (node.IsRecurrentOp() || !first_begin) continue;
    const auto is_hop = [&](size_t at) { return insts[at]->As<GotoInst>() != nullptr; };
    size_t begin = 0, end = insts.size();
    while (begin < end && is_hop(begin)) ++begin;
    while (end > begin && (is_hop(end - 1) || IsDebugWait(*insts[end - 1]))) --end;
    if (*first_begin != begin) return fault("code runs before the layer begins", begin);
    if (*last_end + 1 != end) return fault("code runs after the layer ends", *last_end + 1);
  }
  return "";
}

// Each block's code is a program of its own. The control blocks share besides the register that
// the driver keeps for their loops.
std::vector<ProgramStart> ProgramsOf(const SegmentProgram& program) {
  std::vector<ProgramStart> programs;
  size_t position = 0;
  for (const auto& block : program.blocks) {
    const size_t size = block->GetInstList().size();
    if (size == 0) continue;
    std::bitset<kGprCount> handed = kSharedGprs;
    if (IsControlBlock(*block) && static_cast<uint32_t>(program.loop_gpr) < kGprCount)
      handed.set(static_cast<uint32_t>(program.loop_gpr));
    programs.push_back({position, handed});
    position += size;
  }
  return programs;
}

}  // namespace

Walk WalkSegment(const SegmentProgram& program, uint32_t pictures, WalkOptions options) {
  const std::vector<const OpNode*> nodes = NodeOfEachPosition(program);
  const Runtime runtime(program, pictures);
  options.gprs[REG_FLX_PIC_CNT] = pictures;
  if (options.programs.empty()) options.programs = ProgramsOf(program);
  if (!options.output_plane_bytes) {
    std::vector<const InstBlockNode*> blocks;
    blocks.reserve(program.blocks.size());
    for (const auto& block : program.blocks) blocks.push_back(block.get());
    options.output_plane_bytes = OutputPlaneBytes(blocks);
  }
  options.is_planned = [&](const Transfer& transfer) {
    return IsPlanned(*nodes[transfer.position], transfer);
  };
  const bool recurrent = std::ranges::any_of(
      program.blocks, [](const auto& block) { return block->GetOpNode().IsRecurrentOp(); });
  SequenceWords sequence_words;
  options.load_word = [&, given = options.load_word](const Step& load, Word address,
                                                     uint32_t ram_word) {
    Word word = given ? given(load, address, ram_word) : std::nullopt;
    const auto base = load.inst->As<GPRLoadInst>()->base_type;
    if (recurrent && base == NO_BASE_TYPE && Runtime::IsSequenceWord(ram_word)) {
      if (!word) word = Runtime::SequenceWord(ram_word);
      if (word) sequence_words[ram_word] = *word;
    }
    if (word || base != PIC_LINK_BASE) return word;
    return runtime.LinkWord(address);
  };
  std::vector<UploadStep> uploads;
  options.on_step = [&, given = options.on_step](const Step& step, std::span<const Word> gpr_ram) {
    if (given) given(step, gpr_ram);
    const auto* store = step.inst->As<DataStoreInst>();
    if (!recurrent || !store || !store->upload_flag) return;
    uploads.push_back(
        {step.position, gpr_ram[gpr_ram::kBatchesDone], step.gprs[REG_FLX_LOOP_COUNT]});
  };
  options.is_host_area = [&, given = options.is_host_area](const HostTransfer& transfer) {
    return runtime.Holds(transfer) || (given && given(transfer));
  };

  Walk walk = WalkProgram(program.stream, options);
  const std::string upload = FindUploadOutsideReports(program, nodes);
  const std::string bracket = FindBrokenBracket(program);
  const std::string unreported =
      walk.fault.empty() && options.record
          ? FindUnreportedSteps(program, nodes, runtime, sequence_words, uploads, walk, pictures)
          : "";
  if (!walk.fault.empty())
    walk.fault = nodes[walk.fault_position]->GetName() + ": " + walk.fault;
  else if ((walk.flags & Bits(FLAG_REG_TASK_FINISH)).none())
    walk.fault = "the task ends without its finish flag";
  else if (!program.gprs.GetAllUsedGpr().empty())
    walk.fault = "a block has kept a register";
  else if (!upload.empty())
    walk.fault = upload;
  else if (!bracket.empty())
    walk.fault = bracket;
  else if (!unreported.empty())
    walk.fault = unreported;
  return walk;
}

std::vector<const OpNode*> NodeOfEachPosition(const SegmentProgram& program) {
  std::vector<const OpNode*> nodes;
  for (const auto& block : program.blocks)
    nodes.insert(nodes.end(), block->GetInstList().size(), &block->GetOpNode());
  return nodes;
}

}  // namespace tarlen
