// Whole networks with activation layers, a row for each road through their generators.

#include <gmock/gmock.h>

#include "support/compile.h"

namespace tarlen {
namespace {

struct Road {
  const char* text;
  // Whether the node "a" gets its input straight from its producer.
  bool handed_over;
};

TEST(ActivationNetworks, CompileOnEveryRoad) {
  const Road roads[] = {
      {"Input data 1x3x8x8; ReLU a", false},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.text);
    const CompiledNetwork net(road.text);
    ASSERT_NO_FATAL_FAILURE(net.ExpectSound());
    EXPECT_EQ(net.Node("a").m_m2m_flag, road.handed_over);
  }
}

}  // namespace
}  // namespace tarlen
