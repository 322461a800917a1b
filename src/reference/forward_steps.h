// The steps that the forwards share: checking the node, finding its inputs and making room for its
// outputs.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "global/status.h"
#include "opgraph/op_node.h"
#include "reference/math/elementwise.h"

namespace tarlen {

inline constexpr Status kNullObject{0x80001};
inline constexpr Status kShapeMismatch{0x80013};
inline constexpr Status kBlobCountError{0x80015};
inline constexpr Status kUnsupportedProducer{0x80026};
inline constexpr Status kNullArray{0x8F001};

// The bound of a layer that takes any number of inputs or outputs.
inline constexpr int32_t kMaxBlobNum = 2048;

// Checks the numbers of producers and of outputs.
Status BlobsCheck(const OpNode& node, int32_t in_min, int32_t in_max, int32_t out_min,
                  int32_t out_max);

// What a layer asks of its producers.
enum class Needs {
  kData,        // refuses Proposal and MatMul
  kFeatureMap,  // refuses InnerProduct and SPPPooling too
};

struct ProducerGuard {
  Needs needs;
  const char* message;
  Status status = kUnsupportedProducer;
};

// The guard of the layers that have no message of their own.
inline constexpr ProducerGuard kDefaultGuard{
    Needs::kData, "proposal or matmul layer is before exp layer error!\n"};

Status CheckProducers(const OpNode& node, const ProducerGuard& guard);
// The same for the first producer alone, if there is one.
Status CheckFirstProducer(const OpNode& node, const ProducerGuard& guard);

// Exactly one producer, which passes the guard, and one output.
Status CheckSingleInput(const OpNode& node, const ProducerGuard& guard);

// One input of a node. All three belong to the producer.
struct Edge {
  const Blob* blob;
  Values data;  // empty when the producer was not computed
  OpNode* node;
};

// Makes `edges` one edge for each input name, in their order.
Status InputEdges(const OpNode& node, std::vector<Edge>& edges);

// The data of the first edge; empty when there is none.
Status FirstInput(const OpNode& node, ConstValues& input);

// Refuses an array that is missing or holds fewer values than a kernel is about to read.
Status RequireValues(ConstValues values, int64_t count);

// Refuses an array size below 1, or beyond what a blob can count.
Status CheckAllocationSize(int64_t count);

// Makes output `index` an array of `count` zeros.
Status AllocateOutput(OpNode& node, int64_t count, size_t index = 0);

// The same for a forward that writes every value before reading any: they are left unset, and an
// array handed on from another node still holds that node's values.
Status AllocateOutputForOverwrite(OpNode& node, int64_t count, size_t index = 0);

// Fails with `status` unless every factor is positive and their product at most INT32_MAX.
Status CheckNegativeNum(std::initializer_list<int64_t> factors, Status status);

// Unless `holds`, fails with `status` and a message that names the layer and the problem.
Status CheckLayer(const OpNode& node, bool holds, Status status, const char* problem);

// Adds the node's bias, if it has one, to its output channels of `inner` values each. A bias of
// another size than the channel count fails as CheckLayer does.
Status AddBias(OpNode& node, size_t inner, Status status, const char* problem);

// The bias that AddBias adds, one value for each output channel, or none.
Status BiasOf(const OpNode& node, Status status, const char* problem, ConstValues& bias);

// Keeps the largest magnitude of the node's first output, measured as it was written, for the
// readers that would measure it.
void KeepOutputMagnitude(OpNode& node, double magnitude);

struct ForwardIo {
  ConstValues input;
  Values output;
};

// Opens a forward of one input and one output: the output is zeros in the size of its blob, and the
// input is the producer's whole array, for the caller to check with RequireValues.
Status OpenForward(OpNode& node, const ProducerGuard& guard, ForwardIo& io);

// The same, for a layer whose output has the length of its input and is written whole: the input
// is cut to that length, and the output is left unset.
Status OpenElementwiseForward(OpNode& node, const ProducerGuard& guard, ForwardIo& io);

}  // namespace tarlen
