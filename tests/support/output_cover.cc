/*
 * Checks which bytes a layer's stores write and which stores upload, and gives the findings as
 * text that is empty when all is well, so a test can compare it with "". The cover check counts
 * writes for each byte of the map and then judges whole elements. The upload check generates a
 * layer's block again from a changed copy of its node. The last function compiles and walks a
 * network under two settings and applies the cover check to each.
 */
#include "support/output_cover.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <vector>

#include "instblocknode/driver/block_node_table.h"

namespace tarlen {

std::string FindOutputNotWrittenOnce(std::span<const Transfer> transfers, const OutputMap& map) {
  constexpr size_t kReported = 5;
  // Rounds a row up to the alignment: 10 elements of 2 bytes aligned to 32 take 32 bytes. The
  // width is widened first so that the product does not wrap at 32 bits.
  const uint64_t row_pitch =
      (uint64_t{map.width} * map.element_bytes + map.align - 1) / map.align * map.align;
  const uint64_t bytes = row_pitch * map.height * map.channels;
  std::vector<uint32_t> writes(bytes);
  for (const Transfer& t : transfers) {
    if (!t.is_store) continue;
    for (uint32_t plane = 0; plane < t.planes; ++plane) {
      const uint64_t start = t.address + uint64_t{plane} * t.plane_bytes;
      // Clips the plane to the map. For a plane wholly outside, `first` is not below `end` and
      // nothing is counted.
      const uint64_t first = std::max(start, map.address),
                     end = std::min(start + t.bytes, map.address + bytes);
      for (uint64_t at = first; at < end; ++at) ++writes[at - map.address];
    }
  }
  std::ostringstream text;
  size_t wrong = 0;
  for (uint32_t c = 0; c < map.channels; ++c) {
    for (uint32_t h = 0; h < map.height; ++h) {
      for (uint32_t w = 0; w < map.width; ++w) {
        // Only the bytes of elements are looked at, so writes to the padding behind a row do not
        // matter.
        const uint64_t at = (uint64_t{c} * map.height + h) * row_pitch + w * map.element_bytes;
        const uint32_t count =
            *std::min_element(writes.begin() + at, writes.begin() + at + map.element_bytes);
        const uint32_t most =
            *std::max_element(writes.begin() + at, writes.begin() + at + map.element_bytes);
        // Both counts must be 1, since the bytes of one element can differ: with counts 1 and 2
        // the element is reported as "2 times".
        if (count == 1 && most == 1) continue;
        if (++wrong <= kReported)
          text << c << ", " << h << ", " << w << ": " << (count == most ? count : most)
               << " times\n";
      }
    }
  }
  // Seven wrong elements give five lines and "2 more".
  if (wrong > kReported) text << wrong - kReported << " more\n";
  return text.str();
}

std::string FindOutputNotWrittenOnce(const CompiledNetwork& net, std::string_view name,
                                     const Walk& walk) {
  const OpNode& node = net.Node(name);
  // The consumer's data width sets the element size, so the layer needs at least one consumer.
  const DataBitMode width = node.m_next_nodes.at(0)->m_data_bit_mode;
  const OutputMap map{.address = node.m_output_addrs.at(0),
                      .channels = static_cast<uint32_t>(node.m_output_channel),
                      .height = static_cast<uint32_t>(node.m_output_height),
                      .width = static_cast<uint32_t>(node.m_output_width),
                      .element_bytes = width == DataBitMode::k32Bit   ? 4u
                                       : width == DataBitMode::k16Bit ? 2u
                                                                      : 1u,
                      .align = static_cast<uint32_t>(node.m_align_bytes)};
  return FindOutputNotWrittenOnce(net.TransfersOf(name, walk), map);
}

std::string FindReportedStoresNotUploading(const CompiledNetwork& net, std::string_view name,
                                           bool upload) {
  // A copy, so that the changed flag does not reach the compiled network.
  OpNode node = net.Node(name);
  node.m_report_flag = ReportFlag::kToHost;
  node.m_debug_infos.clear();
  GPRManager gprs;
  const std::unique_ptr<OpBlockNode> block = MakeBlockNode(node, gprs, net.BatchNum());
  // Given back as text, so a caller that expects an empty string fails here too.
  if (block->Generate() != kOk) return "the block does not generate\n";
  std::ostringstream text;
  size_t stores = 0;
  const auto& program = block->GetInstList();
  for (size_t position = 0; position < program.size(); ++position) {
    const auto* store = program[position]->As<DataStoreInst>();
    if (!store || store->output_mode != OUT_INTER_TEMP_MODE) continue;
    // Counted before the flag is compared, so that zero means no such store exists, not that none
    // is wrong.
    ++stores;
    if (store->upload_flag == upload) continue;
    text << "[" << position << "] ";
    store->Print(text);
  }
  if (stores == 0) text << "no store keeps its results in the accelerator's memory\n";
  return text.str();
}

void ExpectOutputStoredOnceOnBothRoads(const std::string& road, std::string_view name,
                                       const WalkOptions& options) {
  // The walker keeps transfers only while `options.record` is on, and the cover check needs them.
  for (const CompileSettings& settings : {CompileSettings{}, CompileSettings{.batch_num = 2,
                                                             .compile_mode = kCompileMode16Bit,
                                                             .internal_stride = 32}}) {
    SCOPED_TRACE(testing::Message() << road << ", batch " << settings.batch_num);
    const CompiledNetwork net(road, settings);
    ASSERT_EQ(net.status, kOk);
    const Walk walk = net.WalkSegment(0, 1, options);
    // A fault ends the walk early, which would leave later stores uncounted. A failed ASSERT also
    // leaves the function, so the second settings are then not tried.
    ASSERT_EQ(walk.fault, "");
    EXPECT_EQ(FindOutputNotWrittenOnce(net, name, walk), "");
  }
}

}  // namespace tarlen
