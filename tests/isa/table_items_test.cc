/*
 * Checks how the rows of the table derive their stride-dependent fields and how they print. A row
 * starts as a plain aggregate, and calling one of its stride setters fills the quotients and
 * remainders from the fields already stored, so the inputs have to be in place before that call.
 * Printing then shows what the row holds at that moment, which lets the tests compare derived
 * values as text as well as by member. Failures are seen through the setter's status and through
 * the log text that a workspace collects.
 */
#include "isa/table_items.h"

#include <gmock/gmock.h>

#include <algorithm>

#include "support/printed.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

using testing::HasSubstr;

TEST(DoutRow, OnlyTheWidthDividesByTheConvolutionStride) {
  DoutMivoParaTableItem row{.m_din_w_ram_offset = 10,
                            .m_pad_l = 3,
                            .m_pad_u = 3,
                            .m_conv_stride_h = 2,
                            .m_dilation_width = 5,
                            .m_dilation_height = 5};
  // Initialising the members derives nothing: the count stays 0 until a setter runs.
  EXPECT_EQ(row.m_dout_x_cnt_rslt_cfg, 0u);
  ASSERT_EQ(row.SetConvStrideW(2), kOk);
  // With a stride of 2 the offset 10 becomes 20, the dilation 5 splits into 2 remainder 1, and the
  // pad 3 into 1 remainder 1. The count stays at 16 and a step of one still gives 1, so the
  // convolution stride does not divide these two.
  EXPECT_THAT(Printed(row),
              HasSubstr("[m_din_w_ram_offset_s: 20] [m_cal_round_num: 0] [m_dout_x_cnt_rslt_cfg: "
                        "16] [m_dout_x_cnt_remain_cfg: 0] [m_kernel_x_locate_rslt_cfg: 2] "
                        "[m_kernel_x_locate_remain_cfg: 1] [m_pad_l_rslt_cfg: 1] "
                        "[m_pad_l_remain_cfg: 1] \n[m_stride_w_1plus_rslt_cfg: 1] \n"));
  // The height has the same stride, dilation and pad as the width, yet 5 and 3 come through whole
  // with remainder 0.
  EXPECT_THAT(
      Printed(row),
      HasSubstr(
          "[m_dout_y_cnt_rslt_cfg: 2] [m_dout_y_cnt_remain_cfg: 0] [m_kernel_y_locate_rslt_cfg: 5] "
          "[m_kernel_y_locate_remain_cfg: 0] [m_pad_u_rslt_cfg: 3] [m_pad_u_remain_cfg: 0] \n"));
}

TEST(DoutRow, ADeconvolutionStrideDividesEveryStep) {
  DoutMivoParaTableItem row;
  ASSERT_EQ(row.SetDeconvStrideWidth(3), kOk);
  // 16 divided by 3 gives 5 remainder 1.
  EXPECT_EQ(row.m_dout_x_cnt_rslt_cfg, 5u);
  EXPECT_EQ(row.m_dout_x_cnt_remain_cfg, 1);
  // Entry k - 1 holds k / 3, and the list below k % 3, for k from 1 to 15: k = 5 gives 1 remainder
  // 2. ElementsAre also fixes the length at 15.
  EXPECT_THAT(row.m_stride_w_plus_rslt_cfg,
              testing::ElementsAre(0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5));
  EXPECT_THAT(row.m_stride_w_plus_remain_cfg,
              testing::ElementsAre(1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0));
}

TEST(DoutRow, AZeroStrideFailsAndLeavesItsAxisUnderived) {
  const Workspace workspace;
  DoutMivoParaTableItem zero_height, zero_width;
  EXPECT_EQ(zero_height.SetDeconvStrideHeight(0), kFailure);
  // The axes are derived independently: a zero height stride fails the call, but the width still
  // gets its count of 16, while the height's count stays 0.
  EXPECT_EQ(zero_height.m_dout_x_cnt_rslt_cfg, 16u);
  EXPECT_EQ(zero_height.m_dout_y_cnt_rslt_cfg, 0);
  EXPECT_EQ(zero_width.SetConvStrideW(0), kFailure);
  EXPECT_THAT(workspace.Errors(), HasSubstr("stride shoud not be zero"));
  EXPECT_THAT(workspace.DebugLog(), HasSubstr("SetConvStrideW"));
}

TEST(TableRows, Print) {
  EXPECT_EQ(Printed(IBDParaTableItem{1, 2, 3, 4, 200}),
            "IBDParaTableItem\n[m_din_width: 1] [m_align_bytes: 2] [m_din_w_ram_offset: 3] "
            "[m_din_h_ram_offset: 4] [m_width_step: 200] \n");
  // The leading 1 fills a member ahead of m_dout_c_addr_offset that is not printed. This row
  // prints the short form with its own title; the rows here that leave that member at its default
  // print the full one.
  DoutMivoParaTableItem row{1, 2, 3, 4, -5, 6, 7};
  // Bounds are stored with 12 fraction bits: 1.5 * 4096 = 6144 and -0.25 * 4096 = -1024.
  row.SetUpBound(1.5);
  row.SetLowerBound(-0.25);
  EXPECT_EQ(
      Printed(row),
      "DoutParaTableItem\n[m_dout_c_addr_offset: 2] [m_rest_bytes: 3] [m_beta: 4] [m_delta_a: -5] "
      "[m_delta_b: 6] [m_prelu_c: 7] [m_up_bound: 6144] [m_lower_bound: -1024] [m_range: 0] \n");
  // One title line, three lines of plain and derived fields, 15 step quotients, 15 step remainders
  // and the closing height line make 35.
  EXPECT_EQ(std::ranges::count(Printed(DoutMivoParaTableItem{}), '\n'), 35);
}

