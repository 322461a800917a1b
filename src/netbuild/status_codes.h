// The status codes that the import and the network assembly share, and the form of their messages.
#pragma once

#include "global/log.h"
#include "global/status.h"

namespace tarlen {

inline constexpr Status kMissingNetworkError{0x40001};
inline constexpr Status kInputLayerError{0x40004};
inline constexpr Status kConvolutionError{0x40005};
inline constexpr Status kPoolingError{0x40006};
inline constexpr Status kInnerProductError{0x40008};
inline constexpr Status kConcatError{0x40009};
inline constexpr Status kEltwiseError{0x4000B};
inline constexpr Status kSliceError{0x4001A};
inline constexpr Status kBatchNormError{0x4001B};
inline constexpr Status kReductionError{0x4001D};
inline constexpr Status kUnsupportedLayerError{0x4001E};
inline constexpr Status kEmptyListError{0x4001F};
inline constexpr Status kWeightsError{0x40020};
inline constexpr Status kConnectionError{0x40022};
inline constexpr Status kRecurrentError{0x40024};
inline constexpr Status kMatMulError{0x40027};
inline constexpr Status kSppError{0x4002B};
inline constexpr Status kDetectionError{0x40033};

inline Status RefuseEmptyArray() {
  return LOG_FAILURE(kAllocationFailure, "Alloc failure:_size <= 0. \n");
}

}  // namespace tarlen

// Logs an error that begins with the node's name, and gives `status`.
#define LAYER_FAILURE(status, node, format, ...)   \
  LOG_FAILURE(status, "layer name: [%s]. " format, \
              (node).GetName().c_str() __VA_OPT__(, ) __VA_ARGS__)

#define LAYER_WARNING(node, format, ...) \
  LOG_WARNING("layer name: [%s]. " format, (node).GetName().c_str() __VA_OPT__(, ) __VA_ARGS__)
