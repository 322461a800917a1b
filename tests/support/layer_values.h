// A layer's program on the model of the machine, and the reference forward of the same inputs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "instblocknode/framework/op_block_node.h"
#include "reference/forward.h"
#include "support/machine_model.h"

namespace tarlen {

struct LayerInput {
  MapInMemory map;
  std::vector<double> values;
};

// How a layer's data of this width lies in the temporary buffer.
Format FormatOf(DataBitMode mode);

// Values that `format` holds with `delta`, of both signs, from about 0.2 to 40 in magnitude.
std::vector<double> RandomValues(std::mt19937& random, size_t count, Format format, int32_t delta);

// A step whose result the description leaves open, as a test expects an output element to come
// from it, and what the linear steps after it apply: the element is `factor` times its result
// plus `addend`.
struct OpenedStep {
  std::string what;  // as the machine names it, "an exponent"
  bool relu = false;
  std::string other = {};  // where not empty, what made the step's second operand
  double factor = 1, addend = 0;
  // Where not empty, the numbers that the step must have kept: the bounds and range of a lookup,
  // the slope of a rectifier, the AF type and the row's fields of the output unit's activation.
  std::vector<int64_t> numbers = {};
};

// Expects every element of the map to have been stored once, in the map's format, from the steps
// of `chain`, the step applied last first, each made of the first operand of the one before, the
// first of which took `operands` (words) within `slack`: what the stores take after those steps is
// an unknown, and must be that element's. The linear steps between them are compared as a whole.
// Where not `once`, a layer may have stored an element before, and its last store is compared.
void ExpectMapFrom(const Machine& machine, const MapInMemory& map,
                   std::span<const OpenedStep> chain, std::span<const double> operands,
                   double slack, bool once = true);

// Expects the stores of `walk` to write each byte of the map's elements once for each of `items`
// batch items, item k's map `item_bytes` after the first's, and nothing from the map's address on
// outside the items' planes, whose padding they may write; each of the engines' planes of a store
// counts. Where the engines' values are left open, this shows that a layer that runs its batch
// items itself leaves, on the roads between items, no element of an item unwritten.
void ExpectWrittenOnce(const Walk& walk, const MapInMemory& map, uint32_t items,
                       uint64_t item_bytes);

// Gives the node's producers the inputs, in their order, as their outputs, and runs the forward,
// which must succeed. Returns its outputs, or the first.
std::vector<std::vector<double>> ReferenceOutputs(OpNode& node, std::span<const LayerInput> inputs,
                                                  ForwardFunction forward);
std::vector<double> ReferenceOutput(OpNode& node, std::span<const LayerInput> inputs,
                                    ForwardFunction forward);

// Generates the block, walks it and runs the walk on the machine with the inputs in its memory.
// Gives null where that fails, and the failure to the test.
std::unique_ptr<Machine> RunOnMachine(OpBlockNode& block, std::span<const LayerInput> inputs);
// The same for blocks whose programs run one after the other, as the driver joins them.
std::unique_ptr<Machine> RunOnMachine(std::span<OpBlockNode* const> blocks,
                                      std::span<const LayerInput> inputs);
// The same with the walk's own options, such as what the host leaves in GPR RAM; gives the walk to
// `walked` where it is not null, and the machine to `prepare` before it runs.
std::unique_ptr<Machine> RunOnMachine(std::span<OpBlockNode* const> blocks,
                                      std::span<const LayerInput> inputs, WalkOptions options,
                                      Walk* walked = nullptr,
                                      const std::function<void(Machine&)>& prepare = {});

}  // namespace tarlen
