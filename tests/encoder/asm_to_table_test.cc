/*
 * Writes a small model to a file and compares the bytes with values worked out by hand. The
 * fixture holds the nodes, instructions and ModelContents; a test changes m_model, calls Write,
 * and reads m_file through Words. Write lays the model out before it writes, so a model that does
 * not fit the format is refused without leaving a file. Offsets in the expectations count from the
 * start of the file or, where body or kBodySize is used, from the end of the head.
 */
#include "encoder/asm_to_table.h"

#include <gmock/gmock.h>

#include <functional>
#include <numeric>

#include "file_bytes.h"
#include "opgraph/op_node.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// Works bit by bit with the reflected polynomial 0xEDB88320. Unlike the usual CRC-32, the state
// starts at 0 and not at all ones, so zero bytes at the front leave it unchanged; the final
// inversion is the usual one. Bytes are made unsigned first, or those from 0x80 up would spread
// their sign over the state.
uint32_t BitwiseCrc(std::string_view bytes) {
  uint32_t state = 0;
  for (const char byte : bytes) {
    state ^= static_cast<uint8_t>(byte);
    for (int bit = 0; bit < 8; ++bit) state = state >> 1 ^ (state & 1 ? 0xEDB88320 : 0);
  }
  return ~state;
}

// One segment of two instructions, with one input and one report: a head of 21 lines.
class AsmToTableTest : public testing::Test {
 protected:
  // Offsets in bytes, at 16 to a line: 12 lines come before the segment line at 192, and the two
  // records after it take 64 bytes each, so the head ends at 208 + 128 = 336.
  static constexpr size_t kSegmentLine = 192, kFirstRecord = 208, kHeadSize = 336;

  AsmToTableTest() {
    for (OpNode* node : {&m_input, &m_report, &m_roi}) {
      node->m_input_height = 5;
      node->m_input_width = 6;
      node->m_input_channel = 7;
    }
    m_input.m_output_names = {"data"};
    m_report.m_input_names = {"prob"};
    m_model.segments = {{.insts = m_insts, .input_nodes = m_inputs, .report_nodes = m_reports}};
  }

  // A new writer is used for each call, so no layout is carried over. Whatever the name, net.zv is
  // read back, and only after success; on failure m_file keeps its old content.
  Status Write(const std::string& name = "net", bool append = false) {
    AsmToTable writer(m_model);
    RETURN_IF_FAILED(writer.LayOut());
    RETURN_IF_FAILED(writer.WriteOutTable(name, append));
    m_file = ReadFile("net.zv");
    return kOk;
  }

  Workspace m_workspace;
  OpNode m_input, m_report, m_roi{"pool", OpType::kPSROI};
  NodeList m_inputs{&m_input}, m_reports{&m_report}, m_rois{&m_roi};
  VNOPInst m_nop;
  GotoInst m_loop{{&m_nop}};
  InstStream m_insts{&m_nop, &m_loop};
  ModelContents m_model{
      .arch_num = 0x0304, .internal_stride = 32, .recurrent_tmax = 9, .tmp_buf_size = 512};
  std::string m_file;
};

