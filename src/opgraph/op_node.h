// The node of the op graph: one per layer, and one per step that a pass inserts. Every stage of the
// compiler reads what the stages before it wrote here. A node owns its blobs and arrays; its links
// to other nodes only borrow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "global/compile_config.h"
#include "global/status.h"
#include "global/switches.h"
#include "opgraph/blob.h"
#include "opgraph/debug_info.h"
#include "opgraph/float_values.h"
#include "opgraph/layer_params.h"
#include "opgraph/modes.h"
#include "opgraph/op_type.h"
#include "opgraph/output_array.h"

namespace tarlen {

// The batch number of a node that runs once per batch item, compiled for the largest batch; all
// others have 1.
inline constexpr int32_t kBatchModeNum = kMaxBatchNum;

// Where one parameter item of a node lies among the node's packed parameters.
struct ParamSegment {
  int32_t node_id = 0;
  bool is_inner_product = false;
  int32_t offset = 0;
  int32_t size = 0;

  bool operator==(const ParamSegment&) const = default;
};

// What the memory manager's self-check has seen of a node.
struct MemoryCheck {
  int32_t alloc_checks = 0;  // consumers whose allocation check has counted this node
  int32_t use_checks = 0;    // consumers that have used the output
  bool released = false;
  bool alloc_checked = false;
};

class OpNode {
 public:
  OpNode();
  OpNode(std::string name, OpType op_type);

  // The copy has its own blobs and arrays, and links to the same neighbours. Move the weights out
  // first where they need not be copied.
  OpNode(const OpNode& other);
  ~OpNode();

  const std::string& GetName() const { return m_name; }
  void SetName(std::string name) { m_name = std::move(name); }
  OpType GetOpType() const { return m_op_type; }
  void SetOpType(OpType op_type) { m_op_type = op_type; }

  // Where a memory-to-memory input lies in the input buffer, as the producer's block node sets it:
  // true in the ping half (half 0), false in the pong half (half 1).
  bool GetM2MPingFlag() const { return m_m2m_ping_flag; }
  void SetM2MPingFlag(bool ping) { m_m2m_ping_flag = ping; }

  // The output is a list of boxes whose length is known only at run time: that of a Sort, NMS or
  // FilterBox node, and of the nodes built behind one.
  bool IsVarLengthOutput() const { return m_var_length_output; }
  void SetVarLengthOutput(bool var_length) { m_var_length_output = var_length; }

  // A report node that reports its input as boxes.
  bool IsBboxReport() const { return m_bbox_report; }
  void SetBboxReport(bool bbox_report) { m_bbox_report = bbox_report; }

  template <typename... Types>
  bool IsOneOf(Types... types) const {
    return ((m_op_type == types) || ...);
  }
  bool IsActivationOp() const;
  bool IsRoiPoolingOp() const;
  bool IsRecurrentOp() const;
  bool IsDetectionOp() const;

  // Whether the node's block applies a merged activation itself, or needs a node for it.
  bool IsAfMergeableOp() const;
  bool IsAfSeparateOp() const { return !IsAfMergeableOp(); }

  bool IsPermute0231() const;
  bool IsPermute0312() const;
  bool HasTwoInputs() const { return m_input_blobs.size() == 2; }
  bool HasMultipleInputs() const { return m_input_blobs.size() > 1; }
  bool IsReported() const { return m_report_flag != ReportFlag::kNone; }
  bool IsBatchNode() const { return m_batch_num == kBatchModeNum; }
  // The node takes all pictures of a batch at once, between the batch loops of the others.
  bool TakesWholeBatch() const;

  // Blob::GetDimType of one blob. A missing blob is logged, and counts as a tensor.
  int32_t GetInputDimType(size_t index) const;
  int32_t GetOutputDimType(size_t index) const;

  // The name and type, then a line for each input and output.
  std::string ToString() const;

  // Makes `data` the values of a weight blob times `scale`. Both refuse a blob without values.
  static Status CopyBlobData(FloatValues values, std::vector<double>& data, double scale = 1.0);
  Status CopyNormalizeScale(FloatValues values);

