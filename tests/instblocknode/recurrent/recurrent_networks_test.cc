// Whole networks with an LSTM or an RNN layer, a row for each road through the step code.

#include <gmock/gmock.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "instblocknode/driver/block_node_table.h"
#include "instblocknode/framework/gpr_ram.h"
#include "support/compile.h"
#include "support/kernel_reads.h"
#include "support/segment_walk.h"

namespace tarlen {
namespace {

// Lengths that differ from lane to lane, so that a picture that takes another's lane shows: the
// first lane a step short of the sequence, the next as long as it, and so on.
uint32_t LaneLength(uint32_t steps, uint32_t lane) { return 1 + (lane + 1) % steps; }

// What the runtime tells a recurrent task: the longest sequence, how many streams keep their final
// states, and the length of each stream: `length`, or where none is given, LaneLength.
WalkOptions Sequences(uint32_t steps, uint32_t streams, uint32_t length = 0) {
  WalkOptions options;
  options.load_word = [=](const Step& load, Word, uint32_t word) -> Word {
    if (load.inst->As<GPRLoadInst>()->base_type != NO_BASE_TYPE) return std::nullopt;
    if (word == gpr_ram::kLongestSequence) return steps;
    if (word == gpr_ram::kSequenceCount) return streams;
    if (word == gpr_ram::kTotalSequenceSteps) return steps * streams;
    if (word < gpr_ram::kSequenceLengths) return 0;
    return length != 0 ? length : LaneLength(steps, word - gpr_ram::kSequenceLengths);
  };
  return options;
}

// How often each layer ran in a walk: the pulses of its layer-begin flag.
std::map<const OpNode*, uint32_t> RunsOfEachLayer(const CompiledNetwork& net, const Walk& walk) {
  std::map<const OpNode*, uint32_t> runs;
  const std::vector<const OpNode*> node_of = NodeOfEachPosition(net.Program());
  for (const Step& step : walk.StepsOf<FlagSetInst>()) {
    const auto& set = *step.inst->As<FlagSetInst>();
    if (set.value_flag && set.bit_list == Bits(FLAG_REG_LAYRE_BEGIN))
      ++runs[node_of[step.position]];
  }
  return runs;
}

struct RecurrentRoad {
  const char* text;
  CompileSettings settings = {};
  uint32_t steps = 3;
};

// A recurrent layer leaves a row of its streams for each time step, the rows of the steps one after
// another from its output's address: 16 streams in batch mode and one otherwise, each of 32-bit
// values in whole units of the internal stride. An inner product that is its only reader leaves
// its rows so too. The Reshape behind that output runs once a step: in the run of step t it reads
// step t's row, which the layer stored, all of it and no other.
void ExpectEachStepReadsItsOwnRow(const CompiledNetwork& net, const Walk& walk, uint32_t steps) {
  size_t sources = 0;
  for (const auto& block : net.Program().blocks) {
    if (IsControlBlock(*block) || !block->GetOpNode().IsRecurrentOp()) continue;
    const OpNode& recurrent = block->GetOpNode();
    const OpNode* source = &recurrent;
    if (recurrent.m_next_nodes.size() == 1 &&
        recurrent.m_next_nodes.front()->IsOneOf(OpType::kInnerProduct))
      source = recurrent.m_next_nodes.front();
    const auto& readers = source->m_output_blobs.front().m_consumer_nodes;
    ASSERT_EQ(readers.size(), 1u) << source->GetName();
    const OpNode& reshape = *readers.front();
    ASSERT_TRUE(reshape.IsOneOf(OpType::kReshape)) << reshape.GetName();
    SCOPED_TRACE(reshape.GetName());
    ++sources;

    const uint32_t first_row = static_cast<uint32_t>(source->m_output_addrs[0]);
    const uint32_t streams = recurrent.IsBatchNode() ? 16 : 1;
    const auto values = static_cast<uint32_t>(source->m_output_blobs.front().Shape().back());
    const uint32_t stride = net.InternalStride();
    const uint32_t row_bytes = streams * ((4 * values + stride - 1) / stride * stride);
    const std::vector<Transfer> written = net.TransfersOf(source->GetName(), walk);
    const std::vector<std::vector<Transfer>> runs = net.RunsOf(reshape.GetName(), walk);
    ASSERT_EQ(runs.size(), steps);
    for (uint32_t step = 0; step < steps; ++step) {
      SCOPED_TRACE(testing::Message() << "step " << step);
      const uint32_t row = first_row + step * row_bytes;
      EXPECT_TRUE(std::ranges::any_of(written,
                                      [&](const Transfer& store) {
                                        return store.is_store && store.address <= row &&
                                               row < store.End();
                                      }))
          << source->GetName() << " stored nothing at 0x" << std::hex << row;
      // Each load lies inside the row, and together they take every value of each stream of it:
      // a run that reads only part of the row stays inside it too.
      std::vector<bool> read(row_bytes);
      for (const Transfer& load : runs[step]) {
        if (load.is_store) continue;
        EXPECT_GE(load.address, row) << std::hex << "a load at 0x" << load.address;
        EXPECT_LE(load.End(), row + row_bytes) << std::hex << "a load at 0x" << load.address;
        for (uint32_t plane = 0; plane < load.planes; ++plane)
          for (uint32_t byte = 0; byte < load.bytes; ++byte) {
            const uint64_t at = load.address + uint64_t{plane} * load.plane_bytes + byte;
            if (at >= row && at < row + row_bytes) read[at - row] = true;
          }
      }
      const uint32_t stream_bytes = row_bytes / streams;
      for (uint32_t byte = 0; byte < row_bytes; ++byte)
        if (byte % stream_bytes < 4 * values && !read[byte]) {
          ADD_FAILURE() << "stream " << byte / stream_bytes << " of the row is not read from byte "
                        << byte % stream_bytes;
          break;
        }
    }
  }
  EXPECT_GT(sources, 0u);
}

TEST(RecurrentNetworks, Compile) {
  const RecurrentRoad roads[] = {
      {"Input data 3x1x4; LSTM lstm num_output: 5", {}},
      {"Input data 1x1x4; Input s 1x1x4; LSTM lstm data s num_output: 5", {}, 1},
      {"Input data 1x1x4; Input h 1x1x5; Input c 1x1x5;"
       "LSTM lstm data h c -> y hn cn num_output: 5 expose_hidden: true",
       {},
       1},
      {"Input data 1x1x4; Input s 1x1x4; Input h 1x1x5; Input c 1x1x5;"
       "LSTM lstm data s h c -> y hn cn num_output: 5 expose_hidden: true",
       {},
       1},
      {"Input data 3x1x4; LSTM lstm num_output: 5", {.batch_num = 2}},
      {"Input data 3x1x4; LSTM lstm num_output: 5; InnerProduct fc num_output: 3 axis: 2", {}},
      {"Input data 3x1x4; LSTM lstm num_output: 5", {.compile_mode = kCompileMode16Bit}},
      {"Input data 3x1x4; LSTM lstm num_output: 9", {.internal_stride = 32}},
      {"Input data 3x1x4; RNN rnn num_output: 9; InnerProduct fc num_output: 9 axis: 2",
       {.batch_num = 2, .internal_stride = 32}},
      {"Input data 3x1x4; RNN rnn num_output: 5", {}},
      {"Input data 1x1x4; Input s 1x1x4; RNN rnn data s num_output: 5", {}, 1},
      {"Input data 1x1x4; Input h 1x1x5; RNN rnn data h -> y hn num_output: 5 expose_hidden: true",
       {},
       1},
      {"Input data 1x1x4; Input s 1x1x4; Input h 1x1x5;"
       "RNN rnn data s h -> y hn num_output: 5 expose_hidden: true",
       {},
       1},
      {"Input data 3x1x4; RNN rnn num_output: 5", {.batch_num = 2}},
      // Recurrent layers that read one input: each after the first runs one stream, not the steps
      // that the one before left in the batch register for its readers.
      {"Input data 3x1x4; LSTM lstm data num_output: 5; RNN rnn data num_output: 6", {}},
      {"Input data 3x1x4; RNN rnn data num_output: 6; LSTM lstm data num_output: 5", {}},
      {"Input data 3x1x4; LSTM a data num_output: 5; LSTM b data num_output: 6", {}},
      {"Input data 3x1x4; LSTM a data num_output: 5; RNN b data num_output: 6; Eltwise e a a", {}},
      {"Input x 3x1x4; Input z 5x1x4; LSTM a x num_output: 5; RNN b z num_output: 6;"
       "Eltwise e a a",
       {}},
      // A layer on another input between a recurrent layer and a reader of its rows: the reader
      // runs once a step of the sequence, the layer once.
      {"Input y 1x1x16; Input data 3x1x4; LSTM a data num_output: 5; Eltwise e y y;"
       "Eltwise r a a",
       {}},
      // Without batch mode a pass is one picture: layers on another input that run after a
      // recurrent layer take that picture, not one for each of its steps.
      {"Input y 1x1x16; Input data 3x1x4; LSTM a data num_output: 5; Eltwise e y y", {}},
      {"Input y 1x1x16; Input data 3x1x4; RNN a data num_output: 5; Eltwise e y y;"
       "LSTM b data num_output: 4; Eltwise f y e",
       {}},
      // A single element is the same bytes as a vector and as a map.
      {"Input data 1x1x4; Input h 1x1x1;"
       "RNN rnn data h -> y hn num_output: 1 expose_hidden: true; Eltwise e hn h",
       {},
       1},
  };
  for (const RecurrentRoad& road : roads) {
    SCOPED_TRACE(road.text);
    const CompiledNetwork net(road.text, road.settings);
    ASSERT_NO_FATAL_FAILURE(net.ExpectSound(Sequences(road.steps, 1)));
    const Walk walk = net.WalkSegment(0, 1, Sequences(road.steps, 1));
    ASSERT_EQ(walk.fault, "");
    ExpectEachStepReadsItsOwnRow(net, walk, road.steps);
  }
}

// Without batch mode a pass of the task is one picture, and a recurrent layer leaves one row for
// each of its steps to the readers of its sequence: they run once a step, and every other layer
// once, whatever the recurrent layers before it left in the batch register.
TEST(RecurrentNetworks, ReadersOfASequenceRunOnceAStepAndOtherLayersOnce) {
  const RecurrentRoad roads[] = {
      {"Input data 3x1x4; LSTM a data num_output: 5; LSTM b data num_output: 6"},
      {"Input data 3x1x4; RNN a data num_output: 5; InnerProduct fc a num_output: 3 axis: 2;"
       "LSTM b data num_output: 4"},
      {"Input y 1x1x16; Input data 3x1x4; LSTM a data num_output: 5; Eltwise e y y"},
      {"Input y 1x1x16; Input data 3x1x4; RNN a data num_output: 5; Eltwise e y y;"
       "LSTM b data num_output: 4; Eltwise f y e"},
      {"Input y 1x1x16; Input data 3x1x4; LSTM a data num_output: 5; InnerProduct f y num_output: "
       "3"},
      // The input of the second recurrent layer loads between the two.
      {"Input data 3x1x4; RNN a data num_output: 5; Input z 3x1x4; LSTM b z num_output: 4"},
      // A reader of the first layer's rows after a second recurrent layer, also one on an input
      // of another length: the steps that the second leaves in the batch register are the
      // runtime's longest sequence, as the first's were, and the reader runs once a step of it.
      {"Input data 3x1x4; LSTM a data num_output: 5; RNN b data num_output: 6; Eltwise e a a"},
      {"Input x 3x1x4; Input z 5x1x4; LSTM a x num_output: 5; RNN b z num_output: 6;"
       "Eltwise e a a"},
      {"Input x 3x1x4; Input z 5x1x4; LSTM a x num_output: 5; RNN b z num_output: 6;"
       "Eltwise e a a",
       {},
       2},
      {"Input data 3x1x4; LSTM a data num_output: 5; RNN b data num_output: 6;"
       "InnerProduct fc b num_output: 3 axis: 2; Eltwise e a a"},
      {"Input y 1x1x16; Input data 3x1x4; LSTM a data num_output: 5; Eltwise e y y;"
       "Eltwise r a a; Eltwise f y e"},
      // An inner product of the rows after a layer on another input, which took the steps from
      // the batch register for its own loop; and one on the other input after the recurrent layer.
      {"Input data 3x1x4; Input y 1x1x16; LSTM a data num_output: 5; ReLU r y;"
       "InnerProduct fc a num_output: 3 axis: 2"},
      {"Input data 3x1x4; Input y 1x1x16; ReLU r y; LSTM a data num_output: 5;"
       "InnerProduct f r num_output: 3"},
  };
  for (const RecurrentRoad& road : roads) {
    SCOPED_TRACE(road.text);
    const CompiledNetwork net(road.text, road.settings);
    ASSERT_EQ(net.status, kOk) << net.workspace.Errors();
    const Walk walk = net.WalkSegment(0, 1, Sequences(road.steps, 1));
    ASSERT_EQ(walk.fault, "");

    std::map<const OpNode*, uint32_t> runs;
    std::map<const OpNode*, Word> batch_at_begin;
    const std::vector<const OpNode*> node_of = NodeOfEachPosition(net.Program());
    for (const Step& step : walk.StepsOf<FlagSetInst>()) {
      const auto& set = *step.inst->As<FlagSetInst>();
      if (set.value_flag && set.bit_list == Bits(FLAG_REG_LAYRE_BEGIN)) {
        ++runs[node_of[step.position]];
        batch_at_begin.try_emplace(node_of[step.position], step.gprs[REG_FLX_BATCH_NUM]);
      }
    }
    // A layer reads a sequence through the first output of a recurrent layer, or through a layer
    // that reads one; the segment lists producers before their consumers.
    std::set<const OpNode*> reads_sequence;
    for (const auto& block : net.Program().blocks) {
      if (IsControlBlock(*block)) continue;
      const OpNode& node = block->GetOpNode();
      for (const OpNode* producer : node.m_prev_nodes) {
        const auto& first_readers = producer->m_output_blobs.front().m_consumer_nodes;
        if (reads_sequence.contains(producer) ||
            (producer->IsRecurrentOp() && std::ranges::count(first_readers, &node) > 0))
          reads_sequence.insert(&node);
      }
    }
    for (const auto& block : net.Program().blocks) {
      // A recurrent layer marks the beginning of each of its inner products.
      if (IsControlBlock(*block) || block->GetOpNode().IsRecurrentOp()) continue;
      const OpNode& node = block->GetOpNode();
      const bool once_a_step =
          reads_sequence.contains(&node) && node.GetOpType() != OpType::kInnerProduct;
      EXPECT_EQ(runs[&node], once_a_step ? road.steps : 1u) << node.GetName();
      // An inner product that reads a sequence takes the rows of all its steps as one batch, any
      // other the pass's picture.
      if (node.GetOpType() == OpType::kInnerProduct) {
        EXPECT_EQ(batch_at_begin[&node], reads_sequence.contains(&node) ? road.steps : 1u)
            << node.GetName();
      }
    }
  }
}

// A layer on an input of two axes beside a recurrent layer gives a vector, which its report hands
// to the host as one row of the vector's elements, as it does in any network: the row pitch that
// the host gives it holds the whole vector, whatever the elements take around a line of 16 bytes,
// and the store of the row neither falls short of it nor runs past it.
TEST(RecurrentNetworks, AVectorBesideARecurrentLayerGoesToTheHostAsOneRow) {
  const CompileSettings settings[] = {
      {}, {.compile_mode = kCompileMode16Bit}, {.internal_stride = 32}};
  for (const uint32_t length : {1u, 3u, 4u, 5u, 15u, 16u, 17u, 33u, 100u}) {
    const std::string input = "Input y 1x" + std::to_string(length) + "; Input data 3x1x4;";
    const std::string texts[] = {
        input + "LSTM a data num_output: 5; Eltwise e y y",
        input + "RNN a data num_output: 5; ReLU e y",
        input + "LSTM a data num_output: 5; Eltwise e y y; ReLU r a",
    };
    for (const std::string& text : texts) {
      for (const CompileSettings& setting : settings) {
        SCOPED_TRACE(testing::Message() << text << ", mode " << setting.compile_mode << ", stride "
                                        << setting.internal_stride);
        const CompiledNetwork net(text, setting);
        net.ExpectSound(Sequences(3, net.Pictures()), ModelRun::kFull);
      }
    }
  }
}

// Behind a recurrent layer a PReLU's channels are the streams that the layer runs side by side, 16
// in batch mode, while the network gives it a slope for each stream of a picture: each of the
// layer's streams takes that slope, in every run of the PReLU, as it would at batch 1.
TEST(RecurrentNetworks, APreluBehindARecurrentLayerGivesEachStreamItsSlope) {
  const std::string rnn = "Input data 1x1x16; RNN l0 data num_output: 16;";
  const struct {
    std::string text;
    CompileSettings settings = {};
  } cases[] = {
      {rnn + "PReLU l1 l0", {.batch_num = 2}},
      {rnn + "PReLU l1 l0", {.batch_num = 4}},
      {rnn + "PReLU l1 l0"},
      {rnn + "PReLU l1 l0 channel_shared: true", {.batch_num = 2}},
      {rnn + "ReLU r l0; PReLU l1 r", {.batch_num = 2}},
      {rnn + "PReLU l1 l0; ReLU r l1", {.batch_num = 2}},
      {rnn + "PReLU l1 l0", {.batch_num = 2, .compile_mode = kCompileMode16Bit}},
      {rnn + "PReLU l1 l0", {.batch_num = 2, .internal_stride = 32}},
      {"Input data 3x1x5; LSTM l0 data num_output: 5; PReLU l1 l0", {.batch_num = 2}},
      {"Input data 3x1x40; LSTM l0 data num_output: 17; PReLU l1 l0", {.batch_num = 2}},
      {"Input data 3x1x40; LSTM l0 data num_output: 17; PReLU l1 l0"},
      {"Input data 1x1x16; Input h 1x1x16;"
       "RNN l0 data h -> y hn num_output: 16 expose_hidden: true; PReLU l1 hn",
       {.batch_num = 2}},
  };
  for (const auto& [text, settings] : cases) {
    SCOPED_TRACE(testing::Message()
                 << text << ", batch " << settings.batch_num << ", mode " << settings.compile_mode
                 << ", stride " << settings.internal_stride);
    const CompiledNetwork net(text, settings);
    ASSERT_NO_FATAL_FAILURE(net.ExpectSound(Sequences(3, net.Pictures()), ModelRun::kFull));
    const std::vector<float>& slopes = net.network.blobs.at("l1").front();
    ASSERT_EQ(slopes.size(), 1u);
    const auto slope = static_cast<uint32_t>(static_cast<int32_t>(slopes.front() * 4096));

    const Walk walk = net.WalkSegment(0, 1, Sequences(3, 1));
    ASSERT_EQ(walk.fault, "");
    const std::vector<const OpNode*> node_of = NodeOfEachPosition(net.Program());
    size_t rectified = 0;
    for (const Step& step : walk.StepsOf<VReluInst>()) {
      if (node_of[step.position]->GetName() != "l1") continue;
      const Operand& operand = step.inst->As<VReluInst>()->m_src_reg;
      const uint32_t value =
          operand.is_immediate ? operand.bits : step.gprs.Value(static_cast<GprId>(operand.bits));
      EXPECT_EQ(value, slope) << "at " << step.position;
      ++rectified;
    }
    // One pass for each of the streams that the layer runs side by side, in each run of the PReLU.
    const OpNode& prelu = net.Node("l1");
    if (!prelu.m_relu.channel_shared) {
      EXPECT_EQ(rectified % static_cast<size_t>(prelu.m_input_channel), 0u);
    }
    EXPECT_GT(rectified, 0u);
  }
}

// With its final states exposed, a recurrent layer's first output is read once a step and the
// states once, in and out of batch mode, whichever order the network lists their readers in. A
// reader of the states that ran in the loop of the steps would copy them once a step, in batch
// mode each time a batch of states further on, past their memory; a reader of the steps that ran
// in the loop of the states would copy the first step alone. So too where a second recurrent
// layer stands between, whose steps its own readers take once a step.
TEST(RecurrentNetworks, ReadersOfTheFinalStatesRunOnceBesideReadersOfTheSteps) {
  constexpr uint32_t kSteps = 3;
  const std::string exposing =
      "Input data 1x1x16; Input h 1x1x16; RNN rec data h -> y hn num_output: 16 "
      "expose_hidden: true;";
  const std::string second = "RNN rec2 data -> y2 num_output: 8;";
  const std::string both_exposing =
      "Input data 1x1x16; Input h 1x1x16; Input h2 1x1x8;"
      "RNN rec data h -> y hn num_output: 16 expose_hidden: true;";
  const std::string second_exposing =
      "RNN rec2 data h2 -> y2 hn2 num_output: 8 expose_hidden: true;";
  const std::string with_lstm =
      "Input data 1x1x16; Input h 1x1x16; Input h2 1x1x8; Input c2 1x1x8;"
      "RNN rec data h -> y hn num_output: 16 expose_hidden: true;"
      "LSTM rec2 data h2 c2 -> y2 hn2 cn2 num_output: 8 expose_hidden: true;";
  // The given states of a second layer load behind the first, and in batch mode such an input
  // loads as many pictures as the first layer had steps: those networks are walked out of batch
  // mode alone.
  const struct {
    std::string text;
    bool batch_mode = true;
  } cases[] = {
      {"Input data 1x1x16; Input h 1x1x16;"
       "RNN rec data h -> y hn num_output: 16 expose_hidden: true; ReLU x0 y"},
      {"Input data 1x1x4; Input h 1x1x5;"
       "RNN rec data h -> y hn num_output: 5 expose_hidden: true; Exp e hn; Exp f y"},
      {"Input data 1x1x4; Input h 1x1x5;"
       "RNN rec data h -> y hn num_output: 5 expose_hidden: true; Exp f y; Exp e hn; ReLU g f"},
      {"Input data 1x1x4; Input h 1x1x5; Input c 1x1x5;"
       "LSTM rec data h c -> y hn cn num_output: 5 expose_hidden: true; Exp e cn; ReLU f y;"
       "Exp g hn"},
      {exposing + "ReLU x1 hn;" + second + "ReLU x0 y; ReLU x3 y2"},
      {exposing + "ReLU x1 hn;" + second + "ReLU x3 y2; ReLU x0 y"},
      {exposing + second + "ReLU x1 hn; ReLU x3 y2; ReLU x0 y"},
      {both_exposing + "ReLU x1 hn;" + second_exposing + "ReLU x0 y; ReLU x3 y2", false},
      {both_exposing + "ReLU x1 hn;" + second_exposing + "ReLU x3 y2; ReLU x0 y", false},
      {both_exposing + "ReLU x1 hn;" + second_exposing + "ReLU x4 hn2; ReLU x0 y; ReLU x3 y2",
       false},
      {both_exposing + second_exposing + "ReLU x4 hn2; ReLU x3 y2; ReLU x1 hn; ReLU x0 y", false},
      {with_lstm + "Exp x5 cn2; ReLU x0 y; ReLU x1 hn; ReLU x3 y2; ReLU x4 hn2", false},
      // A state of the second layer that nothing reads has all its tops reported, its steps
      // among them, ahead of their readers.
      {both_exposing + "ReLU x1 hn;" + second_exposing + "ReLU x0 y; ReLU x3 y2; Exp x5 x3", false},
      {with_lstm + "Exp x5 cn2; ReLU x0 y; ReLU x1 hn; ReLU x3 y2", false},
      // The last report of the first layer's steps can stand between a reader of the second's
      // steps and the layer behind that reader.
      {both_exposing + second_exposing + "ReLU x3 y2; ReLU x1 hn; ReLU x0 y; Exp x5 x3", false},
      {with_lstm + "ReLU x3 y2; ReLU x0 y; ReLU x1 hn; Exp x5 x3", false},
  };
  for (const auto& [text, batch_mode] : cases) {
    for (const uint32_t batch_num : {1u, 4u}) {
      if (batch_num > 1 && !batch_mode) continue;
      SCOPED_TRACE(testing::Message() << text << ", batch " << batch_num);
      const CompiledNetwork net(text, {.batch_num = batch_num});
      ASSERT_NO_FATAL_FAILURE(net.ExpectSound(Sequences(kSteps, net.Pictures()), ModelRun::kFull));
      const Walk walk = net.WalkSegment(0, 1, Sequences(kSteps, 1));
      ASSERT_EQ(walk.fault, "");
      ExpectEachStepReadsItsOwnRow(net, walk, kSteps);

      std::map<const OpNode*, uint32_t> runs = RunsOfEachLayer(net, walk);
      // A layer reads the steps through the first output of a recurrent layer, or through a
      // layer that reads them; the segment lists producers before their consumers.
      std::set<const OpNode*> reads_steps;
      for (const auto& block : net.Program().blocks) {
        const OpNode& node = block->GetOpNode();
        if (IsControlBlock(*block) || !node.IsRecurrentOp()) continue;
        const auto& first_readers = node.m_output_blobs.front().m_consumer_nodes;
        reads_steps.insert(first_readers.begin(), first_readers.end());
      }
      size_t readers = 0;
      for (const auto& block : net.Program().blocks) {
        const OpNode& node = block->GetOpNode();
        if (IsControlBlock(*block) || node.IsRecurrentOp() || node.IsOneOf(OpType::kPreprocess))
          continue;
        if (std::ranges::any_of(node.m_prev_nodes, [&](const OpNode* producer) {
              return reads_steps.contains(producer);
            }))
          reads_steps.insert(&node);
        ++readers;
        EXPECT_EQ(runs[&node], reads_steps.contains(&node) ? kSteps : 1u) << node.GetName();
      }
      EXPECT_GT(readers, 0u);
    }
  }
}

// A layer behind both the steps and a final state would have to run in the loop of the steps and
// once: such a network is refused, directly or further down, also where the steps and the state
// are of two recurrent layers. Layers that join the final states
// alone, or that read the steps and the states apart, compile and run.
TEST(RecurrentNetworks, NoLayerReadsBothTheStepsAndAFinalState) {
  constexpr uint32_t kSteps = 3;
  const std::string lstm =
      "Input data 1x1x38; Input h0 1x1x38; Input c0 1x1x38;"
      "LSTM l0 data h0 c0 -> l0 hn cn num_output: 38 expose_hidden: true;";
  const std::string rnn =
      "Input data 1x1x16; Input h 1x1x16; RNN l0 data h -> l0 hn num_output: 16 "
      "expose_hidden: true;";
  const struct {
    std::string text;
    bool refused;
  } cases[] = {
      {lstm + "Eltwise l1 l0 cn operation: PROD", true},
      {lstm + "Eltwise l1 hn l0", true},
      {rnn + "ReLU r l0; Exp e hn; Eltwise l1 r e", true},
      {rnn + "Concat l1 l0 hn axis: 2", true},
      // The steps of a second recurrent layer beside the first one's final state.
      {rnn + "RNN l2 data num_output: 16; ReLU r l2; Eltwise l1 r hn", true},
      {lstm + "LSTM l2 data num_output: 38; Eltwise l1 cn l2 operation: PROD", true},
      {lstm + "Eltwise l1 hn cn operation: PROD", false},
      {lstm + "Eltwise l1 l0 l0 operation: PROD; Exp e cn", false},
  };
  for (const auto& [text, refused] : cases) {
    for (const uint32_t batch_num : {1u, 4u}) {
      SCOPED_TRACE(testing::Message() << text << ", batch " << batch_num);
      if (refused) {
        ExpectRefused(text, Status{0x40022}, "reads both its steps and a final state",
                      {.batch_num = batch_num});
        continue;
      }
      const CompiledNetwork net(text, {.batch_num = batch_num});
      net.ExpectSound(Sequences(kSteps, net.Pictures()), ModelRun::kFull);
    }
  }
}

// A network that is not configured as recurrent takes each time step of its input for a picture of
// its own, so the calibration would never see a hidden state. Both roads refuse it.
TEST(RecurrentNetworks, OnlyARecurrentConfigurationCompilesThem) {
  const struct {
    const char* text;
    CompileSettings settings;
    const char* message;
  } refused[] = {
      {"Input data 3x1x4; LSTM lstm num_output: 5",
       {.config = "[net_type] 0\n"},
       "net_type 0 is not equal to 2 while current net has lstm/rnn node."},
      {"Input data 3x1x4; RNN rnn num_output: 5",
       {.config = "[net_type] 0\n"},
       "net_type 0 is not equal to 2 while current net has lstm/rnn node."},
      {"Input data 3x1x4; LSTM lstm num_output: 5",
       {.simulation = true, .config = "[net_type] 0\n"},
       "net_type 0 is not equal to 2 while current net has lstm/rnn node."},
  };
  for (const auto& [text, settings, message] : refused) {
    SCOPED_TRACE(text);
    ExpectRefused(text, Status{0xB0003}, message, settings);
  }
}

// The reports of a recurrent network hand each result to the host a column at a time: one row of
// the host's for a step, or for a final state. A Reshape behind a recurrent layer keeps to that
// while its map is one element wide, or where another Reshape brings the map back into a column;
// the report of a wider map would store one element of each of its rows and leave the vector
// unit's other results to no store, so such a network is refused. Every layer behind a recurrent
// one takes the streams for its second dimension, so a Reshape that gives it another one, which
// would lose elements, is refused as well.
TEST(RecurrentNetworks, AReportTakesAReshapedResultOneColumnAtATime) {
  constexpr uint32_t kSteps = 3;
  const struct {
    const char* text;
    Status status = kOk;
    const char* message = "";
  } cases[] = {
      {"Input data 1x1x16; RNN l0 data num_output: 16; Reshape l1 l0 0x1x16"},
      {"Input data 1x1x16; RNN l0 data num_output: 16; Reshape l1 l0 0x1x16x1"},
      {"Input data 1x1x16; LSTM l0 data num_output: 16; Reshape l1 l0 0x1x16x1; ReLU r l1"},
      {"Input data 1x1x16; RNN l0 data num_output: 16; Reshape l1 l0 0x1x4x4;"
       "Reshape l2 l1 0x1x16"},
      {"Input data 1x1x16; Input h 1x1x16;"
       "RNN l0 data h -> y hn num_output: 16 expose_hidden: true; Reshape l1 hn 0x1x16x1"},
      {"Input data 1x1x16; RNN l0 data num_output: 16; Reshape l1 l0 0x1x8x2", Status{0x9001C},
       "one column at a time, not in rows of 2"},
      {"Input data 1x1x16; RNN l0 data num_output: 16; Reshape l1 l0 0x1x4x4", Status{0x9001C},
       "one column at a time, not in rows of 4"},
      {"Input data 1x1x16; RNN l0 data num_output: 16; Reshape l1 l0 0x1x1x16", Status{0x9001C},
       "one column at a time, not in rows of 16"},
      {"Input data 1x1x16; LSTM l0 data num_output: 16; Reshape l1 l0 0x1x4x4; ReLU r l1",
       Status{0x9001C}, "one column at a time, not in rows of 4"},
      {"Input data 1x1x16; Input h 1x1x16;"
       "RNN l0 data h -> y hn num_output: 16 expose_hidden: true; Reshape l1 hn 0x1x4x4",
       Status{0x9001C}, "one column at a time, not in rows of 4"},
      {"Input data 1x1x16; RNN l0 data num_output: 16; Reshape l1 l0 0x4x4", Status{0x40022},
       "Reshape layer if it changes dim 1, the streams"},
      {"Input data 1x1x16; RNN l0 data num_output: 16; ReLU r l0; Reshape l1 r 0x2x8x1",
       Status{0x40022}, "Reshape layer if it changes dim 1, the streams"},
      // A Reshape that only another Reshape reads is a view on the way to that one's shape.
      {"Input data 1x1x16; RNN l0 data num_output: 16; Reshape l1 l0 0x4x4; Reshape l2 l1 0x1x16"},
      {"Input data 1x1x16; RNN l0 data num_output: 16; Reshape l1 l0 0x16; Reshape l2 l1 0x1x16x1"},
      {"Input data 1x1x16; RNN l0 data num_output: 16; Reshape l1 l0 0x4x4; ReLU r l1;"
       "Reshape l2 r 0x1x16",
       Status{0x40022}, "Reshape layer if it changes dim 1, the streams"},
  };
  for (const auto& [text, status, message] : cases) {
    for (const uint32_t batch_num : {1u, 4u}) {
      SCOPED_TRACE(testing::Message() << text << ", batch " << batch_num);
      if (status != kOk) {
        ExpectRefused(text, status, message, {.batch_num = batch_num});
        continue;
      }
      const CompiledNetwork net(text, {.batch_num = batch_num});
      net.ExpectSound(Sequences(kSteps, net.Pictures()), ModelRun::kFull);
    }
  }
}

// Each input is loaded in front of the first layer that reads it, also where a recurrent layer
// shares an input with none of the others, or reads one input twice. Held back until every input
// of that layer had come, these inputs would never be loaded, and the layers would read whatever
// the memory held.
TEST(RecurrentNetworks, EveryInputIsLoadedBeforeItsFirstReader) {
  const char* const texts[] = {
      "Input x 1x1x4; Input y 1x1x4; Input s 1x1x4; LSTM l1 x s num_output: 5;"
      "LSTM l2 y num_output: 5; Eltwise e l1 l2",
      "Input x 1x1x4; LSTM l1 x x num_output: 5",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const CompiledNetwork net(text);
    ASSERT_NO_FATAL_FAILURE(net.ExpectSound(Sequences(1, 1)));
    std::vector<std::string> order;
    for (const auto& block : net.Program().blocks) {
      if (!IsControlBlock(*block)) order.push_back(block->GetOpNode().GetName());
    }
    for (const char* input : {"x", "y", "s"}) {
      if (std::string_view(text).find(std::string("Input ") + input) == std::string_view::npos)
        continue;
      const auto place = std::ranges::find(order, input);
      ASSERT_NE(place, order.end()) << input << " is not loaded";
      for (const OpNode* reader : net.Node(input).m_next_nodes)
        EXPECT_LT(place, std::ranges::find(order, reader->GetName())) << input;
    }
  }
}

// Every report of a recurrent network looks up the length of its picture's sequence, which the
// loader of a recurrent layer's input brings in together with the lengths of the pictures that
// follow, a block for every 16 pictures of the task. A layer on another input that the network
// lists first gives its report after that loader all the same, and of two recurrent layers on
// inputs of their own the loader of the first input alone takes the block: before it, a report
// would decide on words that nothing loaded whether it has anything to give, and a second load
// would take the block of pictures to come, which the runtime does not give. The inputs keep their
// places, and every other report its place right behind what it reports.
TEST(RecurrentNetworks, ReportsLookUpTheSequenceLengthsOnceTheyAreLoaded) {
  struct Case {
    const char* text;
    int32_t y_index;  // each input stands in front of its first reader
  };
  const Case cases[] = {
      {"Input y 1x16; Input data 3x1x4; Exp e y; LSTM a data num_output: 5", 0},
      {"Input y 1x1x16; Input data 3x1x4; ReLU e y; RNN a data num_output: 5", 0},
      {"Input y 1x1x16; Input data 1x1x4; Input h 1x1x5; ReLU e y;"
       "RNN a data h -> s hn num_output: 5 expose_hidden: true",
       0},
      {"Input y 1x16; Input data 3x1x4; InnerProduct f y num_output: 8; LSTM a data num_output: 5",
       0},
      {"Input y 1x16; Input data 3x1x4; Exp e y; LSTM a data num_output: 5; Exp f y", 0},
      {"Input y 1x16; Input x 3x1x4; Input z 3x1x4; Exp e y; RNN b z num_output: 6;"
       "LSTM a x num_output: 5",
       0},
      {"Input y 1x16; Input x 3x1x4; Input z 3x1x4; RNN b z num_output: 6;"
       "LSTM a x num_output: 5; Exp e y",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const CompiledNetwork net(c.text);
    net.ExpectSound(Sequences(3, net.Pictures()), ModelRun::kFull);
    EXPECT_EQ(net.Node("y").m_input_index, c.y_index) << "the inputs keep their order";

    // A report stands right behind what it reports, with the other reports of that, unless that is
    // listed in front of the loader: then right behind the loader.
    std::vector<const OpNode*> order;
    for (const auto& block : net.Program().blocks) {
      if (!IsControlBlock(*block)) order.push_back(&block->GetOpNode());
    }
    const auto is_report = [](const OpNode* node) { return node->IsOneOf(OpType::kReportop); };
    const auto loader = std::ranges::find_if(order, [](const OpNode* node) {
      return node->IsOneOf(OpType::kPreprocess) && node->m_recurrent_input;
    });
    ASSERT_NE(loader, order.end());
    for (auto report = order.begin(); report != order.end(); ++report) {
      if (!is_report(*report)) continue;
      auto front = report;
      while (is_report(*front)) --front;
      const OpNode* reported = (*report)->m_prev_nodes.front();
      if (*front == reported) continue;
      EXPECT_EQ((*front)->GetName(), (*loader)->GetName())
          << "in front of " << (*report)->GetName();
      EXPECT_LT(std::ranges::find(order, reported), loader) << (*report)->GetName();
    }
  }
}

// In batch mode a recurrent layer runs 16 lanes, however few pictures the batch holds: it computes
// the lanes beyond them, given states and all, from whatever memory holds there, and the reports
// skip every lane beyond those that the runtime counts in use. So those lanes may carry what
// nothing stored through the temporary buffer, as far as the readers of the final states, which
// copy all 16 rows, but no report takes them. A lane that the runtime counts in use may not: the
// layer that stores what nothing stored into it is at fault, before any report takes it. The
// pictures in use are those that the walk stores, also where the batch holds more.
TEST(RecurrentNetworks, LanesWithoutPicturesReachNoReport) {
  const char* const texts[] = {
      "Input data 1x1x4; Input h 1x1x5; Input c 1x1x5;"
      "LSTM lstm data h c -> y hn cn num_output: 5 expose_hidden: true",
      "Input data 1x1x4; Input h 1x1x5; RNN rnn data h -> y hn num_output: 5 expose_hidden: true",
  };
  for (const char* text : texts) {
    for (const uint32_t batch : {2u, 4u, 8u}) {
      SCOPED_TRACE(testing::Message() << text << ", batch " << batch);
      const CompiledNetwork net(text, {.batch_num = batch});
      ASSERT_NO_FATAL_FAILURE(net.ExpectSound(Sequences(1, net.Pictures()), ModelRun::kFull));
    }
  }
  // A runtime that counts lanes in use beyond the batch's pictures: the cell states of those lanes
  // are made of given states that no input layer stored, and the LSTM that stores them is at fault.
  const CompiledNetwork net(texts[0], {.batch_num = 2});
  ASSERT_LT(net.Pictures(), 16u);
  for (const uint32_t in_use : {net.Pictures() + 1, 16u}) {
    SCOPED_TRACE(in_use);
    EXPECT_THAT(net.RunOnModel(0, net.Pictures(), Sequences(1, in_use)),
                testing::StartsWith("lstm: a result made of memory that nothing stored"));
  }
}

// The transfers of a layer into or out of its extra buffer, by slot, in program order.
struct SlotTransfer {
  uint32_t slot;
  bool is_store;
  size_t index;  // among all the layer's transfers
};

std::vector<SlotTransfer> SlotTransfers(const OpNode& node, const std::vector<Transfer>& transfers,
                                        uint32_t row_bytes, uint32_t slots) {
  std::vector<SlotTransfer> found;
  for (size_t i = 0; i < transfers.size(); ++i) {
    const Transfer& transfer = transfers[i];
    if (transfer.address < node.m_extra_buffer_addr) continue;
    const uint32_t slot = (transfer.address - node.m_extra_buffer_addr) / row_bytes;
    if (slot < slots) found.push_back({slot, transfer.is_store, i});
  }
  return found;
}

size_t StoresInto(const std::vector<SlotTransfer>& transfers, uint32_t slot) {
  return std::ranges::count_if(transfers,
                               [&](const SlotTransfer& t) { return t.is_store && t.slot == slot; });
}

// One stream of 5 outputs: a 32-bit row of the extra buffer takes 32 bytes.
constexpr uint32_t kRowBytes = 32;

// The transfers of `layer` into or out of the first `slots` rows of its extra buffer, over three
// steps of one stream.
void WalkSlots(const std::string& text, const std::string& layer, uint32_t slots,
               std::vector<SlotTransfer>& transfers) {
  const CompiledNetwork net(text);
  ASSERT_EQ(net.status, kOk);
  const Walk walk = net.WalkSegment(0, 1, Sequences(3, 1));
  ASSERT_EQ(walk.fault, "");
  transfers = SlotTransfers(net.Node(layer), net.TransfersOf(layer, walk), kRowBytes, slots);
}

// Every product lands in its own slot: three steps, of which the first without given states has
// neither the recurrent products nor the forget gate.
TEST(RecurrentNetworks, LstmProductsLandInTheirSlots) {
  std::vector<SlotTransfer> transfers;
  ASSERT_NO_FATAL_FAILURE(
      WalkSlots("Input data 3x1x4; LSTM lstm num_output: 5", "lstm", 14, transfers));
  const size_t expected[14] = {0, 0, 0, 0, 3, 2, 3, 3, 2, 2, 2, 2, 3, 3};
  for (uint32_t slot = 0; slot < 14; ++slot) {
    EXPECT_EQ(StoresInto(transfers, slot), expected[slot]) << "slot " << slot;
  }
}

// The static term is written once, before the first step, and no hidden state overwrites it
// before the later steps read it again.
TEST(RecurrentNetworks, RnnKeepsTheStaticTermApartFromTheHiddenState) {
  std::vector<SlotTransfer> transfers;
  ASSERT_NO_FATAL_FAILURE(WalkSlots("Input data 1x1x4; Input s 1x1x4; RNN rnn data s num_output: 5",
                                    "rnn", 4, transfers));
  ASSERT_FALSE(transfers.empty());
  ASSERT_TRUE(transfers.front().is_store);
  const uint32_t static_slot = transfers.front().slot;
  const auto first_load = std::ranges::find_if(transfers, [](auto& t) { return !t.is_store; });
  ASSERT_NE(first_load, transfers.end());
  size_t reads = 0;
  for (auto it = transfers.begin(); it != transfers.end(); ++it) {
    if (it->slot != static_slot) continue;
    if (it->is_store) {
      EXPECT_LT(it, first_load) << "a store into the static slot at " << it->index;
    }
    reads += !it->is_store;
  }
  EXPECT_EQ(reads, 3u);                     // once in each step
  EXPECT_EQ(StoresInto(transfers, 1), 3u);  // h, at each step
}

// A stream of length 2 keeps its final state at step 1, in and out of batch mode.
TEST(RecurrentNetworks, RnnStoresTheFinalStateAtTheStreamsLastStep) {
  for (const uint32_t batch_num : {1u, 2u}) {
    SCOPED_TRACE(batch_num);
    const CompiledNetwork net(
        "Input data 1x1x4; Input h 1x1x5;"
        "RNN rnn data h -> y hn num_output: 5 expose_hidden: true",
        {.batch_num = batch_num});
    ASSERT_EQ(net.status, kOk);
    const Walk walk = net.WalkSegment(0, 1, Sequences(3, 1, 2));
    ASSERT_EQ(walk.fault, "");
    const OpNode& node = net.Node("rnn");
    const std::vector<Transfer> all = net.TransfersOf("rnn", walk);
    const uint32_t streams = batch_num == 1 ? 1 : 16;
    const std::vector<SlotTransfer> transfers = SlotTransfers(node, all, kRowBytes * streams, 4);
    std::vector<size_t> hidden_stores;
    for (const SlotTransfer& t : transfers) {
      if (t.is_store && t.slot == 1) hidden_stores.push_back(t.index);
    }
    std::vector<size_t> final_stores;
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i].is_store && all[i].address == static_cast<uint32_t>(node.m_output_addrs[1]))
        final_stores.push_back(i);
    }
    ASSERT_EQ(hidden_stores.size(), 3 * streams);
    ASSERT_EQ(final_stores.size(), 1u);
    // Only stream 0 keeps its final state: right after its h of step 1.
    EXPECT_GT(final_stores[0], hidden_stores[streams]);
    EXPECT_LT(final_stores[0], hidden_stores[streams + 1]);
  }
}