TEST_F(AsmToTableTest, PlacesEveryAreaAndCoversHeadAndBodyWithTheCrc) {
  const std::vector<uint8_t> first(0x1200, 0xAA), second(0x34, 0xBB);
  std::vector<uint32_t> index(40, 0xC0DE);
  const std::vector<IBDParaTableItem> ibd(8, {0x01020304, 0x0A0B0C, 0x11112, 0x1314, 200});
  const DoutMivoParaTableItem dout[] = {{.m_dout_c_addr_offset = 77}, {.m_dout_only_flag = 1}};
  const std::vector<uint32_t> paras[] = {std::vector<uint32_t>(30, 8), {9}};
  const DebugInfo infos[2];
  m_model.para_blocks = {first, second};
  m_model.compress_index = index;
  m_model.ibd_rows = ibd;
  m_model.dout_rows = dout;
  m_model.uncompressed_paras = paras;
  m_model.debug_infos = infos;
  ASSERT_EQ(Write(), kOk);

  // The full Dout bin moves from 0x2390 to 0x2400, and the first parameter list from 0x24A0.
  constexpr uint32_t kBodySize = 0x2590;
  // The eight IBD rows of 16 bytes end at 0x2390. A full Dout row of 128 bytes would cross 0x2400
  // from there, and the list of 30 words would cross 0x2500 from 0x24A0, so both move up to that
  // multiple of 256. The row with only Dout takes 32 bytes. The lists end at 0x2590, and two debug
  // records of 48 bytes follow the body.
  ASSERT_EQ(m_file.size(), kHeadSize + kBodySize + 96);
  EXPECT_THAT(Words(m_file, 4, 7),
              ElementsAre(kBodySize + 128, 192, 512, 0x04030103, 0, 0x02030201, 10));
  EXPECT_THAT(m_file.substr(32, 14), testing::MatchesRegex("[0-9]{6}0[0-9a-f]{7}"));
  EXPECT_THAT(Words(m_file, 48, 4), ElementsAre(0x200100, kHeadSize, kBodySize, 0));
  const Area areas[] = {{0x2310, 0x190}, {0, 0x1234},    {0x1240, 160},  {0x1300, 1024},
                        {0x1700, 1024},  {0x1B00, 1024}, {0x1F00, 1024}, {kBodySize, 96}};
  for (size_t i = 0; i < std::size(areas); ++i)
    EXPECT_THAT(Words(m_file, 64 + 16 * i, 4), ElementsAre(areas[i].offset, areas[i].length, 0, 0));
  EXPECT_THAT(Words(m_file, kSegmentLine, 4), ElementsAre(0x010100, 0, 0x2300, 16));

  const std::string body = m_file.substr(kHeadSize, kBodySize);
  EXPECT_THAT(Words(body, 0x11FC, 2), ElementsAre(0xAAAAAAAA, 0xBBBBBBBB));
  // The second block ends at 0x1234; zeros fill the gap up to 0x1240, where the compress index
  // starts.
  EXPECT_THAT(Words(body, 0x1230, 5), ElementsAre(0xBBBBBBBB, 0, 0, 0, 0xC0DE));
  EXPECT_THAT(Words(body, 0x1700 + 510, 1), ElementsAre(0x03FFFC01));
  // After V_NOP and a GOTO with distance -1 comes the first IBD row. It keeps three bytes of
  // 0x01020304, then packs 0x0A0B0C across the word border: 0x0C ends the first word and 0x0A0B
  // begins the next. 0x11112 is cut to 0x1112.
  EXPECT_THAT(Words(body, 0x2300, 8),
              ElementsAre(43, 0, 0xFFFFFF81, 0x8000007F, 0x0C020304, 0x11120A0B, 0x00C81314, 0));
  EXPECT_THAT(Words(body, 0x2400, 1), ElementsAre(77));
  EXPECT_THAT(Words(body, 0x2574, 7), ElementsAre(8, 0, 0, 9, 0, 0, 0));

  // The CRC is taken with its own word set to zero, and it leaves out the debug records after the
  // body.
  const std::string covered = std::string(4, '\0') + m_file.substr(4, kHeadSize - 4) + body;
  EXPECT_THAT(Words(m_file, 0, 1), ElementsAre(BitwiseCrc(covered)));
}

