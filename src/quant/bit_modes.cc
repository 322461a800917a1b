#include "quant/bit_modes.h"

#include <algorithm>
#include <ranges>
#include <unordered_map>
#include <vector>

#include "global/log.h"
#include "opgraph/data_movers.h"
#include "quant/aligned_sizes.h"
#include "reference/delta.h"
#include "reference/op_classes.h"

namespace tarlen {
namespace {

using enum DataBitMode;

constexpr Status kBitModeError{0x8001B};

Status RefuseBitMode() { return LOG_FAILURE(kBitModeError, "Unrecognized bit-mode.\n"); }

// The two enumerations agree in all but the half-byte mode.
CalcType CalcTypeOf(DataBitMode mode) { return static_cast<CalcType>(mode); }

void SetWidth(OpNode& node, DataBitMode mode) {
  node.m_data_bit_mode = mode;
  node.m_calc_type = CalcTypeOf(mode);
}

Status SetCalType(OpNode& node) {
  const int32_t bits = node.m_quant_code_bits;
  if (bits != kCodes8.word_length && bits != kCodes12.word_length) return RefuseBitMode();
  node.m_calc_type = bits == kCodes8.word_length ? CalcType::k8Bit : CalcType::k16Bit;
  return kOk;
}

bool ComputesOnOneEngine(const OpNode* node) {
  return (IsConvOp(*node) || node->IsOneOf(OpType::kPoolingMax, OpType::kPoolingAve)) &&
         node->m_calc_type == CalcType::k16Bit;
}

Status InitBitModeAndCalType(OpNode& node) {
  if (node.IsRecurrentOp() || node.m_recurrent.para_type != kNotRecurrentSubNode) {
    node.m_data_bit_mode = k32Bit;
    return SetCalType(node);
  }
  if (node.IsOneOf(OpType::kConcat)) {
    if (node.m_concat.giant) SetWidth(node, k32Bit);
    return kOk;
  }
  if (ComputesOnCodes(node) || node.IsOneOf(OpType::kLRN, OpType::kEltwise, OpType::kMVN))
    return SetCalType(node);
  if (!OnlyMovesData(node)) SetWidth(node, k32Bit);
  return kOk;
}

// The widest mode of the consumers, for a node that can move codes and whose result stays inside.
Status SetAsNextDataBitMode(OpNode& node, bool can_move_codes) {
  DataBitMode widest = k32Bit;
  if (can_move_codes && !node.m_next_nodes.empty() && !node.IsReported())
    widest = std::ranges::max(node.m_next_nodes, {}, &OpNode::m_data_bit_mode)->m_data_bit_mode;
  if (widest == kHalfByte) return LOG_FAILURE(kBitModeError, "unknown bit-mode.\n");
  SetWidth(node, widest);
  return kOk;
}

Status SetConcatDataBitMode(OpNode& node) {
  switch (node.m_concat.axis_index) {
    case kChannelAxis:
      return SetAsNextDataBitMode(node, node.GetInputDimType(0) != kDimTypeVector);
    case kHeightAxis:
      SetWidth(node, k32Bit);
      return kOk;
    case kWidthAxis:
      if (node.m_data_bit_mode <= k16Bit) node.m_calc_type = CalcTypeOf(node.m_data_bit_mode);
      if (node.m_concat.giant) node.m_data_bit_mode = k32Bit;
      return kOk;
    default:
      return LOG_FAILURE(kBitModeError, "layer(%s): concat axis(%d) is not supported.\n",
                         node.GetName().c_str(), node.m_concat.axis_index);
  }
}

// A node that writes as it reads computes in the mode in which it moves its data. The rounds after
// the first widen its mode alone, as they widen any reader's, and the layer table would then tell
// of a conversion that the node never makes.
void RelaxCalcBit(OpNode& node) {
  const DataBitMode mode = node.m_data_bit_mode;
  if ((mode == k16Bit && node.m_calc_type == CalcType::k8Bit) ||
      (WritesAsItReads(node) && mode != kHalfByte))
    node.m_calc_type = CalcTypeOf(mode);
}

// The modes spread in a fixed number of rounds, not until nothing changes. The order of the steps
// therefore reaches the model file.
class BitModePass {
 public:
  BitModePass(std::span<OpNode* const> nodes, uint32_t internal_stride)
      : m_nodes(nodes), m_sizes(internal_stride) {}

