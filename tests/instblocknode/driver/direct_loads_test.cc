// A load that takes the output unit's results straight back into the input buffer names the
// registers of a load from memory too, and runs under the input buffer's row of the moment. The
// machine uses neither the source nor the offset registers in that mode, and the other layers' own
// rows stay in force under their loads of results, so the model of the machine cannot tell a wrong
// value there. The layers that set them say what they set: a row for each layer whose loads of
// results take registers or a row that it sets for them, with the values that its description
// gives.

#include <gmock/gmock.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "instblocknode/detection/detection_networks.h"
#include "support/compile.h"
#include "support/machine_model.h"
#include "support/segment_walk.h"

namespace tarlen {
namespace {

// What a layer's loads of results hold when they are issued: the two source registers and the
// offset register, whether the two sources are one register, whether both are the register that
// the store of results before the load names as its address, and the width and the pitch (in
// units of 16 bytes) of the lines of the input buffer's row in force, as the model of the machine
// has it from the table loads and the configuration settings before.
struct DirectLoad {
  uint32_t source0, source1, offset;
  bool one_source_register, sources_are_store_address;
  uint32_t line_bytes, pitch_units;
};

// The loads of results of a layer, and the output unit's rest bytes (in units of 16 bytes) in force
// at each of its stores of results into the input buffer.
struct DirectTraffic {
  std::vector<DirectLoad> loads;
  std::vector<uint32_t> store_rest_units;
};

// The units' results steer some programs; `unit_result` takes the program's roads to its loads.
DirectTraffic DirectTrafficOf(const CompiledNetwork& net, std::string_view name,
                              uint32_t unit_result) {
  WalkOptions options;
  options.unit_result = [unit_result](const Step&) -> Word { return unit_result; };
  Machine machine(net.TableRows());
  machine.Attach(options);
  const std::vector<const OpNode*> nodes = NodeOfEachPosition(net.Program());
  const OpNode& node = net.Node(name);
  DirectTraffic traffic;
  std::optional<GprId> store_address;
  options.on_step = [&, attached = options.on_step](const Step& step, std::span<const Word> ram) {
    attached(step, ram);
    if (nodes[step.position] != &node) return;
    if (const auto* store = step.inst->As<DataStoreInst>();
        store && store->output_mode == OUT_M2M_DIRECT_MODE) {
      traffic.store_rest_units.push_back(machine.Config(CONFIG_DOUT_REST_BYTE));
      store_address = store->des_addr;
    }
    const auto* load = step.inst->As<DataLoadInst>();
    if (!load || load->in_mode != IN_M2M_DIRECT_MODE) return;
    traffic.loads.push_back({.source0 = step.gprs.Value(load->src_ddr_addr0),
                             .source1 = step.gprs.Value(load->src_ddr_addr1),
                             .offset = step.gprs.Value(load->ddr_addr_offset),
                             .one_source_register = load->src_ddr_addr0 == load->src_ddr_addr1,
                             .sources_are_store_address = load->src_ddr_addr0 == store_address &&
                                                          load->src_ddr_addr1 == store_address,
                             .line_bytes = machine.Config(CONFIG_IBD_DIN_WIDTH),
                             .pitch_units = machine.Config(CONFIG_IBD_ALIGN_BYTES)});
  };
  options.record = false;
  EXPECT_EQ(net.WalkSegment(0, 1, options).fault, "");
  machine.Finish();
  EXPECT_EQ(machine.fault, "");
  return traffic;
}

// What a layer's description sets before its loads of results. A source left empty is a register
// of the layer's own whose value the description does not fix, but which it names as the address
// of the store of results before the load too; a row or rest bytes left empty are the layer's own
// for its transfers with memory, which stay in force.
struct LayerLoads {
  std::string text;
  const char* name;
  std::optional<uint32_t> source0, source1;
  bool one_source_register;
  uint32_t offset;
  std::optional<uint32_t> line_bytes, pitch_units;
  std::optional<uint32_t> rest_units;  // at the stores of results
  CompileSettings settings = {};
  // Sums of 0 take a reduction's roads to their loads, and a box unit keeps some boxes of 1000.
  uint32_t unit_result = 0;
};

TEST(DirectLoads, TakeTheRegistersAndTheRowThatTheirLayerSets) {
  // The inner product adds the sums of its input blocks and sends them through the vector unit
  // once more for its activation: its registers of the load hold 0, under the input buffer's row
  // of the accumulation, 65536 bytes a line, aligned to the node's 16 bytes: 4096 units apart. Its
  // store runs under the output unit's row of the partial sums with the rest bytes of the final
  // output, whose rows of 4 bytes an output on 16 have none.
  constexpr uint32_t kSumRowBytes = 65536, kSumRowUnits = kSumRowBytes / 16;
  // The upsampling switches the input buffer to lines of 16384 bytes, 1024 units apart, and the
  // output unit to no rest bytes, for its results; the copies of the nearest-neighbour road come
  // through the multiply-add template, whose source and offset registers hold 0, and the products
  // of the road with a mask through the node's own load, whose two sources are its scratch register
  // and whose offset is 0.
  const CompileSettings kBatch{.batch_num = 256};
  constexpr uint32_t kUpsampleLineBytes = 16384, kUpsampleLineUnits = 1024;
  const LayerLoads layers[] = {
      {"Input data 1x2049x1x1; InnerProduct fc num_output: 200; ReLU relu inplace", "fc", 0, 0,
       false, 0, kSumRowBytes, kSumRowUnits, 0, kBatch},
      {"Input data 1x2049x1x1; InnerProduct fc num_output: 40; Sigmoid sig inplace", "fc", 0, 0,
       false, 0, kSumRowBytes, kSumRowUnits, 0, kBatch},
      // On an alignment of 32 bytes the final rows of 40 outputs of a byte have a unit of rest, and
      // the partial sums' rows of 160 bytes none.
      {"Input data 1x2049x1x1; InnerProduct fc num_output: 40; Sigmoid sig inplace;"
       "InnerProduct f2 num_output: 4",
       "fc", 0, 0, false, 0, kSumRowBytes, kSumRowUnits, 1,
       CompileSettings{.batch_num = 256, .internal_stride = 32}},
      {"Input data 1x4x8x16; Convolution c num_output: 16 kernel_size: 1; Upsample a c scale: 2",
       "a", 0, 0, true, 0, kUpsampleLineBytes, kUpsampleLineUnits, 0},
      {"Input data 1x4x2x100; Convolution c num_output: 16 kernel_size: 1; Upsample a c scale: 2",
       "a", 0, 0, true, 0, kUpsampleLineBytes, kUpsampleLineUnits, 0},
      {"Input data 1x16x2x2; Convolution c num_output: 16 kernel_size: 1;"
       "Pooling a c -> a a_mask pool: MAX kernel_size: 2 stride: 2; Upsample up a a_mask scale: 2",
       "up", std::nullopt, std::nullopt, true, 0, kUpsampleLineBytes, kUpsampleLineUnits, 0},
      // The max-pooling mask sends its comparisons back with both sources its own register, under
      // lines of 4096 bytes 256 units apart and no rest bytes.
      {"Input data 1x16x2x2; Convolution c num_output: 16 kernel_size: 1;"
       "Pooling a c -> a a_mask pool: MAX kernel_size: 2 stride: 2; Upsample up a a_mask scale: 2",
       "pooling_mask_0_0", std::nullopt, std::nullopt, true, 0, 4096, 256, 0},
      // The LRN of five channels moves 0 into all three; those of three and seven, and the MVN,
      // name their scratch register twice with an offset of 0.
      {"Input data 1x5x4x4; Convolution c num_output: 5 kernel_size: 1;"
       "LRN a c local_size: 5 k: 2 beta: 0.5",
       "a", 0, 0, false, 0},
      {"Input data 1x5x4x4; Convolution c num_output: 5 kernel_size: 1;"
       "LRN a c local_size: 3 k: 2 beta: 0.5",
       "a", std::nullopt, std::nullopt, true, 0},
      {"Input data 1x9x4x4; Convolution c num_output: 9 kernel_size: 1;"
       "LRN a c local_size: 7 k: 2 beta: 0.5",
       "a", std::nullopt, std::nullopt, true, 0},
      {"Input data 1x5x4x4; Convolution c num_output: 5 kernel_size: 1; MVN a c eps: 1e-9", "a",
       std::nullopt, std::nullopt, true, 0},
      // The absolute values of a reduction come back through its scratch register, offset 0.
      {"Input data 1x4x300x33; Convolution c num_output: 4 kernel_size: 1;"
       "Reduction a axis: 3 operation: ASUM coeff: 0.5",
       "a", std::nullopt, std::nullopt, true, 0},
      // The gates of an LSTM and of an RNN come back with 0 in all three.
      {"Input data 3x1x4; LSTM lstm num_output: 5", "lstm", 0, 0, false, 0},
      {"Input data 3x1x4; RNN rnn num_output: 5", "rnn", 0, 0, false, 0},
      // The threshold and the scale of a vector name a register of their own twice, offset 0; the
      // normalize's scaling stage sets 0 into the three registers before its positions.
      {"Input data 1x4x8x8; Convolution p num_output: 4 kernel_size: 1;"
       "Threshold a threshold: 0.5; Convolution c num_output: 2 kernel_size: 1",
       "a", std::nullopt, std::nullopt, true, 0},
      {"Input data 1x1x2x2; InnerProduct fc num_output: 100; Scale a bias_term: true", "a",
       std::nullopt, std::nullopt, true, 0},
      {"Input data 1x16x17x16; Convolution c num_output: 16 kernel_size: 1;"
       "Normalize a across_spatial: false; Convolution b num_output: 2 kernel_size: 1",
       "a", 0, 0, false, 0},
      // The box decoding names its register of 0 three times.
      {Chain("Input deltas 1x1x4x16; Input scores 1x2x1x16; ",
             "DetectionOutput p deltas scores | num_anchors: 16 num_classes: 2 num_coords: 4 ",
             "calc_mode: 4 share_location: true share_variance: true "
             "variance: [0.1, 0.1, 0.2, 0.2]"),
       "p_decbbox_0", 0, 0, true, 0, std::nullopt, std::nullopt, std::nullopt, DetectionSettings(),
       1000},
  };
  for (const LayerLoads& layer : layers) {
    SCOPED_TRACE(layer.text);
    const CompiledNetwork net(layer.text, layer.settings);
    ASSERT_EQ(net.status, kOk) << net.workspace.Errors();
    const DirectTraffic traffic = DirectTrafficOf(net, layer.name, layer.unit_result);
    const std::vector<DirectLoad>& loads = traffic.loads;
    ASSERT_FALSE(loads.empty());
    ASSERT_FALSE(traffic.store_rest_units.empty());
    if (layer.rest_units) {
      for (const uint32_t rest : traffic.store_rest_units) EXPECT_EQ(rest, *layer.rest_units);
    }
    for (size_t k = 0; k < loads.size(); ++k) {
      SCOPED_TRACE(testing::Message() << "load " << k);
      const DirectLoad& load = loads[k];
      if (layer.source0) {
        EXPECT_EQ(load.source0, *layer.source0);
      }
      if (layer.source1) {
        EXPECT_EQ(load.source1, *layer.source1);
      }
      if (!layer.source0 && !layer.source1) {
        EXPECT_TRUE(load.sources_are_store_address);
      }
      if (layer.one_source_register) {
        EXPECT_TRUE(load.one_source_register);
      }
      EXPECT_EQ(load.offset, layer.offset);
      if (layer.line_bytes) {
        EXPECT_EQ(load.line_bytes, *layer.line_bytes);
        EXPECT_EQ(load.pitch_units, *layer.pitch_units);
      }
    }
  }
}

}  // namespace
}  // namespace tarlen
