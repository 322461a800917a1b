// Whole networks with a matrix product, a row for each road through its generator. The walk follows
// the rows of A and B: every block of A must meet every row of B once, in order, and compute each
// group from the half of the parameter RAM that no load in flight writes. Every network runs on the
// model of the machine too.

#include <gmock/gmock.h>

#include <array>
#include <set>
#include <string>
#include <vector>

#include "instblocknode/recurrent/matrix_block_node.h"
#include "support/compile.h"
#include "support/kernel_reads.h"
#include "support/segment_walk.h"

namespace tarlen {
namespace {

std::string MatMul(uint32_t m, uint32_t n, uint32_t k) {
  const std::string a = std::to_string(m), b = std::to_string(n), w = std::to_string(k);
  return "Input a 1x1x" + a + "x" + w + "; Input b 1x1x" + b + "x" + w +
         "; MatMul mm a b dim_1: " + a + " dim_2: " + w + " dim_3: " + b;
}

const MatrixBlockNode& MatrixBlock(const CompiledNetwork& net) {
  for (const auto& block : net.Program().blocks) {
    if (const auto* matrix = dynamic_cast<const MatrixBlockNode*>(block.get())) return *matrix;
  }
  throw std::out_of_range("no matrix product");
}

// One run of the body: the block of A that it loads, where its rows of C go, the rows of B that it
// loads, those that its calculations compute, and the byte lanes that its pad loads fill.
struct BlockRun {
  uint32_t a_addr = 0, rows = 0, c_addr = 0;
  std::vector<uint32_t> loaded, computed;
  std::set<uint32_t> pad_lanes;
};

std::vector<BlockRun> RunsOf(const CompiledNetwork& net, const Walk& walk) {
  const OpNode& node = net.Node("mm");
  const MatrixPlan& plan = MatrixBlock(net).GetPlan();
  const std::vector<const OpNode*> nodes = NodeOfEachPosition(net.Program());
  std::array<std::vector<uint32_t>, 2> banks;
  std::array<bool, 2> in_flight{};
  std::optional<uint32_t> calc_rows;
  std::vector<BlockRun> runs;
  for (const Step& step : walk.steps) {
    if (nodes[step.position] != &node) continue;
    const Registers& g = step.gprs;
    if (const auto* load = step.inst->As<DataLoadInst>()) {
      if (load->in_mode == IN_INTER_TEMP_MODE) {
        runs.push_back(
            {.a_addr = *g[load->src_ddr_addr0], .rows = *g[load->data_len] / plan.data_ddr_length});
      } else {
        const uint32_t start = load->mask_start.to_ulong();
        for (uint32_t lane = start; lane < start + load->mask.to_ulong(); ++lane)
          runs.back().pad_lanes.insert(lane);
        EXPECT_EQ(*g[load->des_ram_addr], plan.input_width * (plan.is_16bit ? 2 : 1) / 16 * 32);
        EXPECT_EQ(*g[load->data_len], runs.back().rows * (plan.is_16bit ? 2 : 1));
      }
    } else if (const auto* store = step.inst->As<DataStoreInst>()) {
      runs.back().c_addr = *g[store->des_addr];
      EXPECT_EQ(*g[store->batch_num], runs.back().rows);
    } else if (const auto* para = step.inst->As<ParaLoadInst>()) {
      const uint32_t bank = *g[para->des_ram_addr];
      const uint32_t row = (*g[para->src_ddr_addr] - plan.input_b_low) / plan.StrideB();
      if (para->engine == 0) banks.at(bank).clear();
      banks.at(bank).push_back(row);
      runs.back().loaded.push_back(row);
      in_flight.at(bank) = true;
    } else if (const auto* wait = step.inst->As<WaitUntilInst>()) {
      if ((wait->bit_list & Bits(FLAG_REG_PARA_LOAD_PING_DONE)).any()) in_flight[0] = false;
      if ((wait->bit_list & Bits(FLAG_REG_PARA_LOAD_PONG_DONE)).any()) in_flight[1] = false;
    } else if (const auto* calc = step.inst->As<IPCalcInst>()) {
      calc_rows = *g[calc->m_data_len_reg];
      EXPECT_EQ(*g[calc->m_batch_num_reg], runs.back().rows);
    } else if (const auto* read = step.inst->As<ParaReadInst>()) {
      const uint32_t bank = *g[read->src_ram_addr0] & 1;
      EXPECT_FALSE(in_flight[bank]) << "a read of the half that a load is filling";
      if (calc_rows) {
        const std::vector<uint32_t>& rows = banks[bank];
        runs.back().computed.insert(runs.back().computed.end(), rows.begin(),
                                    rows.begin() + std::min<size_t>(*calc_rows, rows.size()));
      }
      calc_rows.reset();
    }
  }
  return runs;
}

struct MatrixRoad {
  uint32_t m, n, k;
  CompileSettings settings = {};
  uint32_t blocks;
};

const CompileSettings k16Bit{.compile_mode = 1};
const MatrixRoad kRoads[] = {
    {8, 4, 48, {}, 1},       // one group, no pad lanes
    {8, 8, 50, {}, 1},       // two groups, pad lanes
    {8, 12, 50, {}, 1},      // a middle group
    {20, 20, 33, {}, 1},     // middle groups in a loop
    {257, 8, 50, {}, 2},     // two blocks of A
    {15, 4, 16, {}, 1},      // no lane test holds
    {17, 4, 13, k16Bit, 2},  // two blocks, pad lanes of two bytes
    {40, 5, 40, k16Bit, 3},  // eight groups of one row, no pad lanes
    {3, 4, 8, k16Bit, 1},    // a row of one line
    {5, 4, 35, k16Bit, 1},   // pad lanes in the fifth line of a row
};

TEST(MatrixNetworks, EveryBlockOfRowsMeetsEveryRowOfB) {
  for (const MatrixRoad& road : kRoads) {
    SCOPED_TRACE(MatMul(road.m, road.n, road.k));
    const CompiledNetwork net(MatMul(road.m, road.n, road.k), road.settings);
    ASSERT_NO_FATAL_FAILURE(net.ExpectSound({}, ModelRun::kFull));
    const MatrixPlan& plan = MatrixBlock(net).GetPlan();
    const Walk walk = net.WalkSegment();
    ASSERT_EQ(walk.fault, "");
    const std::vector<BlockRun> runs = RunsOf(net, walk);
    ASSERT_EQ(runs.size(), road.blocks);

    std::vector<uint32_t> all_rows(plan.output_channel);
    for (uint32_t row = 0; row < all_rows.size(); ++row) all_rows[row] = row;
    const uint32_t unit = plan.is_16bit ? 2 : 1;
    const uint32_t pad_from = road.k * unit % 16;
    std::set<uint32_t> pad_lanes;
    for (uint32_t lane = pad_from; pad_from != 0 && lane < 16; ++lane) pad_lanes.insert(lane);
    uint32_t rows = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(runs[i].a_addr, plan.input_a_low + rows * plan.data_ddr_length);
      EXPECT_EQ(runs[i].c_addr, plan.output_addr + rows * plan.output_row_bytes);
      EXPECT_EQ(runs[i].loaded, all_rows);
      EXPECT_EQ(runs[i].computed, all_rows);
      EXPECT_EQ(runs[i].pad_lanes, pad_lanes);
      rows += runs[i].rows;
    }
    EXPECT_EQ(rows, road.m);
  }
}

// Each group of rows of B is loaded into a half of the parameter RAM, one row to an engine's bank,
// in lines of 16 bytes from line 0; the group's calculation reads it from there once it has
// arrived, as the reads of an inner product take a load of four outputs (of one in 16 bit) with no
// bias. A row of B takes K bytes in 8 bit and 2K in 16 bit, rounded up to 16. In 8 bit the middle
// groups carry the bank word of their reads on from one group to the next, the others start at 0;
// the single read of 16 bit takes the whole group.
TEST(MatrixNetworks, ReadsEachGroupOfBFromTheLinesItWasLoadedInto) {
  constexpr uint32_t kBankStep = 1u << 29;
  for (const MatrixRoad& road : kRoads) {
    SCOPED_TRACE(MatMul(road.m, road.n, road.k));
    const CompiledNetwork net(MatMul(road.m, road.n, road.k), road.settings);
    ASSERT_NO_FATAL_FAILURE(net.ExpectSound({}, ModelRun::kFull));
    const Walk walk = net.WalkSegment();
    ASSERT_EQ(walk.fault, "");
    const std::vector<const OpNode*> nodes = NodeOfEachPosition(net.Program());
    const OpNode& node = net.Node("mm");
    const std::vector<KernelCalc> calcs =
        KernelCalcs(walk, [&](const Step& step) { return nodes[step.position] == &node; });

    const bool is_16bit = road.settings.compile_mode == k16Bit.compile_mode;
    const uint32_t row_bytes = ((is_16bit ? 2 * road.k : road.k) + 15) / 16 * 16;
    // The rows of A that a block takes: as many as 16 KiB hold, in sixteens, up to 256; 16 in
    // 16 bit.
    const uint32_t block_rows = is_16bit ? 16 : std::min(16384 / row_bytes * 16, 256u);
    const uint32_t group = is_16bit ? 1 : 4, outputs = (road.n + 3) / 4 * 4;
    const uint32_t groups = (outputs + group - 1) / group;
    ASSERT_EQ(calcs.size(), road.blocks * groups);
    ASSERT_EQ((road.m + block_rows - 1) / block_rows, road.blocks);
    for (size_t k = 0; k < calcs.size(); ++k) {
      SCOPED_TRACE(k);
      const uint32_t g = k % groups, block = k / groups;
      const uint32_t rows = std::min(block_rows, road.m - block * block_rows);
      const KernelCalc& calc = calcs[k];
      EXPECT_TRUE(calc.arrived) << "read before it arrived";
      EXPECT_EQ(calc.outputs, g + 1 < groups ? group : outputs - (groups - 1) * group);
      std::vector<KernelRead> reads = BankedReads(row_bytes, group, 0, calc.ram, rows);
      for (KernelRead& read : reads) {
        if (is_16bit) {
          read.reuse = 1;
          read.is_16bit = true;
        } else if (groups >= 3 && g + 2 < groups) {
          read.addr1 = g * kBankStep;
        }
      }
      EXPECT_EQ(calc.reads, reads);
    }
  }
}

// An input that the product reads first is planned for the product's rows of four, and a later
// reader of the same map takes the bytes that the input wrote.
TEST(MatrixNetworks, AnInputReadFirstByTheProductMayHaveOtherReaders) {
  for (const uint32_t compile_mode : {0u, kCompileMode16Bit}) {
    SCOPED_TRACE(compile_mode);
    const CompiledNetwork net(MatMul(3, 9, 256) + "; Convolution c b num_output: 2 kernel_size: 1",
                              {.compile_mode = compile_mode});
    ASSERT_NO_FATAL_FAILURE(net.ExpectSound({}, ModelRun::kFull));
    const Walk walk = net.WalkSegment();
    const std::vector<Transfer> written = net.TransfersOf("b", walk);
    ASSERT_EQ(written.size(), 1u);
    for (const Transfer& read : net.TransfersOf("c", walk)) {
      if (read.is_store) continue;
      EXPECT_EQ(read.address, written[0].address);
      EXPECT_EQ(read.bytes, written[0].bytes);
    }
  }
}

// The product reads its second input in blocks of four rows, and so past the last of nine. The
// input has room for the rows that it reads past whichever of its readers comes first: behind a
// convolution that reads it first, the walk would name a read that leaves the input's memory.
TEST(MatrixNetworks, TheProductReadsPastTheLastRowOfItsSecondInput) {
  constexpr uint32_t kRowBytes = 256, kRows = 9, kRowsRead = 12;
  const std::string convolution = "Convolution c b num_output: 2 kernel_size: 1";
  for (const std::string& text :
       {MatMul(3, kRows, kRowBytes) + "; " + convolution,
        "Input b 1x1x9x256; " + convolution +
            "; Input a 1x1x3x256; MatMul mm a b dim_1: 3 dim_2: 256 dim_3: 9"}) {
    SCOPED_TRACE(text);
    const CompiledNetwork net(text);
    ASSERT_NO_FATAL_FAILURE(net.ExpectSound({}, ModelRun::kFull));
    const Walk walk = net.WalkSegment();
    const OpNode& b = net.Node("b");
    const uint64_t b_addr = b.m_output_addrs.at(0);
    const std::vector<Transfer> written = net.TransfersOf("b", walk);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].End(), b_addr + kRows * kRowBytes);
    uint64_t read_end = 0;
    for (const Transfer& read : net.TransfersOf("mm", walk)) {
      if (!read.is_store && read.address >= b_addr && read.address < b_addr + b.m_output_mem_size)
        read_end = std::max(read_end, read.End());
    }
    EXPECT_EQ(read_end, b_addr + kRowsRead * kRowBytes);
  }
}

