// Whole networks with an LSTM or an RNN layer, a row for each road through the step code.

#include <gmock/gmock.h>

#include "instblocknode/driver/block_node_table.h"
#include "instblocknode/framework/gpr_ram.h"
#include "support/compile.h"

namespace tarlen {
namespace {

// What the runtime tells a recurrent task: the longest sequence, how many streams keep their final
// states, and the length of each stream.
WalkOptions Sequences(uint32_t steps, uint32_t streams) {
  WalkOptions options;
  options.gpr_ram = {{gpr_ram::kRoiAddrs, 0x100}, {gpr_ram::kRoiAddrs + 1, 0}};
  options.load_word = [=](const Step&, Word, uint32_t word) -> Word {
    if (word == gpr_ram::kLongestSequence) return steps;
    if (word == gpr_ram::kSequenceCount) return streams;
    if (word == gpr_ram::kTotalSequenceSteps) return steps * streams;
    if (word >= gpr_ram::kSequenceLengths) return steps;
    return 0;
  };
  return options;
}

struct RecurrentRoad {
  const char* text;
  CompileSettings settings = {};
  uint32_t steps = 3;
};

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
  };
  for (const RecurrentRoad& road : roads) {
    SCOPED_TRACE(road.text);
    const CompiledNetwork net(road.text, road.settings);
    ASSERT_NO_FATAL_FAILURE(net.ExpectSound(Sequences(road.steps, 1)));
  }
}

}  // namespace
}  // namespace tarlen