TEST_F(AsmToTableTest, PacksAFullDoutRowAndALayerRecord) {
  DoutMivoParaTableItem row{0,    1,    2,    0xFD, -3,   4,    5,    0x0607, 0x0809, 0x31,
                            0x10, 0x11, 0x12, 0x13, 0x14, 0,    0,    0x20,   0x21,   0x22,
                            0x23, 0x24, 0x25, 0x26, 0x27, 0x30, 0x31, 0x32,   0x33,   0x34,
                            0x35, 0x36, {},   {},   0x40, 0x41, 0x42, 0x43,   0x44,   0x45};
  // Running values make an exchanged or shifted element visible.
  std::iota(row.m_stride_w_plus_rslt_cfg.begin(), row.m_stride_w_plus_rslt_cfg.end(), 0x101);
  std::iota(row.m_stride_w_plus_remain_cfg.begin(), row.m_stride_w_plus_remain_cfg.end(), 0x51);
  const DebugInfo info{1,  2,  3,  0x12345, 5,  6,  7,   8,  9,  10,
                       11, 12, 13, 14,      15, 16, -17, 18, 19, 20};
  m_model.dout_rows = {&row, 1};
  m_model.debug_infos = {&info, 1};
  ASSERT_EQ(Write(), kOk);

  // Without parameters the body begins with the four tables of 1024 bytes and 16 bytes of
  // instructions, which puts the Dout row at 0x1010.
  const size_t bin = kHeadSize + 0x1010;
  EXPECT_THAT(Words(m_file, bin, 8),
              ElementsAre(1, 0xFFFFFFFD, 4, 5, 0x08098D02, 0x06070000, 0, 0));
  EXPECT_THAT(Words(m_file, bin + 32, 8),
              ElementsAre(0x00110010, 0x00130012, 0x25242322, 0x21202726, 0x00140030, 0, 0, 0));
  EXPECT_THAT(Words(m_file, bin + 88, 10),
              ElementsAre(0x010E010D, 0x010F, 0x54535251, 0x58575655, 0x5C5B5A59, 0x5F5E5D,
                          0x33320031, 0x40363534, 0x44434241, 0x45));
  // The layer record follows the row's 128 bytes. 0x12345 is cut to 16 bits and appears as 0x2345
  // in the upper half of its word.
  EXPECT_THAT(Words(m_file, bin + 128, 12),
              ElementsAre(0x00030201, 0x23450000, 5, 7, 0x0C0A0908, 11, 0x00060F0E, 13, 0xFFFFFFEF,
                          16, 0x141312, 1));
}

TEST_F(AsmToTableTest, DescribesInputsAndReports) {
  m_input.m_bond_type = BondType::kBond0;
  m_input.m_preprocess = {
      .image_type = 2, .rgb_order = RgbOrder::kBgr, .input_data_kind = InputDataKind{1}};
  m_report.m_bond_type = BondType::kBond4;
  m_report.m_format = ReportFormat::kTransposedTensor;
  m_report.m_output_blobs.emplace_back().m_is_t = true;
  m_report.m_input_names = {std::string(32, 'r')};
  ASSERT_EQ(Write(), kOk);

  EXPECT_THAT(Words(m_file, kFirstRecord, 16),
              ElementsAre(5, 6, 7, 0x20001, 0x61746164, 0, 0, 0, 0, 0, 0, 0, 0x0103, 0, 0, 0));
  EXPECT_THAT(Words(m_file, kFirstRecord + 64, 5), ElementsAre(5, 6, 7, 0x10004, 0x72727272));
  // The name field has 32 bytes including the closing zero, so 31 of the 32 letters remain and the
  // last word is 0x727272.
  EXPECT_THAT(Words(m_file, kFirstRecord + 108, 5), ElementsAre(0x727272, 3, 0, 0, 0));
  EXPECT_THAT(m_workspace.Errors(), HasSubstr("should less than 32, cut to"));
}