// Any layer may read an input of the product before it: the first input, or rows that fill their
// blocks, or rows whose memory the alignment leaves room in.
TEST(MatrixNetworks, AnInputMayBeReadFirstByAnotherLayer) {
  const CompileSettings kSettings[] = {
      {}, {.batch_num = 2, .compile_mode = kCompileMode16Bit, .internal_stride = 32}};
  const char* kNetworks[] = {
      "Input a 1x1x3x256; Convolution c a num_output: 2 kernel_size: 1; Input b 1x1x9x256;"
      "MatMul mm a b dim_1: 3 dim_2: 256 dim_3: 9",
      "Input a 1x1x5x20; Convolution c a num_output: 2 kernel_size: 1; Input b 1x1x13x20;"
      "MatMul mm a b dim_1: 5 dim_2: 20 dim_3: 13",
      "Input b 1x1x8x256; Convolution c b num_output: 2 kernel_size: 1; Input a 1x1x3x256;"
      "MatMul mm a b dim_1: 3 dim_2: 256 dim_3: 8",
      "Input b 1x1x13x256; Convolution c b num_output: 2 kernel_size: 1; Input a 1x1x3x256;"
      "MatMul mm a b dim_1: 3 dim_2: 256 dim_3: 13",
      "Input a 1x1x3x8; Input b 1x1x9x8; Convolution c b num_output: 2 kernel_size: 1;"
      "MatMul mm a b dim_1: 3 dim_2: 8 dim_3: 9",
      "Input b 1x1x9x7; Convolution c b num_output: 2 kernel_size: 1; Input a 1x1x3x7;"
      "MatMul mm a b dim_1: 3 dim_2: 7 dim_3: 9",
  };
  for (const char* text : kNetworks) {
    for (const CompileSettings& settings : kSettings) {
      SCOPED_TRACE(text);
      CompiledNetwork(text, settings).ExpectSound({}, ModelRun::kFull);
    }
  }
}

