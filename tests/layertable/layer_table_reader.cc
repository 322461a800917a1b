/*
 * Decodes a binary layer table into a LayerTable and collects what disagrees with the format as
 * text in its problems list. The file is a 64-byte head, then segments made of a head and typed
 * entries, then a parameter area, all addressed in lines of 16 bytes. ReadLayerTable drives the
 * walk: ReadSegment moves one shared offset through the file, and ReadEntry cuts out each entry
 * and works out its parameter blocks. Formats gives an entry's length by type, without which the
 * next entry cannot be found, while Layouts names its fields so that ReadFields can also check the
 * bytes that no field covers. The two tables and ReadParamBlocks describe the same bytes
 * separately, so a change to one type must be made in all of them alike. CheckBlocksTile runs
 * last, since it needs the blocks of all segments.
 */
#include "layer_table_reader.h"

#include <algorithm>
#include <map>

namespace tarlen {
namespace {

// A place inside an entry: 16 * line + byte, counted from the entry's first byte. Position{4, 8}
// is therefore byte 72.
struct Position {
  uint32_t line, byte;
};

// What the format says of each entry: its lines, and where it holds its addresses and its id.
struct EntryFormat {
  // The length in lines of 16 bytes. ReadSegment steps by it, so a wrong value here misplaces the
  // entries that follow in the segment.
  uint32_t lines;
  // Empty where the entry itself holds no such address. ReadEntry then leaves the entry's address
  // member as it was constructed, rather than reading unrelated bytes.
  std::optional<Position> input, output;
  Position id;
};

// Built once, on the first call, and shared from then on. A type without a row here ends the
// reading of the file, even if Layouts knows its fields.
const std::map<uint32_t, EntryFormat>& Formats() {
  static const std::map<uint32_t, EntryFormat> kFormats = [] {
    std::map<uint32_t, EntryFormat> f;
    // The weighted entries of types 0, 1 and 4 take 8 lines, or 128 bytes, with the addresses at
    // bytes 64 and 72 and the id at byte 112. These places must match AddressLine(4) and the layer
    // id at 7.0 in their layouts.
    const EntryFormat conv{8, Position{4, 0}, Position{4, 8}, {7, 0}};
    f[0] = f[1] = f[4] = conv;
    f[5] = {7, Position{2, 8}, Position{3, 4}, {6, 0}};
    f[6] = {5, Position{2, 0}, Position{2, 8}, {4, 4}};
    f[7] = f[11] = {5, Position{2, 8}, Position{3, 0}, {4, 4}};
    f[8] = {4, Position{2, 0}, Position{2, 12}, {3, 4}};
    // Type 9 differs from type 8 in its input address, which stands at 2.4 because the output
    // descriptor takes the first four bytes of that line.
    f[9] = {4, Position{2, 4}, Position{2, 12}, {3, 4}};
    f[10] = f[13] = {4, Position{2, 0}, Position{2, 8}, {3, 4}};
    f[12] = {4, Position{2, 0}, Position{2, 8}, {3, 8}};
    f[14] = {4, Position{2, 0}, Position{2, 8}, {3, 12}};
    f[15] = {5, Position{2, 0}, Position{2, 8}, {4, 0}};
    f[16] = {4, Position{1, 12}, Position{2, 4}, {3, 4}};
    f[17] = {4, Position{2, 0}, Position{2, 8}, {3, 12}};
    f[18] = {5, Position{2, 0}, Position{2, 8}, {4, 8}};
    f[19] = {4, Position{2, 0}, Position{2, 8}, {3, 8}};
    f[20] = {5, Position{2, 0}, Position{2, 8}, {4, 0}};
    f[24] = {4, Position{2, 0}, Position{2, 8}, {3, 12}};
    f[25] = {5, Position{2, 0}, Position{2, 8}, {4, 4}};
    f[26] = {5, Position{2, 0}, Position{2, 8}, {4, 0}};
    f[27] = {6, Position{2, 8}, Position{3, 8}, {5, 4}};
    f[36] = {4, Position{2, 0}, Position{2, 8}, {3, 12}};
    f[40] = {5, Position{2, 0}, Position{3, 0}, {4, 4}};
    // The id is not bound to the last line: here it is at 2.12 of a four-line entry. The length
    // therefore cannot be worked out from the id's position and is given by itself.
    f[44] = {4, std::nullopt, Position{2, 4}, {2, 12}};
    f[2] = f[3] = {6, Position{3, 4}, Position{3, 12}, {5, 0}};
    f[28] = {6, Position{3, 8}, Position{4, 8}, {5, 4}};
    f[29] = f[30] = {5, Position{3, 0}, Position{3, 8}, {2, 0}};
    f[31] = {5, Position{2, 0}, Position{2, 8}, {4, 4}};
    f[32] = {27, Position{9, 4}, Position{10, 12}, {26, 8}};
    f[33] = {12, Position{3, 8}, Position{5, 0}, {11, 4}};
    // No output address, as for type 38: the outputs are listed as 16-byte records in the
    // parameter area, and LayerTable::RecordAddresses reads the addresses from there.
    f[35] = {4, Position{2, 0}, std::nullopt, {2, 12}};
    f[37] = {5, std::nullopt, Position{1, 12}, {4, 4}};
    f[38] = {3, Position{2, 0}, std::nullopt, {2, 12}};
    f[39] = {4, Position{2, 0}, Position{2, 8}, {3, 8}};
    f[41] = {6, Position{2, 0}, Position{2, 8}, {5, 4}};
    f[46] = {4, Position{2, 8}, Position{3, 0}, {3, 12}};
    f[47] = {4, Position{2, 0}, Position{2, 8}, {3, 4}};
    f[49] = {7, Position{2, 8}, Position{3, 8}, {6, 4}};
    f[50] = f[51] = f[52] = {4, Position{1, 12}, Position{2, 4}, {3, 0}};
    return f;
  }();
  return kFormats;
}

// Where a field of an entry lies.
struct FieldFormat {
  // The key by which FindField looks a field up, so a name has to be unique within its layout, and
  // renaming one makes lookups of the old name return null.
  std::string name;
  uint32_t line, byte, width;
};
using Layout = std::vector<FieldFormat>;

// Joins two layouts in order. The left side is taken by value, so a chain of additions extends a
// temporary and leaves shared pieces such as kInputShapeLine unchanged. Nothing checks for
// overlaps: two fields over the same bytes would both be read.
Layout operator+(Layout a, const Layout& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The shapes that most entries open with: the batch and the input's shape behind two bytes of
// their own, the output's shape with the two deltas, and the addresses with the input's modes.
const Layout kInputShapeLine = {{"batch number", 0, 2, 2},
                                {"input height", 0, 4, 4},
                                {"input width", 0, 8, 4},
                                {"input channels", 0, 12, 4}};

// A map's height, width and channels, from byte `at` of the entry on.
Layout ShapeOf(const std::string& of, uint32_t at) {
  // Line and byte are worked out for each part separately, because a shape may straddle two lines.
  // From byte 28, the height falls at 1.12, the width at 2.0 and the channels at 2.4.
  return {{of + " height", at / 16, at % 16, 4},
          {of + " width", (at + 4) / 16, (at + 4) % 16, 4},
          {of + " channels", (at + 8) / 16, (at + 8) % 16, 4}};
}

// The shape starts four bytes into the line, behind the op type and three more bytes whose use
// depends on the type. InputShape(0) thus fills bytes 4 to 15.
Layout InputShape(uint32_t line) { return ShapeOf("input", 16 * line + 4); }

Layout OutputShape(uint32_t line) { return ShapeOf("output", 16 * line); }

Layout OutputShapeLine(uint32_t line) {
  return OutputShape(line) + Layout{{"data delta", line, 12, 2}, {"output delta", line, 14, 2}};
}

Layout InputModes(uint32_t line, uint32_t byte) {
  // Three bytes only. The fourth byte of the group is left to the caller: a layout that does not
  // name it makes ReadFields require it to be 0, while type 28 names it for its preprocess flag.
  return {{"data bit mode", line, byte, 1},
          {"bond type", line, byte + 1, 1},
          {"input quantisation type", line, byte + 2, 1}};
}

Layout AddressLine(uint32_t line) {
  // Covers bytes 0 to 6 and 8 to 11 of the line. Bytes 7 and 12 to 15 stay uncovered and are
  // checked as reserved unless the caller adds fields there.
  return Layout{{"input address", line, 0, 4}} + InputModes(line, 4) +
         Layout{{"output address", line, 8, 4}};
}

// Where the result goes: the first consumer's modes, the output's quantisation and the flag.
Layout OutputDescriptor(uint32_t line, uint32_t byte) {
  // Takes four bytes, unlike the three of InputModes, since the flag fills the last one.
  return {{"next data bit mode", line, byte, 1},
          {"next bond type", line, byte + 1, 1},
          {"output quantisation type", line, byte + 2, 1},
          {"output flag", line, byte + 3, 1}};
}

Layout Field(const std::string& name, uint32_t line, uint32_t byte, uint32_t width) {
  return {{name, line, byte, width}};
}

// A field that may run on into the next line, from byte `byte` of `line` on.
Layout FieldAt(const std::string& name, uint32_t line, uint32_t byte, uint32_t width) {
  // Type 40 relies on the carry: its two output factors start at 3.12, so the second lands at
  // 3.16, which becomes 4.0, just ahead of the layer id at 4.4.
  return Field(name, line + byte / 16, byte % 16, width);
}

// The output unit's two factors, as words.
Layout OutputFactors(uint32_t line, uint32_t byte) {
  return FieldAt("output delta A", line, byte, 4) + FieldAt("output delta B", line, byte + 4, 4);
}

// The activation that the layer applies to its results: its type, whether the slope is shared by
// the channels, and the slope's word.
Layout FusedActivation(uint32_t line, uint32_t byte) {
  // Six bytes in all. From 3.10, the type is at 3.10, the shared flag at 3.11 and the coefficient
  // at 3.12. ReadParamBlocks reads that shared flag by its own fixed position, so moving this
  // group means changing the matching case there too.
  return FieldAt("activation type", line, byte, 1) + FieldAt("channel shared", line, byte + 1, 1) +
         FieldAt("PReLU coefficient", line, byte + 2, 4);
}

Layout CommonHead() { return kInputShapeLine + OutputShapeLine(1) + AddressLine(2); }

// The modes of an input other than the first, named after it.
Layout ModesOf(const std::string& of, uint32_t line, uint32_t byte) {
  return {{of + " data bit mode", line, byte, 1},
          {of + " bond type", line, byte + 1, 1},
          {of + " quantisation type", line, byte + 2, 1}};
}

// The head of the entries with two inputs of their own shapes: the three shapes behind the type's
// four bytes, the addresses, each input's modes behind its address, and the output's descriptor.
Layout TwoInputHead(const std::string& first, const std::string& second,
                    const std::string& second_address) {
  // The shapes take bytes 4 to 15, 16 to 27 and 28 to 39, so the first address follows at byte 40,
  // which is 2.8. The head ends with the descriptor at 4.0 to 4.3, and the callers continue from
  // 4.4.
  return ShapeOf(first, 4) + ShapeOf(second, 16) + ShapeOf("output", 28) +
         Field("input address", 2, 8, 4) + InputModes(2, 12) + Field(second_address, 3, 0, 4) +
         ModesOf(second, 3, 4) + Field("output address", 3, 8, 4) + OutputDescriptor(4, 0);
}

// The head that the convolution, deconvolution and depthwise entries share.
Layout ConvolutionHead() {
  // Runs from 0.1 up to 5.11 and leaves out the op type, which the callers put first. From 5.12 on
  // the types part ways: type 0 has its parameter offset there, types 1 and 4 their slope bytes.
  return Field("output beta", 0, 1, 1) + Field("group", 0, 2, 2) + InputShape(0) + OutputShape(1) +
         Layout{
             {"kernel height", 1, 14, 2}, {"kernel width", 2, 0, 2}, {"stride height", 2, 2, 2},
             {"stride width", 2, 4, 2},   {"pad top", 2, 6, 2},      {"pad bottom", 2, 8, 2},
             {"pad left", 2, 10, 2},      {"pad right", 2, 12, 2},   {"dilation height", 2, 14, 2},
             {"dilation width", 3, 0, 2}, {"batch number", 3, 2, 2}, {"data delta", 3, 4, 2},
             {"output delta", 3, 6, 2},   {"bias flag", 3, 8, 1},    {"merged flag", 3, 9, 1}} +
         FusedActivation(3, 10) + AddressLine(4) + OutputDescriptor(5, 0) + OutputFactors(5, 4);
}

// The lengths of the parts of a weighted layer's parameter block, from `byte` of `line` on.
Layout BlockLengths(uint32_t line, uint32_t byte) {
  // Twelve bytes: two 2-byte lengths, then two 4-byte ones. The length of the slopes is not among
  // them, because its place differs between the types, and ReadParamBlocks adds it only where the
  // slope is not shared.
  return {{"multiplier bytes", line, byte, 2},
          {"addend bytes", line, byte + 2, 2},
          {"weight bytes", line, byte + 4, 4},
          {"bias bytes", line, byte + 8, 4}};
}

Layout PoolingWindow(uint32_t line) {
  return {{"kernel height", line, 8, 2},
          {"kernel width", line, 10, 2},
          {"stride height", line, 12, 2},
          {"stride width", line, 14, 2}};
}

// The head that the recurrent entries share.
Layout RecurrentHead() {
  return {{"expose flag", 0, 1, 1},
          {"static flag", 0, 2, 1},
          {"input dimension 1", 0, 4, 4},
          {"static input dimension 1", 0, 8, 4},
          {"output dimension 3", 0, 12, 4}};
}

std::string SubNode(uint32_t index) { return "sub-node " + std::to_string(index); }

// How a recurrent sub-node is cut into slices, from byte `at` of the entry on.
Layout SliceTriple(const std::string& of, uint32_t at) {
  // Six bytes for each sub-node, so the callers place successive ones 6 bytes apart: 28, 34, 40
  // and 46 in type 33, ending at byte 52, where the first input descriptor begins.
  return {{of + " data per block", 0, at, 2},
          {of + " last data per block", 0, at + 2, 2},
          {of + " batch number", 0, at + 4, 2}};
}

// An input's modes, whose fourth byte is 0, or 0xFF with the others where the input is absent.
Layout InputDescriptor(const std::string& of, uint32_t at) {
  // The fourth byte is named as a field, not left reserved, because an absent input holds 0xFF
  // there, which the check for zero reserved bytes would report.
  return {{of + " data bit mode", 0, at, 1},
          {of + " bond type", 0, at + 1, 1},
          {of + " quantisation type", 0, at + 2, 1},
          {of + " descriptor end", 0, at + 3, 1}};
}

// A sub-node's output unit. Its first byte is always 0; its third is 0, or 0xFF where the sub-node
// is absent.
Layout SubNodeDescriptor(const std::string& of, uint32_t at) {
  // Twelve bytes for each sub-node, of which the first is deliberately not named: being uncovered,
  // it is checked for 0 by ReadFields. The third is named since 0xFF is a legal value there.
  return {{of + " bias flag", 0, at + 1, 1},
          {of + " absent", 0, at + 2, 1},
          {of + " output beta", 0, at + 3, 1},
          {of + " output delta A", 0, at + 4, 4},
          {of + " output delta B", 0, at + 8, 4}};
}

// The LSTM lists its gates in the order input, forget, cell input, output: its data deltas by
// weight blob, its slices and descriptors by gate.
constexpr uint32_t kLstmDeltaOrder[] = {0, 1, 3, 2, 4, 5, 7, 6, 8, 9, 11, 10};
// Both lists hold each number from 0 to 11 once, so every sub-node gets one delta, one slice
// triple and one descriptor. The same position means different sub-nodes: at index 2 the delta
// belongs to sub-node 3, but the slices and descriptor to sub-node 8.
constexpr uint32_t kLstmListOrder[] = {0, 4, 8, 1, 5, 9, 3, 7, 11, 2, 6, 10};

// Every field but the reserved ones, by entry type; the types missing here are read for their
// addresses and blocks alone.
const std::map<uint32_t, Layout>& Layouts() {
  // Built once, on the first call. The layouts need not be in byte order, but each must name all
  // the bytes that may be non-zero, since ReadFields reports the rest. In type 10, for example,
  // bytes 0.1, 2.7, 2.12 to 2.15 and 3.8 to 3.15 are unnamed and so must be 0.
  static const std::map<uint32_t, Layout> kLayouts = [] {
    std::map<uint32_t, Layout> l;
    const Layout type = Field("op type", 0, 0, 1);
    l[0] = type + ConvolutionHead() + Field("parameter offset", 5, 12, 4) + BlockLengths(6, 0) +
           Field("slope bytes", 6, 12, 4) + Field("layer id", 7, 0, 4);
    // The same lengths as in type 0, but four bytes later, because the slope bytes have moved
    // ahead to 5.12 and the parameter offset to 6.0.
    l[1] = l[4] = type + ConvolutionHead() + Field("slope bytes", 5, 12, 4) +
                  Field("parameter offset", 6, 0, 4) + BlockLengths(6, 4) +
                  Field("layer id", 7, 0, 4);
    // The activation type and shared flag are at 0.2 and 0.3 here, apart from the coefficient at
    // 2.4, so FusedActivation does not fit this entry.
    l[5] =
        type +
        Layout{{"transpose", 0, 1, 1}, {"activation type", 0, 2, 1}, {"channel shared", 0, 3, 1}} +
        InputShape(0) + OutputShape(1) +
        Layout{{"data per block", 1, 12, 2},   {"last data per block", 1, 14, 2},
               {"data delta", 2, 0, 2},        {"output delta", 2, 2, 2},
               {"PReLU coefficient", 2, 4, 4}, {"input address", 2, 8, 4},
               {"batch number", 2, 12, 2}} +
        InputModes(3, 0) + Field("output address", 3, 4, 4) + OutputDescriptor(3, 12) +
        Layout{{"bias flag", 4, 1, 1}, {"merged flag", 4, 2, 1}, {"output beta", 4, 3, 1}} +
        OutputFactors(4, 4) + Field("parameter offset", 4, 12, 4) + BlockLengths(5, 0) +
        Field("slope bytes", 5, 12, 4) + Field("layer id", 6, 0, 4);
    l[40] = type + Layout{{"output beta", 0, 1, 1},     {"batch number", 0, 2, 2},
                          {"input 0 height", 0, 4, 4},  {"input 0 width", 0, 8, 4},
                          {"input 1 height", 0, 12, 4}, {"input 1 width", 1, 0, 4},
                          {"output height", 1, 4, 4},   {"output width", 1, 8, 4},
                          {"input delta 0", 1, 12, 2},  {"output delta", 1, 14, 2},
                          {"input address", 2, 0, 4}} +
            InputModes(2, 4) + Field("input address 1", 2, 8, 4) + ModesOf("input 1", 2, 12) +
            Field("output address", 3, 0, 4) + OutputDescriptor(3, 8) + OutputFactors(3, 12) +
            Layout{{"layer id", 4, 4, 4}, {"input delta 1", 4, 8, 2}};

    // Activations.
    const Layout activation_head = type + CommonHead();
    l[10] = l[13] = activation_head + OutputDescriptor(3, 0) + Field("layer id", 3, 4, 4);
    l[12] = activation_head + OutputDescriptor(3, 0) + Field("alpha", 3, 4, 4) +
            Field("layer id", 3, 8, 4);
    l[14] = activation_head + OutputDescriptor(3, 0) + Field("exponent slope", 3, 4, 4) +
            Field("exponent offset", 3, 8, 4) + Field("layer id", 3, 12, 4);
    l[15] = activation_head + OutputDescriptor(3, 0) + Field("base factor", 3, 4, 4) +
            Field("scale", 3, 8, 4) + Field("shift", 3, 12, 4) + Field("layer id", 4, 0, 4);
    l[8] = type + kInputShapeLine + OutputShapeLine(1) + Field("input address", 2, 0, 4) +
           InputModes(2, 8) + Field("output address", 2, 12, 4) + OutputDescriptor(3, 0) +
           Field("layer id", 3, 4, 4);
    l[9] = type + kInputShapeLine + OutputShapeLine(1) + OutputDescriptor(2, 0) +
           Field("input address", 2, 4, 4) + InputModes(2, 8) + Field("output address", 2, 12, 4) +
           Field("layer id", 3, 4, 4);
    l[7] = l[11] =
        type + Field("PReLU flag", 0, 1, 1) + kInputShapeLine + OutputShape(1) +
        Layout{{"data delta", 1, 12, 2}, {"output delta", 2, 0, 2}} + FusedActivation(2, 2) +
        Field("input address", 2, 8, 4) + InputModes(2, 12) + Field("output address", 3, 0, 4) +
        OutputDescriptor(3, 8) +
        Layout{{"parameter offset", 3, 12, 4}, {"slope bytes", 4, 0, 4}, {"layer id", 4, 4, 4}};

    // Normalisation.
    l[16] = type + Field("axis", 0, 1, 1) + kInputShapeLine + OutputShape(1) +
            Field("input address", 1, 12, 4) + InputModes(2, 0) + Field("output address", 2, 4, 4) +
            OutputDescriptor(2, 12) +
            Layout{{"data delta", 3, 0, 2}, {"output delta", 3, 2, 2}, {"layer id", 3, 4, 4}};
    l[6] = type + CommonHead() + OutputDescriptor(3, 0) +
           Layout{{"local size", 3, 4, 2},   {"k", 3, 6, 2},
                  {"alpha term", 3, 8, 4},   {"beta code", 3, 12, 2},
                  {"input delta", 3, 14, 2}, {"scale delta", 4, 0, 2},
                  {"output shift", 4, 2, 2}, {"layer id", 4, 4, 4}};
    l[18] =
        type + Field("data delta", 0, 2, 2) + InputShape(0) + OutputShape(1) +
        Field("output delta", 1, 12, 2) + Field("channel shared", 1, 15, 1) + AddressLine(2) +
        OutputDescriptor(3, 0) +
        Layout{{"sqrt a", 3, 4, 4},      {"shared scale", 3, 8, 4}, {"parameter offset", 3, 12, 4},
               {"scale bytes", 4, 0, 4}, {"batch number", 4, 4, 2}, {"layer id", 4, 8, 4}};
    l[20] = type + Field("normalize variance", 0, 2, 1) + Field("across channels", 0, 3, 1) +
            InputShape(0) + OutputShapeLine(1) + AddressLine(2) + OutputDescriptor(3, 0) +
            Layout{{"pre-scale", 3, 4, 4},
                   {"batch number", 3, 8, 2},
                   {"inverse pre-scale", 3, 12, 4},
                   {"layer id", 4, 0, 4}};
    l[24] = type + Field("output beta", 0, 1, 1) + CommonHead() + OutputDescriptor(3, 0) +
            Layout{{"parameter offset", 3, 4, 4},
                   {"multiplier bytes", 3, 8, 2},
                   {"addend bytes", 3, 10, 2},
                   {"layer id", 3, 12, 4}};
    l[25] = type + CommonHead() + OutputDescriptor(3, 0) + Layout{{"online", 3, 4, 1},
                                                                  {"bias term", 3, 5, 1},
                                                                  {"axis", 3, 6, 1},
                                                                  {"number of axes", 3, 7, 1},
                                                                  {"operand bond type", 3, 8, 1},
                                                                  {"operand mode", 3, 9, 1},
                                                                  {"operand height", 3, 10, 2},
                                                                  {"operand width", 3, 12, 2},
                                                                  {"operand channels", 3, 14, 2},
                                                                  {"parameter offset", 4, 0, 4},
                                                                  {"layer id", 4, 4, 4},
                                                                  {"operand address", 4, 8, 4}};

    // Element-wise and arithmetic layers.
    l[27] =
        type + Field("operation", 0, 1, 1) + Field("ReLU", 0, 2, 1) +
        TwoInputHead("input 0", "input 1", "input address 1") +
        Layout{{"input delta 0", 4, 4, 2}, {"input delta 1", 4, 6, 2},  {"output delta", 4, 8, 2},
               {"batch number", 4, 10, 2}, {"coefficient 0", 4, 12, 4}, {"coefficient 1", 5, 0, 4},
               {"layer id", 5, 4, 4}};
    l[17] = type + Field("power code", 0, 1, 1) + CommonHead() + OutputDescriptor(3, 0) +
            Layout{{"scale", 3, 4, 4}, {"shift", 3, 8, 4}, {"layer id", 3, 12, 4}};
    l[19] = type + CommonHead() + OutputDescriptor(3, 0) + Field("threshold", 3, 4, 4) +
            Field("layer id", 3, 8, 4);
    l[26] =
        type + Field("online", 0, 1, 1) + CommonHead() + OutputDescriptor(3, 0) +
        Layout{
            {"axis", 3, 4, 1},         {"number of axes", 3, 5, 1}, {"operand bond type", 3, 6, 1},
            {"operand mode", 3, 7, 1}, {"bias bytes", 3, 8, 4},     {"operand location", 3, 12, 4},
            {"layer id", 4, 0, 4}};
    l[36] = type + Field("axis", 0, 1, 1) + Field("operation", 0, 2, 1) + InputShape(0) +
            OutputShapeLine(1) + AddressLine(2) + OutputDescriptor(3, 0) +
            Layout{{"coefficient", 3, 4, 4}, {"batch number", 3, 8, 2}, {"layer id", 3, 12, 4}};

    // Pooling and upsampling.
    l[2] = l[3] =
        type +
        Layout{{"pooling method", 0, 1, 1}, {"global pooling", 0, 2, 1}, {"output beta", 0, 3, 1}} +
        InputShape(0) + Field("output height", 1, 0, 4) + Field("output width", 1, 4, 4) +
        PoolingWindow(1) + Layout{{"pad top", 2, 0, 2},           {"pad bottom", 2, 2, 2},
                                  {"pad left", 2, 4, 2},          {"pad right", 2, 6, 2},
                                  {"data delta", 2, 8, 2},        {"output delta", 2, 10, 2},
                                  {"activation type", 2, 13, 1},  {"batch number", 2, 14, 2},
                                  {"PReLU coefficient", 3, 0, 4}, {"input address", 3, 4, 4}} +
        InputModes(3, 8) + Field("output address", 3, 12, 4) + OutputDescriptor(4, 4) +
        OutputFactors(4, 8) + Field("layer id", 5, 0, 4);
    l[28] = type +
            Layout{{"kind", 0, 1, 1},
                   {"batch number", 0, 2, 2},
                   {"data input height", 0, 4, 4},
                   {"data input width", 0, 8, 4},
                   {"data input channels", 0, 12, 4},
                   {"mask height", 1, 0, 2},
                   {"mask width", 1, 2, 2},
                   {"mask channels", 1, 4, 2},
                   {"output height", 1, 8, 4},
                   {"output width", 1, 12, 4},
                   {"output channels", 2, 0, 4},
                   {"window height", 2, 4, 2},
                   {"window width", 2, 6, 2},
                   {"stride height", 2, 8, 2},
                   {"stride width", 2, 10, 2},
                   {"data delta", 2, 12, 2},
                   {"output delta", 3, 0, 2},
                   {"upsampling scale", 3, 2, 1},
                   {"activation type", 3, 3, 1},
                   {"PReLU coefficient", 3, 4, 4},
                   {"input address", 3, 8, 4}} +
            InputModes(3, 12) +
            Layout{{"data input from preprocess", 3, 15, 1}, {"mask input address", 4, 0, 4}} +
            ModesOf("mask", 4, 4) +
            Layout{{"mask input from preprocess", 4, 7, 1}, {"output address", 4, 8, 4}} +
            OutputDescriptor(5, 0) + Field("layer id", 5, 4, 4);

    l[29] = l[30] = type + Field("kind", 0, 1, 1) + Field("output beta", 0, 2, 1) +
                    Field("activation type", 0, 3, 1) + InputShape(0) + OutputShapeLine(1) +
                    Layout{{"layer id", 2, 0, 4},
                           {"maximum ROI count", 2, 4, 4},
                           {"spatial scale", 2, 8, 4},
                           {"PReLU coefficient", 2, 12, 4}} +
                    AddressLine(3) + OutputDescriptor(4, 0) + OutputFactors(4, 4) +
                    Field("batch number", 4, 12, 2);
    l[46] = type + Field("kind", 0, 1, 1) + kInputShapeLine + OutputShape(1) +
            Layout{{"window height", 1, 12, 2}, {"window width", 1, 14, 2},
                   {"stride height", 2, 0, 2},  {"stride width", 2, 2, 2},
                   {"data delta", 2, 4, 2},     {"input address", 2, 8, 4}} +
            InputModes(2, 12) + Field("output address", 3, 0, 4) +
            Layout{{"mask data bit mode", 3, 8, 1},
                   {"next bond type", 3, 9, 1},
                   {"mask quantisation type", 3, 10, 1},
                   {"output flag", 3, 11, 1},
                   {"layer id", 3, 12, 4}};

    // Data movement.
    l[38] = type + Field("output count", 0, 1, 1) + kInputShapeLine + OutputShape(1) +
            Field("data delta", 1, 12, 2) + Field("input address", 2, 0, 4) + InputModes(2, 4) +
            Field("parameter offset", 2, 8, 4) + Field("layer id", 2, 12, 4);
    l[47] = type + kInputShapeLine + OutputShapeLine(1) + AddressLine(2) + OutputDescriptor(3, 0) +
            Field("layer id", 3, 4, 4);
    l[39] = type + Field("input rank", 0, 2, 1) + Field("output rank", 0, 3, 1) + InputShape(0) +
            OutputShapeLine(1) + AddressLine(2) + OutputDescriptor(3, 0) +
            Field("batch number", 3, 4, 2) + Field("layer id", 3, 8, 4);
    // The channels come before height and width in this entry, so ShapeOf, which puts them last,
    // cannot be used for either shape.
    l[31] =
        type + Field("after ROI pooling", 0, 1, 1) + Field("batch number", 0, 2, 2) +
        Layout{{"input channels", 0, 4, 4},  {"input height", 0, 8, 4},  {"input width", 0, 12, 4},
               {"output channels", 1, 0, 4}, {"output height", 1, 4, 4}, {"output width", 1, 8, 4},
               {"data delta", 1, 12, 2},     {"output delta", 1, 14, 2}} +
        AddressLine(2) + OutputDescriptor(3, 0) +
        Layout{{"permute order 0", 3, 4, 1},
               {"permute order 1", 3, 5, 1},
               {"permute order 2", 3, 6, 1},
               {"permute order 3", 3, 7, 1}} +
        OutputFactors(3, 8) +
        Layout{{"output beta", 4, 0, 1}, {"not order 0231", 4, 1, 1}, {"layer id", 4, 4, 4}};

    l[35] =
        type + Field("slice axis", 0, 1, 1) + Field("output count", 0, 2, 2) + InputShape(0) +
        OutputShape(1) +
        Layout{{"batch number", 1, 12, 2}, {"data delta", 1, 14, 2}, {"input address", 2, 0, 4}} +
        InputModes(2, 4) +
        Layout{{"parameter offset", 2, 8, 4},
               {"layer id", 2, 12, 4},
               {"made from Extract", 3, 0, 1},
               {"extract begin", 3, 4, 4},
               {"extract end", 3, 8, 4}};
    l[37] = type + Field("concat axis", 0, 1, 1) + Field("input count", 0, 2, 2) + InputShape(0) +
            OutputShape(1) + Field("output address", 1, 12, 4) + OutputDescriptor(2, 4) +
            Layout{{"parameter offset", 2, 8, 4}, {"input records size", 2, 12, 4},
                   {"extents size", 3, 0, 4},     {"batch number", 3, 4, 2},
                   {"output beta", 3, 6, 1},      {"activation type", 3, 7, 1}} +
            OutputFactors(3, 8) +
            Layout{{"output delta", 4, 0, 2}, {"giant concat", 4, 2, 1}, {"layer id", 4, 4, 4}};
    l[41] = type +
            Layout{{"output beta", 0, 1, 1}, {"block width", 0, 2, 1}, {"block height", 0, 3, 1}} +
            InputShape(0) + OutputShapeLine(1) + AddressLine(2) + OutputDescriptor(3, 0) +
            OutputFactors(3, 4) +
            Layout{{"merged flag", 3, 12, 1},     {"activation type", 3, 13, 1},
                   {"channel shared", 3, 14, 1},  {"PReLU coefficient", 4, 0, 4},
                   {"parameter offset", 4, 4, 4}, {"multiplier bytes", 4, 8, 2},
                   {"addend bytes", 4, 10, 2},    {"slope bytes", 4, 12, 4},
                   {"batch number", 5, 0, 2},     {"layer id", 5, 4, 4}};

    // Detection.
    l[49] = type + Field("coordinate count", 0, 1, 1) + Field("class count", 0, 2, 2) +
            TwoInputHead("first input", "second input", "second input address") +
            Layout{{"anchor count", 4, 4, 4},     {"table mode", 4, 8, 1},
                   {"not SSD", 4, 9, 1},          {"shared location", 4, 10, 1},
                   {"shared variance", 4, 11, 1}, {"grid width", 4, 12, 2},
                   {"grid height", 4, 14, 2},     {"variance offset", 5, 0, 4},
                   {"variance count", 5, 4, 4},   {"bias offset", 5, 8, 4},
                   {"bias count", 5, 12, 4},      {"code type", 6, 0, 1},
                   {"clip boxes", 6, 1, 1},       {"background label", 6, 2, 2},
                   {"layer id", 6, 4, 4},         {"input all-class", 6, 8, 1},
                   {"all-class", 6, 9, 1}};
    l[50] = l[51] = l[52] = type + Field("multi-class sorting", 0, 1, 1) +
                            Field("class count", 0, 2, 2) + InputShape(0) + OutputShape(1) +
                            Field("input address", 1, 12, 4) + InputModes(2, 0) +
                            Field("output address", 2, 4, 4) + OutputDescriptor(2, 12) +
                            Layout{{"layer id", 3, 0, 4},
                                   {"top k", 3, 4, 4},
                                   {"input all-class", 3, 8, 1},
                                   {"all-class", 3, 9, 1},
                                   {"input class count", 3, 10, 2}};

    // Recurrent layers. Their sub-node groups run on across lines, so they are placed by the
    // entry's byte.
    l[33] =
        type + RecurrentHead() +
        Layout{{"input-to-hidden data delta", 1, 0, 2},  {"static data delta", 1, 2, 2},
               {"hidden-to-hidden data delta", 1, 4, 2}, {"hidden-to-output data delta", 1, 6, 2},
               {"exposed hidden output delta", 1, 8, 2}, {"output delta", 1, 10, 2}} +
        SliceTriple("input-to-hidden", 28) + SliceTriple("static", 34) +
        SliceTriple("hidden-to-hidden", 40) + SliceTriple("hidden-to-output", 46) +
        InputDescriptor("sequence input", 52) + Field("input address", 3, 8, 4) +
        InputDescriptor("hidden input", 60) + Field("initial hidden state address", 4, 0, 4) +
        InputDescriptor("static input", 68) + Field("static input address", 4, 8, 4) +
        OutputDescriptor(4, 12) + Field("output address", 5, 0, 4) +
        Layout{{"exposed hidden data bit mode", 5, 8, 1},
               {"exposed hidden bond type", 5, 9, 1},
               {"exposed hidden quantisation type", 5, 10, 1},
               {"exposed hidden flag", 5, 11, 1},
               {"exposed hidden address", 5, 12, 4}} +
        SubNodeDescriptor("input-to-hidden", 100) + SubNodeDescriptor("hidden-to-hidden", 112) +
        SubNodeDescriptor("static", 124) + SubNodeDescriptor("hidden-to-output", 136) +
        Layout{{"parameter offset", 9, 4, 4},
               {"parameter size", 9, 8, 4},
               {"input-to-hidden weight bytes", 9, 12, 4},
               {"hidden-to-hidden weight bytes", 10, 0, 4},
               {"static weight bytes", 10, 4, 4},
               {"hidden bias bytes", 10, 8, 4},
               {"hidden-to-output weight bytes", 10, 12, 4},
               {"output bias bytes", 11, 0, 4},
               {"layer id", 11, 4, 4}};
    Layout lstm = type + RecurrentHead() +
                  Layout{{"output dimension 3, second copy", 1, 0, 4},
                         {"output dimension 3, third copy", 1, 4, 4}};
    // Each turn places three fields groups: deltas 2 bytes apart from byte 24, slices 6 apart from
    // byte 64, and descriptors 12 apart from byte 208. They end at bytes 48, 136 and 352, where
    // the output delta, the cell state input descriptor and the parameter offset follow.
    for (uint32_t i = 0; i < 12; ++i) {
      const std::string listed = "sub-node " + std::to_string(kLstmListOrder[i]);
      lstm = lstm + Field(SubNode(kLstmDeltaOrder[i]) + " data delta", 1, 8 + 2 * i, 2) +
             SliceTriple(SubNode(kLstmListOrder[i]), 64 + 6 * i) +
             SubNodeDescriptor(SubNode(kLstmListOrder[i]), 208 + 12 * i);
    }
    lstm = lstm +
           Layout{{"output delta", 3, 0, 2},
                  {"exposed state 1 output delta", 3, 2, 2},
                  {"exposed state 2 output delta", 3, 4, 2}} +
           Field("cell state input descriptor", 8, 8, 4) +
           Field("cell state input address", 8, 12, 4) + InputDescriptor("sequence input", 144) +
           Field("input address", 9, 4, 4) + InputDescriptor("hidden input", 152) +
           Field("initial hidden state address", 9, 12, 4) + InputDescriptor("static input", 160) +
           Field("static input address", 10, 4, 4) + OutputDescriptor(10, 8) +
           Field("output address", 10, 12, 4) + Field("exposed state 1 descriptor", 11, 4, 4) +
           Field("exposed state 1 address", 11, 8, 4) +
           Field("exposed state 2 descriptor", 12, 0, 4) +
           Field("exposed state 2 address", 12, 4, 4) + Field("parameter offset", 22, 0, 4) +
           Field("parameter size", 22, 4, 4) + Field("layer id", 26, 8, 4);
    // Four groups of four words start at byte 360, behind the parameter offset and size. Group 1
    // starts at 22.24, which is byte 376, and the last one ends at byte 424, exactly where the
    // layer id stands at 26.8.
    for (uint32_t gate = 0; gate < 4; ++gate) {
      const std::string group = "gate group " + std::to_string(gate) + " ";
      lstm = lstm + Layout{{group + "input weight bytes", 22, 8 + 16 * gate, 4},
                           {group + "hidden weight bytes", 22, 12 + 16 * gate, 4},
                           {group + "static weight bytes", 22, 16 + 16 * gate, 4},
                           {group + "bias bytes", 22, 20 + 16 * gate, 4}};
    }
    l[32] = lstm;

    // The data layer at a segment's start.
    l[44] = type +
            Layout{{"segment normalisation type", 0, 1, 1},
                   {"normalisation type", 0, 2, 1},
                   {"more than two dimensions", 0, 3, 1}} +
            InputShape(0) +
            Layout{{"mean 0", 1, 0, 4},
                   {"mean 1", 1, 4, 4},
                   {"mean 2", 1, 8, 4},
                   {"output delta", 1, 12, 2},
                   {"next data bit mode", 1, 14, 1},
                   {"next bond type", 1, 15, 1},
                   {"output quantisation type", 2, 0, 1},
                   {"output flag", 2, 1, 1},
                   {"batch number", 2, 2, 2},
                   {"output address", 2, 4, 4},
                   {"layer id", 2, 12, 4},
                   {"RGB order", 3, 0, 1},
                   {"RPN input kind", 3, 1, 1},
                   {"fixed data scale", 3, 4, 4}};
    return l;
  }();
  return kLayouts;
}

// The width of the name fields: a NUL-terminated text, zero behind it.
constexpr uint32_t kNameBytes = 32;

// Reads every field of a layout, and keeps as a problem a reserved byte that is not 0, or a name
// that is not NUL-terminated and zero-padded. `what` names the area in the problems.
void ReadFields(const TableBytes& area, const Layout& layout, const std::string& what,
                std::vector<EntryField>& fields, std::vector<std::string>& problems) {
  // One flag for each byte of the area as it was actually cut from the file. What remains unset
  // after the loop over the fields is reserved.
  std::vector<bool> covered(area.bytes.size());
  for (const FieldFormat& field : layout) {
    const size_t at = size_t{16} * field.line + field.byte;
    if (field.width == kNameBytes) {
      // substr throws if its start lies beyond the end, so the start is clamped. A name that lies
      // wholly past the end of a short area becomes an empty view, finds no NUL and is kept as a
      // problem.
      const std::string_view bytes = area.bytes.substr(std::min(at, area.bytes.size()), kNameBytes);
      const size_t end = bytes.find('\0');
      // Two faults give one message: no NUL within the 32 bytes, or something other than NUL
      // behind the first one. In both cases the text up to the first NUL, or all of it if there is
      // none, is still stored, with 0 as the field's number.
      if (end == std::string_view::npos ||
          bytes.find_first_not_of('\0', end) != std::string_view::npos)
        problems.push_back(what + ": " + field.name + " is not a NUL-terminated, zero-padded text");
      fields.push_back({field.name, 0, field.width, std::string(bytes.substr(0, end))});
    } else {
      // A numeric field past the end of the area is not an error here: Get supplies zeros for the
      // missing bytes.
      fields.push_back({field.name, area.Get(at, field.width), field.width});
    }
    // The second bound keeps a field that reaches past a short area from writing outside the
    // flags.
    for (size_t i = at; i < at + field.width && i < covered.size(); ++i) covered[i] = true;
  }
  // The problem names the place by line and byte, as the layouts do: byte 99 is given as 6.3.
  for (size_t i = 0; i < covered.size(); ++i)
    if (!covered[i] && area.bytes[i] != 0)
      problems.push_back(what + ": reserved byte " + std::to_string(i / 16) + "." +
                         std::to_string(i % 16) + " is not 0");
}

// A field placed by its byte from the start of its area.
FieldFormat At(const std::string& name, uint32_t at, uint32_t width) {
  return {name, at / 16, at % 16, width};
}

// The table head. The build stamp is text: six digits of the date, eight of the revision.
Layout TableHeadLayout() {
  // The texts of the build stamp are read as numbers, since only 32-byte fields are kept as text.
  // The six date characters are split into 4 and 2 bytes and the eight of the revision into 4 and
  // 4, because one number holds at most four bytes.
  return {At("CRC", 0, 4),
          At("total parameter size", 4, 4),
          At("head size", 8, 4),
          At("temporary buffer size", 12, 4),
          At("arch number high byte", 16, 1),
          At("box decoding", 17, 1),
          At("arch number high byte, again", 18, 1),
          At("arch number low byte", 19, 1),
          At("tool version 0", 24, 1),
          At("tool version 1", 25, 1),
          At("tool version 2", 26, 1),
          At("tool version 3", 27, 1),
          At("build number", 28, 1),
          At("build date", 32, 4),
          At("build date, end", 36, 2),
          At("source revision", 38, 4),
          At("source revision, end", 42, 4),
          At("run mode", 48, 1),
          At("segment count", 49, 1),
          At("internal stride", 50, 1),
          At("parameter area offset", 52, 4),
          At("parameter area size", 56, 4),
          At("file size", 60, 4)};
}

// A segment head: its two fixed lines, then a part for each input, output and ROI input, and the
// box-decoding part.
Layout SegmentHeadLayout(uint32_t inputs, uint32_t outputs, uint32_t rois, bool box_decoding) {
  Layout l = {
      At("net type", 0, 1),     At("input count", 1, 1),           At("output count", 2, 1),
      At("ROI count", 3, 1),    At("temporary buffer size", 4, 4), At("variable head size", 8, 4),
      At("layer count", 12, 4), At("recurrent steps", 16, 2),      At("box decoding flags", 18, 1)};
  // The parts follow the 32 fixed bytes without gaps, in the order inputs, outputs, ROI inputs,
  // box decoding. With one input and two outputs, the input is at byte 32, the outputs at 80 and
  // 144, and the next part would start at 208. The steps of 48, 64 and 96 bytes must equal the 3,
  // 4 and 6 lines that ReadSegment counts.
  uint32_t at = 32;
  for (uint32_t i = 0; i < inputs; ++i, at += 48) {
    const std::string of = "input " + std::to_string(i) + " ";
    l = l + Layout{At(of + "height", at, 4),
                   At(of + "width", at + 4, 4),
                   At(of + "channels", at + 8, 4),
                   At(of + "normalisation type", at + 12, 1),
                   At(of + "unbonded", at + 13, 1),
                   At(of + "id", at + 14, 2),
                   At(of + "name", at + 16, kNameBytes)};
  }
  for (uint32_t o = 0; o < outputs; ++o, at += 64) {
    const std::string of = "output " + std::to_string(o) + " ";
    l = l + Layout{At(of + "height", at, 4),
                   At(of + "width", at + 4, 4),
                   At(of + "channels", at + 8, 4),
                   At(of + "transposed", at + 12, 1),
                   At(of + "unbonded", at + 13, 1),
                   At(of + "id", at + 14, 2),
                   At(of + "name", at + 16, kNameBytes),
                   At(of + "data format", at + 48, 1)};
  }
  for (uint32_t r = 0; r < rois; ++r, at += 96) {
    const std::string of = "ROI " + std::to_string(r) + " ";
    l = l + Layout{At(of + "input height", at, 4),
                   At(of + "input width", at + 4, 4),
                   At(of + "spatial scale", at + 8, 4),
                   At(of + "first-part flag", at + 12, 1),
                   At(of + "high precision", at + 13, 1),
                   At(of + "position-sensitive", at + 14, 1),
                   At(of + "last-part flag", at + 15, 1),
                   At(of + "output height", at + 16, 4),
                   At(of + "output width", at + 20, 4),
                   At(of + "output channels", at + 24, 4),
                   At(of + "maximum ROI count", at + 28, 4),
                   At(of + "value 0", at + 32, 4),
                   At(of + "value 1", at + 36, 4),
                   At(of + "first-part value 0", at + 48, 4),
                   At(of + "first-part value 1", at + 52, 4),
                   At(of + "last-part value 0", at + 56, 4),
                   At(of + "last-part value 1", at + 60, 4),
                   At(of + "producer name", at + 64, kNameBytes)};
  }
  // Only 8 bytes are named of the two lines that ReadSegment allots to this part, so the other 24
  // are checked as reserved.
  if (box_decoding)
    l = l + Layout{At("box decoding info 0", at, 4), At("box decoding info 1", at + 4, 4)};
  return l;
}

// The parameter block of the entry, as its fields describe it.
void ReadParamBlocks(TableEntry& entry) {
  // The offset counts from the start of the parameter area, not of the file. Blocks have to be
  // added in the order in which they lie there, for CheckBlocksTile compares each with the end of
  // the one before.
  const auto block = [&](uint32_t offset, uint32_t bytes) {
    entry.blocks.push_back({offset, bytes});
  };
  switch (entry.type) {
    // The parts of the block lie under one offset, so their lengths are summed. With 128 bytes of
    // multipliers, 128 of addends, 9408 of weights, 256 of biases and 64 of slopes, the block has
    // 9984 bytes, or 9920 where the slope is shared and its word is held in the entry.
    case 0: {
      const uint32_t shared = entry.U8(3, 11);
      block(entry.U32(5, 12), entry.U16(6, 0) + entry.U16(6, 2) + entry.U32(6, 4) +
                                  entry.U32(6, 8) + (shared ? 0 : entry.U32(6, 12)));
      break;
    }
    // The same sum as for type 0 with the fields at other places: the offset is at 6.0, the
    // lengths start at 6.4 and the slope bytes are at 5.12.
    case 1:
    case 4: {
      const uint32_t shared = entry.U8(3, 11);
      block(entry.U32(6, 0), entry.U16(6, 4) + entry.U16(6, 6) + entry.U32(6, 8) +
                                 entry.U32(6, 12) + (shared ? 0 : entry.U32(5, 12)));
      break;
    }
    // The shared flag is at 0.3 in this type, as its layout has it, and not at 3.11.
    case 5: {
      const uint32_t shared = entry.U8(0, 3);
      block(entry.U32(4, 12), entry.U16(5, 0) + entry.U16(5, 2) + entry.U32(5, 4) +
                                  entry.U32(5, 8) + (shared ? 0 : entry.U32(5, 12)));
      break;
    }
    // With a shared slope the block is still added, with 0 bytes. It takes no room, but its offset
    // is checked like that of a full one.
    case 7:
    case 11:
      block(entry.U32(3, 12), entry.U8(2, 3) ? 0 : entry.U32(4, 0));
      break;
    // A length below 8, such as the 4 bytes of one single factor, counts as an empty block. From 8
    // bytes on the stated length is used as it is.
    case 18:
      block(entry.U32(3, 12), entry.U32(4, 0) >= 8 ? entry.U32(4, 0) : 0);
      break;
    case 24:
      block(entry.U32(3, 4), entry.U16(3, 8) + entry.U16(3, 10));
      break;
    case 25: {
      // The entry gives no size: an offline Scale holds a factor for each value of its operand,
      // the whole map where the operand mode is 1 and a channel's worth otherwise, and an addend
      // for each with a bias term. One whose factors arrive as an input holds whatever values its
      // node carries, which the entry does not say.
      const uint32_t values = 1 + entry.U8(3, 5);
      // For 256 channels with a bias term, values is 2 and the block has 4 * 2 * 256 = 2048 bytes.
      // With operand mode 1 and an operand of 14 by 14 by 256, it has 4 * 2 * 50176 = 401408
      // bytes.
      const bool online = entry.U8(3, 4) != 0, whole_map = entry.U8(3, 9) == 1;
      const uint32_t operand = !online && whole_map
                                   ? entry.U16(3, 10) * entry.U16(3, 12) * entry.U16(3, 14)
                                   : entry.U32(0, 12);
      block(entry.U32(4, 0), 4 * values * operand);
      // The size worked out above is only nominal for an online entry. CheckBlocksTile ignores it
      // when this mark is set and accepts a later block at any offset from this one's start on.
      entry.blocks.back().open_ended = online;
      break;
    }
    // An online entry adds no block at all, so the word at 3.12 is not taken for an offset into
    // the parameter area and does not enter the tiling check.
    case 26:
      if (entry.U8(0, 1)) break;
      block(entry.U32(3, 12), entry.U32(3, 8));
      break;
    case 32:
      block(entry.U32(22, 0), entry.U32(22, 4));
      break;
    case 33:
      block(entry.U32(9, 4), entry.U32(9, 8));
      break;
    case 35: {
      // An Extract describes its kept part alone, in the room of all its parts.
      const uint32_t outputs = entry.U16(0, 2), described = entry.U8(3, 0) ? 1 : outputs;
      block(entry.U32(2, 8), 16 * described);
      entry.reserved_bytes = 16 * (outputs - described);
      break;
    }
    // The input records and the extents share one offset, so they form a single block whose length
    // is the sum of both sizes.
    case 37:
      block(entry.U32(2, 8), entry.U32(2, 12) + entry.U32(3, 0));
      break;
    case 38:
      block(entry.U32(2, 8), 16 * entry.U8(0, 1));
      break;
    case 41:
      block(entry.U32(4, 4), entry.U16(4, 8) + entry.U16(4, 10));
      break;
    // Up to two blocks, each present on its own condition, the variances ahead of the biases. The
    // counts are in 4-byte words, so a variance count of 4 gives 16 bytes. An absent block is not
    // added, and its offset is then not checked.
    case 49:
      if (entry.U8(4, 11)) block(entry.U32(5, 0), 4 * entry.U32(5, 4));
      if (entry.U32(5, 12)) block(entry.U32(5, 8), 4 * entry.U32(5, 12));
      break;
    default:
      break;
  }
}

// Reflected CRC-32 from a zero register, bit by bit.
uint32_t Crc(std::string_view bytes) {
  // With a zero start, leading zero bytes leave the register at 0 and do not affect the result,
  // and an empty input gives 0xFFFFFFFF. The usual CRC-32 has the same polynomial and final
  // inversion but starts from all ones, so it gives other values for the same bytes.
  uint32_t crc = 0;
  for (const char byte : bytes) {
    // The cast keeps a byte above 0x7F from being sign-extended where char is signed, which would
    // flip the upper 24 bits of the register.
    crc ^= static_cast<uint8_t>(byte);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (crc & 1 ? 0xEDB88320 : 0);
  }
  return ~crc;
}

// Gives the next line boundary and leaves multiples of 16 as they are: 0 stays 0, 16 stays 16, and
// 17 becomes 32.
uint32_t RoundUp16(uint32_t value) { return (value + 15) / 16 * 16; }

// The entry that starts at `offset`, by the format of its type.
TableEntry ReadEntry(std::string_view file, size_t offset, uint32_t type, const EntryFormat& format,
                     std::vector<std::string>& problems) {
  TableEntry entry;
  // The bytes come first because all the reads below go through them. substr shortens the view at
  // the end of the file, so a cut-off entry keeps what is there and its missing fields read as 0.
  // The offset must not lie past the end, which ReadSegment checks beforehand.
  entry.bytes = file.substr(offset, size_t{16} * format.lines);
  entry.type = type;
  entry.id = entry.U32(format.id.line, format.id.byte);
  if (const auto& at = format.input) entry.input_address = entry.U32(at->line, at->byte);
  if (const auto& at = format.output) entry.output_address = entry.U32(at->line, at->byte);
  ReadParamBlocks(entry);
  if (const auto layout = Layouts().find(type); layout != Layouts().end())
    ReadFields(entry, layout->second, "entry of type " + std::to_string(type), entry.fields,
               problems);
  // These addresses are taken only where the expose flag at 0.1 is set. Type 32 exposes two
  // states, in the order of their fields, and type 33 just one.
  if (type == 32 && entry.U8(0, 1)) entry.exposed_addresses = {entry.U32(11, 8), entry.U32(12, 4)};
  if (type == 33 && entry.U8(0, 1)) entry.exposed_addresses = {entry.U32(5, 12)};
  return entry;
}

// A segment's head and its entries, from `offset` on; false where the rest cannot be read.
bool ReadSegment(std::string_view file, size_t& offset, uint32_t& variable_head_bytes,
                 LayerTable& table) {
  // The reference stays valid for the whole call, since nothing below adds another segment. The
  // segment is in the table from the start, so a failed read still leaves its head and the entries
  // read so far.
  TableSegment& segment = table.segments.emplace_back();
  const TableBytes fixed{file.substr(offset, 32)};
  segment.net_type = fixed.U8(0, 0);
  segment.inputs = fixed.U8(0, 1);
  segment.outputs = fixed.U8(0, 2);
  segment.rois = fixed.U8(0, 3);
  segment.layers = fixed.U32(0, 12);
  // Either of these two bits adds the box-decoding part, which takes two lines of the variable
  // head.
  const bool box_decoding = (fixed.U8(1, 2) & 0x30) != 0;
  const uint32_t box_lines = box_decoding ? 2 : 0;
  // One input and two outputs without box decoding give 16 * (3 + 8) = 176 bytes. This computed
  // size, not the one stated at 0.8, is what the reading goes on with; a difference between them
  // is only noted as a problem.
  const uint32_t variable =
      16 * (3 * segment.inputs + 4 * segment.outputs + 6 * segment.rois + box_lines);
  if (fixed.U32(0, 8) != variable)
    table.problems.emplace_back("segment head size disagrees with its counts");
  // Summed over the segments for the total that the table head states. The 32 fixed bytes of each
  // segment head are not part of it.
  variable_head_bytes += variable;
  segment.head.bytes = file.substr(offset, 32 + variable);
  ReadFields(segment.head,
             SegmentHeadLayout(segment.inputs, segment.outputs, segment.rois, box_decoding),
             "head of segment " + std::to_string(table.segments.size() - 1), segment.head_fields,
             table.problems);
  offset += 32 + variable;

  // Every layer has an entry but the report nodes, which the outputs are.
  for (uint32_t i = 0; i + segment.outputs < segment.layers; ++i) {
    if (offset >= file.size()) {
      table.problems.emplace_back("body runs past the file");
      return false;
    }
    // The op type is the first byte of an entry. It is made unsigned before the widening, so that
    // a type above 127 does not turn into a huge number where char is signed.
    const uint32_t type = static_cast<uint8_t>(file[offset]);
    const auto format = Formats().find(type);
    // An unknown type has no known length, so the start of the next entry cannot be found and the
    // reading stops here.
    if (format == Formats().end()) {
      table.problems.emplace_back("entry of unknown type " + std::to_string(type));
      return false;
    }
    // Moves on by the bytes actually taken, not by the length in Formats. A cut-off last entry
    // thus brings the offset exactly to the end of the file, where the next turn reports that the
    // body runs past it.
    offset +=
        segment.entries.emplace_back(ReadEntry(file, offset, type, format->second, table.problems))
            .bytes.size();
  }
  return true;
}

// The blocks tile the area in entry order, each on a line boundary.
void CheckBlocksTile(uint32_t param_size, LayerTable& table) {
  // The cursor is where the next block should start, counted from the start of the area and
  // carried across entries and segments. Reserved bytes are kept apart, because they count towards
  // the total alone and do not move the next block's expected offset.
  uint32_t cursor = 0, reserved = 0;
  bool open = false;  // the last block may reach further than its entry says
  for (const TableSegment& segment : table.segments)
    for (const TableEntry& entry : segment.entries) {
      for (const ParamBlock& block : entry.blocks) {
        // Normally the offset must equal the cursor. After an open-ended block it may also be
        // greater, as the size of that block is unknown, but it may never go back. A block that is
        // out of place is noted once, and the check goes on from its own end.
        if (block.offset != cursor && !(open && block.offset > cursor))
          table.problems.emplace_back("block of layer " + std::to_string(entry.id) +
                                      " is not where the previous one ends");
        // An open-ended block moves the cursor only to its own start, the least that is certain. A
        // block of 100 bytes at offset 64 ends at 164 and puts the cursor at 176.
        cursor = RoundUp16(block.offset + (block.open_ended ? 0 : block.bytes));
        open = block.open_ended;
      }
      reserved += entry.reserved_bytes;
    }
  // The end must match exactly, including the reserved bytes: a single 16-byte block with 64
  // reserved bytes needs an area of 80. Where the last block is open-ended, the area may be larger
  // than the sum but not smaller.
  if (open ? cursor + reserved > param_size : cursor + reserved != param_size)
    table.problems.emplace_back("the blocks do not fill the parameter area");
}

}  // namespace

// Reads little-endian, the lowest byte first: 10 27 00 00 in hexadecimal gives 10000. Bytes past
// the end count as 0, so callers can read short areas without a check but cannot tell a missing
// field from a zero one. The width must not exceed 4, or the shift would pass the 32 bits of the
// value.
uint32_t TableBytes::Get(size_t offset, size_t width) const {
  uint32_t value = 0;
  for (size_t i = 0; i < width && offset + i < bytes.size(); ++i)
    value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[offset + i])) << (8 * i);
  return value;
}