// Without batch mode each picture is a stream of its own, whose length the runtime gives in the
// lane of the picture's number modulo 16: past the first block of 16 pictures too, each keeps its
// final state once, right after its h of its own last step.
TEST(RecurrentNetworks, EachPictureKeepsItsFinalStateAtTheLastStepOfItsLane) {
  const CompiledNetwork net(
      "Input data 1x1x4; Input h 1x1x5; RNN rnn data h -> y hn num_output: 5 expose_hidden: true");
  ASSERT_EQ(net.status, kOk);
  constexpr uint32_t kSteps = 3, kPictures = gpr_ram::kSequenceBlockPictures + 1;
  const Walk walk = net.WalkSegment(0, kPictures, Sequences(kSteps, 1));
  ASSERT_EQ(walk.fault, "");
  const OpNode& node = net.Node("rnn");
  const std::vector<Transfer> all = net.TransfersOf("rnn", walk);
  std::vector<size_t> hidden_stores, final_stores;
  for (const SlotTransfer& t : SlotTransfers(node, all, kRowBytes, 4)) {
    if (t.is_store && t.slot == 1) hidden_stores.push_back(t.index);
  }
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].is_store && all[i].address == static_cast<uint32_t>(node.m_output_addrs[1]))
      final_stores.push_back(i);
  }
  ASSERT_EQ(hidden_stores.size(), kPictures * kSteps);
  ASSERT_EQ(final_stores.size(), kPictures);
  for (uint32_t picture = 0; picture < kPictures; ++picture) {
    SCOPED_TRACE(picture);
    const uint32_t length = LaneLength(kSteps, picture % gpr_ram::kSequenceBlockPictures);
    const size_t last = picture * kSteps + length - 1;
    EXPECT_GT(final_stores[picture], hidden_stores[last]);
    if (last + 1 < hidden_stores.size()) {
      EXPECT_LT(final_stores[picture], hidden_stores[last + 1]);
    }
  }
}

