// The failures of the post-optimiser.
#pragma once

#include "global/log.h"
#include "global/status.h"
#include "opgraph/op_node.h"

namespace tarlen {

// The values are distinct but not contiguous: 0x90001 is followed by 0x90003. A new failure needs
// a value that no other line here has, or callers could not tell the two apart.
inline constexpr Status kNoNodes{0x90001};
inline constexpr Status kUnreadInput{0x90003};
inline constexpr Status kInputListSizeError{0x90004};
inline constexpr Status kUnknownTop{0x90005};
inline constexpr Status kTooManyInputs{0x90007};
inline constexpr Status kConcatRearrangeError{0x90008};
inline constexpr Status kSplitRearrangeError{0x90009};
inline constexpr Status kConcatBitModeError{0x9000A};
inline constexpr Status kImageBondTypeError{0x9000B};
inline constexpr Status kTooManyReports{0x9000D};
inline constexpr Status kPoolingMaskError{0x9000E};
inline constexpr Status kRecurrentWithRoi{0x90010};
inline constexpr Status kRecurrentWithHostLayer{0x90011};
inline constexpr Status kProducerBehindConsumer{0x90013};
inline constexpr Status kBrokenLink{0x90015};
inline constexpr Status kSequenceRearrangeError{0x9001A};
inline constexpr Status kEmptyOutput{0x9001B};
inline constexpr Status kReportFormatError{0x9001C};
inline constexpr Status kDecBboxInputError{0x9001D};

// The caller chooses the code, so that the same check on different lists can be told apart by its
// status. A list with at least one node gives kOk and logs nothing.
inline Status CheckNodeVecEmpty(const NodeList& nodes, Status failure) {
  return nodes.empty() ? LOG_FAILURE(failure, "node vec is empty error!\n") : kOk;
}

// Tests nothing itself: the caller has already found the link broken, and returns this result as
// its own failure.
inline Status RefuseBrokenLink(const OpNode& producer, const OpNode& consumer) {
  return LOG_FAILURE(kBrokenLink, "node %s outputShape is not link to %s\n",
                     producer.GetName().c_str(), consumer.GetName().c_str());
}

}  // namespace tarlen