// Compares whole names and returns the first match, or null if there is none. The pointer leads
// into the given vector, so it is valid only as long as that vector lives and is not changed.
const EntryField* FindField(const std::vector<EntryField>& fields, std::string_view name) {
  const auto field = std::ranges::find(fields, name, &EntryField::name);
  return field == fields.end() ? nullptr : &*field;
}

// Searches in file order, so the first entry wins if an id occurs twice. Report nodes have no
// entry, and their ids give null unless some entry carries the same number. The pointer leads into
// the table's own segments.
const TableEntry* LayerTable::EntryOf(uint32_t id) const {
  for (const TableSegment& segment : segments)
    for (const TableEntry& entry : segment.entries)
      if (entry.id == id) return &entry;
  return nullptr;
}

// Returns one address for each described record, in record order, and an empty list for types
// other than 35 and 38. The address is the second word of a 16-byte record: for a block of 48
// bytes, the words at 4, 20 and 36 from its offset are read. It needs `params` to be set, which
// happens late in ReadLayerTable.
std::vector<uint32_t> LayerTable::RecordAddresses(const TableEntry& entry) const {
  std::vector<uint32_t> addresses;
  if (entry.type != 35 && entry.type != 38) return addresses;
  for (const ParamBlock& block : entry.blocks)
    for (uint32_t record = 0; record < block.bytes; record += 16)
      addresses.push_back(params.Get(block.offset + record + 4, 4));
  return addresses;
}