// The output of an RNN comes from its last fully connected step, which writes 32-bit rows without
// quantising them, so its consumer must read 32-bit rows however the network is compiled: every
// row that a consumer loads from an output of the RNN is one that the RNN stored, byte for byte.
// Every load of `consumer` in the walk is a store of the RNN's, at the same address and size.
void ExpectReadsWhatTheRnnWrote(const CompiledNetwork& net, const Walk& walk,
                                const OpNode& consumer) {
  const std::vector<Transfer> written = net.TransfersOf("rnn", walk);
  size_t reads = 0;
  for (const Transfer& read : net.TransfersOf(consumer.GetName(), walk)) {
    if (read.is_store) continue;
    ++reads;
    const auto same_bytes = [&](const Transfer& store) {
      return store.is_store && store.address == read.address && store.bytes == read.bytes;
    };
    EXPECT_TRUE(std::ranges::any_of(written, same_bytes))
        << consumer.GetName() << " reads 0x" << std::hex << read.bytes << " bytes at 0x"
        << read.address << ", which the RNN did not write so";
  }
  EXPECT_GT(reads, 0u) << consumer.GetName();
}

TEST(RecurrentNetworks, TheConsumersOfAnRnnReadTheRowsItWrote) {
  const char* const texts[] = {
      "Input data 3x1x4; RNN rnn num_output: 5; InnerProduct fc num_output: 3 axis: 2",
      "Input data 3x1x4; RNN rnn num_output: 5; Exp e",
      ("Input data 1x1x4; Input h 1x1x5;"
       "RNN rnn data h -> y hn num_output: 5 expose_hidden: true; Exp e hn; Exp f y"),
  };
  for (const char* text : texts) {
    for (const uint32_t compile_mode : {0u, kCompileMode16Bit}) {
      SCOPED_TRACE(testing::Message() << text << ", compile mode " << compile_mode);
      const CompiledNetwork net(text, {.compile_mode = compile_mode});
      ASSERT_EQ(net.status, kOk);
      const Walk walk = net.WalkSegment(0, 1, Sequences(3, 1));
      ASSERT_EQ(walk.fault, "");
      for (const OpNode* consumer : net.Node("rnn").m_next_nodes)
        ExpectReadsWhatTheRnnWrote(net, walk, *consumer);
    }
  }
}

