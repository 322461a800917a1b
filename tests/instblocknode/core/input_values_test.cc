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

}  // namespace
}  // namespace tarlen
