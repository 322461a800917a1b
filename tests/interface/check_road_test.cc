#include <gmock/gmock.h>

#include "support/network.h"
#include "support/workspace.h"
#include "tarlen/tarlen.h"

namespace tarlen {
namespace {

using testing::HasSubstr;

// The weights are those of another network, since this road never reads them.
bool Check(const std::string& layers) {
  WriteFile("net.cfg",
            "[image_list] list.txt\n[is_check_prototxt] 1\n[image_type] 1\n[compile_mode] 2\n");
  const std::string description = MakeNetwork("Input data 1x3x8x8;" + layers).description;
  const std::string weights = MakeNetwork("Input other 1x2; Bias b").weights;
  const auto bytes = [](const std::string& text) {
    return reinterpret_cast<const uint8_t*>(text.data());
  };
  return GenerateModelBinary("net.cfg", bytes(description), description.size(), bytes(weights),
                             weights.size());
}

TEST(CheckRoad, TheEntryJudgesTheDescriptionAlone) {
  const Workspace workspace;
  EXPECT_TRUE(Check("InnerProduct fc_hp num_output: 2"));
  EXPECT_FALSE(Check("Python py"));
  EXPECT_THAT(workspace.Errors(), HasSubstr("Not support layer[py] type[Python]"));
}

// The passes walk each link a bounded number of times, so neither length nor width makes a
// network slow to check, and no walk recurses once per node.
TEST(CheckRoad, LongAndWideNetworksPassQuickly) {
  const Workspace workspace;
  std::string chain;
  std::string wide;
  std::string joined = "Concat joined";
  for (int layer = 0; layer < 2000; ++layer) {
    const std::string name = "l" + std::to_string(layer);
    chain += layer % 2 == 0 ? "Convolution " + name + " num_output: 3 kernel_size: 1;"
                            : "Pooling " + name + " pool: MAX kernel_size: 1;";
    wide += "Convolution " + name + " data num_output: 3 kernel_size: 1;";
    joined += " " + name;
  }
  EXPECT_TRUE(Check(chain));
  EXPECT_TRUE(Check(wide + joined));
  EXPECT_TRUE(
      Check("Convolution grouped num_output: 2001 kernel_size: 1 group: 3;"
            "Convolution depthwise num_output: 2001 kernel_size: 1 group: 2001"));
}

}  // namespace
}  // namespace tarlen
