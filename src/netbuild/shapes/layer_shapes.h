// The shape rule of each kind of layer. A rule finds the node's input blobs and input fields set.
// It checks the layer's parameters against them, and sets the output blobs and fields.
#pragma once

#include <cstdint>

#include "global/status.h"
#include "opgraph/axes.h"
#include "opgraph/op_node.h"

namespace tarlen {

struct ShapeSettings {
  bool has_weights;
  bool verbose;         // warnings are logged
  int32_t frame_count;  // calibration samples of a recurrent network
};

// What the nodes of a detection layer take from the network and from one another.
struct DetectionShapeState {
  uint32_t internal_stride;
  int32_t image_width = 0;
  int32_t image_height = 0;
  int32_t row_bytes = 0;  // of the detection node shaped last
};

// windows.cc
Status CalcShapeConvolution(const ShapeSettings& settings, OpNode& node);  // depthwise too
Status CalcShapeDeconvolution(const ShapeSettings& settings, OpNode& node);
Status CalcShapePooling(const ShapeSettings& settings, OpNode& node);
Status CalcShapeSPPPooling(OpNode& node);

// matrix.cc
Status CalcShapeInnerProduct(OpNode& node);
Status CalcShapeMatmul(OpNode& node);

// recurrent.cc
Status CalcShapeRecurrent(const ShapeSettings& settings, OpNode& node);

// elementwise.cc
Status CalcShapeVectorLayer(const ShapeSettings& settings,
                            OpNode& node);  // any that keeps the shape
Status CalcShapeBN(const ShapeSettings& settings, OpNode& node);
Status CalcShapeScaleOrBias(const ShapeSettings& settings, OpNode& node);
Status CalcShapeEltwise(OpNode& node);

// rearranging.cc
Status CalcShapeUpsample(OpNode& node);
Status CalcShapePermute(OpNode& node);
Status CalcShapePassThrough(OpNode& node);
Status CalcShapeFlatten(const ShapeSettings& settings, OpNode& node);
Status CalcShapeReduction(OpNode& node);
Status CalcShapeReshape(OpNode& node);

// parts.cc
Status CalcShapeSlice(OpNode& node);
Status CalcShapeConcat(OpNode& node);
Status CalcShapeCustom(OpNode& node);

// detection.cc
Status CalcShapeRoiPooling(OpNode& node);  // position-sensitive too
Status CalcShapeDecBbox(DetectionShapeState& state, OpNode& node);
Status CalcShapeSort(DetectionShapeState& state, OpNode& node);  // NMS and FilterBox too

}  // namespace tarlen
