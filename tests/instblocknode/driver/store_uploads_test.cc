// A layer whose result the host reads uploads it as it stores it: a row for each family, with the
// upload flag that the family's stores into the accelerator's memory carry when it is reported.
// That no layer uploads whose flag is clear, every walk of a segment checks.

#include <gmock/gmock.h>

#include "support/compile.h"
#include "support/output_cover.h"

namespace tarlen {
namespace {

#define TWO_MAPS                                                    \
  "Input data 1x4x8x8; Convolution p num_output: 4 kernel_size: 1;" \
  "Convolution q data num_output: 4 kernel_size: 1;"

struct ReportedLayer {
  const char* text;
  const char* name;
  bool uploads;
};

TEST(StoreUploads, AReportedLayerUploadsAsItsFamilyDoes) {
  const ReportedLayer layers[] = {
      {"Input data 1x16x8x8; Convolution c num_output: 16 kernel_size: 3 pad: 1", "c", true},
      {"Input data 1x16x8x8; Convolution c num_output: 16 kernel_size: 1;"
       "Pooling a c pool: MAX kernel_size: 2 stride: 2",
       "a", true},
      {"Input data 1x16x8x8; Convolution c num_output: 16 kernel_size: 1;"
       "Pooling a c pool: AVE kernel_size: 3 stride: 1 pad: 1",
       "a", true},
      {"Input data 1x64x26x26; Convolution c num_output: 64 kernel_size: 1;"
       "PassThrough a c num_output: 256 block_height: 2 block_width: 2",
       "a", true},
      {"Input data 1x5x4x4; Convolution c num_output: 5 kernel_size: 1;"
       "LRN a c local_size: 5 k: 2 beta: 0.5",
       "a", true},
      {"Input data 1x5x4x4; Convolution c num_output: 5 kernel_size: 1;"
       "LRN a c local_size: 3 k: 2 beta: 0.5",
       "a", true},
      {"Input data 1x5x4x4; Convolution c num_output: 5 kernel_size: 1; MVN a c eps: 1e-9", "a",
       true},
      {TWO_MAPS "Eltwise e p q; Scale a bias_term: true", "a", true},
      {"Input data 1x16x2x2; Convolution c num_output: 16 kernel_size: 1;"
       "Pooling a c -> a a_mask pool: MAX kernel_size: 2 stride: 2; Upsample up a a_mask scale: 2",
       "pooling_mask_0_0", true},
      {"Input data 1x16x2x2; Convolution c num_output: 16 kernel_size: 1;"
       "Pooling a c -> a a_mask pool: MAX kernel_size: 2 stride: 2; Upsample up a a_mask scale: 2",
       "up", true},
      {"Input data 1x4x8x16; Convolution c num_output: 16 kernel_size: 1; Upsample a c scale: 2",
       "a", true},
      {"Input data 1x4x8x16; Convolution c num_output: 4 kernel_size: 1;"
       "Permute a c order: 0 order: 2 order: 3 order: 1",
       "a", true},
      {"Input data 1x4x8x16; Convolution c num_output: 4 kernel_size: 1;"
       "Slice cut c -> lo hi axis: 2 slice_point: 3",
       "cut", true},
      // These keep their results to themselves, even where they are reported.
      {"Input data 1x3x8x8; Convolution c num_output: 3 kernel_size: 1;"
       "Power a c power: 2 scale: 0.5 shift: 1",
       "a", false},
      {"Input a 1x1x3x256; Convolution c a num_output: 2 kernel_size: 1; Input b 1x1x9x256;"
       "MatMul mm a b dim_1: 3 dim_2: 256 dim_3: 9",
       "mm", false},
      {TWO_MAPS "Concat a p q axis: 2", "a", false},
      {TWO_MAPS "Concat a p q axis: 3", "a", false},
  };
  for (const ReportedLayer& layer : layers) {
    SCOPED_TRACE(layer.text);
    const CompiledNetwork net(layer.text);
    ASSERT_EQ(net.status, kOk) << net.workspace.Errors();
    EXPECT_EQ(FindReportedStoresNotUploading(net, layer.name, layer.uploads), "");
  }
}

}  // namespace
}  // namespace tarlen
