// The double-precision forward of each layer type; "reference/forward.h" gives their contract.
#pragma once

#include <cstddef>
#include <limits>
#include <span>

#include "global/status.h"
#include "reference/forward.h"

namespace tarlen {

// A merged BatchNorm or Scale is applied to the output of a convolution or deconvolution. A
// depthwise convolution or inner product must have had it folded into its weights.
Status ConvolutionForward(ForwardContext& context, OpNode& node);
// What the convolutions of 3 x 3 windows among `nodes` take of `room` for their tiles, met in
// that order on the first pass of a calibration.
size_t ThreeByThreeTileRoom(std::span<OpNode* const> nodes, size_t room);
// The rooms of the tiles' transformed weights in a calibration of `nodes`, in values: that of the
// 3 x 3 layers, three quarters of a double for each weight of the network, and that of the 5 x 5
// layers by stacked tiles, what the 3 x 3 layers leave of it and an eighth of a double a weight
// beyond. Beside the host's floats, the doubles and the codes, a weight then takes 20 bytes at most
// with the 3 x 3 layers' tiles, and 21 in all with the stacked ones beside them; a network of few
// weights keeps all its tiles.
struct TileRooms {
  size_t three_by_three;
  size_t stacked;
};
TileRooms TileRoomsOf(std::span<OpNode* const> nodes);
Status DeconvolutionForward(ForwardContext& context, OpNode& node);
Status DepthwiseConvForward(ForwardContext& context, OpNode& node);
Status InnerProductForward(ForwardContext& context, OpNode& node);
// The first input times the transpose of the second.
Status MatmulForward(ForwardContext& context, OpNode& node);

Status ReluForward(ForwardContext& context, OpNode& node);
Status PreluForward(ForwardContext& context, OpNode& node);
Status AbsForward(ForwardContext& context, OpNode& node);
Status TanhForward(ForwardContext& context, OpNode& node);
Status SigmoidForward(ForwardContext& context, OpNode& node);
Status EluForward(ForwardContext& context, OpNode& node);
Status BnllForward(ForwardContext& context, OpNode& node);
Status ThresholdForward(ForwardContext& context, OpNode& node);
// Always fails: the import splits a CReLU into other layers.
Status CreluForward(ForwardContext& context, OpNode& node);

Status ExpForward(ForwardContext& context, OpNode& node);
Status LogForward(ForwardContext& context, OpNode& node);
Status PowerForward(ForwardContext& context, OpNode& node);
Status SoftmaxForward(ForwardContext& context, OpNode& node);
Status ReductionForward(ForwardContext& context, OpNode& node);
Status PassThroughForward(ForwardContext& context, OpNode& node);

// These also leave the fixed-point words of their constants in the node.
Status BatchNormForward(ForwardContext& context, OpNode& node);
Status ScaleForward(ForwardContext& context, OpNode& node);
Status BiasForward(ForwardContext& context, OpNode& node);

// Also raises the node's input and scale deltas to those of this input.
Status LrnForward(ForwardContext& context, OpNode& node);
// These also lower the node's pre-scale where the accelerator's sums would overflow.
Status NormalizeForward(ForwardContext& context, OpNode& node);
Status MvnForward(ForwardContext& context, OpNode& node);

// A max pooling with two outputs gives the position of each maximum as the second.
Status MaxPoolingForward(ForwardContext& context, OpNode& node);
// What a max pooling's window keeps when it meets no value of the picture: the most negative float.
inline constexpr double kEmptyMaxWindow = std::numeric_limits<float>::lowest();
// Whether every window of the max pooling meets the picture, and so none keeps kEmptyMaxWindow.
bool EveryMaxWindowMeetsPicture(const OpNode& node);
Status AveragePoolingForward(ForwardContext& context, OpNode& node);
// Enlarges one input by 2, or unpools a data input by the max pooling mask beside it.
Status UpsampleForward(ForwardContext& context, OpNode& node);

// Pool the ROIs of the next calibration picture, read from the node's coordinate file, and make
// their count the batch of everything downstream.
Status RoiPoolingForward(ForwardContext& context, OpNode& node);
Status PsRoiPoolingForward(ForwardContext& context, OpNode& node);

// Rebuild the layer's inner-product ways, quantise their weights, and leave in them the data deltas
// and bias codes of the whole sequence.
Status LstmForward(ForwardContext& context, OpNode& node);
Status RnnForward(ForwardContext& context, OpNode& node);

// Decodes boxes by the node's calculation mode, into one planar block of records per class.
Status DecbboxForward(ForwardContext& context, OpNode& node);
// The first plane of the input in every channel of the output. No calculation mode selects it.
Status DecbboxYolo(ForwardContext& context, OpNode& node);
// What the accelerator's box instructions compute; calibration runs none of them. The first three
// work in place on records, the last two per channel on planar blocks.
Status SortForward(ForwardContext& context, OpNode& node);
Status NmsForward(ForwardContext& context, OpNode& node);
Status FilterForward(ForwardContext& context, OpNode& node);
Status NewNmsForward(ForwardContext& context, OpNode& node);
Status NewFilterForward(ForwardContext& context, OpNode& node);

Status EltwiseForward(ForwardContext& context, OpNode& node);
// Whether the node's output may take the array of the producer's and write over it, as the forward
// does where `ForwardContext::m_written_over` names the producer. A sum reads each place of its
// first two inputs before it writes that place of its output, and reads nothing else there; so the
// producer's one output is to be one of those two and no other input, of the output's size, and
// the node its only reader.
bool SumMayWriteOver(const OpNode& node, const OpNode& producer);
Status SplitForward(ForwardContext& context, OpNode& node);
Status ConcatForward(ForwardContext& context, OpNode& node);
Status SliceForward(ForwardContext& context, OpNode& node);
Status FlattenForward(ForwardContext& context, OpNode& node);
Status ReshapeForward(ForwardContext& context, OpNode& node);
// An inserted Permute to channels first only copies: the data keep their order under the new shape.
Status PermuteForward(ForwardContext& context, OpNode& node);

}  // namespace tarlen