  Status Run() {
    for (OpNode* node : m_nodes) RETURN_IF_FAILED(InitBitModeAndCalType(*node));
    RETURN_IF_FAILED(SetSliceSplitConcatDataBitMode());
    RETURN_IF_FAILED(RelaxOutputBitMode());
    WidenConsumers();

    RETURN_IF_FAILED(SetSliceSplitConcatDataBitMode());
    RETURN_IF_FAILED(RelaxOutputBitMode());
    RETURN_IF_FAILED(SetOutputSizeFromMap());
    RETURN_IF_FAILED(SpreadSizes(true));

    RETURN_IF_FAILED(WidenUntilEveryReaderIsServed());

    for (OpNode* node : m_nodes) RETURN_IF_FAILED(SetInputSizeFromPreprocess(*node));
    for (OpNode* node : m_nodes) RelaxCalcBit(*node);
    RETURN_IF_FAILED(UnpackReadersOfSingleEngineLayers());
    for (OpNode* node : m_nodes) RETURN_IF_FAILED(SetPermuteInputAlignedSize(*node));
    return kOk;
  }

 private:
  // Backwards, so that a node sees the modes that its consumers have just taken.
  Status SetSliceSplitConcatDataBitMode() {
    for (OpNode* node : m_nodes | std::views::reverse) {
      const bool cuts_rows = node->IsOneOf(OpType::kSlice) && node->m_slice.axis == kHeightAxis;
      if (OnlyMovesData(*node)) RETURN_IF_FAILED(SetAsNextDataBitMode(*node, !cuts_rows));
      if (node->IsOneOf(OpType::kConcat)) RETURN_IF_FAILED(SetConcatDataBitMode(*node));
    }
    return kOk;
  }

  // Widens each output to what its consumers read. Results and sums always have 32 bits.
  Status RelaxOutputBitMode() {
    for (const OpNode* node : m_nodes) {
      for (const OpNode* consumer : node->m_next_nodes) {
        const DataBitMode needed = consumer->m_data_bit_mode;
        const auto [entry, is_new] = m_output_modes.try_emplace(node, needed);
        if (!is_new && entry->second == kHalfByte) return RefuseBitMode();
        if (needed != kHalfByte) entry->second = std::max(entry->second, needed);
      }
      if (node->IsReported() || node->IsOneOf(OpType::kReduction)) m_output_modes[node] = k32Bit;
    }
    return kOk;
  }

  // A round hands a producer's mode on to a consumer after the consumer's other producers have
  // settled theirs, so one of them may be left writing narrower than the consumer now reads, which
  // would read past what it wrote. A node that only moves data may so come to read wider than it
  // writes, or its reader wider than it reads. The rounds go on until every output is as wide as
  // its readers and each such node writes as it reads. Modes only widen, so they end.
  Status WidenUntilEveryReaderIsServed() {
    RETURN_IF_FAILED(RelaxOutputBitMode());
    while (true) {
      RETURN_IF_FAILED(SetOutputSizeFromMap());
      RETURN_IF_FAILED(SpreadSizes(false));
      const auto settled = m_output_modes;
      RETURN_IF_FAILED(RelaxOutputBitMode());
      const bool moved_wider = KeepDataMoversInOneMode();
      if (!moved_wider && m_output_modes == settled) return kOk;
    }
  }

  // A node that writes as it reads passes its producers' memory on, in place or copied, to its
  // readers unconverted: the producers write, the node reads and writes, and its readers read in
  // the widest mode that one of them needs. Gives whether a mode changed.
  bool KeepDataMoversInOneMode() {
    bool changed = false;
    const auto widen = [&](DataBitMode& mode, DataBitMode to) {
      if (mode >= to) return;
      mode = to;
      changed = true;
    };
    for (OpNode* node : m_nodes) {
      if (!WritesAsItReads(*node)) continue;
      DataBitMode& written = m_output_modes[node];
      DataBitMode widest = std::max(node->m_data_bit_mode, written);
      for (const OpNode* producer : node->m_prev_nodes)
        widest = std::max(widest, m_output_modes[producer]);
      if (widest == kHalfByte) continue;
      widen(node->m_data_bit_mode, widest);
      widen(written, widest);
      for (const OpNode* producer : node->m_prev_nodes) widen(m_output_modes[producer], widest);
    }
    return changed;
  }

