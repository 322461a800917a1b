/*
 * Generates the instructions of a network input, walks them one by one and checks the register
 * values they see against results worked out from the picture alone. MakeInput describes the layer
 * and Runtime supplies the words that the host's side would leave: row pitch, list of addresses
 * and pictures done. WalkInput builds the block and returns the walk, whose steps each carry the
 * registers of that moment. The tests then follow rows from load to store, pair channels with
 * their mean values in a hand-over to a convolution, and compare flags, addresses and lengths, or
 * the errors of refused pictures.
 */
#include "instblocknode/core/list_block_node.h"

#include <gmock/gmock.h>

#include <array>
#include <map>
#include <optional>

#include "instblocknode/core/conv_block_node.h"
#include "instblocknode/framework/gpr_ram.h"
#include "isa/visit.h"
#include "support/block_walk.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

constexpr uint32_t kOutputAddr = 0x4000'0000, kListAddr = 0x100;
constexpr uint32_t kPitch = 4096;  // of the host's rows
// Larger than any plane here (300 rows of 4096 bytes are about 1.2 MB), so an address divided by
// it gives back the index of its plane.
constexpr uint32_t kPlaneDistance = 0x0100'0000;

struct Picture {
  uint32_t image_type;
  int32_t channels, height, width;
  RgbOrder order = RgbOrder::kBgr;
};

// The mean of channel c is 100 + c, so a mean found in a register names its channel and cannot be
// mistaken for the 0 that stands for no mean. A feature map gets no means at all.
OpNode MakeInput(const Picture& picture) {
  OpNode node("data", OpType::kPreprocess);
  node.m_input_channel = picture.channels;
  node.m_input_height = picture.height;
  node.m_input_width = picture.width;
  node.m_data_bit_mode = DataBitMode::k8Bit;
  node.m_align_bytes = 32;
  node.m_output_addrs = {kOutputAddr};

  PreprocessParams& params = node.m_preprocess;
  params.image_type = picture.image_type;
  params.rgb_order = picture.order;
  (picture.image_type == kImageTypeFeatureMap ? params.no_mean : params.has_mean) = true;
  for (int32_t c = 0; params.has_mean && c < picture.channels; ++c)
    params.mean_values.push_back(100 + c);
  return node;
}

// The n-th address of the list is n * kPlaneDistance.
WalkOptions Runtime(uint32_t pitch = kPitch, uint32_t picture = 0) {
  // The number of the picture has to appear twice, in the loop register and in GPR RAM, and both
  // must agree.
  return {.gprs = {{REG_FLX_LOOP_COUNT, picture}},
          .gpr_ram = {{gpr_ram::kInputPitches, pitch},
                      {gpr_ram::kPictureLinks, kListAddr},
                      {gpr_ram::kBatchesDone, picture}},
          .load_word = [](const Step&, Word address, uint32_t) -> Word {
            // An entry takes 8 bytes, low word first: 0x108 gives (0x108 - 0x100) / 8 = 1 times
            // the distance, while 0x10c, the high word of the same entry, gives 0.
            return *address % 8 == 0 ? (*address - kListAddr) / 8 * kPlaneDistance : 0;
          }};
}

// Where an output row comes from.
struct Origin {
  // Here slice is the number in the pass's mask, and mean is the value in its mean register, or 0
  // for a pass that adds none. The chroma address stays 0 for pictures loaded without the image
  // unit.
  uint32_t addr, chroma_addr, slice, mean;
  bool operator==(const Origin&) const = default;
};

// Follows each row from the host's memory through the buffer to its output address.
struct RowTracker {
  // A load only notes what now lies in its half of the buffer. Its rows are counted later, when a
  // pass reads that half.
  void Visit(const DataLoadInst& load) {
    halves[Get(load.des_ram_addr)] = {Get(load.src_ddr_addr0), 0, Get(load.data_len)};
  }
  void Visit(const ImageLoadInst& load) {
    halves[Get(load.m_des_ram_addr_reg)] = {Get(load.m_src_ddr_addr_y_low_reg),
                                            Get(load.m_src_ddr_addr_uv_low_reg),
                                            Get(load.m_data_len_reg)};
  }
  // The store comes before the pass that computes its data, so its address and shape are kept here
  // for the next Pass. Its length counts units of 16 bytes: 7 rows of 9 elements, each 36 bytes
  // aligned to 64, make 28 units, and 28 * 16 / 7 gives the pitch of 64 again.
  void Visit(const DataStoreInst& store) {
    store_addr = Get(store.des_addr);
    store_rows = Get(store.data_h);
    store_elements = store_rows * Get(store.data_w);
    store_pitch = Get(store.data_len) * 16 / store_rows;
  }
  void Visit(const VNOPInst& pass) {
    Pass(pass.m_src_ram_addr_reg, pass.m_data_len_reg, pass.m_mask, 0);
  }
  void Visit(const VSEmadInst& pass) {
    Pass(pass.m_src_ram_addr, pass.m_data_len, pass.m_mask, Get(pass.m_src_reg0));
  }
  // Takes the instructions that move no picture data; the overloads above win for their own types.
  void Visit(const auto& /*other*/) {}