LayerTable ReadLayerTable(std::string_view file) {
  LayerTable table;
  // Nothing can be located without the full head, so this is the one problem that ends the reading
  // before any field is read.
  if (file.size() < 64) {
    table.problems.emplace_back("shorter than its head");
    return table;
  }
  table.head.bytes = file.substr(0, 64);
  const TableBytes& head = table.head;
  ReadFields(head, TableHeadLayout(), "table head", table.head_fields, table.problems);
  // Both values come from the head as they stand. The checks that follow only note a
  // contradiction, and the reading continues, so one call can gather several problems.
  const uint32_t param_offset = head.U32(3, 4), param_size = head.U32(3, 8);
  if (head.U32(0, 8) != 64) table.problems.emplace_back("head size is not 64");
  if (head.U32(3, 12) != file.size())
    table.problems.emplace_back("the head gives another file size");
  if (param_offset + param_size != file.size())
    table.problems.emplace_back("the parameter area does not end the file");

  // The checksum covers the whole file with its own four bytes set to 0, hence the copy. The
  // comparison uses the stored value from the untouched input.
  std::string zeroed(file);
  zeroed.replace(0, 4, 4, '\0');
  if (Crc(zeroed) != head.U32(0, 0)) table.problems.emplace_back("CRC mismatch");

  size_t offset = 64;
  uint32_t variable_head_bytes = 0;
  // Where a segment cannot be read to its end, the table is returned with what was gathered so
  // far. Its `params` are then not set and the checks below are skipped, since they would only
  // repeat the first failure.
  for (uint32_t s = 0; s < head.U8(3, 1); ++s)
    if (!ReadSegment(file, offset, variable_head_bytes, table)) return table;
  // The entries must lead exactly up to the area. With one segment whose head has 208 bytes and a
  // single entry of 128, that is 64 + 208 + 128 = 400.
  if (offset != param_offset)
    table.problems.emplace_back("the segments do not end at the parameter area");
  // The total is the variable heads plus the parameter area: 176 and 4096 bytes give 4272.
  if (head.U32(0, 4) != variable_head_bytes + param_size)
    table.problems.emplace_back("total parameter size is off");
  // The offset is limited to the file's size because substr throws beyond it. A wrong offset then
  // gives an empty area, from which Get reads zeros.
  table.params.bytes = file.substr(std::min<size_t>(param_offset, file.size()));
  CheckBlocksTile(param_size, table);
  return table;
}

}  // namespace tarlen