  void WidenConsumers() {
    for (const OpNode* node : m_nodes) {
      for (OpNode* consumer : node->m_next_nodes)
        consumer->m_data_bit_mode = std::max(consumer->m_data_bit_mode, m_output_modes[node]);
    }
  }

  // An output that is neither read nor reported counts as 8 bits.
  Status SetOutputSizeFromMap() {
    for (OpNode* node : m_nodes)
      RETURN_IF_FAILED(m_sizes.SetOutputSize(*node, m_output_modes[node]));
    return kOk;
  }

  // A node that only moves data cannot convert it, so it writes in the width that it reads.
  Status SetSpecialNextDataBitMode(OpNode& node) {
    if (!WritesAsItReads(node)) return kOk;
    const DataBitMode mode = node.m_data_bit_mode;
    const auto reads_mode = [&](const OpNode* next) { return next->m_data_bit_mode == mode; };
    if (std::ranges::all_of(node.m_next_nodes, reads_mode)) return kOk;
    m_output_modes[&node] = mode;
    return m_sizes.SetOutputSize(node, mode);
  }

  // One round in node order of handing each producer's mode and size on to its consumers.
  Status SpreadSizes(bool with_special_modes) {
    m_readers.clear();
    m_writes.clear();
    m_sized_at.clear();
    for (OpNode* node : m_nodes) {
      RETURN_IF_FAILED(TakeLatestWrite(*node));
      if (with_special_modes) RETURN_IF_FAILED(SetSpecialNextDataBitMode(*node));
      RETURN_IF_FAILED(SetInputSizeFromMap(*node));
    }
    for (const auto& [node, readers] : m_readers) RETURN_IF_FAILED(TakeLatestWrite(*node));
    return kOk;
  }

  // Hands the producer's mode and size on to the consumers that do not read a wider one. The
  // consumer's other producers then write in that mode. A consumer's input size is that of its
  // first input, the step between its pictures and the room that a Slice gives the top that it
  // reads: the values of a two-bottom Scale, say, are not the size of the map that they scale.
  Status SetInputSizeFromMap(const OpNode& producer) {
    const DataBitMode mode = m_output_modes[&producer];
    for (OpNode* consumer : producer.m_next_nodes) {
      if (mode < consumer->m_data_bit_mode) continue;
      consumer->m_data_bit_mode = mode;
      if (producer.IsOneOf(OpType::kSlice)) {
        RETURN_IF_FAILED(m_sizes.SetInputSize(*consumer, mode));
        continue;
      }
      if (consumer->m_prev_nodes.front() == &producer)
        consumer->m_aligned_input_data_size = producer.m_aligned_output_data_size;
      RecordWrite(*consumer, producer, mode);
    }
    return kOk;
  }

  // Sizing every other producer of the consumer at once would cost the square of its inputs. The
  // consumer keeps its last two writes instead, and a producer takes the latest that is not its
  // own when its size is next read. No write can fail here: the same outputs were sized before.
  void RecordWrite(const OpNode& consumer, const OpNode& producer, DataBitMode mode) {
    const auto [entry, is_new] = m_writes.try_emplace(&consumer);
    if (is_new) {
      for (OpNode* other : consumer.m_prev_nodes) m_readers[other].push_back(&consumer);
    }
    SharedWrites& writes = entry->second;
    if (writes.latest.producer != &producer) writes.previous = writes.latest;
    writes.latest = {&producer, mode, ++m_write_count};
  }

  Status TakeLatestWrite(OpNode& node) {
    const SizeWrite* latest = nullptr;
    size_t& sized_at = m_sized_at[&node];
    if (const auto readers = m_readers.find(&node); readers != m_readers.end()) {
      for (const OpNode* consumer : readers->second) {
        const SharedWrites& writes = m_writes.at(consumer);
        const SizeWrite& write = writes.latest.producer != &node ? writes.latest : writes.previous;
        if (write.order > sized_at && (!latest || write.order > latest->order)) latest = &write;
      }
    }
    sized_at = m_write_count;
    return latest ? m_sizes.SetOutputSize(node, latest->mode) : kOk;
  }