  // Ties the last store to the half that the pass reads. The half must hold exactly the rows of
  // the store, or the two would be out of step.
  void Pass(GprId ram_addr, GprId len, Mask2 slice, uint32_t mean) {
    const Loaded& half = halves[Get(ram_addr)];
    EXPECT_EQ(half.bytes, store_rows * kPitch);
    EXPECT_EQ(Get(len), store_elements);
    for (uint32_t row = 0; row < store_rows; ++row) {
      const Origin origin{half.addr + row * kPitch, half.chroma_addr + row * chroma_pitch,
                          static_cast<uint32_t>(slice.to_ulong()), mean};
      // The emplace fails on an address already present, so a row stored twice is an error even if
      // both origins agree.
      EXPECT_TRUE(rows.emplace(store_addr + row * store_pitch, origin).second);
    }
  }
  uint32_t Get(GprId gpr) const { return gprs.Value(gpr); }

  struct Loaded {
    uint32_t addr, chroma_addr, bytes;
  };
  // Has to stay the first member: the test initializes the tracker with this value alone, and the
  // rest start from zero or empty.
  uint32_t chroma_pitch;
  Registers gprs;
  // Indexed by the load's buffer address, which is 0 or 1.
  Loaded halves[2];
  uint32_t store_addr, store_rows, store_elements, store_pitch;
  std::map<uint32_t, Origin> rows;
};

class Input : public testing::Test {
 protected:
  // The walk points into the block, and so lasts until the next.
  Walk WalkInput(OpNode& node, const WalkOptions& options) {
    return GenerateAndWalk(m_block.emplace(node, m_gprs), options);
  }

  Workspace m_workspace;
  GPRManager m_gprs;
  // Declared after the register manager it is built with, so that it is destroyed first.
  std::optional<ListBlockNode> m_block;
};

TEST_F(Input, EveryOutputRowComesFromItsRowOfThePicture) {
  constexpr RgbOrder kRgb = RgbOrder::kRgb;
  for (const Picture& picture : std::vector<Picture>{{0, 5, 7, 9},
                                                     {0, 3, 224, 224},
                                                     {1, 1, 100, 300},
                                                     {1, 3, 20, 20},
                                                     {1, 3, 224, 224, kRgb},
                                                     {2, 3, 224, 224},
                                                     {5, 3, 100, 300, kRgb},
                                                     {6, 3, 9, 7},
                                                     {9, 3, 300, 301}}) {
    SCOPED_TRACE(testing::Message() << picture.image_type << ' ' << picture.height);
    const uint32_t type = picture.image_type;
    // Types 2 and 3 share one chroma line between two rows, types 4 and 5 have one for each row,
    // and the others have no chroma plane.
    const uint32_t chroma_pitch = type < 2 || type > 5 ? 0 : type < 4 ? kPitch / 2 : kPitch;
    OpNode node = MakeInput(picture);
    RowTracker tracker{chroma_pitch};
    for (const Step& step : WalkInput(node, Runtime()).steps) {
      // The registers must be those of this step before the instruction is visited, since Get
      // reads operands through them.
      tracker.gprs = step.gprs;
      step.inst->Accept(tracker);
    }

    std::map<uint32_t, Origin> expected;
    for (uint32_t c = 0; c < static_cast<uint32_t>(picture.channels); ++c) {
      const uint32_t source = picture.order == kRgb ? 2 - c : c;
      // Planes of a feature map follow one another directly, those of a planar picture have their
      // own list entries, and in the other types all channels share the same rows and differ only
      // in the slice.
      const uint32_t plane = type == 0 ? picture.height * kPitch : type == 1 ? kPlaneDistance : 0;
      for (int32_t row = 0; row < picture.height; ++row) {
        // For the 5 x 7 x 9 feature map, channel 1, row 2 goes to (1 * 7 + 2) * 64 = 576 bytes
        // past the output address and comes from 9 * 4096 in DDR.
        expected[kOutputAddr + (c * picture.height + row) * CeilAlign(picture.width * 4, 32)] = {
            .addr = source * plane + row * kPitch,
            .chroma_addr = chroma_pitch == 0 ? 0 : kPlaneDistance + row * chroma_pitch,
            .slice = type > 1 ? source : 0,
            .mean = type == 0 ? 0 : 100 + c};
      }
    }
    // Comparing whole maps also catches rows that were never stored or went to an address outside
    // the output.
    EXPECT_EQ(tracker.rows, expected);
  }
}

