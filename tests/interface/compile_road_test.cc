#include <gmock/gmock.h>

#include "support/compile.h"

namespace tarlen {
namespace {

using testing::ElementsAre;
using testing::FieldsAre;
using testing::HasSubstr;

constexpr const char* kClassifier =
    "Input data 1x3x16x16; Convolution conv num_output: 8 kernel_size: 3; ReLU relu inplace;"
    "InnerProduct scores num_output: 10";

// What the nodes built so far can compile.
constexpr const char* kConvolution =
    "Input data 1x3x16x16; Convolution conv num_output: 8 kernel_size: 3; ReLU relu inplace;"
    "Convolution last num_output: 5 kernel_size: 1";

TEST(CompileRoad, ModelFileNamesTheInputsAndOutputs) {
  const CompiledNetwork net(kClassifier, {.batch_num = 4, .image_type = 1, .norm_type = 2});
  net.ExpectSound();
  const ModelFile::Segment segment = ModelFile(net.file).segments.at(0);
  EXPECT_THAT(segment.inputs, ElementsAre(FieldsAre(16, 16, 3, 0x10000, "data", testing::_)));
  EXPECT_THAT(segment.reports, ElementsAre(FieldsAre(1, 1, 10, 0, "scores", 0)));
  EXPECT_THAT(net.workspace.Errors(), testing::Not(HasSubstr("single batch mode")));
}

TEST(CompileRoad, HostLayerCutsTheNetworkIntoSegments) {
  const CompiledNetwork net(
      "Input data 1x3x8x8; Convolution a num_output: 4 kernel_size: 1; ReLU relu_cpu;"
      "Convolution b num_output: 4 kernel_size: 1");
  net.ExpectSound();
  EXPECT_EQ(net.SegmentCount(), 2u);
  EXPECT_THAT(ReadFile("RUNTIME.txt"), testing::ContainsRegex("VOP.*COP.*VOP"));
}

TEST(CompileRoad, AnotherCompilationInBetweenChangesNoByte) {
  const std::string first = CompiledNetwork(kConvolution).file;
  ExpectCompiles("Input data 1x2x9x9; Convolution other num_output: 70 kernel_size: 3 pad: 1",
                 {.batch_num = 3, .compile_mode = 1, .internal_stride = 32});
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(CompiledNetwork(kConvolution).file == first);
}

// The lists agree with one another, which is all that reading them checks; only the number of
// input layers shows that one is too many.
TEST(CompileRoad, CalibrationListsMustMatchTheInputLayers) {
  ExpectRefused(kConvolution, Status{0x20001},
                "image_type[2]/image_list[2]/mean_file[1]/norm_type[1] must be equal to the number "
                "of input layer[1]",
                {.config = "[image_list] input0.txt\n[image_type] 0\n"});
}

TEST(CompileRoad, ReaderNoticesDamage) {
  const std::string file = CompiledNetwork(kConvolution).file;
  ASSERT_NO_THROW(ModelFile{file});
  EXPECT_ANY_THROW(ModelFile{file.substr(0, file.size() - 1)});
  std::string flipped = file;
  flipped[file.size() / 2] ^= 1;
  EXPECT_ANY_THROW(ModelFile{flipped});
}

TEST(CompileRoad, FileThatCannotBeWrittenInFullGivesFalse) {
  const Workspace workspace;
  const Network network = PrepareCompilation(kConvolution);
  std::filesystem::create_symlink("/dev/full", "inst.zv");
  EXPECT_FALSE(CallEntry(network));
  EXPECT_THAT(workspace.Errors(),
              HasSubstr("[instruction_name] inst invalid, create *.zv file failed."));
}

}  // namespace
}  // namespace tarlen