  // Places parameter items of these byte sizes one after another, each aligned.
  void SetParamSegments(std::span<const int32_t> sizes);

  // ---- Identity and links ----

  int32_t m_id = 0;      // in execution order: a producer directly before has an id one less
  int32_t m_net_id = 0;  // the segment
  std::vector<std::string> m_input_names;   // the bottoms, one per input blob
  std::vector<std::string> m_output_names;  // the tops, one per output blob
  std::vector<OpNode*> m_prev_nodes;        // the producer of each input
  std::vector<OpNode*> m_next_nodes;        // the consumers of all outputs

  // The producers outside the links: the node that an inserted data node stands for, or the
  // Proposal that feeds an ROI layer.
  std::vector<OpNode*> m_source_nodes;

  // The inner products that carry the weights of an LSTM or RNN. They are in no node list, and a
  // copy of the node shares them.
  std::vector<std::shared_ptr<OpNode>> m_recurrent_sub_nodes;

  bool m_input_op = false;    // a network input, or the data node of a recurrent sub-node
  bool m_cpu_flag = false;    // runs on the host CPU
  bool m_split_flag = false;  // the network is cut here: a CPU or Custom layer
  ReportFlag m_report_flag = ReportFlag::kNone;
  ReportFormat m_format = ReportFormat::kVector;  // of a report node
  int32_t m_input_index = 0;   // the rank of an input among inputs, of a report among reports
  int32_t m_input_order = -1;  // the network input in whose branch the node lies
  int32_t m_origin_input_order = -1;  // the same, as first assigned

  int32_t m_batch_num = 1;         // kBatchModeNum for a node that can run once per batch item
  int32_t m_batch_mode = 1;        // of an input or report: kBatchModeNum when compiled for a batch
  bool m_recurrent_input = false;  // an input or report of a recurrent network
  bool m_loads_sequence_lengths = false;  // the input that brings them for the whole segment
  bool m_recurrent_output_flag = false;   // the data is a recurrent output other than the first

  // ---- Shape ----

  std::vector<Blob> m_input_blobs;
  std::vector<Blob> m_output_blobs;
  int32_t m_input_num = 1;
  int32_t m_input_channel = 0;
  int32_t m_input_height = 0;
  int32_t m_input_width = 0;
  int32_t m_output_num = 1;
  int32_t m_output_channel = 0;  // from the import on, the num_output of a layer that has one
  int32_t m_output_height = 0;
  int32_t m_output_width = 0;
  uint32_t m_input_data_size = 0;           // c * h * w
  uint32_t m_output_data_size = 0;          // c * h * w
  uint32_t m_aligned_input_data_size = 0;   // bytes of one batch item with padded rows
  uint32_t m_aligned_output_data_size = 0;  // likewise
  BondType m_bond_type = BondType::kBond1;
  int32_t m_align_bytes = static_cast<int32_t>(g_internal_align_bytes);  // of a row in DDR

  // ---- The window of a convolution or pooling ----

  int32_t m_kernel_h = 0;
  int32_t m_kernel_w = 0;
  int32_t m_stride_h = 1;
  int32_t m_stride_w = 1;
  int32_t m_pad_h = 0;  // on each side, as the description gives it
  int32_t m_pad_w = 0;
  int32_t m_pad_left = 0;  // as the accelerator applies it; a negative pad crops
  int32_t m_pad_right = 0;
  int32_t m_pad_up = 0;
  int32_t m_pad_down = 0;
  int32_t m_dilation_h = 1;
  int32_t m_dilation_w = 1;
  int32_t m_dilated_kernel_h = 0;  // (kernel - 1) * dilation + 1
  int32_t m_dilated_kernel_w = 0;
  int32_t m_group = 1;
  StrideMode m_stride_mode = StrideMode::kNone;  // chosen by the block node

  // ---- Weights ----

  std::vector<double> m_weight_data;  // released after calibration
  std::vector<double> m_bias_data;    // likewise
  int32_t m_weight_count = 0;         // the counts outlive the data
  int32_t m_bias_count = 0;
  bool m_has_bias = false;
  ActivationType m_af_type = ActivationType::kNone;  // applied to the result

