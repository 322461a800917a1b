#include "optimize/pre/split_info.h"

#include <algorithm>

#include "global/log.h"
#include "global/public_functions/ceil.h"

namespace tarlen {
namespace {

// Both buffers have lines of 16 lanes, a byte each.
constexpr int64_t kLanes = 16;
constexpr int64_t kKernelLines = 639;
constexpr int32_t kInputLines = 2048;

int32_t WordBytes(const OpNode& node) { return node.m_calc_type == CalcType::k16Bit ? 2 : 1; }

SplitInfo SplitInto(int32_t channels, int32_t per_slice) {
  return {per_slice, CeilDiv(channels, per_slice), GetLastBlock(channels, per_slice)};
}

// The lines that one row of up to 16 channels takes.
int64_t RowLines(int64_t width, int64_t stride) {
  return (width + kLanes * stride - 1) / (kLanes * stride) * stride;
}

Status SliceByKernel(const OpNode& conv, SplitInfo& split) {
  const int32_t width = conv.m_kernel_w, height = conv.m_kernel_h, channels = conv.m_input_channel;
  if (width <= 0 || height <= 0 || channels < 1) {
    return LOG_FAILURE(kSliceKernelError, "Error(%#x): input kernel size is not right!\n",
                       Code(kSliceKernelError));
  }
  const int64_t area = int64_t{width} * height;
  if (area > kKernelLines) {
    return LOG_FAILURE(kSliceKernelError,
                       "Layer[%s] weight para size is too large.\nKernelWidth = %d, KernelHeight = "
                       "%d.\nKernelWidth * KernelHeight = %ld should less then %ld.\n",
                       conv.GetName().c_str(), width, height, area, kKernelLines + 1);
  }

  split = {channels};
  const int32_t word = WordBytes(conv);
  if (area * CeilDiv(channels, kLanes) * word > kKernelLines) {
    LOG_TRACE(g_trace_flag, "width=%d\theight=%d\tchannel=%d\tdata_word=%d\n", width, height,
              channels, word);
    split = SplitInto(channels, kLanes * (kKernelLines / area) / word);
  }
  LOG_TRACE(g_trace_flag, "kernel:slice_num=%d\n", split.slice_count);
  return kOk;
}

Status SliceByData(const OpNode& conv, SplitInfo& split) {
  const bool is_deconv = conv.GetOpType() == OpType::kDeconvolution;
  const int32_t dilated = conv.m_dilated_kernel_h, width = conv.m_input_width;
  if (width < 1 || conv.m_input_height < 1 || conv.m_stride_h <= 0 || dilated <= 0) {
    return LOG_FAILURE(kSliceDataError, "Error(%#x): input data size is not right!\n",
                       Code(kSliceDataError));
  }
  // A deconvolution's kernel covers ceil(dk / s) of its input rows. A map cut into blocks of rows
  // needs more wherever dk - 1 is no multiple of s: each block holds a row and those that the
  // extent less 1 reaches at the stride, ceil((dk - 1 + s) / s), as the message below gives it.
  // Taken as the smaller count, a kernel of 2 at stride 2 would pass rows that fill the buffer one
  // at a time. A map of no more rows than the smaller count fits the buffer whole, and keeps it.
  int32_t rows = dilated;
  const char* extent = "KernelExtentHeight = DilationHeight * (KernelHeight - 1) + 1";
  const char* need = "ceil(InputWidth/(16*StrideHeight)) * StrideHeight";
  if (is_deconv) {
    const int32_t covered = CeilDiv(dilated, conv.m_stride_h);
    const int32_t reached = CeilDiv(dilated - 1 + conv.m_stride_h, conv.m_stride_h);
    const bool whole = conv.m_input_height <= covered;
    rows = whole ? covered : reached;
    // The message gives these rows and the layer's stride; the rows of the input are read at 1.
    extent =
        whole ? "KernelExtentHeight = ceil((DilationHeight * (KernelHeight-1) + 1) / StrideHeight)"
              : "KernelExtentHeight = ceil((DilationHeight * (KernelHeight-1) + StrideHeight) / "
                "StrideHeight)";
    need = "ceil(InputWidth/16)";
  }
  const int32_t stride = is_deconv ? 1 : conv.m_stride_h;
  const int64_t row_lines = RowLines(width, stride);
  const int32_t groups = kInputLines / rows / row_lines;
  if (groups < 1) {
    return LOG_FAILURE(kSliceDataError,
                       "Layer[%s] data size is too large.\nInputWidth = %d, StrideHeight = %d, "
                       "KernelHeight = %d, DilationHeight = %d.\n%s = %d.\n"
                       "floor(2048/KernelExtentHeight) = %d should be greater than %s = %ld ",
                       conv.GetName().c_str(), width, conv.m_stride_h, conv.m_kernel_h,
                       conv.m_dilation_h, extent, rows, kInputLines / rows, need, row_lines);
  }
  split = SplitInto(conv.m_input_channel, kLanes * groups / WordBytes(conv));
  LOG_TRACE(g_trace_flag, "data:slice_num=%d\n", split.slice_count);
  return kOk;
}

void TraceSplit(const char* limit, const SplitInfo& split) {
  LOG_INFO("%s slice num %d, ch per slice %d, ch of last slice %d\n", limit, split.slice_count,
           split.channels_per_slice, split.last_channels);
}

void TraceChannels(const OpNode& node, const SplitInfo& split) {
  LOG_INFO("%d\t%d\t%d\n", node.m_input_channel, split.channels_per_slice, split.last_channels);
}

// Where every window touches a pad, those rows need no room in the buffer.
int32_t PadRows(const OpNode& pool) {
  const int32_t down = std::max(pool.m_pad_down, 0);
  if (pool.m_output_height == 1) return pool.m_pad_up + down;
  return pool.m_output_height == 2 ? std::max(pool.m_pad_up, down) : 0;
}

}  // namespace

Status SplitCheck(const OpNode& conv, SplitInfo& split) {
  SplitInfo by_kernel, by_data;
  RETURN_IF_FAILED(SliceByKernel(conv, by_kernel));
  RETURN_IF_FAILED(SliceByData(conv, by_data));
  const bool data_is_stricter = by_data.slice_count == by_kernel.slice_count
                                    ? by_data.channels_per_slice < by_kernel.channels_per_slice
                                    : by_data.slice_count > by_kernel.slice_count;
  split = data_is_stricter ? by_data : by_kernel;
  if (!g_trace_flag) return kOk;

  LOG_INFO("info of kernel\n");
  TraceSplit("kernel", by_kernel);
  TraceSplit("data", by_data);
  LOG_INFO("split info of layer %s...\n", conv.GetName().c_str());
  LOG_INFO("kernel h %d, w %d\n", conv.m_kernel_h, conv.m_kernel_w);
  LOG_INFO("kernel %d, w %d\n", conv.m_kernel_h, conv.m_kernel_w);
  LOG_INFO("kernel extent h %d, extent w %d\ntotal\tchannel\tremainder\n", conv.m_dilated_kernel_h,
           conv.m_dilated_kernel_w);
  TraceChannels(conv, split);
  return kOk;
}

SplitInfo PoolingSplitCheck(const OpNode& pool) {
  const int32_t stride =
      std::min(pool.m_stride_w, pool.m_pad_left + pool.m_input_width + pool.m_pad_right);
  const int32_t width = pool.m_input_width + std::min(pool.m_pad_right, 0);
  const int32_t channels = pool.m_input_channel, kernel = pool.m_dilated_kernel_h;
  if (stride < 1 || width < 1 || channels < 1) return {};

  const int32_t budget = kInputLines / WordBytes(pool), pad = PadRows(pool);
  const auto rows_for = [&](int32_t count) -> int32_t {
    return budget / (RowLines(width, stride) * CeilDiv(count, kLanes)) + pad;
  };
  if (kernel <= rows_for(channels)) return {};
  if (kernel > rows_for(1)) {
    LOG_TRACE(g_trace_flag,
              "Layer[%s] should reset input dimension size. Kernel size is too large, kernel_h = "
              "%d, stride_w = %d, c = %d, w = %d, pad = %d.\nfloor(%d/(CeilDiv(w, stride_w * 16) * "
              "stride_w * ALIGN16(c)/16)) + pad = %d is less than kernel_h even if channel is "
              "sliced into 1.\n",
              pool.GetName().c_str(), kernel, stride, 1, width, pad, budget, rows_for(1));
    return {};
  }

  int32_t parts = 2;
  while (kernel > rows_for(channels / parts)) ++parts;
  const SplitInfo split = SplitInto(channels, channels / parts);
  if (g_trace_flag) {
    LOG_INFO("split info of layer %s...\n", pool.GetName().c_str());
    LOG_INFO("is need slice pooling layer: %d \n", split.IsNeeded());
    LOG_INFO("kernel h %d\n", kernel);
    LOG_INFO("split number: %d\n", split.slice_count);
    LOG_INFO("total channel\tchannel\tremainder\n");
    TraceChannels(pool, split);
  }
  return split;
}

}  // namespace tarlen