// A 3x3 convolution behind the input, which can take the picture straight from it.
OpNode& ConsumeIn(OpNode& input, OpNode& conv) {
  // With a kernel of 3, stride 1 and a padding of 1 on each side, the output keeps the height and
  // width of the input.
  conv.m_id = 1;
  conv.m_input_channel = input.m_input_channel;
  conv.m_input_height = conv.m_output_height = input.m_input_height;
  conv.m_input_width = conv.m_output_width = input.m_input_width;
  conv.m_output_channel = 4;
  conv.m_kernel_h = conv.m_kernel_w = conv.m_dilated_kernel_h = conv.m_dilated_kernel_w = 3;
  conv.m_stride_h = conv.m_stride_w = 1;
  conv.m_pad_up = conv.m_pad_down = conv.m_pad_left = conv.m_pad_right = 1;
  conv.m_calc_type = CalcType::k8Bit;
  conv.m_data_bit_mode = DataBitMode::k8Bit;
  conv.m_align_bytes = 32;
  conv.m_input_addrs = {kOutputAddr};
  conv.m_output_addrs = {uint64_t{2} * kOutputAddr};
  input.m_next_nodes = {&conv};
  conv.m_prev_nodes = {&input};
  // Returned so that the nodes can be linked inside an initializer, before the input's block is
  // built from them.
  return input;
}

// The order of members matters: both nodes and the registers exist before the input's block, whose
// initializer links the nodes, and the blocks themselves are joined last, in the constructor's
// body.
struct HandOver {
  explicit HandOver(const Picture& picture) : input_node(MakeInput(picture)) {
    input.AddNextBlockNode(conv);
  }

  OpNode input_node;
  OpNode conv_node{"conv", OpType::kConvolution};
  GPRManager gprs;
  ListBlockNode input{ConsumeIn(input_node, conv_node), gprs};
  ConvBlockNode conv{conv_node, gprs};
};

// A channel is stored into the consumer, then computed from the slice that holds its plane, or from
// its lane of the image, with its own mean value.
TEST_F(Input, HandsEachChannelOverFromItsSliceWithItsMean) {
  constexpr RgbOrder kRgb = RgbOrder::kRgb;
  for (const Picture& picture : std::vector<Picture>{{1, 1, 16, 16},
                                                     {1, 3, 16, 16},
                                                     {1, 3, 16, 16, kRgb},
                                                     {1, 4, 8, 8, kRgb},
                                                     {3, 3, 16, 16, kRgb},
                                                     {4, 3, 16, 16},
                                                     {7, 3, 16, 16, kRgb},
                                                     {8, 3, 16, 16}}) {
    SCOPED_TRACE(testing::Message() << picture.image_type << ' ' << picture.channels);
    HandOver pair(picture);
    const Walk walk = GenerateAndWalk(pair.input, Runtime());
    // Generating the input sets this flag on the consumer; it shows that the direct path was
    // chosen.
    ASSERT_TRUE(pair.conv_node.m_m2m_flag);

    // Which plane each slice holds. Planar loads overwrite the entries; for an image, which no
    // such load brings in, they stay as they are, so a lane counts as its own index.
    std::array<uint32_t, kSliceCount> content{0, 1, 2, 3};
    std::vector<std::pair<uint32_t, uint32_t>> computed;  // what and with which mean
    size_t stores = 0;
    for (const Step& step : walk.steps) {
      const auto get = [&](GprId gpr) { return step.gprs.Value(gpr); };
      const auto* load = step.inst->As<DataLoadInst>();
      if (load && load->in_mode == IN_INTER_TEMP_MODE)
        content[load->mask_start.to_ulong() / kPointBytes] =
            get(load->src_ddr_addr0) / kPlaneDistance;
      if (const auto* store = step.inst->As<DataStoreInst>()) {
        EXPECT_EQ(store->output_mode, OUT_M2M_FIFO_MODE);
        ++stores;
      }
      if (const auto* pass = step.inst->As<VSEmadInst>()) {
        // Each pass must follow exactly one new store: the first sees 1 store and 0 results, the
        // second 2 and 1.
        EXPECT_EQ(stores, computed.size() + 1);
        computed.emplace_back(content[pass->m_mask.to_ulong()], get(pass->m_src_reg0));
      }
    }
    std::vector<std::pair<uint32_t, uint32_t>> expected;
    // The subtraction is unsigned. For channel 3 of the four-plane picture, 2 - 3 wraps round and
    // modulo 4 leaves 3, so the fourth plane keeps its place while the first three are reversed.
    for (uint32_t c = 0; c < static_cast<uint32_t>(picture.channels); ++c)
      expected.emplace_back(picture.order == kRgb ? (2 - c) % kSliceCount : c, 100 + c);
    EXPECT_EQ(computed, expected);
  }
}