// With tracing on, the frame reports each of its operations, and every activation, product and
// sum of the gate schedules reports its operands.
TEST(RecurrentNetworks, TheLstmTracesItsFrameAndEveryGateOperation) {
  const CompiledNetwork net("Input data 3x1x4; LSTM lstm num_output: 5");
  ASSERT_EQ(net.status, kOk);
  OpNode node = net.Node("lstm");
  node.m_debug_infos.clear();
  std::vector<std::string> records = BlockTrace(node, "LstmBlockNode");
  for (std::string& record : records) record.erase(0, std::string("LstmBlockNode::").size());
  const std::string frame[] = {
      "GenInstForBlock function starts",
      "initial function starts",
      "initialInputQuant function starts",
      "initialOutputQuant function starts",
      "genDoutParaTableItem function starts with rest_byte(0).",
      "genIBDParaTableItem function starts with input_width(4), align_bytes(1), w_step(0).",
      "genIBDParaTableItem function starts with input_width(20), align_bytes(2), w_step(0).",
      "genIBDParaTableItem function starts with input_width(20), align_bytes(2), w_step(0).",
      "genIBDParaTableItem function starts with input_width(20), align_bytes(2), w_step(1).",
      "GenInstForBlockMulti function starts",
      // The first step without given states begins with the sigmoid of gate i.
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one record, too long for one line
      "genInstForSigmoidTanh function starts with data_dim(5), src_depth_idx(0), "
      "src_width_idx(1), des_depth_idx(0), des_width_idx(0), result_ping_pong_flag(0), "
      "is_tanh_flag(0).",
  };
  ASSERT_GT(records.size(), std::size(frame));
  for (size_t i = 0; i < std::size(frame); ++i) EXPECT_EQ(records[i], frame[i]);

  const auto traced = [&](const std::string& operation) {
    return std::ranges::count_if(records, [&](const std::string& record) {
      return record.starts_with("genInstFor" + operation + " function starts with data_dim(5)");
    });
  };
  const auto recorded = [&](OpType type) {
    return std::ranges::count_if(node.m_debug_infos, [&](const DebugInfo& info) {
      return info.m_layer_type == static_cast<uint8_t>(type);
    });
  };
  EXPECT_EQ(traced("SigmoidTanh"), recorded(OpType::kSigmoidAF) + recorded(OpType::kTanHAF));
  EXPECT_GT(traced("Emul"), 0);
  EXPECT_GT(traced("Eadd"), 0);
}

