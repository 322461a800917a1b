// The forwards of the convolution family: the checks of a node, and the loop over its images and
// groups around the arithmetic of "reference/math/convolve.h".
#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <vector>

#include "global/log.h"
#include "reference/activation.h"
#include "reference/bn_scale_fold.h"
#include "reference/forward_steps.h"
#include "reference/forwards.h"
#include "reference/math/convolve.h"
#include "reference/math/hot/hot_kernels.h"

namespace tarlen {
namespace {

constexpr Status kConvGeometryError{0x80006};
constexpr Status kDeconvGeometryError{0x80007};

constexpr ProducerGuard kConvGuard{
    Needs::kFeatureMap,
    "inner product, spp, proposal or matmul layer is before conv layer error!\n"};
constexpr ProducerGuard kDeconvGuard{
    Needs::kFeatureMap,
    "inner product, spp, proposal or matmul layer is before deconv layer error!\n"};
constexpr ProducerGuard kDepthwiseGuard{
    Needs::kFeatureMap,
    "inner product, spp, proposal or matmul layer is before depthwise convolution layer error!\n"};

// One node's work, as the same operation on each group of each image.
struct ConvPlan {
  void (*convolve)(ConstValues image, ConstValues weights, const Im2colParam&, Values output,
                   ScratchArrays& scratch, PlaneSteps* steps, ptrdiff_t depth_block);
  Im2colParam window;  // of one group
  int32_t groups;
  int64_t weights_per_group;
  int64_t output_plane;
  ConstValues weights;
  ptrdiff_t depth_block = 0;  // of the weights, where they are packed
  bool adds = true;           // to the output, which then starts at zero; or writes it
  bool takes_steps = false;   // what follows the products, band by band; or leaves it to a pass
};

// The convolutions that keep no arrays from call to call, and take no steps.
template <void (*Kernel)(ConstValues, ConstValues, const Im2colParam&, Values)>
void WithoutScratch(ConstValues image, ConstValues weights, const Im2colParam& param, Values output,
                    ScratchArrays& /*scratch*/, PlaneSteps* /*steps*/, ptrdiff_t /*depth_block*/) {
  Kernel(image, weights, param, output);
}

void InOneProduct(ConstValues image, ConstValues weights, const Im2colParam& param, Values output,
                  ScratchArrays& scratch, PlaneSteps* /*steps*/, ptrdiff_t /*depth_block*/) {
  ConvolveInOneProduct(image, weights, param, output, scratch);
}

void ByColumns(ConstValues image, ConstValues weights, const Im2colParam& param, Values output,
               ScratchArrays& scratch, PlaneSteps* steps, ptrdiff_t depth_block) {
  ConvolveByColumns(image, weights, param, output, scratch, steps, depth_block);
}

Im2colParam WindowOverInput(const OpNode& node) {
  return {node.m_input_channel, node.m_input_height, node.m_input_width, node.m_kernel_h,
          node.m_kernel_w,      node.m_pad_h,        node.m_pad_w,       node.m_stride_h,
          node.m_stride_w,      node.m_dilation_h,   node.m_dilation_w};
}

// In floating point, so that no description can overflow it.
bool HasWeightsFor(const OpNode& node, double outputs_per_input, double groups) {
  const double all = outputs_per_input * node.m_input_channel * node.m_kernel_h * node.m_kernel_w;
  return node.m_weight_count == std::trunc(all / groups);
}

// What the formulas of the geometry divide by or take for positive.
Status CheckWindow(const OpNode& node, Status status) {
  for (const int32_t value : {node.m_group, node.m_stride_h, node.m_stride_w, node.m_dilation_h,
                              node.m_dilation_w, node.m_input_height, node.m_input_width})
    RETURN_IF_FAILED(CheckNegativeNum({value}, status));
  return kOk;
}

Status CheckGroupedNode(const OpNode& node, const ProducerGuard& guard, Status status) {
  RETURN_IF_FAILED(CheckSingleInput(node, guard));
  RETURN_IF_FAILED(CheckWindow(node, status));
  return CheckLayer(node, HasWeightsFor(node, node.m_output_channel, node.m_group),
                    kDeconvGeometryError, "conv layer weight parameter size error");
}

// The column matrix is never made whole, but its size is limited as if it were.
Status CheckColumnMatrix(const Im2colParam& window, int64_t channels, Status status) {
  return CheckNegativeNum(
      {window.OutputH(), window.OutputW(), channels, window.kernel_h, window.kernel_w}, status);
}

// Turns the window over all channels into that of one group, which must be a whole number of them.
Status SplitIntoGroups(Im2colParam& window, int32_t groups, int32_t weight_rows, Status status) {
  RETURN_IF_FAILED(CheckColumnMatrix(window, window.channels, status));
  window.channels = window.channels % groups == 0 ? window.channels / groups : 0;
  RETURN_IF_FAILED(CheckNegativeNum({weight_rows / groups, window.KernelDim()}, status));
  return CheckNegativeNum({weight_rows / groups, window.OutputSpatial()}, status);
}

// The sizes of one node's convolution, its input, and whether the groups write its whole output.
struct ConvLayout {
  int64_t input_image;
  int64_t output_image;
  int64_t input_group;
  int64_t output_group;
  int64_t group_planes;
  bool writes_whole;
  ConstValues input;
};

// Checks the input and the weights, and makes room for the output.
Status OpenConvolution(OpNode& node, const ConvPlan& plan, ConvLayout& layout) {
  const int64_t input_plane = int64_t{node.m_input_height} * node.m_input_width;
  layout.input_image = input_plane * node.m_input_channel;
  layout.output_image = plan.output_plane * node.m_output_channel;
  layout.input_group = node.m_input_channel / plan.groups * input_plane;
  layout.group_planes = node.m_output_channel / plan.groups;
  layout.output_group = layout.group_planes * plan.output_plane;
  // Groups that do not divide the output channels leave the last few to the zeros they start at.
  layout.writes_whole = !plan.adds && layout.output_group * plan.groups == layout.output_image;
  RETURN_IF_FAILED(FirstInput(node, layout.input));
  RETURN_IF_FAILED(CheckAllocationSize(layout.output_image));
  RETURN_IF_FAILED((layout.writes_whole ? AllocateOutputForOverwrite : AllocateOutput)(
      node, layout.output_image * node.m_input_num, 0));
  RETURN_IF_FAILED(RequireValues(layout.input, layout.input_image * node.m_input_num));
  // Packed weights were checked as they were packed.
  return plan.depth_block != 0 ? kOk : RequireValues(node.m_weight_data, node.m_weight_count);
}

// `steps`, unless empty, has one entry for each output channel.
double RunConvolution(ForwardContext& context, OpNode& node, const ConvPlan& plan,
                      const ConvLayout& layout, std::span<const ChannelSteps> steps = {}) {
  double magnitude = 0;
  for (int32_t n = 0; n < node.m_input_num; ++n) {
    for (int32_t g = 0; g < plan.groups; ++g) {
      PlaneSteps group_steps{.steps = steps.empty() ? steps : Row(steps, g, layout.group_planes)};
      plan.convolve(Row(Row(layout.input, n, layout.input_image), g, layout.input_group),
                    Row(plan.weights, g, plan.weights_per_group), plan.window,
                    Row(Row(node.m_output_data[0], n, layout.output_image), g, layout.output_group),
                    context.m_scratch, steps.empty() ? nullptr : &group_steps, plan.depth_block);
      magnitude = std::max(magnitude, group_steps.magnitude);
    }
  }
  return magnitude;
}

Status Convolve(ForwardContext& context, OpNode& node, const ConvPlan& plan) {
  ConvLayout layout;
  RETURN_IF_FAILED(OpenConvolution(node, plan, layout));
  RunConvolution(context, node, plan, layout);
  return kOk;
}

template <TileForm kForm>
void ByTiles(ConstValues image, ConstValues weights, const Im2colParam& param, Values output,
             ScratchArrays& scratch, PlaneSteps* steps, ptrdiff_t depth_block) {
  ConvolveByTiles(image, weights, param, output, scratch, kForm, steps, depth_block);
}

// The road of tiles that a node takes in every pass, chosen on its first, and its weights: those
// held from pass to pass, or else made again in `made`, packed either way.
struct TileRoad {
  TileForm form;
  bool stacked;
  ConstValues weights;
  ptrdiff_t depth_block = 0;
};

// The window of a convolution by tiles, and what its weights take in each form.
struct TiledWindow {
  bool stacked;  // a 5 x 5 window as four 3 x 3 ones over stacked planes, or a 3 x 3 window
  Im2colParam window;
  size_t kernel_values;  // the 3 x 3 kernels' values, before their transform

