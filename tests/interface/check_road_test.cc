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

}  // namespace
}  // namespace tarlen