// An RNN has no trace records of its own.
TEST(RecurrentNetworks, TheRnnTracesNothingOfItsOwn) {
  const CompiledNetwork net("Input data 3x1x4; RNN rnn num_output: 5");
  ASSERT_EQ(net.status, kOk);
  OpNode node = net.Node("rnn");
  EXPECT_THAT(BlockTrace(node, "RnnBlockNode"), testing::IsEmpty());
  EXPECT_THAT(net.workspace.DebugLog(), testing::Not(testing::HasSubstr("function starts")));
}

// Each weight product of a recurrent layer runs as an inner product of its own, so the layer's
// calculations are runs of its products, each reading every load of its weights, once it has
// arrived, from the lines that the layout of those weights gives the load's outputs.
TEST(RecurrentNetworks, EachProductReadsItsWeightsAsTheirLayoutLaysThem) {
  const struct {
    const char* text;
    const char* layer;
    CompileSettings settings = {};
    uint32_t steps = 3;
    uint32_t rows = 1;  // the data rows of a product: one stream, or the 16 of a batch
  } roads[] = {
      {"Input data 3x1x4; LSTM lstm num_output: 5", "lstm"},
      {"Input data 3x1x1100; LSTM lstm num_output: 300", "lstm"},  // several loads
      {"Input data 3x1x1100; LSTM lstm num_output: 300", "lstm", {.batch_num = 2}, 3, 16},
      {"Input data 3x1x40; LSTM lstm num_output: 70", "lstm", {.compile_mode = kCompileMode16Bit}},
      {"Input data 1x1x4; Input s 1x1x4; LSTM lstm data s num_output: 5", "lstm", {}, 1},
      {"Input data 3x1x600; RNN rnn num_output: 200", "rnn"},
      {"Input data 3x1x600; RNN rnn num_output: 200", "rnn", {.batch_num = 2}, 3, 16},
      {"Input data 2x1x20000; RNN rnn num_output: 8", "rnn"},  // two input blocks
      {"Input data 2x1x1100; LSTM lstm num_output: 300",       // several loads of 16 bit
       "lstm",
       {.compile_mode = kCompileMode16Bit}},
      {"Input data 1x1x4; Input s 1x1x4; Input h 1x1x5;"
       "RNN rnn data s h -> y hn num_output: 5 expose_hidden: true",
       "rnn",
       {},
       1},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.text);
    const CompiledNetwork net(road.text, road.settings);
    ASSERT_EQ(net.status, kOk);
    const Walk walk = net.WalkSegment(0, 1, Sequences(road.steps, 1));
    ASSERT_EQ(walk.fault, "");
    std::vector<const OpNode*> products;
    for (const auto& sub_node : net.Node(road.layer).m_recurrent_sub_nodes)
      products.push_back(sub_node.get());
    const std::vector<KernelCalc> calcs = KernelCalcs(walk);
    ASSERT_FALSE(calcs.empty());
    EXPECT_GE(ExpectFcRuns(products, calcs, road.rows).size(), road.steps);
  }
}

}  // namespace
}  // namespace tarlen
