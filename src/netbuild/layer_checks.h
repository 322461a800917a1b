// Checks and small rewrites of a single layer, which the layer parsers apply as they read it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "global/status.h"
#include "opgraph/op_node.h"

namespace tarlen {

// The markers that a layer or top name may carry. The build reads each, and most it then removes.
inline constexpr std::string_view kReportMarker = "_report";     // an output of the network
inline constexpr std::string_view kHostMarker = "_cpu";          // a layer that the host runs
inline constexpr std::string_view kHighPrecisionMarker = "_hp";  // 16 bit in the mixed mode
inline constexpr std::string_view kHighMarker = "_high";
inline constexpr std::string_view kMaskMarker = "_mask";  // the mask top of a max pooling

Status CheckSingleInLayer(const OpNode& node);
Status CheckSingleInAndSingleOutLayer(const OpNode& node);
// Logs the message of CheckSingleInAndSingleOutLayer and gives its code.
Status RefuseExtraBlobs(const OpNode& node);

// Whether the name contains "_report".
bool CheckReportFlagInName(const OpNode& node);
// Whether a top's name contains "_report".
bool CheckReportFlagInTop(const OpNode& node);
// Whether a top's name contains "_high", "_hp" or "_cpu".
bool CheckHighFlagInTop(const OpNode& node);

// Removes the first occurrence of the marker, and tells whether there was one.
bool RemoveMarker(std::string& name, std::string_view marker);
// Gives the name under which a layer's weights are stored: without "_hp" and "_cpu".
void RemoveFlagInName(std::string& name);

// Puts the two tops of a pooling layer in the order data, mask.
Status ReorderMaxpoolingForUpsample(OpNode& node);

// Gives the Slice node of an Extract layer its slice points, and tops for the parts it discards.
void AddExtractUnusedTops(uint32_t begin, uint32_t end, OpNode& node);

// Whether the means and variances of a merged BatchNorm each span few enough powers of two for the
// precision that the compile mode gives to the layer of that name.
bool CheckBnParamRange(const OpNode& node, const std::string& layer_name, uint32_t compile_mode);

}  // namespace tarlen