// An inner product that reads an input of the product takes the whole batch at once, so that
// input holds a picture of each item, one after the other, and the product, which runs once a
// picture, multiplies those of its own picture: each run's first load from an input is at the
// picture that the input stored in the same pass of the loop. The input's memory has room for
// every picture, and for the rows that the product reads past the last one. Without batch mode
// each pass is a picture of its own.
TEST(MatrixNetworks, EachPictureOfABatchMultipliesItsOwnRows) {
  constexpr uint32_t kPictures = 4;
  const std::string kInnerProduct = "; InnerProduct x0 a num_output: 4";
  const std::string kNetworks[] = {
      MatMul(5, 9, 16) + kInnerProduct,
      MatMul(5, 9, 16) + "; InnerProduct x1 b num_output: 3",
      MatMul(17, 13, 20) + kInnerProduct + "; InnerProduct x1 b num_output: 3",
      "Input a 1x1x5x16; Input b 1x1x9x16; InnerProduct x0 a num_output: 4;"
      "MatMul mm a b dim_1: 5 dim_2: 16 dim_3: 9",
  };
  const CompileSettings kSettings[] = {
      {.batch_num = kPictures}, {.batch_num = kPictures, .compile_mode = kCompileMode16Bit}, {}};
  for (const std::string& text : kNetworks) {
    for (const CompileSettings& settings : kSettings) {
      SCOPED_TRACE(testing::Message() << text << ", batch " << settings.batch_num
                                      << ", compile mode " << settings.compile_mode);
      const CompiledNetwork net(text, settings);
      ASSERT_NO_FATAL_FAILURE(net.ExpectSound({}, ModelRun::kFull));
      const Walk walk = net.WalkSegment(0, kPictures);
      ASSERT_EQ(walk.fault, "");
      const std::vector<std::vector<Transfer>> runs = net.RunsOf("mm", walk);
      ASSERT_EQ(runs.size(), kPictures);
      for (const char* input : {"a", "b"}) {
        SCOPED_TRACE(input);
        const OpNode& node = net.Node(input);
        const uint64_t begin = node.m_output_addrs.at(0), end = begin + node.m_output_mem_size;
        const std::vector<std::vector<Transfer>> stored = net.RunsOf(input, walk);
        ASSERT_EQ(stored.size(), kPictures);
        for (uint32_t picture = 0; picture < kPictures; ++picture) {
          SCOPED_TRACE(picture);
          const auto first = std::ranges::find_if(runs[picture], [&](const Transfer& load) {
            return !load.is_store && load.address >= begin && load.address < end;
          });
          ASSERT_NE(first, runs[picture].end());
          ASSERT_TRUE(stored[picture].front().is_store);
          EXPECT_EQ(first->address, stored[picture].front().address);
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarlen
