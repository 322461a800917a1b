// The layers that slide a window over their input. The far pads are refitted so that the windows
// cover the padded input exactly, which is what the accelerator expects.

#include <algorithm>
#include <array>
#include <cmath>

#include "netbuild/data_shape.h"
#include "netbuild/links.h"
#include "netbuild/shapes/layer_shapes.h"
#include "netbuild/status_codes.h"

namespace tarlen {
namespace {

constexpr Status kDeconvolutionError{0x40010};
constexpr Status kCroppedInputError{0x40030};

// Of kernels, strides and the magnitude of pads.
constexpr int32_t kMaxWindow = 255;

// The geometry of a node along its height or its width.
struct Axis {
  // The values are copied when the Window is built, while the three references at the end write
  // straight into the node. They do so even through a const Axis or a const OpNode parameter,
  // which is how the functions below deliver their results.
  const char* name;
  int64_t input;
  int64_t kernel;
  int64_t stride;
  int64_t dilation;
  int64_t pad;  // on each side, as declared
  int64_t pad_before;
  int32_t& pad_after;
  int32_t& extent;
  int32_t& output;

  char Letter() const { return name[0]; }
  // This size has the declared pad on both sides and does not change. PaddedSize reads pad_after
  // through its reference, so it follows a refit.
  int64_t DeclaredSize() const { return input + 2 * pad; }
  int64_t PaddedSize() const { return input + pad_before + pad_after; }
};

// Binds both axes to one node, which must outlive the window. A change to the node's kernel,
// stride or input has to be made before this is built, because those are copied.
struct Window {
  explicit Window(OpNode& node)
      : height{"height",
               node.m_input_height,
               node.m_kernel_h,
               node.m_stride_h,
               node.m_dilation_h,
               node.m_pad_h,
               node.m_pad_up,
               node.m_pad_down,
               node.m_dilated_kernel_h,
               node.m_output_height},
        width{"width",
              node.m_input_width,
              node.m_kernel_w,
              node.m_stride_w,
              node.m_dilation_w,
              node.m_pad_w,
              node.m_pad_left,
              node.m_pad_right,
              node.m_dilated_kernel_w,
              node.m_output_width} {}

  // The checks differ in which axis they report first.
  std::array<Axis, 2> HeightFirst() const { return {height, width}; }
  // The array holds copies of the axes, but their references still lead to the same node fields.
  std::array<Axis, 2> WidthFirst() const { return {width, height}; }