TEST_F(Input, HandsOverNoMorePlanesThanTheBufferHasSlices) {
  HandOver pair({1, 5, 8, 8});
  EXPECT_EQ(pair.input.Generate(), Status{0xB2C05});
  EXPECT_THAT(m_workspace.Errors(), HasSubstr("input channel error for m2m, Return = 5\n"));
}

// The host takes the last pass of each plane, and the runtime ends the picture with the report.
TEST_F(Input, AReportedPictureUploadsTheLastPassOfEachPlane) {
  using Flags = std::pair<bool, bool>;  // report, upload
  const Flags kNone{false, false}, kUpload{false, true}, kBoth{true, true};
  struct Case {
    Picture picture;
    std::vector<Flags> last_stores;    // of the passes over a plane, or over all planes at once
    // The stores of one plane loop number passes times the size of last_stores: a YUV picture
    // makes 4 passes of 3 stores, a planar one 3 loops of 4 passes with 1 store each.
    uint32_t passes, plane_loops = 1;  // one plane after the other
  };
  for (const Case& c : std::vector<Case>{{{0, 3, 224, 224}, {kBoth}, 10},
                                         {{1, 3, 224, 224}, {kBoth}, 4, 3},
                                         {{2, 3, 224, 224}, {kUpload, kUpload, kBoth}, 4},
                                         {{9, 3, 300, 301}, {kUpload, kUpload, kBoth}, 6}}) {
    SCOPED_TRACE(c.picture.image_type);
    OpNode node = MakeInput(c.picture);
    node.m_report_flag = ReportFlag::kToHost;
    std::vector<Flags> flags;
    for (const Step& step : WalkInput(node, Runtime()).StepsOf<DataStoreInst>()) {
      const auto* store = step.inst->As<DataStoreInst>();
      flags.emplace_back(store->report_flag, store->upload_flag);
    }
    std::vector<Flags> expected;
    for (uint32_t plane = 0; plane < c.plane_loops; ++plane) {
      expected.insert(expected.end(), (c.passes - 1) * c.last_stores.size(), kNone);
      expected.insert(expected.end(), c.last_stores.begin(), c.last_stores.end());
    }
    EXPECT_EQ(flags, expected);
  }
}

// The values of one register operand in all instructions of a class.
template <typename T>
std::vector<uint32_t> Operands(const Walk& walk, auto field) {
  // Reads each register as it stood at its own step, since passes reuse the same registers with
  // new values.
  std::vector<uint32_t> values;
  for (const Step& step : walk.StepsOf<T>())
    values.push_back(step.gprs.Value(step.inst->As<T>()->*field));
  return values;
}

TEST_F(Input, ALongVectorGoesInPassesOfOneSlice) {
  OpNode node = MakeInput({0, 40000, 1, 1});
  node.m_bond_type = BondType::kBond0;
  const Walk walk = WalkInput(node, Runtime(40000));
  // 40000 bytes split into 16384, 16384 and the remaining 7232. Each byte becomes a 4-byte output
  // element, so the output advances by 65536 where the source advances by 16384.
  EXPECT_THAT(Operands<DataLoadInst>(walk, &DataLoadInst::src_ddr_addr0),
              ElementsAre(0, 16384, 32768));
  EXPECT_THAT(Operands<DataLoadInst>(walk, &DataLoadInst::data_len),
              ElementsAre(16384, 16384, 7232));
  EXPECT_THAT(Operands<DataStoreInst>(walk, &DataStoreInst::des_addr),
              ElementsAre(kOutputAddr, kOutputAddr + 65536, kOutputAddr + 131072));
  EXPECT_THAT(Operands<DataStoreInst>(walk, &DataStoreInst::data_w),
              ElementsAre(16384, 16384, 7232));
}

