/*
 * Checks what the import works out for the nodes of the finished graph: element size, bond type,
 * blob alignment and output size, along with the range check on batch norm parameters. The graph
 * tests describe a network as text, import it, and fold one property of each node into a string of
 * digits in the order of Layers(), so a mismatch shows which layer is off. The batch norm tests
 * need no network and fill an OpNode directly.
 */
#include "netbuild/assembly_fixture.h"
#include "netbuild/layer_checks.h"

namespace tarlen {
namespace {

using CalcInfoTest = AssemblyTest;

// The text may go beyond a name: "b data" names the bottom too and "a -> a_report" the top. The
// closing semicolon lets calls be chained.
std::string Conv(const std::string& name_and_bottom, int channels = 4) {
  return "Convolution " + name_and_bottom +
         " kernel_size: 1 num_output: " + std::to_string(channels) + ";";
}

TEST_F(CalcInfoTest, CompileModeChoosesThePrecision) {
  // Reads the network of the latest Import at each call, so one lambda serves all three imports.
  const auto bits = [&] {
    std::string digits;
    for (const OpNode* node : Layers())
      digits += std::to_string(BytesPerElement(node->m_data_bit_mode));
    return digits;
  };
  // Only a and b follow the mode, with 1 byte and then 2. Concat c, which Softmax reads, has 4
  // bytes in both modes, as Softmax has.
  const std::string text = kData + Conv("a") + "Concat b a a axis: 3; Concat c b b; Softmax d";
  Import(text, {.compile_mode = 0});
  EXPECT_EQ(bits(), "1144");
  Import(text, {.compile_mode = 1});
  EXPECT_EQ(bits(), "2244");

  // In mode 2 the suffix _hp picks 2 bytes for a single layer and is cut from its name. The mark
  // on d reaches all four nodes made from it, while the unmarked b stays at 1.
  Import(kData + Conv("a_hp") + Conv("b") + "Eltwise c_hp a b; Convolution d_hp group: 2" + kSame,
         {.compile_mode = 2});
  EXPECT_EQ(Names(Layers()), "a b c d_slice d_group_0 d_group_1 d");
  EXPECT_EQ(bits(), "2122222");
}

TEST_F(CalcInfoTest, BlobsTakeTheAlignmentOfTheirNode) {
  Import(kData + "Convolution c group: 2" + kSame, {.internal_stride = 32});
  for (const OpNode* node : Layers()) {
    EXPECT_EQ(node->m_input_blobs.back().m_align, 32);
    EXPECT_EQ(node->m_output_blobs.back().m_align, 32);
    EXPECT_EQ(node->m_output_blobs.back().m_owner, node);
  }
  // Each group makes 2 of the 4 channels, so 2 * 8 * 8 = 128. The alignment of 32 adds nothing to
  // this size.
  EXPECT_EQ(Node("c_group_1").m_output_data_size, 2 * 8 * 8);
}

TEST_F(CalcInfoTest, FourChannelBondNeedsAgreeingNeighbours) {
  // Here a makes 4 channels, a full group of four, while b makes 6 and leaves 2 over.
  const std::string pair = Conv("a") + Conv("b data", 6);
  // Each digit is the bond type of one layer. In the row with a_hp, b reads two-byte data and
  // stays at 1 although it has one byte itself, and c and d then take 4. The row "11144" joins 4 +
  // 4 + 6 channels with the uneven input last, so j and d take 4.
  const struct {
    std::string layers;
    const char* bonds;
  } cases[] = {
      {Conv("a") + Conv("b") + "Pooling p pool: MAX kernel_size: 2", "144"},
      {Conv("a") + "Exp e;" + Conv("b"), "111"},
      {Conv("a") + Conv("b") + "Softmax s a", "111"},
      {Conv("a -> a_report") + Conv("b a"), "11"},
      {Conv("a_hp") + Conv("b") + Conv("c") + Conv("d"), "1144"},
      {Conv("a_hp") + Conv("b data") + Conv("c"), "111"},
      {pair + Conv("c data") + "Concat j a c b;" + Conv("d"), "11144"},
      {pair + "Concat j a b;" + Conv("d"), "1111"},
      // Only the last of three or more inputs may leave a group of channels part full.
      {pair + Conv("c data") + Conv("e data") + "Concat j a c b e;" + Conv("d"), "111111"},
      {Conv("a") + Conv("b data") + "Concat j a b;" + Conv("d"), "1144"},
      // A producer may feed one Concat of the packed layout, not two.
      {Conv("a") + Conv("b data") + "Concat j a b; Concat k a b;" + Conv("d j") + Conv("e k"),
       "111111"},
      {Conv("a") + Conv("b data") + "Concat j a b axis: 2;" + Conv("d"), "1111"},
      {Conv("a") + Conv("b data") + "Concat j a b; Exp e", "1111"},
      // The packed reader of `a` yields to the Concat, which cannot be packed.
      {pair + Conv("c a") + "Concat j a b;" + Conv("d"), "11111"},
      {"InnerProduct f num_output: 4; InnerProduct g num_output: 4; Concat j f g", "100"},
  };
  for (const auto& [layers, bonds] : cases) {
    Import(kData + layers, {.compile_mode = 2});
    std::string found;
    for (const OpNode* node : Layers())
      found += std::to_string(static_cast<int>(node->m_bond_type));
    EXPECT_EQ(found, bonds) << layers;
  }

  // A layer that packs nothing keeps maps of three dimensions as maps.
  for (const auto& [shape, bond_type] :
       {std::pair{"1x8x16", BondType::kBond1}, std::pair{"1x128", BondType::kBond0}}) {
    // Both shapes hold 128 values, so the number of dimensions alone makes the difference.
    Import("Input data " + std::string(shape) + "; Exp e");
    EXPECT_EQ(Node("e").m_bond_type, bond_type) << shape;
  }
}

TEST(CheckBnParamRangeTest, LimitFollowsThePrecision) {
  OpNode node;
  // The zero counts as 1e-06, about 2^-20, so the span to 2^240 is about 260 powers of two and too
  // wide for 8 bits. With 1 in its place the span is 240.
  node.m_bn.mean_data = {0, -0x1p240};
  node.m_bn.var_data = {1, 2};
  EXPECT_FALSE(CheckBnParamRange(node, "conv", kCompileModeMixed));
  EXPECT_TRUE(CheckBnParamRange(node, "conv_hp", kCompileModeMixed));
  node.m_bn.mean_data.front() = 1;
  EXPECT_TRUE(CheckBnParamRange(node, "conv", kCompileMode8Bit));
}

// 8-bit codes cover 255 powers of two between the smallest and the largest magnitude, and a zero
// counts as 1e-06.
TEST(CheckBnParamRangeTest, RangeOfPowersOfTwoUpTo255) {
  // Signs don't matter: 0.5 to -2^254 spans 255 and fits. Next to a zero, 2^235 gives 235 + 19.9 =
  // 254.9 and fits, while 2^236 gives 255.9 and does not. Empty lists pass.
  const struct {
    std::vector<double> means, variances;
    bool fits;
  } cases[] = {
      {{1, 0x1p255}, {1}, true},         {{-1, 0x1p256}, {1}, false},
      {{0.5, -0x1p254}, {1}, true},      {{1}, {0x1p-100, 0x1p155}, true},
      {{1}, {0x1p-100, 0x1p156}, false}, {{0, 0x1p235}, {1}, true},
      {{0, 0x1p236}, {1}, false},        {{}, {}, true},
  };
  for (size_t row = 0; row < std::size(cases); ++row) {
    OpNode node;
    node.m_bn.mean_data = cases[row].means;
    node.m_bn.var_data = cases[row].variances;
    EXPECT_EQ(CheckBnParamRange(node, "conv", kCompileMode8Bit), cases[row].fits) << row;
  }
}

}  // namespace
}  // namespace tarlen