  // A layer that computes in 16 bits does so on a single engine, one channel at a time, so it
  // cannot write four channels interleaved. The layouts were chosen before the modes, and a layer
  // that only reads 16 bits because its input was widened for another reader (through a Slice, say)
  // may have a reader that packs four channels. Such a reader reads plain rows instead, and so do
  // the readers of such a Concat, whose parts write into its buffer in its layout. The parts of a
  // channel Concat have no other readers, so no other reader shares a changed layout.
  Status UnpackReadersOfSingleEngineLayers() {
    std::vector<OpNode*> unpacked;
    const auto unpacked_concat = [&](const OpNode* node) {
      return node->IsOneOf(OpType::kConcat) && std::ranges::find(unpacked, node) != unpacked.end();
    };
    for (OpNode* node : m_nodes) {
      if (node->m_bond_type != BondType::kBond4) continue;
      if (std::ranges::any_of(node->m_prev_nodes, ComputesOnOneEngine) ||
          std::ranges::any_of(node->m_prev_nodes, unpacked_concat)) {
        node->m_bond_type = BondType::kBond1;
        unpacked.push_back(node);
      }
    }

    // An output has the layout of its first reader, and a reader's input size is that of its first
    // producer's output. No Slice feeds a reader that packs channels.
    for (const OpNode* node : unpacked) {
      for (OpNode* producer : node->m_prev_nodes)
        RETURN_IF_FAILED(m_sizes.SetOutputSize(*producer, m_output_modes[producer]));
    }
    for (OpNode* node : unpacked)
      node->m_aligned_input_data_size = node->m_prev_nodes.front()->m_aligned_output_data_size;
    return kOk;
  }

  Status SetInputSizeFromPreprocess(OpNode& node) {
    if (node.m_prev_nodes.empty()) return kOk;
    OpNode& producer = *node.m_prev_nodes.front();
    if (!producer.IsOneOf(OpType::kPreprocess)) return kOk;
    RETURN_IF_FAILED(m_sizes.SetOutputSize(producer, node.m_data_bit_mode));
    node.m_aligned_input_data_size = producer.m_aligned_output_data_size;
    return kOk;
  }

  // The layers that the optimiser transposes write their maps channel-last, and the permute placed
  // behind them reads them so. Any other producer writes channel-first, as its consumer reads it:
  // sizing its map channel-last would let it overrun its buffer.
  Status SetPermuteInputAlignedSize(OpNode& node) {
    if (!IsChannelFirstPermute(node) || !node.m_permute.inserted || node.m_prev_nodes.empty())
      return kOk;
    if (!node.m_next_nodes.empty()) {
      const OpNode& consumer = *node.m_next_nodes.front();
      if (consumer.IsOneOf(OpType::kSoftmax) && consumer.m_softmax.axis == kHeightAxis) return kOk;
    }
    OpNode& producer = *node.m_prev_nodes.front();
    RETURN_IF_FAILED(m_sizes.SetChannelLastOutputSize(producer, node.m_data_bit_mode));
    node.m_aligned_input_data_size = producer.m_aligned_output_data_size;
    return kOk;
  }

  // A producer's mode that the other producers of one consumer write in; `order` counts the writes.
  struct SizeWrite {
    const OpNode* producer = nullptr;
    DataBitMode mode = k8Bit;
    size_t order = 0;
  };
  struct SharedWrites {
    SizeWrite latest;
    SizeWrite previous;  // of another producer
  };

  std::span<OpNode* const> m_nodes;
  AlignedSizes m_sizes;
  std::unordered_map<const OpNode*, DataBitMode> m_output_modes;      // in which each node writes
  std::unordered_map<const OpNode*, SharedWrites> m_writes;           // by consumer
  std::unordered_map<OpNode*, std::vector<const OpNode*>> m_readers;  // with writes, by producer
  std::unordered_map<const OpNode*, size_t> m_sized_at;  // the write count when last sized
  size_t m_write_count = 0;
};

}  // namespace

Status SetBitModesAndSizes(std::span<OpNode* const> nodes, uint32_t internal_stride) {
  return BitModePass(nodes, internal_stride).Run();
}

}  // namespace tarlen