TEST_F(Input, TwoShortEntriesShareALineOfTheList) {
  for (const int32_t batch_mode : {1, kBatchModeNum}) {
    for (const uint32_t odd : {0, 1}) {
      OpNode node = MakeInput({0, 2, 2, 2});
      node.m_batch_mode = batch_mode;
      const Walk walk = WalkInput(node, Runtime(kPitch, 4 + odd));
      EXPECT_THAT(Operands<DataLoadInst>(walk, &DataLoadInst::src_ddr_addr0),
                  ElementsAre(odd * kPlaneDistance));
      // A line is 16 bytes, two entries of 8. Picture 4 reads the first entry and leaves the
      // list's address alone; picture 5 reads the second and moves it on by one line.
      EXPECT_EQ(walk.gpr_ram[gpr_ram::kPictureLinks], kListAddr + odd * 16);
    }
  }
}

TEST_F(Input, TheStepsOfASequenceLieABlockOfPicturesApart) {
  constexpr uint32_t kItemBytes = 96, kLengthsAddr = 0x8000, kPicture = 16;
  OpNode node = MakeInput({0, 20, 1, 1});
  node.m_bond_type = BondType::kBond0;
  node.m_recurrent_input = true;
  node.m_loads_sequence_lengths = true;
  node.m_batch_mode = kBatchModeNum;
  node.m_aligned_output_data_size = kItemBytes;

  WalkOptions options = Runtime(32, kPicture);
  options.gpr_ram.insert({{gpr_ram::kRoiAddrs, kLengthsAddr}, {gpr_ram::kRoiAddrs + 1, 0}});
  // Replaces the list of Runtime, so the picture's address is 0 and the steps are loaded from 0,
  // 32 and 64, one pitch apart. The only nonzero word is the length of 3, which makes three steps.
  options.load_word = [](const Step&, Word address, uint32_t) {
    return Word(address == kLengthsAddr + 16 ? 3 : 0);
  };
  const Walk walk = WalkInput(node, options);
  // With 16 pictures in a block, step 1 of picture 16 lands at item 32, or 32 * 96 = 3072 bytes
  // into the output.
  const auto item = [](uint32_t step) { return kOutputAddr + (kPicture + 16 * step) * kItemBytes; };
  EXPECT_THAT(Operands<DataStoreInst>(walk, &DataStoreInst::des_addr),
              ElementsAre(item(0), item(1), item(2)));
  EXPECT_THAT(Operands<DataLoadInst>(walk, &DataLoadInst::src_ddr_addr0), ElementsAre(0, 32, 64));
  EXPECT_EQ(walk.gpr_ram[gpr_ram::kRoiAddrs], kLengthsAddr + 80);
}

TEST(InputRefuses, PicturesThatNoLoaderTakes) {
  struct Case {
    Picture picture;
    Status status;
    const char* message;
    size_t missing_means = 0;
  };
  // Widths end at 16384, so 16385 is the first refused. In the second YUV case the number reported
  // is the width 9, although the height 7 is odd too.
  for (const Case& c : std::vector<Case>{
           {{0, 1, 1, 16385}, Status{0xB2C03}, "Layer[data]'s input width[16385]"},
           {{2, 3, 7, 8}, Status{0xB2C03}, "even for YUV420. Return = 7"},
           {{4, 3, 7, 9}, Status{0xB2C03}, "even for YUV. Return = 9"},
           {{4, 1, 8, 8}, Status{0xB2C05}, "mInputChannel = 1 while imageType is YUV.\n"},
           {{6, 1, 8, 8},
            Status{0xB2C05},
            "mInputChannel = 1 while imageType is ARGB or RGB565.\n"},
           {{9, 4, 8, 8},
            Status{0xB2C05},
            "mInputChannel = 4 while imageType is ARGB or RGB565.\n"},
           {{1, 3, 8, 8},
            Status{0xB2C05},
            "mean val size not equal input channel, input channel = 3, mean val size = 2\n",
            1},
           {{10, 3, 8, 8}, Status{0xB2C06}, "such image types. Return = 10"}}) {
    const Workspace workspace;
    OpNode node = MakeInput(c.picture);
    // Leaves one mean too few where missing_means is 1: 2 values for 3 channels.
    node.m_preprocess.mean_values.resize(c.picture.channels - c.missing_means);
    GPRManager gprs;
    ExpectRefused(workspace, c.status, c.message,
                  [&] { return ListBlockNode(node, gprs).Generate(); });
  }
}

}  // namespace
}  // namespace tarlen
