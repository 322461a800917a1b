// What a network input stores, on the model of the machine: the picture that the runtime's list
// names, row by row at the runtime's pitch, each element once at its place in the output map and
// in its consumer's code.
#include <gmock/gmock.h>

#include <utility>

#include "instblocknode/core/list_block_node.h"
#include "support/layer_fixture.h"
#include "support/layer_values.h"

namespace tarlen {
namespace {

constexpr uint32_t kPictureAddr = 0x20'0000, kListAddr = 0x100, kOutputAddr = 0x4000'0000;
constexpr uint32_t kAlign = 32;
constexpr int32_t kConsumerDelta = -424, kInputDelta = -200;

// The words of GPR RAM in which the runtime leaves an input's row pitch and the address of its
// list of pictures, and the count of pictures done.
constexpr uint32_t kPitchWord = 256, kListWord = 320, kPicturesDone = 500;

struct Case {
  DataBitMode mode;
  BondType bond;
  int32_t c, h, w;
  uint32_t pitch;  // of the picture's rows in DDR; of a vector, its bytes
};

class InputValues : public LayerFixture {
 protected:
  InputValues() : LayerFixture(3) {}

  OpNode& MakeInput(const Case& c) {
    OpNode& node = MakeLayer("data", OpType::kPreprocess, 0, c.mode, kAlign);
    node.m_data_delta = kInputDelta;
    node.m_bond_type = c.bond;
    SetInputShape(node, {c.c, c.h, c.w});
    node.m_preprocess.image_type = kImageTypeFeatureMap;
    node.m_preprocess.no_mean = true;
    Blob blob(1, c.c, c.h, c.w);
    blob.m_bond_type = c.bond;
    AddConsumer(node, std::move(blob), kOutputAddr, DataBitMode::k8Bit, kConsumerDelta);
    return node;
  }
};

TEST_F(InputValues, StoresThePictureInItsConsumersCode) {
  for (const Case& c : {
           Case{DataBitMode::k32Bit, BondType::kBond1, 3, 5, 7, 32},
           Case{DataBitMode::k32Bit, BondType::kBond1, 2, 50, 300, 1216},   // several passes
           Case{DataBitMode::k32Bit, BondType::kBond1, 1, 16, 1024, 8192},  // whole slices
           Case{DataBitMode::k16Bit, BondType::kBond1, 3, 40, 250, 512},
           Case{DataBitMode::k16Bit, BondType::kBond1, 4, 9, 20, 48},  // rows with rest bytes
           Case{DataBitMode::k32Bit, BondType::kBond0, 1000, 1, 1, 4000},
           Case{DataBitMode::k16Bit, BondType::kBond0, 40000, 1, 1, 80000},  // three passes
       }) {
    SCOPED_TRACE(testing::Message() << c.c << " x " << c.h << " x " << c.w << " at " << c.pitch);
    OpNode& node = MakeInput(c);
    const Format format = FormatOf(c.mode);
    const int32_t delta = format == Format::kLinear32 ? 0 : kInputDelta;
    MapInMemory picture =
        c.bond == BondType::kBond0
            ? MapInMemory::Vector(kPictureAddr, c.c, format, delta, 16)
            : MapInMemory::Rows(kPictureAddr, node.m_output_blobs[0], format, delta, 16);
    picture.row_pitch = c.pitch;
    picture.plane_pitch = c.pitch * c.h;
    const std::vector<LayerInput> inputs = {
        {picture, RandomValues(m_random, picture.Count(), format, delta)}};

    WalkOptions runtime{
        .gpr_ram = {{kPitchWord, c.pitch}, {kListWord, kListAddr}, {kPicturesDone, 0}},
        .load_word = [](const Step&, Word address, uint32_t) -> Word {
          return address == kListAddr ? kPictureAddr : 0;
        }};
    ListBlockNode block(node, m_gprs);
    OpBlockNode* const blocks[] = {&block};
    const std::unique_ptr<Machine> machine = RunOnMachine(blocks, inputs, std::move(runtime));
    ASSERT_TRUE(machine);
    const MapInMemory out =
        c.bond == BondType::kBond0
            ? MapInMemory::Vector(kOutputAddr, c.c, Format::kLog8, kConsumerDelta, kAlign)
            : MapInMemory::Rows(kOutputAddr, node.m_output_blobs[0], Format::kLog8, kConsumerDelta,
                                kAlign);
    EXPECT_LE(ExpectMap(*machine, out, inputs[0].values), 2u);
  }
}

// A packed or YUV picture comes in through the image unit, which puts a channel into each of the
// first three columns of a half; which channel into which is the unit's own, so the plane of
// output channel c must be made of the column that the layer's channel order names for it (column
// 2 - c where red comes first, c otherwise), scaled by the data scale, with c's own mean value.
TEST_F(InputValues, TakesEachChannelOfAnImageFromItsOwnColumnWithItsOwnMean) {
  constexpr double kWordOne = 4096;  // of the scale's and the means' fixed-point words
  constexpr int32_t kScale = 3000;
  const std::vector<int32_t> means = {-409600, 12345, -777};
  struct ImageCase {
    uint32_t image_type;
    RgbOrder order;
    int32_t h, w;
  };
  for (const ImageCase& c :
       {ImageCase{2, RgbOrder::kBgr, 8, 16}, ImageCase{4, RgbOrder::kRgb, 6, 10},
        ImageCase{5, RgbOrder::kBgr, 6, 10}, ImageCase{6, RgbOrder::kRgb, 9, 7},
        ImageCase{9, RgbOrder::kBgr, 40, 500}}) {  // five passes
    SCOPED_TRACE(testing::Message()
                 << "image type " << c.image_type << ", " << c.h << " x " << c.w);
    OpNode& node = MakeLayer("data", OpType::kPreprocess, 0, DataBitMode::k8Bit, kAlign);
    SetInputShape(node, {3, c.h, c.w});
    node.m_preprocess.image_type = c.image_type;
    node.m_preprocess.rgb_order = c.order;
    node.m_preprocess.has_mean = true;
    node.m_preprocess.mean_values = means;
    node.m_preprocess.fixed_data_scale = kScale;
    AddConsumer(node, Blob(1, 3, c.h, c.w), kOutputAddr, DataBitMode::k32Bit, 0);

    WalkOptions runtime{.gpr_ram = {{kPitchWord, CeilAlign(static_cast<uint32_t>(c.w) * 4, 64)},
                                    {kListWord, kListAddr},
                                    {kPicturesDone, 0}},
                        .load_word = [](const Step&, Word address, uint32_t) -> Word {
                          return address == kListAddr ? kPictureAddr : 0;
                        }};
    ListBlockNode block(node, m_gprs);
    OpBlockNode* const blocks[] = {&block};
    const std::unique_ptr<Machine> machine = RunStrict(blocks, {}, std::move(runtime));
    ASSERT_TRUE(machine);
    const MapInMemory out =
        MapInMemory::Rows(kOutputAddr, node.m_output_blobs[0], Format::kLinear32, 0, kAlign);
    size_t failures = 0;
    for (uint32_t i = 0; i < out.Count() && failures < 5; ++i) {
      const uint32_t channel = i / (out.height * out.width);
      const int64_t lane = c.order == RgbOrder::kRgb ? 2 - channel : channel;
      const Cell* cell = machine->At(out.AddressOf(i));
      const Machine::Traced traced = cell ? machine->Trace(cell->value) : Machine::Traced{};
      const Machine::Origin* made = machine->MadeBy(traced.reached);
      const bool right = cell && cell->writes == 1 && !traced.origin && made &&
                         made->what == kPictureLane && made->numbers.at(0) == lane &&
                         traced.factor.IsExact() && traced.factor.lo == kScale / kWordOne &&
                         traced.addend.IsExact() && traced.addend.lo == means[channel] / kWordOne &&
                         !traced.rectified;
      if (!right) {
        ++failures;
        ADD_FAILURE() << "element " << i << " of channel " << channel << " is "
                      << (cell ? machine->Unknown(cell->value) : "never stored") << ", times "
                      << traced.factor.lo << " plus " << traced.addend.lo << ", not column " << lane
                      << " times " << kScale / kWordOne << " plus " << means[channel] / kWordOne;
      }
    }
  }
}

}  // namespace
}  // namespace tarlen
