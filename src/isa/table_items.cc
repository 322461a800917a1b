/*
 * Derives the quotients and remainders by the strides that a DOUT row carries, and prints the rows
 * of both tables as labelled values. The geometry setters go through SetGeometry, which stores one
 * value and then has UpdateAllPara rebuild the derived fields from the row's current ones.
 * Printing only reads the row, so derived values show as 0 until an update has run.
 */
#include "isa/table_items.h"

#include <initializer_list>
#include <ostream>

#include "global/log.h"

namespace tarlen {
namespace {

// The engine computes this many output columns at a time.
constexpr uint32_t kColumnsPerPass = DoutMivoParaTableItem::kStrideSteps + 1;

constexpr char kZeroStrideMessage[] = "ERROR: stride shoud not be zero !n %s:%d. Return = %d\n";

// The quotient's type varies because the row holds some quotients in 32 bits and others in 8. The
// remainder fits 8 bits, as each divisor comes from a uint8_t field. The caller has to rule out a
// divisor of 0.
template <typename Quotient>
void Divide(uint32_t dividend, uint32_t divisor, Quotient& quotient, uint8_t& remainder) {
  quotient = dividend / divisor;
  remainder = dividend % divisor;
}

struct LabelledValue {
  const char* label;
  int64_t value;
};

// The label is the member's own spelling, so renaming a field changes the printout. As an int64_t,
// a uint8_t prints as a number and not as a character.
#define FIELD(member) \
  LabelledValue { #member, member }

void PrintLine(std::ostream& os, std::initializer_list<LabelledValue> fields) {
  for (const auto& [label, value] : fields) os << '[' << label << ": " << value << "] ";
  os << std::endl;
  os.unsetf(std::ios::left);
}

void PrintStrideSteps(std::ostream& os, const char* kind, const auto& values) {
  for (size_t i = 0; i < values.size(); ++i)
    os << "[m_stride_w_" << i + 1 << "plus_" << kind << "_cfg: " << uint32_t{values[i]} << "] \n";
}

}  // namespace

void IBDParaTableItem::Print(std::ostream& os) const {
  os << "IBDParaTableItem\n";
  PrintLine(os, {FIELD(m_din_width), FIELD(m_align_bytes), FIELD(m_din_w_ram_offset),
                 FIELD(m_din_h_ram_offset), FIELD(m_width_step)});
}

Status DoutMivoParaTableItem::SetGeometry(uint8_t& field, uint8_t value, const char* setter) {
  // The value stays in the row even if the update fails: after a deconvolution stride of 0,
  // setting a padding fails as well.
  field = value;
  const Status status = UpdateAllPara();
  if (status != kOk && g_log_func)
    g_log_func(setter, __LINE__, LogLevel::kError, "ERROR: RUN FAILURE in line %d. Return = %d \n",
               __LINE__, Code(status));
  return status;
}

Status DoutMivoParaTableItem::UpdateAllPara() {
  m_din_w_ram_offset_s = m_din_w_ram_offset * m_conv_stride_w;

  // A deconvolution stride other than 1 wins. Convolution stride 2 with deconvolution stride 1
  // gives the divisor 2, and 16 columns give 32 / 2 = 16, remainder 0. Strides 1 and 3 give the
  // divisor 3 and 16 / 3 = 5, remainder 1.
  const uint32_t divisor_w = m_deconv_stride_w != 1 ? m_deconv_stride_w : m_conv_stride_w;
  if (divisor_w == 0)
    return LOG_FAILURE(kFailure, kZeroStrideMessage, __FILE_NAME__, __LINE__, Code(kFailure));
  Divide(kColumnsPerPass * m_conv_stride_w, divisor_w, m_dout_x_cnt_rslt_cfg,
         m_dout_x_cnt_remain_cfg);
  Divide(m_dilation_width, divisor_w, m_kernel_x_locate_rslt_cfg, m_kernel_x_locate_remain_cfg);
  Divide(m_pad_l, divisor_w, m_pad_l_rslt_cfg, m_pad_l_remain_cfg);
  for (uint32_t i = 0; i < kStrideSteps; ++i)
    Divide((i + 1) * m_conv_stride_w, divisor_w, m_stride_w_plus_rslt_cfg[i],
           m_stride_w_plus_remain_cfg[i]);

  // Unlike the width, the height never falls back on the convolution's stride.
  const uint32_t divisor_h = m_deconv_stride_h;
  // The width's values are already replaced here, so a failure leaves the height's quotients and
  // remainders as they were before the call.
  if (divisor_h == 0)
    return LOG_FAILURE(kFailure, kZeroStrideMessage, __FILE_NAME__, __LINE__, Code(kFailure));
  Divide(m_conv_stride_h, divisor_h, m_dout_y_cnt_rslt_cfg, m_dout_y_cnt_remain_cfg);
  Divide(m_dilation_height, divisor_h, m_kernel_y_locate_rslt_cfg, m_kernel_y_locate_remain_cfg);
  Divide(m_pad_u, divisor_h, m_pad_u_rslt_cfg, m_pad_u_remain_cfg);
  return kOk;
}

void DoutMivoParaTableItem::Print(std::ostream& os) const {
  os << (m_dout_only_flag ? "DoutParaTableItem\n" : "DoutMivoParaTableItem\n");
  PrintLine(os, {FIELD(m_dout_c_addr_offset), FIELD(m_rest_bytes), FIELD(m_beta), FIELD(m_delta_a),
                 FIELD(m_delta_b), FIELD(m_prelu_c), FIELD(m_up_bound), FIELD(m_lower_bound),
                 FIELD(m_range)});
  if (m_dout_only_flag) return;

  PrintLine(os, {FIELD(m_dout_width), FIELD(m_pad_r_locate), FIELD(m_din_w_ram_offset),
                 FIELD(m_din_h_ram_offset), FIELD(m_conv_stride_w), FIELD(m_conv_stride_h),
                 FIELD(m_kernel_width), FIELD(m_kernel_height), FIELD(m_dilation_width),
                 FIELD(m_dilation_height), FIELD(m_deconv_stride_w), FIELD(m_deconv_stride_h)});
  PrintLine(os, {FIELD(m_din_w_ram_offset_s), FIELD(m_cal_round_num), FIELD(m_dout_x_cnt_rslt_cfg),
                 FIELD(m_dout_x_cnt_remain_cfg), FIELD(m_kernel_x_locate_rslt_cfg),
                 FIELD(m_kernel_x_locate_remain_cfg), FIELD(m_pad_l_rslt_cfg),
                 FIELD(m_pad_l_remain_cfg)});
  PrintStrideSteps(os, "rslt", m_stride_w_plus_rslt_cfg);
  PrintStrideSteps(os, "remain", m_stride_w_plus_remain_cfg);
  PrintLine(os, {FIELD(m_dout_y_cnt_rslt_cfg), FIELD(m_dout_y_cnt_remain_cfg),
                 FIELD(m_kernel_y_locate_rslt_cfg), FIELD(m_kernel_y_locate_remain_cfg),
                 FIELD(m_pad_u_rslt_cfg), FIELD(m_pad_u_remain_cfg)});
}

}  // namespace tarlen