  // ---- Calibration and quantisation ----

  std::vector<OutputArray> m_output_data;  // per output; empty while not needed
  bool m_calc_done = false;                // computed in the current reference run
  // The largest magnitude in each output array as it stands, once a reader has measured it.
  std::vector<std::optional<double>> m_output_magnitudes;

  CalcType m_calc_type = CalcType::kNone;
  DataBitMode m_data_bit_mode = DataBitMode::k32Bit;         // its producer stores in this width
  DataBitMode m_origin_data_bit_mode = DataBitMode::k32Bit;  // as set at import
  int32_t m_quant_code_bits = 8;                             // word length of the codes: 8 or 12
  int32_t m_quant_code_param = 4;                            // fraction bits of the deltas: 4 or 7

  int32_t m_data_delta = 0;             // of the data read, and so its producer's output delta
  std::vector<int32_t> m_input_deltas;  // one per input, in the order of m_prev_nodes
  bool m_delta_from_file = false;       // the data deltas were given, and are kept
  int32_t m_weight_delta = kDeltaNotSet;
  double m_data_delta_factor = 0.0;  // the real factors that the deltas stand for
  double m_weight_delta_factor = 0.0;

  // One code per weight, in the order of m_weight_data; the quantisers write every one.
  ForOverwriteVector<uint16_t> m_quant_weight;
  std::vector<int32_t> m_quant_bias;
  bool m_binary_ternary_weight = false;  // the codes take only three values

  int32_t m_dout_delta_a = 0;  // the output unit's factor, addend and mode
  int32_t m_dout_delta_b = 0;
  int32_t m_dout_beta = 1;

  // ---- Memory and code generation ----

  std::vector<uint64_t> m_input_addrs;   // in the temporary buffer, one per input
  std::vector<uint64_t> m_output_addrs;  // likewise, one per output
  uint32_t m_output_mem_size = 0;        // bytes reserved for the outputs
  uint32_t m_extra_buffer_addr = 0;      // the node's work area in the temporary buffer
  bool m_mem_released = false;           // given back, or not to be given back on its own
  MemoryCheck m_mem_check;

  std::vector<ParamSegment> m_param_segments;
  uint32_t m_para_len = 0;       // bytes of the packed parameters
  uint32_t m_compress_addr = 0;  // offset of the node's first entry in the compression index

  bool m_m2m_flag = false;  // the input comes straight from the producer, not through DDR
  std::vector<DebugInfo> m_debug_infos;

  // ---- Layer families ----

  PreprocessParams m_preprocess;
  InnerProductParams m_fc;
  PoolingParams m_pooling;
  SppParams m_spp;
  RoiParams m_roi;
  UpsampleParams m_upsample;
  PassThroughParams m_pass_through;
  ReluParams m_relu;
  EluParams m_elu;
  ThresholdParams m_threshold;
  ExpLogParams m_exp;
  ExpLogParams m_log;
  PowerParams m_power;
  SoftmaxParams m_softmax;
  EltwiseParams m_eltwise;
  ReductionParams m_reduction;
  BatchNormParams m_bn;
  ScaleParams m_scale;
  BiasParams m_bias;
  LrnParams m_lrn;
  NormalizeParams m_norm;
  MvnParams m_mvn;
  RecurrentParams m_recurrent;
  MatMulParams m_matmul;
  ConcatParams m_concat;
  SliceParams m_slice;
  FlattenParams m_flatten;
  ReshapeParams m_reshape;
  PermuteParams m_permute;
  ParameterParams m_parameter;
  CustomParams m_custom;
  DecBboxParams m_decbbox;
  DetectionParams m_detection;

 private:
  // Leaves the blobs with their old owner, which only the copy constructor mends.
  OpNode& operator=(const OpNode& other);

  std::string m_name;
  OpType m_op_type = OpType::kConvolution;
  bool m_m2m_ping_flag = true;
  bool m_var_length_output = false;
  bool m_bbox_report = false;
};

// Nodes in execution order.
using NodeList = std::vector<OpNode*>;

}  // namespace tarlen
