/*
 * Works on one layer at a time: its names, its tops and its merged parameters. Markers are found
 * as plain substrings, so one in the middle of a name counts like one at its end. Checks that
 * refuse a layer log the reason and return a failure, while the marker tests only answer yes or
 * no. A test that depends on a marker has to run before RemoveMarker or RemoveFlagInName takes
 * that marker out of the name.
 */
#include "netbuild/layer_checks.h"

#include <algorithm>
#include <cmath>
#include <ranges>
#include <string_view>

#include "netbuild/net_builder.h"
#include "netbuild/status_codes.h"

namespace tarlen {
namespace {

bool HasMarker(const std::string& name, std::string_view marker) {
  return name.find(marker) != std::string::npos;
}

bool AnyTopHasMarker(const OpNode& node, std::string_view marker) {
  return std::ranges::any_of(node.m_output_names,
                             [&](const std::string& top) { return HasMarker(top, marker); });
}

// The powers of two between the smallest and the largest magnitude.
double Log2Range(const std::vector<double>& values) {
  // The logarithm of 0 is minus infinity, so a zero counts as 1e-06: the values 0 and 1 then span
  // about 19.9 powers of two.
  constexpr double kZeroStandIn = 1e-06;
  if (values.empty()) return 0;
  const auto magnitude = [](double value) { return value == 0 ? kZeroStandIn : std::abs(value); };
  // For -0.5 and 8 the magnitudes are 0.5 and 8, which gives 3 - (-1) = 4.
  const auto [smallest, largest] = std::ranges::minmax(values | std::views::transform(magnitude));
  return std::log2(largest) - std::log2(smallest);
}

}  // namespace

Status CheckSingleInLayer(const OpNode& node) {
  // A layer without any bottom fails here too, under the same message.
  if (node.m_input_names.size() == 1) return kOk;
  return LAYER_FAILURE(kUnsupportedLayerError, node,
                       "error: current layer bottom name is more than 1!\n");
}

Status CheckSingleInAndSingleOutLayer(const OpNode& node) {
  if (node.m_input_names.size() == 1 && node.m_output_names.size() == 1) return kOk;
  return RefuseExtraBlobs(node);
}

Status RefuseExtraBlobs(const OpNode& node) {
  return LAYER_FAILURE(kUnsupportedLayerError, node,
                       "error: current layer bottom or top name is more than 1!\n");
}

bool CheckReportFlagInName(const OpNode& node) { return HasMarker(node.GetName(), kReportMarker); }

bool CheckReportFlagInTop(const OpNode& node) { return AnyTopHasMarker(node, kReportMarker); }

bool CheckHighFlagInTop(const OpNode& node) {
  return AnyTopHasMarker(node, kHighMarker) || AnyTopHasMarker(node, kHighPrecisionMarker) ||
         AnyTopHasMarker(node, kHostMarker);
}

bool RemoveMarker(std::string& name, std::string_view marker) {
  const size_t position = name.find(marker);
  if (position == std::string::npos) return false;
  name.erase(position, marker.size());
  return true;
}

void RemoveFlagInName(std::string& name) {
  RemoveMarker(name, kHighPrecisionMarker);
  RemoveMarker(name, kHostMarker);
}

Status ReorderMaxpoolingForUpsample(OpNode& node) {
  std::vector<std::string>& tops = node.m_output_names;
  if (tops.size() != 2) return kOk;
  if (!node.IsOneOf(OpType::kPoolingMax))
    return LAYER_FAILURE(kPoolingError, node,
                         "error: pooling layer's pool method should be MAX when it has two top.\n");
  if (!AnyTopHasMarker(node, kMaskMarker))
    return LAYER_FAILURE(kPoolingError, node,
                         "error:max pooling layer's top name for mask must contain '_mask'!\n");
  // Only the names change places; the blobs and data of the two tops stay where they are.
  if (HasMarker(tops[0], kMaskMarker)) std::swap(tops[0], tops[1]);
  return kOk;
}

void AddExtractUnusedTops(uint32_t begin, uint32_t end, OpNode& node) {
  // A copy, since the assignments below replace the list that holds this name.
  const std::string top = node.m_output_names.front();
  // Begin 2 and end 5 give three tops, cut at 2 and 5, with the wanted one in the middle. With
  // begin 0 there is nothing in front to discard, so two tops and the single cut at 5 do.
  if (begin == 0) {
    node.m_output_names = {top, top + "_unused"};
  } else {
    node.m_output_names = {top + "_unused0", top, top + "_unused1"};
    node.m_slice.points.push_back(static_cast<int32_t>(begin));
  }
  node.m_slice.points.push_back(static_cast<int32_t>(end));
  node.m_output_blobs.resize(node.m_output_names.size());
  node.m_output_data.resize(node.m_output_names.size());
}

bool CheckBnParamRange(const OpNode& node, const std::string& layer_name, uint32_t compile_mode) {
  // In the mixed mode the name decides, so the caller must pass it with its "_hp" still in place.
  const bool is_16_bit =
      compile_mode == kCompileMode16Bit ||
      (compile_mode == kCompileModeMixed && HasMarker(layer_name, kHighPrecisionMarker));
  const double limit = is_16_bit ? UINT16_MAX : UINT8_MAX;
  return Log2Range(node.m_bn.mean_data) <= limit && Log2Range(node.m_bn.var_data) <= limit;
}

}  // namespace tarlen
