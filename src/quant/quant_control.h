// Calibration: runs the network in double precision over sample inputs, and leaves in every node
// its bit modes, aligned sizes, deltas, and the codes of its weights and biases.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "global/compile_config.h"
#include "global/status.h"
#include "opgraph/op_node.h"
#include "quant/forward_pass.h"
#include "quant/input_data.h"
#include "reference/forward.h"

namespace tarlen {

class QuantControl : public ForwardContext {
 public:
  // Borrows `config` and `lists`, which have one entry for each input node in all their lists.
  QuantControl(const CompileConfig& config, const ImageLists& lists, RgbOrder rgb_order);

  // Calibrates once, on `count` samples. Afterwards all deltas have 7 fraction bits, and no node
  // holds outputs, weights or biases as doubles.
  Status InferenceForward(const NodeList& nodes, const NodeList& input_nodes, uint32_t count);

  // For each input, minus the means of its channels; empty for one that is no image.
  const std::vector<std::vector<double>>& RoundMeanDatas() const { return m_round_mean_datas; }

  Status UpdateIo(std::span<OpNode* const> nodes) override;
  Status WeightQuantization(OpNode& node) override;
  Status BiasQuantization(OpNode& node) override;

 private:
  Status QuantizeAllWeights(const NodeList& nodes);
  Status PreprocessAndForward(const NodeList& nodes, const NodeList& input_nodes);
  Status RunPass(const NodeList& nodes, const NodeList& input_nodes, SampleIndex sample,
                 MapArrays& arrays);
  Status DataPreprocess(size_t input, OpNode& node, SampleIndex sample);
  Status DoBiasQuant(const NodeList& nodes);
  Status DoBnScaleQuant(const NodeList& nodes);

  const CompileConfig& m_config;
  std::vector<std::unique_ptr<InputData>> m_inputs;
  std::vector<std::vector<double>> m_round_mean_datas;
};

}  // namespace tarlen