TEST(TableRows, PrintTheFullRowInItsOrder) {
  // No setter is called, so the derived members keep the numbers given here, and the distinct
  // values reveal any two fields that trade places in the output.
  DoutMivoParaTableItem row{.m_dout_c_addr_offset = 1,
                            .m_rest_bytes = 2,
                            .m_beta = 3,
                            .m_delta_a = -4,
                            .m_delta_b = 5,
                            .m_prelu_c = -6,
                            .m_up_bound = 7,
                            .m_lower_bound = -8,
                            .m_range = 9,
                            .m_dout_width = 10,
                            .m_pad_r_locate = 11,
                            .m_din_w_ram_offset = 12,
                            .m_din_h_ram_offset = 13,
                            .m_cal_round_num = 14,
                            .m_pad_l = 15,
                            .m_pad_u = 16,
                            .m_conv_stride_w = 17,
                            .m_conv_stride_h = 18,
                            .m_kernel_width = 19,
                            .m_kernel_height = 20,
                            .m_dilation_width = 21,
                            .m_dilation_height = 22,
                            .m_deconv_stride_w = 23,
                            .m_deconv_stride_h = 24,
                            .m_din_w_ram_offset_s = 25,
                            .m_dout_x_cnt_rslt_cfg = 26,
                            .m_dout_x_cnt_remain_cfg = 27,
                            .m_kernel_x_locate_rslt_cfg = 28,
                            .m_kernel_x_locate_remain_cfg = 29,
                            .m_pad_l_rslt_cfg = 30,
                            .m_pad_l_remain_cfg = 31,
                            .m_dout_y_cnt_rslt_cfg = 32,
                            .m_dout_y_cnt_remain_cfg = 33,
                            .m_kernel_y_locate_rslt_cfg = 34,
                            .m_kernel_y_locate_remain_cfg = 35,
                            .m_pad_u_rslt_cfg = 36,
                            .m_pad_u_remain_cfg = 37};
  std::string strides;
  for (uint32_t k = 1; k <= 15; ++k) {
    // Quotients take 101 to 115 and remainders 201 to 215, clear of the 1 to 37 used above.
    row.m_stride_w_plus_rslt_cfg[k - 1] = 100 + k;
    strides +=
        "[m_stride_w_" + std::to_string(k) + "plus_rslt_cfg: " + std::to_string(100 + k) + "] \n";
  }
  // A second loop is needed because the row prints all quotients before the first remainder, and
  // strides collects the lines in that order.
  for (uint32_t k = 1; k <= 15; ++k) {
    row.m_stride_w_plus_remain_cfg[k - 1] = 200 + k;
    strides +=
        "[m_stride_w_" + std::to_string(k) + "plus_remain_cfg: " + std::to_string(200 + k) + "] \n";
  }
  // The pads feed the derived values only.
  EXPECT_EQ(
      Printed(row),
      "DoutMivoParaTableItem\n"
      "[m_dout_c_addr_offset: 1] [m_rest_bytes: 2] [m_beta: 3] [m_delta_a: -4] [m_delta_b: 5] "
      "[m_prelu_c: -6] [m_up_bound: 7] [m_lower_bound: -8] [m_range: 9] \n"
      "[m_dout_width: 10] [m_pad_r_locate: 11] [m_din_w_ram_offset: 12] "
      "[m_din_h_ram_offset: 13] [m_conv_stride_w: 17] [m_conv_stride_h: 18] "
      "[m_kernel_width: 19] [m_kernel_height: 20] [m_dilation_width: 21] "
      "[m_dilation_height: 22] [m_deconv_stride_w: 23] [m_deconv_stride_h: 24] \n"
      "[m_din_w_ram_offset_s: 25] [m_cal_round_num: 14] [m_dout_x_cnt_rslt_cfg: 26] "
      "[m_dout_x_cnt_remain_cfg: 27] [m_kernel_x_locate_rslt_cfg: 28] "
      "[m_kernel_x_locate_remain_cfg: 29] [m_pad_l_rslt_cfg: 30] [m_pad_l_remain_cfg: 31] \n" +
          strides +
          "[m_dout_y_cnt_rslt_cfg: 32] [m_dout_y_cnt_remain_cfg: 33] "
          "[m_kernel_y_locate_rslt_cfg: 34] [m_kernel_y_locate_remain_cfg: 35] "
          "[m_pad_u_rslt_cfg: 36] [m_pad_u_remain_cfg: 37] \n");
}

}  // namespace
}  // namespace tarlen
