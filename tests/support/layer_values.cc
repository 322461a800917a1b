/*
 * Carries layers from their blocks to numbers that a test can check. A run generates the blocks,
 * joins their programs and walks them with a machine attached, whose memory holds the inputs
 * before the first step. What the stores leave there can be held against the reference forward of
 * the same inputs, or, where the machine leaves a step's result open, traced back from the stored
 * elements to the operands. Failures go to the running googletest test, and a null machine means
 * that its run added at least one.
 */
#include "support/layer_values.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>

#include "support/program_walker.h"

namespace tarlen {
namespace {

// A calibration run that quantises nothing.
struct PlainContext : ForwardContext {
  Status UpdateIo(std::span<OpNode* const> /*nodes*/) override { return kOk; }
  Status WeightQuantization(OpNode& /*node*/) override { return kOk; }
  Status BiasQuantization(OpNode& /*node*/) override { return kOk; }
};

constexpr double kWordStep = 1.0 / 4096;

// The failures of the running test so far.
int FailureCount() {
  // Needs a running test, since current_test_info() is null outside one. Fatal and non-fatal
  // failures count alike.
  const testing::TestResult& result =
      *testing::UnitTest::GetInstance()->current_test_info()->result();
  int failures = 0;
  for (int i = 0; i < result.total_part_count(); ++i)
    failures += result.GetTestPartResult(i).failed();
  return failures;
}

}  // namespace

Format FormatOf(DataBitMode mode) {
  switch (mode) {
    case DataBitMode::k8Bit:
      return Format::kLog8;
    case DataBitMode::k16Bit:
      return Format::kLog16;
    default:
      return Format::kLinear32;
  }
}

std::vector<double> RandomValues(std::mt19937& random, size_t count, Format format, int32_t delta) {
  const LogCodes codes{format, delta};
  // Both logarithmic formats span the exponents (delta + 8) / 128 to (delta + 800) / 128: indexes
  // 1 to 100 of eight steps each for 8-bit codes, 8 to 800 of one step for 16-bit ones. Zero is
  // never drawn, and the top stays below MaxIndex().
  const int32_t octave = format == Format::kLog8 ? 16 : 128;
  std::uniform_int_distribution<int32_t> index(octave / 16, octave * 100 / 16);
  // Whole words from 800 / 4096, about 0.195, to 160000 / 4096, about 39.06, so that a linear
  // value is exact in 12 fraction bits.
  std::uniform_int_distribution<int32_t> word(800, 160000);
  std::bernoulli_distribution negative(0.3);
  std::vector<double> values(count);
  for (double& value : values) {
    const double magnitude =
        format == Format::kLinear32 ? word(random) * kWordStep : codes.Magnitude(index(random));
    value = (negative(random) ? -1 : 1) * magnitude;
  }
  return values;
}

// Walks each element backwards: from the stored value through the linear steps to the open step
// that made it, which must match the next entry of the chain, then on from that step's first
// operand. After the last entry the value must be known, and its interval, widened by the slack,
// must hold the operand. The slack applies to that operand alone, not to factors or addends.
void ExpectMapFrom(const Machine& machine, const MapInMemory& map,
                   std::span<const OpenedStep> chain, std::span<const double> operands,
                   double slack, bool once) {
  constexpr size_t kReported = 5;
  ASSERT_EQ(operands.size(), map.Count());
  size_t failures = 0;
  for (uint32_t i = 0; i < map.Count(); ++i) {
    const auto fail = [&](const std::string& what) {
      if (++failures > kReported) return;
      const uint32_t plane = map.width * map.height;
      ADD_FAILURE() << "element " << i / plane << ", " << i / map.width % map.height << ", "
                    << i % map.width << ": " << what;
    };
    const Cell* cell = machine.At(map.AddressOf(i));
    if (!cell || (once ? cell->writes != 1 : cell->writes == 0) || cell->format != map.format) {
      fail(cell ? "stored " + std::to_string(cell->writes) + " times, or in another format"
                : "never stored");
      continue;
    }
    Value value = cell->value;
    std::string wrong;
    for (const OpenedStep& step : chain) {
      // Trace folds the linear steps into one factor and addend: a value stored as 3 (2 e + 1) +
      // 4, with e open, gives factor 6 and addend 7, which is what the chain's entry must state.
      const Machine::Traced traced = machine.Trace(value);
      const Machine::Origin* origin = traced.origin;
      // The origin is null where the trace ends at a known value or at an unknown that was made of
      // nothing.
      if (!origin || origin->what != step.what || origin->relu != step.relu) {
        wrong = "comes from " +
                (origin ? origin->what + (origin->relu ? ", rectified" : "")
                        : (traced.reached.IsKnown() ? std::string("no open step")
                                                    : machine.Unknown(traced.reached))) +
                ", not from " + step.what + (step.relu ? ", rectified" : "");
        break;
      }
      // What the linear steps after the open one applied, as the layer computes it.
      const auto holds = [](const Value& v, double x) {
        constexpr double kWithin = 1e-9;
        return v.IsKnown() && x >= v.lo - kWithin && x <= v.hi + kWithin;
      };
      // A rectifier on one of the folded linear steps fails the element, since a factor and an
      // addend cannot express it. One that belongs to the open step itself is compared through its
      // own flag above.
      if (!holds(traced.factor, step.factor) || !holds(traced.addend, step.addend) ||
          traced.rectified) {
        std::ostringstream text;
        text << "is " << step.what << " times [" << traced.factor.lo << ", " << traced.factor.hi
             << "] plus [" << traced.addend.lo << ", " << traced.addend.hi << "]"
             << (traced.rectified ? ", rectified" : "") << ", not times " << step.factor << " plus "
             << step.addend;
        wrong = text.str();
        break;
      }
      if (!step.numbers.empty() && origin->numbers != step.numbers) {
        std::ostringstream text;
        text << step.what << " with the numbers";
        for (const int64_t number : origin->numbers) text << ' ' << number;
        text << ", not";
        for (const int64_t number : step.numbers) text << ' ' << number;
        wrong = text.str();
        break;
      }
      // The second operand is traced through its linear steps too, but only the name of the step
      // behind it is compared, not what they applied.
      const Machine::Origin* other =
          origin->operands.size() > 1 ? machine.Trace(origin->operands[1]).origin : nullptr;
      if (!step.other.empty() && (!other || other->what != step.other)) {
        wrong = "takes as its second operand what " +
                (other ? other->what : std::string("no open step")) + " made, not " + step.other;
        break;
      }
      value = origin->operands.at(0);
    }
    if (!wrong.empty()) {
      fail(wrong);
      continue;
    }
    if (!value.IsKnown()) {
      fail("the first step's operand depends on an unknown: " + machine.Unknown(value));
      continue;
    }
    if (operands[i] < value.lo - slack || operands[i] > value.hi + slack) {
      std::ostringstream text;
      text << "the first step took [" << value.lo << ", " << value.hi << "], not " << operands[i];
      fail(text.str());
    }
  }
  if (failures > kReported) ADD_FAILURE() << failures - kReported << " more elements fail";
}

// Counts the writes of each byte from the map's address on, then checks the elements and the space
// around the items separately. A store that begins below the map is left out, while one to an area
// above it counts as a stray, so the map must be the last thing that the walk stores.
void ExpectWrittenOnce(const Walk& walk, const MapInMemory& map, uint32_t items,
                       uint64_t item_bytes) {
  const uint64_t first = map.address;
  // Takes at least one item, as the unsigned items - 1 would wrap at 0.
  uint64_t end = first + (items - 1) * item_bytes + uint64_t{map.channels} * map.plane_pitch;
  // The range grows to the end of the furthest store, so that a stray store still has a place in
  // the counts.
  for (const Transfer& t : walk.transfers)
    if (t.is_store && t.address >= first) end = std::max(end, t.End());
  std::vector<uint32_t> writes(end - first);
  for (const Transfer& t : walk.transfers) {
    if (!t.is_store || t.address < first) continue;
    for (uint32_t plane = 0; plane < t.planes; ++plane)
      for (uint32_t byte = 0; byte < t.bytes; ++byte)
        ++writes[t.address - first + uint64_t{plane} * t.plane_bytes + byte];
  }
  // The padding of an item's rows and planes may be written, as often as the stores like.
  std::vector<bool> in_item(writes.size());
  for (uint32_t item = 0; item < items; ++item)
    std::fill_n(in_item.begin() + item * item_bytes, uint64_t{map.channels} * map.plane_pitch,
                true);
  uint32_t wrong = 0;
  for (uint32_t item = 0; item < items; ++item) {
    for (uint32_t i = 0; i < map.Count(); ++i) {
      const uint64_t offset = item * item_bytes + map.AddressOf(i) - first;
      for (uint32_t byte = 0; byte < BytesOf(map.format); ++byte) {
        // Counts bytes, so a missing 32-bit element adds four; only the first five are reported
        // one by one.
        if (writes[offset + byte] == 1 || ++wrong > 5) continue;
        ADD_FAILURE() << "batch item " << item << ", channel " << i / (map.width * map.height)
                      << ", row " << i / map.width % map.height << ", column " << i % map.width
                      << " written " << writes[offset + byte] << " times";
      }
    }
  }
  EXPECT_EQ(wrong, 0u) << "elements not written once";
  for (uint64_t offset = 0; offset < writes.size(); ++offset) {
    if (in_item[offset] || writes[offset] == 0) continue;
    ADD_FAILURE() << "a store writes " << offset << " bytes on from the map, outside every item";
    break;
  }
}

// Overwrites the outputs of the producers and the input names of the node. Each input needs a
// producer of its own: one that fed two inputs would keep only the values of the last.
std::vector<std::vector<double>> ReferenceOutputs(OpNode& node, std::span<const LayerInput> inputs,
                                                  ForwardFunction forward) {
  node.m_input_names.clear();
  for (size_t i = 0; i < inputs.size(); ++i) {
    OpNode& producer = *node.m_prev_nodes.at(i);
    producer.m_output_names = {producer.GetName()};
    producer.m_output_blobs = {node.m_input_blobs.at(i)};
    producer.m_output_data.resize(1);
    producer.m_output_data[0].assign(inputs[i].values.begin(), inputs[i].values.end());
    node.m_input_names.push_back(producer.GetName());
  }
  node.m_output_data.resize(std::max<size_t>(node.m_output_blobs.size(), 1));
  // Names are made up only where their count does not fit: a node "fc" with two outputs gets "fc0"
  // and "fc1".
  if (node.m_output_names.size() != node.m_output_data.size()) {
    node.m_output_names.clear();
    for (size_t k = 0; k < node.m_output_data.size(); ++k)
      node.m_output_names.push_back(node.GetName() + std::to_string(k));
  }
  PlainContext context;
  EXPECT_EQ(forward(context, node), kOk);
  std::vector<std::vector<double>> outputs;
  for (const OutputArray& output : node.m_output_data)
    outputs.emplace_back(output.begin(), output.end());
  return outputs;
}

std::vector<double> ReferenceOutput(OpNode& node, std::span<const LayerInput> inputs,
                                    ForwardFunction forward) {
  return ReferenceOutputs(node, inputs, forward).front();
}

std::unique_ptr<Machine> RunOnMachine(std::span<OpBlockNode* const> blocks,
                                      std::span<const LayerInput> inputs) {
  return RunOnMachine(blocks, inputs, WalkOptions{});
}

std::unique_ptr<Machine> RunOnMachine(std::span<OpBlockNode* const> blocks,
                                      std::span<const LayerInput> inputs, WalkOptions options,
                                      Walk* walked, const std::function<void(Machine&)>& prepare) {
  // Failures from before this call must not make the run give null, so only those added since are
  // judged. The checks below do not stop the function by themselves.
  const int failures = FailureCount();
  std::vector<InstBlockNode*> laid_out;
  for (OpBlockNode* block : blocks) {
    EXPECT_EQ(block->Generate(), kOk);
    laid_out.push_back(block);
  }
  if (FailureCount() > failures) return nullptr;
  // Reads the tables that Generate filled and patches the rows' addresses into the moves, so it
  // comes after all blocks are generated and before their programs are joined.
  const TableRowsAt rows = LayOutRows(laid_out);
  InstStream program;
  struct LayerStart {
    size_t position;  // the first of the block's code
    OpType type;
    DataBitMode bits;
  };
  std::vector<LayerStart> layer_starts;
  for (OpBlockNode* block : blocks) {
    EXPECT_EQ(block->Finish(), kOk);
    // The size before appending is the position of the block's first instruction in the joined
    // program.
    layer_starts.push_back(
        {program.size(), block->GetOpType(), block->GetOpNode().m_data_bit_mode});
    block->AppendInstList(program);
  }
  // A caller's own hook is kept. The default answers from the parameter words and leaves a word at
  // any other address unknown.
  if (!options.load_word) {
    options.load_word = [&](const Step&, Word address, uint32_t) -> Word {
      return address ? rows.param_word(*address) : std::nullopt;
    };
  }
  // The engines store their planes as far apart as the output-unit row says.
  if (!options.output_plane_bytes) {
    options.output_plane_bytes = [&](Word address) -> Word {
      const DoutMivoParaTableItem* row = address && rows.dout ? rows.dout(*address) : nullptr;
      return row ? Word(row->m_dout_c_addr_offset) : std::nullopt;
    };
  }
  // The machine takes the steps through callbacks during the walk, so nothing needs recording
  // unless the caller wants the walk.
  if (!walked) options.record = false;
  auto machine = std::make_unique<Machine>(rows);
  // Copies the starts, because the machine keeps this function after the local vector is gone.
  const auto layer_at = [layer_starts](size_t position) {
    // With starts 0, 40 and 95, position 40 finds 95 as the first start beyond it and steps back
    // to 40. Where a block added no code, its start equals the next one's, and the later block is
    // chosen.
    return *std::prev(std::ranges::upper_bound(layer_starts, position, {}, &LayerStart::position));
  };
  // The machine reads a load's offset by the type of its layer, and an image load's element width
  // by the bit mode.
  machine->op_type_at = [layer_at](size_t position) { return layer_at(position).type; };
  machine->bit_mode_at = [layer_at](size_t position) { return layer_at(position).bits; };
  for (const LayerInput& input : inputs) PutMap(*machine, input.map, input.values);
  // Runs after the inputs are in memory, so it can change them, and before any step is taken.
  if (prepare) prepare(*machine);
  // Has to precede the walk: it hooks the machine into the options, which also hands the results
  // of reductions back to the walk's registers.
  machine->Attach(options);
  const Walk walk = WalkProgram(program, options);
  EXPECT_EQ(walk.fault, "");
  // Writes an engine store that is still pending and turns loads, stores or waits left open into a
  // fault, so the fault is read only afterwards.
  machine->Finish();
  EXPECT_EQ(machine->fault, "");
  // The caller gets the walk even where the run then gives null, but not where generating the
  // blocks failed.
  if (walked) *walked = walk;
  if (FailureCount() > failures) return nullptr;
  return machine;
}

std::unique_ptr<Machine> RunOnMachine(OpBlockNode& block, std::span<const LayerInput> inputs) {
  OpBlockNode* const blocks[] = {&block};
  return RunOnMachine(blocks, inputs);
}

}  // namespace tarlen
