// Upsampling by 2 in both directions. One input is enlarged by repeating every value over a 2 x 2
// block; a data input with a max pooling mask beside it is unpooled: every value goes to the
// position that the mask recorded, and the rest of the output stays 0.
#include <cmath>

#include "global/log.h"
#include "reference/activation.h"
#include "reference/forward_steps.h"
#include "reference/forwards.h"

namespace tarlen {
namespace {

constexpr Status kUpsampleError{0x80022};
constexpr Status kUpsampleSizeError{0x80008};
constexpr int32_t kUpsampleScale = 2;

constexpr ProducerGuard kUpsampleGuard{
    Needs::kFeatureMap,
    "inner product, spp, proposal or matmul layer is before upsample pooling layer error!\n"};

struct UpsampleParam {
  int32_t num, channels, height, width, out_height, out_width;

  // One factor is widened first, so these products are formed in size_t and not in 32-bit int.
  size_t Planes() const { return size_t(num) * channels; }
  size_t InputPlane() const { return size_t(height) * width; }
  size_t OutputPlane() const { return size_t(out_height) * out_width; }
};

// Sizes the result from the input's height and width and does not read out_height or out_width.
// The caller must therefore make sure that `output` holds four times the input's values.
void Enlarge(const UpsampleParam& p, ConstValues input, Values output) {
  const size_t out_width = size_t(p.width) * kUpsampleScale;
  for (size_t plane = 0; plane < p.Planes(); ++plane) {
    const ConstValues in = Row(input, plane, p.InputPlane());
    const Values out = Row(output, plane, p.InputPlane() * kUpsampleScale * kUpsampleScale);
    for (size_t oh = 0; oh < size_t(p.height) * kUpsampleScale; ++oh) {
      // The division has to come before the multiplication by the width, as it drops the odd half
      // of each pair. With width 3, oh 3 and ow 5, out[3 * 6 + 5] = out[23] takes in[1 * 3 + 2] =
      // in[5].
      for (size_t ow = 0; ow < out_width; ++ow)
        out[oh * out_width + ow] = in[oh / kUpsampleScale * p.width + ow / kUpsampleScale];
    }
  }
}

// A mask value is an index into its own output plane, counted row by row: in a 4 x 4 plane, 6
// means row 1, column 2. If two values name one position, the later one stays.
Status Unpool(const UpsampleParam& p, ConstValues data, ConstValues mask, Values output) {
  const size_t out_plane = p.OutputPlane();
  for (size_t plane = 0; plane < p.Planes(); ++plane) {
    const ConstValues values = Row(data, plane, p.InputPlane());
    const ConstValues positions = Row(mask, plane, p.InputPlane());
    const Values out = Row(output, plane, out_plane);
    for (size_t i = 0; i < values.size(); ++i) {
      // Fractions are cut towards zero before the range test, so 5.9 gives 5 and -0.5 gives
      // position 0, while -1 is refused.
      const double position = std::trunc(positions[i]);
      // NOLINTNEXTLINE(readability-simplify-boolean-expr): written so that a NaN fails too
      if (!(position >= 0 && position < double(out_plane))) {
        // Values placed before the bad mask entry remain in the output, so a failed call leaves it
        // partly filled.
        return LOG_FAILURE(kUpsampleError,
                           "upsample mask[%d] = %f is invalid, it should be [0, %d).\n", int(i),
                           positions[i], int(out_plane));
      }
      out[size_t(position)] = values[i];
    }
  }
  return kOk;
}

bool NamesMask(const std::string& name) { return name.find("_mask") != std::string::npos; }

// The mask may come first. A MaxPoolingMask producer shows it; before calibration has made such a
// node, only the name of the input does.
bool MaskComesFirst(const OpNode& node) {
  if (node.m_prev_nodes.size() == 2 && node.m_prev_nodes[0]->IsOneOf(OpType::kMaxPoolingMask))
    return true;
  // The names decide only when the first has the mark and the second lacks it: "pool1_mask" with
  // "conv5" is swapped. If both or neither carry it, the order stays as given.
  const std::vector<std::string>& names = node.m_input_names;
  return names.size() == 2 && NamesMask(names[0]) && !NamesMask(names[1]);
}

// Only warns and never stops the layer. The caller passes the scale as the other accepted size, so
// for an output height of 26 an upsample_h of 26 or 2 is quiet and 13 is reported.
void UpsampleCheckHeightWidth(const OpNode& node, int32_t other_height, int32_t other_width) {
  const auto [scale, upsample_h, upsample_w] = node.m_upsample;
  if (upsample_h != node.m_output_height && upsample_h != other_height) {
    LOG_WARNING("layer[%s] param upsample_h[%d] should be equal to output height[%d]\n",
                node.GetName().c_str(), upsample_h, node.m_output_height);
  }
  if (upsample_w != node.m_output_width && upsample_w != other_width) {
    LOG_WARNING("layer[%s] param upsample_w[%d] should be equal to output width[%d]\n",
                node.GetName().c_str(), upsample_w, node.m_output_width);
  }
}

}  // namespace

Status UpsampleForward(ForwardContext& /*context*/, OpNode& node) {
  if (node.m_output_data.size() != 1 || node.m_output_blobs.size() != 1)
    return LOG_FAILURE(kUpsampleError, "upsample layer only support one top error!\n");
  RETURN_IF_FAILED(CheckFirstProducer(node, kUpsampleGuard));
  const UpsampleParam p{node.m_input_num,   node.m_input_channel, node.m_input_height,
                        node.m_input_width, node.m_output_height, node.m_output_width};
  RETURN_IF_FAILED(
      CheckNegativeNum({p.num, p.channels, p.out_height, p.out_width}, kUpsampleSizeError));

  std::vector<Edge> edges;
  RETURN_IF_FAILED(InputEdges(node, edges));
  if (edges.size() != 1 && edges.size() != 2) {
    return LOG_FAILURE(kUpsampleError, "layer name: [%s] not support bottom number %d!\n",
                       node.GetName().c_str(), int(edges.size()));
  }
  // Unpool pairs data and mask by index, so each data value needs one mask value.
  if (edges.size() == 2 && edges[0].blob->Count() != edges[1].blob->Count()) {
    const Blob& a = *edges[0].blob;
    const Blob& b = *edges[1].blob;
    return LOG_FAILURE(kUpsampleError,
                       "layer[%s] bottom[0](%d x %d x %d) and bottom[1](%d x %d x %d) data shape "
                       "should be the same.\n",
                       node.GetName().c_str(), a.Dim(1), a.Dim(2), a.Dim(3), b.Dim(1), b.Dim(2),
                       b.Dim(3));
  }
  // Unpool writes only the positions named by the mask and counts on the rest being 0 already, so
  // the overwrite form of the allocation would not do here.
  RETURN_IF_FAILED(AllocateOutput(node, int64_t(p.Planes()) * p.OutputPlane()));
  const Values output = node.m_output_data[0];
  const int64_t input_count = int64_t(p.Planes()) * p.InputPlane();
  for (const Edge& edge : edges) RETURN_IF_FAILED(RequireValues(edge.data, input_count));

  if (edges.size() == 1) {
    // The output was sized from the node's output height and width, while Enlarge writes by the
    // input's. A 13 x 13 plane needs 26 * 26 = 676 values, and a smaller output has to be refused
    // here.
    RETURN_IF_FAILED(RequireValues(output, input_count * kUpsampleScale * kUpsampleScale));
    Enlarge(p, edges[0].data, output);
  } else {
    // Swaps only the local list, so that edges[0] is the data and edges[1] the mask; the node's
    // own input order is untouched.
    if (MaskComesFirst(node)) std::swap(edges[0], edges[1]);
    UpsampleCheckHeightWidth(node, kUpsampleScale, kUpsampleScale);
    RETURN_IF_FAILED(Unpool(p, edges[0].data, edges[1].data, output));
  }
  return SingleInstActivate(node);
}

}  // namespace tarlen
