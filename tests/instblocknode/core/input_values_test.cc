// What a network input stores, on the model of the machine: the picture that the runtime's list
// names, row by row at the runtime's pitch, each element once at its place in the output map and
// in its consumer's code.
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "instblocknode/core/list_block_node.h"
#include "support/layer_fixture.h"
#include "support/layer_values.h"
#include "support/picture_format.h"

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

std::string Addresses(const std::vector<uint64_t>& addresses) {
  std::ostringstream text;
  text << std::hex;
  for (const uint64_t address : addresses) text << " 0x" << address;
  return text.str();
}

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

// Each output element of a picture is the data scale times one element of the picture plus the
// mean value of its channel. Which element, the picture's format says. Its rows lie in DDR at the
// runtime's pitch, from the addresses that the runtime's list gives for the picture: one for each
// plane of a planar picture with mean values, in plane order; the Y plane, then the UV plane, of a
// YUV picture; one for the others. Output channel c of a planar picture takes plane c, the last but
// c where red comes first; without mean values the rows of all planes follow one another from the
// one address. A packed or YUV picture comes in through the image unit, which puts a channel of
// each pixel into each of the first three columns of a half; which channel into which is the
// unit's own, so output channel c must take the column that the layer's channel order names for it
// (2 - c where red comes first, c otherwise), made of the bytes of the element's own pixel: 4 of
// ARGB, 2 of RGB565, and of YUV the Y byte and the pair of chroma bytes of its two columns in the
// UV plane, on the UV line of its row (4:2:2) or of its pair of rows (4:2:0). The compiler gives
// a picture 8-bit data alone, and the image unit's modes name no width of an element: a picture of
// wider elements is one that the model refuses to read as bytes.
TEST_F(InputValues, TakesEachElementOfAPictureFromItsPixel) {
  constexpr double kWordOne = 4096;  // of the scale's and the means' fixed-point words
  constexpr int32_t kScale = 3000;
  // The planes of a picture, which lie in the host's memory beyond 4 GiB.
  constexpr uint64_t kPlanesAddr = 0x5'0000'0000, kPlaneDistance = 0x100'0000;
  const std::vector<int32_t> means = {-409600, 12345, -777, 80000};
  struct ImageCase {
    uint32_t image_type;
    RgbOrder order;
    int32_t c, h, w;
    bool has_mean = true;
    DataBitMode bits = DataBitMode::k8Bit;  // of the picture's elements
  };
  constexpr RgbOrder kRgb = RgbOrder::kRgb, kBgr = RgbOrder::kBgr;
  for (const ImageCase& c : {
           ImageCase{1, kBgr, 3, 40, 500},       // planar, two passes a plane
           ImageCase{1, kRgb, 4, 9, 7},          // the planes taken from the last
           ImageCase{1, kRgb, 1, 5, 20},         // one plane, one address
           ImageCase{1, kBgr, 3, 6, 10, false},  // the planes as one run of rows
           ImageCase{2, kBgr, 3, 8, 16},         // YUV 4:2:0
           ImageCase{2, kRgb, 3, 100, 330},      // passes of 48 rows, made even, and 4
           ImageCase{3, kBgr, 3, 40, 500},       // two passes
           ImageCase{4, kRgb, 3, 6, 10},         // YUV 4:2:2
           ImageCase{4, kBgr, 3, 70, 330},       // passes of 49 and 21 rows
           ImageCase{5, kBgr, 3, 30, 1000},      // two passes
           ImageCase{6, kRgb, 3, 9, 7},          // ARGB
           ImageCase{7, kBgr, 3, 40, 500},       // two passes
           ImageCase{8, kBgr, 3, 5, 33},         // RGB565
           ImageCase{9, kRgb, 3, 100, 500},      // four passes
           ImageCase{6, kBgr, 3, 9, 7, true, DataBitMode::k16Bit},
           ImageCase{4, kRgb, 3, 6, 10, true, DataBitMode::k16Bit},
           ImageCase{9, kBgr, 3, 5, 33, true, DataBitMode::k32Bit},
       }) {
    SCOPED_TRACE(testing::Message() << "image type " << c.image_type << ", " << c.c << " x " << c.h
                                    << " x " << c.w << (c.has_mean ? "" : " without mean")
                                    << ", bit mode " << static_cast<int>(c.bits));
    const bool planar = c.image_type == 1, yuv = c.image_type >= 2 && c.image_type <= 5;
    const uint32_t pixel_bytes =
        PixelElements(c.image_type) * static_cast<uint32_t>(BytesPerElement(c.bits));
    // The rows end in padding.
    const uint32_t pitch = CeilAlign(static_cast<uint32_t>(c.w) * pixel_bytes, 16) + 16;

    OpNode& node = MakeLayer("data", OpType::kPreprocess, 0, c.bits, kAlign);
    SetInputShape(node, {c.c, c.h, c.w});
    node.m_preprocess.image_type = c.image_type;
    node.m_preprocess.rgb_order = c.order;
    (c.has_mean ? node.m_preprocess.has_mean : node.m_preprocess.no_mean) = true;
    if (c.has_mean) node.m_preprocess.mean_values.assign(means.begin(), means.begin() + c.c);
    node.m_preprocess.fixed_data_scale = kScale;
    AddConsumer(node, Blob(1, c.c, c.h, c.w), kOutputAddr, DataBitMode::k32Bit, 0);

    // Word 2p of the list is the low, 2p + 1 the high word of the address of plane p.
    WalkOptions runtime{
        .gpr_ram = {{kPitchWord, pitch}, {kListWord, kListAddr}, {kPicturesDone, 0}},
        .load_word = [](const Step&, Word address, uint32_t) -> Word {
          if (!address || *address < kListAddr) return std::nullopt;
          const uint32_t word = (*address - kListAddr) / 4;
          const uint64_t plane = kPlanesAddr + word / 2 * kPlaneDistance;
          return static_cast<uint32_t>(word % 2 == 0 ? plane : plane >> 32);
        }};
    ListBlockNode block(node, m_gprs);
    OpBlockNode* const blocks[] = {&block};
    const auto run = [&] { return RunStrict(blocks, {}, std::move(runtime)); };
    if (c.bits != DataBitMode::k8Bit) {
      EXPECT_NONFATAL_FAILURE(run(), "a picture whose elements are not bytes");
      continue;
    }
    const std::unique_ptr<Machine> machine = run();
    ASSERT_TRUE(machine);

    const MapInMemory out =
        MapInMemory::Rows(kOutputAddr, node.m_output_blobs[0], Format::kLinear32, 0, kAlign);
    const auto plane = [&](uint32_t p) { return kPlanesAddr + p * kPlaneDistance; };
    size_t failures = 0;
    for (uint32_t i = 0; i < out.Count() && failures < 5; ++i) {
      const uint32_t channel = i / (out.height * out.width);
      const uint32_t y = i / out.width % out.height, x = i % out.width;
      const bool red_first = c.order == kRgb;
      const char* what = planar ? kLinearByteConverted : kPictureLane;
      const int64_t lane = planar ? 0 : red_first ? 2 - channel : channel;
      std::vector<uint64_t> bytes;
      if (planar && c.has_mean) {
        bytes = {plane(red_first ? c.c - 1 - channel : channel) + y * pitch + x};
      } else if (planar) {
        bytes = {plane(0) + (channel * c.h + y) * pitch + x};
      } else {
        for (uint32_t b = 0; b < pixel_bytes; ++b)
          bytes.push_back(plane(0) + y * pitch + x * pixel_bytes + b);
        const uint32_t chroma_line = c.image_type <= 3 ? y / 2 : y;
        for (uint32_t b = 0; yuv && b < 2; ++b)
          bytes.push_back(plane(1) + chroma_line * pitch + x / 2 * 2 + b);
      }
      const double factor = c.has_mean ? kScale / kWordOne : 1;
      const double addend = c.has_mean ? means[channel] / kWordOne : 0;

      const Cell* cell = machine->At(out.AddressOf(i));
      const Machine::Traced traced = cell ? machine->Trace(cell->value) : Machine::Traced{};
      const Machine::Origin* made = machine->MadeBy(traced.reached);
      const bool right = cell && cell->writes == 1 && made && made->what == what &&
                         (planar || made->numbers.at(0) == lane) && made->cells == bytes &&
                         traced.factor.IsExact() && traced.factor.lo == factor &&
                         traced.addend.IsExact() && traced.addend.lo == addend && !traced.rectified;
      if (!right) {
        ++failures;
        ADD_FAILURE() << "element " << i << " (channel " << channel << ", row " << y << ", column "
                      << x << ") is " << (cell ? machine->Unknown(cell->value) : "never stored")
                      << " of column " << (made && !made->numbers.empty() ? made->numbers[0] : -1)
                      << " and bytes" << Addresses(made ? made->cells : std::vector<uint64_t>{})
                      << ", times " << traced.factor.lo << " plus " << traced.addend.lo
                      << ", not column " << lane << " and bytes" << Addresses(bytes) << ", times "
                      << factor << " plus " << addend;
      }
    }
  }
}

}  // namespace
}  // namespace tarlen