  Axis height;
  Axis width;
};

bool InWindowRange(int64_t size) { return size >= 1 && size <= kMaxWindow; }

Status SetKernelExtents(const OpNode& node, const Window& window, const char* kind, Status error) {
  for (const Axis& axis : window.WidthFirst()) {
    // Dilation spreads the kernel: 3 taps with a dilation of 2 reach over 5 values. The outputs
    // are computed from this extent, so it has to be set first.
    const int32_t extent = Saturate((axis.kernel - 1) * axis.dilation + 1);
    // A kernel of 0 with a dilation of 2 gives -1 and is refused here. With a dilation of 1 it
    // gives 0, which passes and is left to CheckWindowRanges.
    if (extent < 0 || extent > kMaxWindow)
      return LAYER_FAILURE(
          error, node,
          "error: kernel_extent_%s(%d) of %s layer is greater than 255,please check prototxt!\n",
          axis.name, extent, kind);
    axis.extent = extent;
  }
  return kOk;
}

Status CalculateConvOutput(const OpNode& node, const Window& window) {
  RETURN_IF_FAILED(SetKernelExtents(node, window, "conv", kConvolutionError));
  // The output sizes below divide by the stride, so this cannot wait for the range check that runs
  // later.
  if (node.m_stride_h == 0 || node.m_stride_w == 0)
    return LAYER_FAILURE(kConvolutionError, node,
                         "error: stride(%d,%d) of conv is 0, please check prototxt!\n",
                         node.m_stride_w, node.m_stride_h);
  for (const Axis& axis : window.HeightFirst()) {
    // A partial step at the end is dropped: input 224, pad 3, kernel 7 and stride 2 give 223 / 2 +
    // 1 = 112. Division truncates toward zero, so a kernel that is 1 longer than the padded input
    // still gets one window when the stride is 2, and none when it is 1.
    axis.output = Saturate((axis.DeclaredSize() - axis.extent) / axis.stride + 1);
    if (axis.output < 1)
      return LAYER_FAILURE(kConvolutionError, node,
                           "error: output_%c(%d) of conv is LE 0, please check prototxt!\n",
                           axis.Letter(), axis.output);
  }
  return kOk;
}

// This is the convolution formula turned round: input 14, stride 2, pad 1 and kernel 4 give 26 - 2
// + 4 = 28.
Status CalculateDeconvOutput(const OpNode& node, const Window& window) {
  RETURN_IF_FAILED(SetKernelExtents(node, window, "deconv", kDeconvolutionError));
  for (const Axis& axis : window.HeightFirst())
    axis.output = Saturate(axis.stride * (axis.input - 1) - 2 * axis.pad + axis.extent);
  // The loop wrote these node fields through the references in the axes.
  if (node.m_output_height <= 0 || node.m_output_width <= 0)
    return LAYER_FAILURE(kDeconvolutionError, node,
                         "error:deconv output height(%d) or width(%d) is LE 0 error!\n",
                         node.m_output_height, node.m_output_width);
  return kOk;
}

Status CountPoolingWindows(const OpNode& node, const Axis& axis) {
  // The extent is the plain kernel, as dilation plays no part in pooling.
  axis.extent = static_cast<int32_t>(axis.kernel);
  axis.output = 0;
  // The output stays 0, which CalculatePoolOutput refuses for both axes together. Going on would
  // divide by zero.
  if (axis.stride == 0) return kOk;

  // Input 6, kernel 3 and stride 2 without a pad give 1.5 steps. Rounding up yields three windows,
  // the last one hanging over the end, and rounding down yields two.
  const float steps =
      static_cast<float>(axis.DeclaredSize() - axis.kernel) / static_cast<float>(axis.stride);
  const bool round_up = node.m_pooling.round_mode == RoundMode::kCeil;
  auto last = static_cast<int64_t>(round_up ? std::ceil(steps) : std::floor(steps));
  // The last window must start inside the input, whether or not the layer has a pad.
  const auto starts_outside = [&] { return last * axis.stride >= axis.input + axis.pad; };
  // Positions count from the front of the padded input. Input 5, pad 1, kernel 2 and stride 3
  // round up to step 2, which starts at 6 = 5 + 1, just outside, so step 1 becomes the last.
  if (starts_outside()) --last;
  // One step back is enough unless the pad is greater than the kernel.
  if (starts_outside())
    return LAYER_FAILURE(kPoolingError, node, "error:pooling pad_%c is GE kernel_%c!\n",
                         axis.Letter(), axis.Letter());
  axis.output = Saturate(last + 1);
  return kOk;
}

Status CalculatePoolOutput(const OpNode& node, const Window& window) {
  for (const Axis& axis : window.HeightFirst()) RETURN_IF_FAILED(CountPoolingWindows(node, axis));
  if (node.m_output_height <= 0 || node.m_output_width <= 0)
    return LAYER_FAILURE(kPoolingError, node,
                         "error:pooling output height(%d) or width(%d) is LE 0 error!\n",
                         node.m_output_height, node.m_output_width);
  return kOk;
}

// The pad behind the input may shrink, grow, or turn negative and crop it.
Status RecalculatePadSize(const OpNode& node, const Window& window, Status error) {
  // The output sizes and a stride other than 0 must be in place before this runs. The output is
  // kept and the far pad gives way: input 224 with pads of 3, kernel 7, stride 2 and output 112
  // leaves a remainder of 1, so the far pad becomes 222 + 7 - 227 = 2.
  for (const Axis& axis : window.HeightFirst()) {
    // Unsigned on purpose: it decides the pads of an input that is shorter than the kernel.
    const auto fits = [&] {
      // A shortfall of 1 becomes 4294967295 here. A stride of 2 leaves a remainder, so the pad is
      // refitted; a stride of 3 divides it, so the pads stay as they were.
      return static_cast<uint32_t>(axis.PaddedSize() - axis.extent) %
                 static_cast<uint32_t>(axis.stride) ==
             0;
    };
    if (!fits())
      axis.pad_after =
          Saturate((axis.output - 1) * axis.stride + axis.extent - axis.input - axis.pad_before);
    // The second call sees the new pad through the reference. After a refit the padded size minus
    // the extent is (output - 1) * stride, which leaves no remainder unless a value was saturated.
    if (!fits()) return LAYER_FAILURE(error, node, "error: pad param set error!\n");
  }

  // Only a negative pad counts here, since it crops real input: input 6, kernel 1 and stride 2
  // give output 3 and a far pad of -1, so 5 values remain.
  const int32_t height = node.m_input_height + std::min(node.m_pad_down, 0);
  const int32_t width = node.m_input_width + std::min(node.m_pad_right, 0);
  if (height <= 0 || width <= 0)
    return LAYER_FAILURE(kCroppedInputError, node,
                         "error: input height(%d) or width(%d) of pooling  is LE 0 error!\n",
                         height, width);
  return kOk;
}

Status CheckWindowRanges(const OpNode& node) {
  const bool is_pooling = node.IsOneOf(OpType::kPoolingAve, OpType::kPoolingMax);
  const Status error = is_pooling ? kPoolingError : kConvolutionError;
  const char* kind = is_pooling ? "pooling" : "conv";
  // Global pooling has put the input size into the kernel, so an input longer than 255 is refused
  // here as well.
  if (!InWindowRange(node.m_kernel_h) || !InWindowRange(node.m_kernel_w))
    return LAYER_FAILURE(error, node, "error: kernel size of %s is out of range!\n", kind);
  if (!InWindowRange(node.m_stride_h) || !InWindowRange(node.m_stride_w))
    return LAYER_FAILURE(error, node, "error: stride size of %s is out of range!\n", kind);

  // The pads are copied at this point, so a refit has to happen before the call for its result to
  // be checked.
  const struct {
    const char* name;
    int64_t pad;
    int64_t extent;
  } sides[] = {{"left", node.m_pad_left, node.m_dilated_kernel_w},
               {"right", node.m_pad_right, node.m_dilated_kernel_w},
               {"up", node.m_pad_up, node.m_dilated_kernel_h},
               {"down", node.m_pad_down, node.m_dilated_kernel_h}};
  for (const auto& [side, pad, extent] : sides) {
    // A deconvolution runs as a convolution with the complementary pad.
    const int64_t applied = node.IsOneOf(OpType::kDeconvolution) ? extent - 1 - pad : pad;
    // A negative pad is a legal crop, so its magnitude is what counts. A deconvolution with an
    // extent of 4 and a pad of 1 is tested with 4 - 1 - 1 = 2.
    if (std::abs(applied) > kMaxWindow)
      return LAYER_FAILURE(error, node, "error:%spad %s is out of range error!\n",
                           is_pooling ? "" : " ", side);
  }
  return kOk;
}

// The import has split grouped convolutions, so the group is 1 unless it is absurd. The count is
// formed as the unsigned 32-bit words that the weight layout uses.
Status CheckWeightCount(const OpNode& node) {
  // The casts make the whole product unsigned, so it wraps modulo 2^32 before the division, and
  // the stored count is compared in the same form. With 64 channels in, 128 out, a 3 by 3 kernel
  // and a group of 1 it is 73728. The group must not be 0.
  const uint32_t expected = node.m_input_channel * static_cast<uint32_t>(node.m_kernel_h) *
                            static_cast<uint32_t>(node.m_kernel_w) * node.m_output_channel /
                            static_cast<uint32_t>(node.m_group);
  if (static_cast<uint32_t>(node.m_weight_count) == expected) return kOk;
  return LAYER_FAILURE(kConvolutionError, node,
                       "error: conv layer weight size[%d] should be equal to input_C[%d] * "
                       "kernel_H[%d] *kernel_W[%d] * output_C[%d] / group[%d] = %d.\n",
                       node.m_weight_count, node.m_input_channel, node.m_kernel_h, node.m_kernel_w,
                       node.m_output_channel, node.m_group, expected);
}

Status CheckConvKernelParam(const ShapeSettings& settings, const OpNode& node,
                            const Window& window) {
  RETURN_IF_FAILED(CheckWindowRanges(node));
  for (const Axis& axis : window.WidthFirst()) {
    // An input shorter than the kernel gets a warning here and the node is still accepted, whereas
    // pooling refuses it.
    if (settings.verbose &&
        static_cast<uint32_t>(axis.PaddedSize()) < static_cast<uint32_t>(axis.extent))
      LOG_WARNING("Layer[%s] pad_%c + input_%c < kernel_%c,please set pad_%c.\n",
                  node.GetName().c_str(), axis.Letter(), axis.Letter(), axis.Letter(),
                  axis.Letter());
  }
  // A depthwise layer does not connect each input channel to each output channel, so the product
  // of both counts does not describe its weights.
  if (settings.has_weights && !node.IsOneOf(OpType::kDepthwiseConv))
    RETURN_IF_FAILED(CheckWeightCount(node));
  return kOk;
}

Status CheckPoolKernelParam(const ShapeSettings& settings, const OpNode& node,
                            const Window& window) {
  RETURN_IF_FAILED(CheckWindowRanges(node));
  const auto pad_exceeds_kernel = [](const Axis& axis) {
    // The far pad may be negative after the refit, hence the magnitudes. A pad equal to the kernel
    // gives no warning.
    return axis.kernel < std::abs(axis.pad_before) || axis.kernel < std::abs(axis.pad_after);
  };
  if (settings.verbose && std::ranges::any_of(window.WidthFirst(), pad_exceeds_kernel))
    LOG_WARNING("pooling pad is greater than kernel!\n");
  for (const Axis& axis : window.WidthFirst()) {
    // This looks at the refitted pads, so it tests the size that the windows really slide over.
    if (axis.kernel > axis.PaddedSize())
      return LAYER_FAILURE(kPoolingError, node,
                           "error:pooling pad_%c + input_%c < kernel_%c,please set pad_%c.\n",
                           axis.Letter(), axis.Letter(), axis.Letter(), axis.Letter());
  }
  return kOk;
}

// Warns of a kernel, stride or pad that is allowed but probably not meant.
void CheckKspParam(const OpNode& node, const Window& window) {
  // These tests use the pad and the kernel as declared, so neither a refit nor a dilation affects
  // them. They log and have no influence on the status.
  const auto& [height, width] = window;
  if (height.kernel > height.DeclaredSize() || width.kernel > width.DeclaredSize())
    LAYER_WARNING(node, "warning: kernel is greater than input!\n");
  if (height.stride > height.input || width.stride > width.input)
    LAYER_WARNING(node, "warning: stride is greater than input!\n");
  if (height.pad > height.kernel || width.pad > width.kernel)
    LAYER_WARNING(node, "warning: pad is greater than kernel!\n");
}

// The second output must be read by at least one kUpsample node; other readers do not matter. The
// caller makes sure that there are two outputs before index 1 is used.
Status CheckMaskReader(const OpNode& pooling) {
  const auto upsamples_by_mask = [&](const OpNode* next) {
    return next->IsOneOf(OpType::kUpsample) && Reads(*next, pooling.m_output_names[1]);
  };
  if (std::ranges::any_of(pooling.m_next_nodes, upsamples_by_mask)) return kOk;
  return LAYER_FAILURE(
      kUnsupportedLayerError, pooling,
      "error: In POOLINGMAX with two tops, the top containing _mask should connect UPSAMPLE!\n");
}

// The height and width must already be in the node, where the size calculations put them through
// the window.
Status SetWindowOutputShape(int32_t channels, OpNode& node) {
  return SetOutputShape({node.m_input_num, channels, node.m_output_height, node.m_output_width},
                        node);
}

}  // namespace

Status CalcShapeConvolution(const ShapeSettings& settings, OpNode& node) {
  if (node.IsOneOf(OpType::kDepthwiseConv) && node.m_output_channel != node.m_input_channel)
    return LAYER_FAILURE(
        kInputLayerError, node,
        "error: in depthwise convolution layer, num_output(%d) must equal to input "
        "channel(%d)!\n",
        node.m_output_channel, node.m_input_channel);
  const Window window(node);
  // The order matters: the refit works from the output size and the extent, and the range checks
  // have to see the final pads.
  RETURN_IF_FAILED(CalculateConvOutput(node, window));
  RETURN_IF_FAILED(RecalculatePadSize(node, window, kConvolutionError));
  RETURN_IF_FAILED(CheckConvKernelParam(settings, node, window));
  if (settings.verbose) CheckKspParam(node, window);
  return SetWindowOutputShape(node.m_output_channel, node);
}

Status CalcShapeDeconvolution(const ShapeSettings& settings, OpNode& node) {
  const Window window(node);
  // No refit follows, because the output size is a product and not a rounded quotient, so there is
  // no remainder to take up. The pads keep their declared values.
  RETURN_IF_FAILED(CalculateDeconvOutput(node, window));
  RETURN_IF_FAILED(CheckConvKernelParam(settings, node, window));
  return SetWindowOutputShape(node.m_output_channel, node);
}

Status CalcShapePooling(const ShapeSettings& settings, OpNode& node) {
  // This must precede the Window, which copies the kernel. The pads and the stride stay in force;
  // with pads of 0 the one window covers the whole input and the output is 1 by 1.
  if (node.m_pooling.global_pooling) {
    node.m_kernel_h = node.m_input_height;
    node.m_kernel_w = node.m_input_width;
  }
  const Window window(node);
  RETURN_IF_FAILED(CalculatePoolOutput(node, window));
  RETURN_IF_FAILED(RecalculatePadSize(node, window, kPoolingError));
  RETURN_IF_FAILED(CheckPoolKernelParam(settings, node, window));
  if (settings.verbose) CheckKspParam(node, window);
  if (node.m_output_names.size() == 2) RETURN_IF_FAILED(CheckMaskReader(node));
  return SetWindowOutputShape(node.m_input_channel, node);
}

Status CalcShapeSPPPooling(OpNode& node) {
  if (node.m_input_blobs.front().Rank() != 4)
    return LAYER_FAILURE(
        kSppError, node,
        "error:Input must have 4 axes, corresponding to (num, channels, height, width)!\n");
  if (!InWindowRange(node.m_input_height) || !InWindowRange(node.m_input_width))
    return LAYER_FAILURE(kSppError, node,
                         "error: SPP pooling layer, input size is out of range[1*1, 255*255]!\n");
  int64_t bins = 0;
  // Each level has four times the bins of the one before it: a pyramid_height of 3 gives 1 + 4 +
  // 16 = 21, and 64 input channels then make 1344 output channels.
  for (int32_t level = 0; level < node.m_spp.pyramid_height; ++level) bins += 1 << (2 * level);
  return SetOutputShape({node.m_input_num, Saturate(bins * node.m_input_channel)}, node);
}

}  // namespace tarlen