  // The room that the form chosen first takes, if any is left.
  std::optional<TileForm> FormFitting(size_t& room) const {
    for (const TileForm form : {TileFormFor(window), kSmallTiles}) {
      const size_t values = TileWeightCount(kernel_values, form);
      if (values > room) continue;
      room -= values;
      return form;
    }
    return std::nullopt;
  }
};

// A group's window, where tiles apply and pay.
std::optional<TiledWindow> TiledWindowOf(const Im2colParam& window, size_t weights) {
  if (TilesApply(window) && TilesPay(window)) return TiledWindow{false, window, weights};
  if (StackedTilesApply(window) && StackedTilesPay(window))
    return TiledWindow{true, StackedWindow(window), StackedWeightCount(weights)};
  return std::nullopt;
}

// The 3 x 3 layers take the room in their order, as they did before the stacked ones took tiles,
// and the stacked ones what they leave.
Status ChooseTileRoad(ForwardContext& context, const OpNode& node, const TiledWindow& tiled,
                      int64_t planes, PackedWeights& made, std::optional<TileRoad>& road) {
  // A layer that found no room on its first pass went by the column matrix, which may hold its
  // weights packed in place of the plain ones; the room only shrinks, so it keeps that road.
  if (context.m_packed_weights.contains(&node)) return kOk;
  RETURN_IF_FAILED(RequireValues(node.m_weight_data, node.m_weight_count));
  const ConstValues weights = ConstValues(node.m_weight_data).first(node.m_weight_count);
  const auto transform = [&](TileForm form) {
    const ptrdiff_t channels = tiled.window.channels;
    if (!tiled.stacked) return TransformTileWeights(weights, planes, channels, form);
    return TransformTileWeights(StackWeights(weights, channels / kQuadrants), planes, channels,
                                form);
  };
  auto chosen = context.m_tile_weights.find(&node);
  if (chosen == context.m_tile_weights.end()) {
    const auto form =
        tiled.FormFitting(tiled.stacked ? context.m_stacked_tile_room : context.m_tile_weight_room);
    if (!form) return kOk;
    chosen =
        context.m_tile_weights.emplace(&node, ForwardContext::TiledWeights{.form = *form}).first;
    // Held weights serve every pass, and are packed for their products once.
    if (context.m_hold_tile_weights) {
      chosen->second.weights = PackWeightMatrices(transform(*form), planes, tiled.window.channels);
    }
  }
  const PackedWeights& held = chosen->second.weights;
  if (held.values.empty()) {
    // Packed too: the products of each band would lay them out again.
    made = PackWeightMatrices(transform(chosen->second.form), planes, tiled.window.channels);
    road = TileRoad{chosen->second.form, tiled.stacked, made.values, made.depth_block};
  } else {
    road = TileRoad{chosen->second.form, tiled.stacked, held.values, held.depth_block};
  }
  return kOk;
}

template <TileForm kForm>
void ByStackedTiles(ConstValues image, ConstValues weights, const Im2colParam& param, Values output,
                    ScratchArrays& scratch, PlaneSteps* steps, ptrdiff_t depth_block) {
  ConvolveByStackedTiles(image, weights, param, output, scratch, kForm, steps, depth_block);
}

// The bias, what is merged and a merged ReLU come to one step of each output channel, which
// measures the output as well; none when there is nothing to do. Another activation takes a pass
// of its own.
Status OutputSteps(ForwardContext& context, OpNode& node, ConstValues bias,
                   std::vector<ChannelSteps>& steps) {
  ChannelTransform transform;
  RETURN_IF_FAILED(MergedChannelTransform(context, node, transform));
  const bool rectify = node.m_af_type == ActivationType::kReLU;
  steps.clear();
  if (bias.empty() && transform.a.empty() && !rectify) return kOk;

  const auto [factors, addends, has_addends] = transform;
  for (int32_t c = 0; c < node.m_output_channel; ++c) {
    steps.push_back({.bias = bias.empty() ? -0.0 : bias[c],
                     .factor = factors.empty() ? 1.0 : factors[c],
                     .addend = addends.empty() ? -0.0 : addends[c],
                     .rectify = rectify,
                     .slope = node.m_relu.negative_slope});
  }
  return kOk;
}

// After the steps, which measured what they wrote.
Status EndOutputs(OpNode& node, bool stepped, double magnitude) {
  const bool measured =
      node.m_af_type == ActivationType::kReLU || node.m_af_type == ActivationType::kNone;
  if (!stepped || !measured) return SingleInstActivate(node);
  KeepOutputMagnitude(node, magnitude);
  return kOk;
}

// The steps in a pass of their own over the output planes of `inner` values; the largest magnitude
// that they wrote.
double StepsInAPass(OpNode& node, size_t inner, std::span<const ChannelSteps> steps) {
  const Values output = node.m_output_data[0];
  double magnitude = 0;
  if (steps.empty()) return magnitude;
  ForEachChannelRun(
      node.m_output_channel, inner, output, output, [&](size_t c, ConstValues from, Values to) {
        magnitude =
            std::max(magnitude, Hot().channel_steps(to.size(), steps[c], from.data(), to.data()));
      });
  return magnitude;
}

// A road that takes the steps band by band does, where the groups write the whole output: the
// channels beyond the groups would still need them on their zeros.
Status GroupedForward(ForwardContext& context, OpNode& node, const ConvPlan& plan, Status status) {
  ConvLayout layout;
  RETURN_IF_FAILED(OpenConvolution(node, plan, layout));
  ConstValues bias;
  RETURN_IF_FAILED(BiasOf(node, status, "conv layer bias parameter size error", bias));
  std::vector<ChannelSteps> steps;
  RETURN_IF_FAILED(OutputSteps(context, node, bias, steps));
  if (plan.takes_steps && layout.writes_whole)
    return EndOutputs(node, !steps.empty(), RunConvolution(context, node, plan, layout, steps));
  RunConvolution(context, node, plan, layout);
  return EndOutputs(node, !steps.empty(), StepsInAPass(node, plan.output_plane, steps));
}

// The column road's weights, packed on the node's first pass, where they pack, in place of the
// plain ones, which nothing reads after; else none, and the plain ones stay.
Status TakePackedWeights(ForwardContext& context, OpNode& node, ConvPlan& plan) {
  auto packed = context.m_packed_weights.find(&node);
  if (packed == context.m_packed_weights.end()) {
    const ptrdiff_t depth = plan.window.KernelDim();
    const ptrdiff_t rows = depth > 0 ? plan.weights_per_group / depth : 0;
    if (!PacksWeightMatrices(rows, depth)) {
      context.m_packed_weights.emplace(&node, PackedWeights());
      return kOk;
    }
    RETURN_IF_FAILED(RequireValues(node.m_weight_data, node.m_weight_count));
    const ConstValues weights = ConstValues(node.m_weight_data).first(node.m_weight_count);
    packed =
        context.m_packed_weights.emplace(&node, PackWeightMatrices(weights, rows, depth)).first;
    node.m_weight_data = std::vector<double>();
  }
  if (packed->second.values.empty()) return kOk;
  plan.weights = packed->second.values;
  plan.depth_block = packed->second.depth_block;
  return kOk;
}

}  // namespace

Status ConvolutionForward(ForwardContext& context, OpNode& node) {
  RETURN_IF_FAILED(CheckGroupedNode(node, kConvGuard, kConvGeometryError));
  Im2colParam window = WindowOverInput(node);
  RETURN_IF_FAILED(
      SplitIntoGroups(window, node.m_group, node.m_output_channel, kConvGeometryError));

  const int64_t planes = node.m_output_channel / node.m_group;
  // The plain road forms each group's output in one product, as the tiles and bands do not.
  const bool plain = context.m_plain_accumulation;
  ConvPlan plan{.convolve = plain ? InOneProduct : ByColumns,
                .window = window,
                .groups = node.m_group,
                .weights_per_group = planes * window.KernelDim(),
                .output_plane = window.OutputSpatial(),
                .weights = node.m_weight_data,
                .adds = false,
                .takes_steps = !plain};
  PackedWeights made;
  std::optional<TileRoad> road;
  const auto tiled = TiledWindowOf(window, node.m_weight_count);
  if (!plain && tiled) RETURN_IF_FAILED(ChooseTileRoad(context, node, *tiled, planes, made, road));
  if (road) {
    const bool large = road->form.outputs == kLargeTiles.outputs;
    if (road->stacked) {
      plan.convolve = large ? ByStackedTiles<kLargeTiles> : ByStackedTiles<kSmallTiles>;
    } else {
      plan.convolve = large ? ByTiles<kLargeTiles> : ByTiles<kSmallTiles>;
    }
    plan.weights = road->weights;
    plan.weights_per_group = std::ssize(road->weights) / node.m_group;
    plan.depth_block = road->depth_block;
  } else if (!plain && context.m_pack_weights) {
    RETURN_IF_FAILED(TakePackedWeights(context, node, plan));
  }
  return GroupedForward(context, node, plan, kConvGeometryError);
}

size_t ThreeByThreeTileRoom(std::span<OpNode* const> nodes, size_t room) {
  const size_t all = room;
  for (const OpNode* node : nodes) {
    if (!node->IsOneOf(OpType::kConvolution) || node->m_group <= 0) continue;
    Im2colParam window = WindowOverInput(*node);
    if (window.channels % node->m_group != 0) continue;
    window.channels /= node->m_group;
    const auto tiled = TiledWindowOf(window, node->m_weight_count);
    if (tiled && !tiled->stacked) tiled->FormFitting(room);
  }
  return all - room;
}

TileRooms TileRoomsOf(std::span<OpNode* const> nodes) {
  size_t weights = 0;
  for (const OpNode* node : nodes) weights += node->m_weight_count;
  const size_t room = weights / 4 * 3;
  return {.three_by_three = room,
          .stacked = room - ThreeByThreeTileRoom(nodes, room) + weights / 8};
}

Status DeconvolutionForward(ForwardContext& context, OpNode& node) {
  RETURN_IF_FAILED(CheckGroupedNode(node, kDeconvGuard, kDeconvGeometryError));
  // The window slides over the output, and has one position for each point of the input.
  Im2colParam window = WindowOverInput(node);
  window.channels = node.m_output_channel;
  window.height =
      (window.height - 1) * window.stride_h + window.DilatedKernelH() - 2 * window.pad_h;
  window.width = (window.width - 1) * window.stride_w + window.DilatedKernelW() - 2 * window.pad_w;
  RETURN_IF_FAILED(CheckNegativeNum({window.height, window.width}, kDeconvGeometryError));
  RETURN_IF_FAILED(
      SplitIntoGroups(window, node.m_group, node.m_input_channel, kDeconvGeometryError));

  const int64_t weights = node.m_input_channel / node.m_group * window.KernelDim();
  const ConvPlan plan{.convolve = WithoutScratch<Deconvolve>,
                      .window = window,
                      .groups = node.m_group,
                      .weights_per_group = weights,
                      .output_plane = window.PlaneSize(),
                      .weights = node.m_weight_data};
  return GroupedForward(context, node, plan, kDeconvGeometryError);
}

Status DepthwiseConvForward(ForwardContext& context, OpNode& node) {
  RETURN_IF_FAILED(CheckSingleInput(node, kDepthwiseGuard));
  RETURN_IF_FAILED(
      CheckLayer(node, node.m_input_channel == node.m_output_channel, kConvGeometryError,
                 "depthwise conv layer input channel and output channel are not same error"));
  RETURN_IF_FAILED(CheckLayer(node, HasWeightsFor(node, 1, 1), kConvGeometryError,
                              "depthwise conv layer weight parameter size error"));
  RETURN_IF_FAILED(CheckWindow(node, kConvGeometryError));
  const Im2colParam window = WindowOverInput(node);
  RETURN_IF_FAILED(CheckColumnMatrix(window, 1, kConvGeometryError));

  const int64_t plane = window.OutputSpatial();
  const auto convolve = context.m_plain_accumulation ? WithoutScratch<ConvolveDepthwiseByColumns>
                                                     : WithoutScratch<ConvolveDepthwise>;
  RETURN_IF_FAILED(Convolve(context, node,
                            {.convolve = convolve,
                             .window = window,
                             .groups = 1,
                             .weights_per_group = node.m_weight_count,
                             .output_plane = plane,
                             .weights = node.m_weight_data}));
  RETURN_IF_FAILED(
      AddBias(node, plane, kConvGeometryError, "depthwise conv layer bias parameter size error"));
  return SingleInstActivate(node);
}

}  // namespace tarlen
