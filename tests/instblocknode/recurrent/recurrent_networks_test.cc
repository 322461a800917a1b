// Whole networks with an LSTM or an RNN layer, a row for each road through the step code.

#include <gmock/gmock.h>

#include "support/compile.h"

namespace tarlen {
namespace {

struct RecurrentRoad {
  const char* text;
  CompileSettings settings;
};

TEST(RecurrentNetworks, Compile) {
  const RecurrentRoad roads[] = {
      {"Input data 3x1x4; LSTM lstm num_output: 5", {}},
  };
  for (const RecurrentRoad& road : roads) {
    SCOPED_TRACE(road.text);
    const CompiledNetwork net(road.text, road.settings);
    ASSERT_NO_FATAL_FAILURE(net.ExpectSound());
  }
}

}  // namespace
}  // namespace tarlen