TEST_F(AsmToTableTest, SegmentBlocksFollowEachOtherWithoutTheUnusedDetectionLines) {
  OpNode consumer;
  consumer.m_output_names = {"fc"};
  m_roi.m_next_nodes = {&consumer};
  m_roi.m_output_height = 2;
  m_roi.m_output_width = 3;
  m_roi.m_output_channel = 4;
  m_roi.m_calc_type = CalcType::k8Bit;
  // The scale is stored in steps of 1/4096: 0.0625 gives 256.
  m_roi.m_roi = {.spatial_scale = 0.0625,
                 .max_roi_frame_cnt = 300,
                 .blocking = {true, 11, 12, 13, 14, false, 15, 16}};
  // The copy is made before the first segment gets its ROI node and detection values, so the
  // second has neither.
  m_model.segments.push_back(m_model.segments[0]);
  m_model.segments[0].net_type = QarnNetType::kRoi;
  m_model.segments[0].roi_nodes = m_rois;
  m_model.segments[0].detection = {0x31, 21, 22};
  m_model.segments[1].net_type = QarnNetType::kRecurrent;
  ASSERT_EQ(Write(), kOk);

  // The head is sized with 32 detection lines, but only 2 are taken up: the second segment line
  // follows at kRoi + 144. Both blocks fill 39 of the 69 lines, and the body still begins after
  // all 69.
  constexpr size_t kRoi = kFirstRecord + 128, kSize = size_t{16} * (12 + 9 + 7 + 32 + 9);
  EXPECT_EQ(m_file[17], 2);
  EXPECT_THAT(Words(m_file, 4, 1), ElementsAre(0x1020 + 4 * 64 + 112));
  EXPECT_THAT(Words(m_file, 52, 2), ElementsAre(kSize, 0x1020));
  EXPECT_THAT(Words(m_file, kSegmentLine, 2), ElementsAre(0x01010101, 0x310000));
  EXPECT_THAT(Words(m_file, kRoi, 17),
              ElementsAre(256, 5, 6, 300, 2, 3, 7, 4, 11, 12, 13, 14, 15, 16, 0x010001, 0, 0x6366));
  EXPECT_THAT(Words(m_file, kRoi + 112, 12),
              ElementsAre(21, 22, 0, 0, 0, 0, 0, 0, 0x010102, 9, 0x1010, 16));
  EXPECT_EQ(m_file.substr(kSize + 0x1000, 16), m_file.substr(kSize + 0x1010));
}

TEST_F(AsmToTableTest, RefusesWhatTheFormatCannotHold) {
  const NodeList many(257, &m_roi);
  const std::pair<std::function<void(ModelSegment&)>, Status> cases[] = {
      {[&](auto&) { m_model.segments.resize(33); }, Status{0xB000F}},
      {[&](auto& segment) { segment.input_nodes = {}; }, Status{0xB0008}},
      {[&](auto& segment) { segment.report_nodes = {}; }, Status{0xB0009}},
      {[&](auto& segment) { segment.report_nodes = many; }, Status{0xB0009}},
      {[&](auto& segment) {
         segment.roi_nodes = {many.data(), 17};
       },
       Status{0xB000A}},
      {[&](auto& segment) { segment.roi_nodes = m_rois; }, Status{0xB000B}},
      {[&](auto& segment) { segment.net_type = QarnNetType::kRoi; }, Status{0xB000B}},
      {[&](auto&) { m_model.tmp_buf_size = 0x10080; }, Status{0xB0002}},
      {[&](auto&) { m_model.tmp_buf_size = 0; }, Status{0xB0003}},
      {[&](auto& segment) { segment.insts = {}; }, kFailure},
  };
  const ModelContents sound = m_model;
  for (const auto& [spoil, status] : cases) {
    m_model = sound;
    // The case that resizes the segments ignores its argument, because resizing can move them and
    // leave the reference dangling.
    spoil(m_model.segments[0]);
    EXPECT_EQ(Write(), status);
  }

  const std::vector<uint8_t> megabyte(1 << 20);
  m_model = sound;
  // 4096 blocks of 1 MiB make 2^32 bytes, one more than a 32-bit number can hold.
  m_model.para_blocks.assign(4096, megabyte);
  EXPECT_EQ(Write(), Status{0xB0004});
  EXPECT_FALSE(std::filesystem::exists("net.zv"));
}

TEST_F(AsmToTableTest, AFileThatCannotBeWrittenInFullIsAFailure) {
  // On Linux /dev/full can be opened but refuses every write for lack of space, so this failure
  // shows only once data is written. The missing folder fails at opening.
  std::filesystem::create_symlink("/dev/full", "full.zv");
  EXPECT_EQ(Write("full"), kFileNotWritten);
  EXPECT_EQ(Write("no/folder"), kFileNotWritten);
  EXPECT_THAT(m_workspace.Errors(), HasSubstr("[instruction_name] full invalid"));
}

TEST_F(AsmToTableTest, ReplacesAnOldFileUnlessAskedToAppend) {
  WriteFile("net.zv", "old");
  ASSERT_EQ(Write(), kOk);
  const std::string once = m_file;
  ASSERT_EQ(Write("net", true), kOk);
  EXPECT_EQ(m_file, once + once);
}

}  // namespace
}  // namespace tarlen
