/*
 * Copies the parameters of layers that rearrange data from the Caffe message into the node. Each
 * parser reads its own parameter block and fills one member of the node, except that Extract
 * shares m_slice with Slice and marks it with is_extract. Checks made here concern what the
 * message alone can show, such as two names given for one axis or a missing block. A failed check
 * returns before the later fields are filled, so a node is complete only after kOk.
 */
#include "import/shape_layers.h"

#include "netbuild/layer_checks.h"
#include "netbuild/status_codes.h"
#include "proto/caffe.pb.h"

namespace tarlen {
namespace {

constexpr Status kPermuteError{0x40029};
constexpr Status kCustomError{0x4002F};

Status CheckExtractRange(const caffe::ExtractParameter& param, const OpNode& node) {
  // Presence is tested apart from the value, because the getter of an unset field returns its
  // default and would hide the omission.
  if (!param.has_slice_point_begin())
    return LAYER_FAILURE(kSliceError, node,
                         "error:Extract must have a slice_point_begin, and it must be >= 0!");
  if (!param.has_slice_point_end() || param.slice_point_end() == 0)
    return LAYER_FAILURE(kSliceError, node,
                         "error:Extract must have a slice_point_end, and it must be > 0!");
  // The range may not be empty: begin 3 with end 4 passes, begin 4 with end 4 is refused.
  if (param.slice_point_begin() >= param.slice_point_end())
    return LAYER_FAILURE(kSliceError, node,
                         "error:slice_point_begin must be smaller than slice_point_end!");
  return kOk;
}

}  // namespace

Status ParseConcatParam(const LayerSource& source, OpNode& node) {
  const caffe::ConcatParameter& param = source.layer.concat_param();
  if (param.has_axis() && param.has_concat_dim())
    return LAYER_FAILURE(kConcatError, node,
                         "error: Either axis or concat_dim should be specified; not both!");
  // A Concat of one bottom is removed, along with any further tops.
  if (node.HasMultipleInputs() && node.m_output_names.size() > 1) return RefuseExtraBlobs(node);
  // At most one of the two was given, and the other carries the default of its field. Which one
  // was set is not recorded in the node.
  node.m_concat.axis = param.axis();
  node.m_concat.concat_dim = param.concat_dim();
  return kOk;
}

Status ParseReshapeParam(const LayerSource& source, OpNode& node) {
  const caffe::ReshapeParameter& param = source.layer.reshape_param();
  // The dims are passed on as written, including Caffe's special values 0 and -1. Nothing is
  // resolved here, since the input shape is not consulted.
  node.m_reshape = {
      .dims = ToInt32s(param.shape().dim()), .axis = param.axis(), .num_axes = param.num_axes()};
  return kOk;
}

Status ParseFlattenParam(const LayerSource& source, OpNode& node) {
  const caffe::FlattenParameter& param = source.layer.flatten_param();
  node.m_flatten = {.axis = param.axis(), .end_axis = param.end_axis()};
  return kOk;
}

Status ParseSliceParam(const LayerSource& source, OpNode& node) {
  const caffe::SliceParameter& param = source.layer.slice_param();
  if (param.has_axis() && param.has_slice_dim())
    return LAYER_FAILURE(kSliceError, node,
                         "error:Either axis or slice_dim should be specified; not both.!");
  node.m_slice.axis = param.axis();
  node.m_slice.slice_dim = param.slice_dim();
  // The points may be empty, and they are not compared with the number of tops here.
  node.m_slice.points = ToInt32s(param.slice_point());
  return kOk;
}

// An Extract layer is a Slice whose other parts go to tops that nobody reads.
Status ParseExtractParam(const LayerSource& source, OpNode& node) {
  if (!source.layer.has_extract_param())
    return LAYER_FAILURE(kSliceError, node, "error:Extract layer must have extract_param!");
  const caffe::ExtractParameter& param = source.layer.extract_param();
  // A missing axis is no error: the warning depends on the verbose setting, and parsing goes on
  // with the defaults.
  if (source.verbose && !param.has_axis() && !param.has_slice_dim())
    LAYER_WARNING(node,
                  "warning: no axis or slice_dim was found in extract_param, compiler will use "
                  "default value axis=1!");
  RETURN_IF_FAILED(CheckExtractRange(param, node));
  // The layer must name exactly the top that receives the range. This is tested before
  // AddExtractUnusedTops, which supplies the tops for the other parts.
  if (node.m_output_names.size() != 1)
    return LAYER_FAILURE(kSliceError, node, "error:Extract half layer only support 1 top!");

  node.m_slice.axis = param.axis();
  node.m_slice.slice_dim = param.slice_dim();
  node.m_slice.is_extract = true;
  AddExtractUnusedTops(param.slice_point_begin(), param.slice_point_end(), node);
  return kOk;
}

Status ParsePermutePara(const LayerSource& source, OpNode& node) {
  // A layer without permute_param gets the order 0,2,3,1. A block that is present with an empty
  // order does not: it yields no entries and fails the size check below.
  node.m_permute.order = source.layer.has_permute_param()
                             ? ToInt32s(source.layer.permute_param().order())
                             : ToInt32s(kChannelsLastOrder);
  // Tested first, so that the two pattern tests below see orders of four entries only.
  if (node.m_permute.order.size() != kChannelsLastOrder.size())
    return LAYER_FAILURE(kPermuteError, node,
                         "error:Permute can only support (0,1,2,3) -> (0,2,3,1) order!");
  // 0,2,3,1 and 0,3,1,2 pass; any other order of four, such as 0,1,3,2, is refused.
  if (!node.IsPermute0231() && !node.IsPermute0312())
    return LAYER_FAILURE(
        kPermuteError, node,
        "error:Permute can only support (0,1,2,3) -> (0,2,3,1) and (0,3,1,2) order!");
  return kOk;
}

Status ParsePassThroughParam(const LayerSource& source, OpNode& node) {
  const caffe::PassThroughParameter& param = source.layer.pass_through_param();
  // Copied without any check, so unset fields arrive as their defaults.
  node.m_pass_through.num_output = param.num_output();
  node.m_pass_through.block_height = param.block_height();
  node.m_pass_through.block_width = param.block_width();
  return kOk;
}

Status ParseCustomParam(const LayerSource& source, OpNode& node) {
  if (!source.layer.has_custom_param())
    return LAYER_FAILURE(kCustomError, node, "error: custom param is not config in Custom layer!");
  const auto& shapes = source.layer.custom_param().shape();
  // Needs a test of its own, because a layer with neither shapes nor tops would pass the
  // comparison of counts below.
  if (shapes.empty())
    return LAYER_FAILURE(kCustomError, node, "error: shape param is not config in Custom layer!");
  // One shape is not spread over several tops: two tops need two shapes.
  if (shapes.size() != source.layer.top_size())
    return LAYER_FAILURE(kCustomError, node,
                         "error: shape num must equal to top num in Custom layer!");
  // Appends in file order, so the node has to arrive with no output shapes for the counts to stay
  // equal.
  for (const caffe::BlobShape& shape : shapes)
    node.m_custom.output_shapes.push_back(ToInt32s(shape.dim()));
  return kOk;
}

}  // namespace tarlen
