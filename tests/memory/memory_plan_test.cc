#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <random>
#include <ranges>
#include <regex>
#include <string>

#include "memory/plan/memory_manager.h"
#include "memory/plan/plan_replay.h"
#include "support/workspace.h"

namespace tarlen {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

bool IsViewOfItsInput(const OpNode& node) {
  return node.GetOpType() == OpType::kSplit ||
         (node.GetOpType() == OpType::kSlice && node.m_slice.axis == 1) ||
         (node.GetOpType() == OpType::kConcat && node.m_concat.axis_index == 1);
}

// Graphs wired by hand, in execution order. Every map is `bytes` long, and its consumers read it
// whole; a channel Slice splits its input's bytes in proportion to the channels of its tops.
class MemoryPlanTest : public testing::Test {
 protected:
  OpNode& Add(OpType type, const std::vector<std::pair<OpNode*, uint32_t>>& inputs,
              uint32_t bytes = 0x400, size_t tops = 1) {
    OpNode& node = m_nodes.emplace_back(Name(type), type);
    node.m_id = static_cast<int32_t>(m_list.size());
    m_list.push_back(&node);
    node.m_aligned_output_data_size = bytes;
    node.m_input_channel = node.m_output_channel = static_cast<int32_t>(tops * 4);
    node.m_input_height = node.m_output_height = 4;
    node.m_input_width = node.m_output_width = 4;
    for (size_t top = 0; top < tops; ++top) {
      node.m_output_names.push_back(node.GetName() + "_" + std::to_string(top));
      node.m_output_blobs.emplace_back(1, 4, 4, 4);
    }
    for (const auto& [producer, top] : inputs) {
      Blob& blob = node.m_input_blobs.emplace_back(1, 4, 4, 4);
      blob.m_producer_nodes = {producer};
      blob.m_output_index = top;
      node.m_input_names.push_back(producer->m_output_names[top]);
      node.m_prev_nodes.push_back(producer);
      if (std::ranges::find(producer->m_next_nodes, &node) == producer->m_next_nodes.end())
        producer->m_next_nodes.push_back(&node);
      producer->m_output_blobs[top].m_consumer_nodes.push_back(&node);
    }
    if (!inputs.empty()) node.m_aligned_input_data_size = TopBytes(*inputs[0].first, 0);
    return node;
  }

  OpNode& Input(uint32_t bytes = 0x400) { return Add(OpType::kPreprocess, {}, bytes); }
  OpNode& Conv(OpNode& producer, uint32_t bytes = 0x400, uint32_t top = 0) {
    return Add(OpType::kConvolution, {{&producer, top}}, bytes);
  }
  OpNode& Report(OpNode& producer, uint32_t top = 0) {
    OpNode& node = Add(OpType::kReportop, {{&producer, top}});
    node.m_report_flag = ReportFlag::kToHost;
    return node;
  }
  OpNode& ChannelSlice(OpNode& producer, size_t tops) {
    OpNode& slice =
        Add(OpType::kSlice, {{&producer, 0}}, producer.m_aligned_output_data_size, tops);
    slice.m_slice.axis = 1;
    return slice;
  }
  OpNode& ChannelConcat(const std::vector<OpNode*>& members) {
    std::vector<std::pair<OpNode*, uint32_t>> inputs;
    uint32_t bytes = 0;
    for (OpNode* member : members) {
      inputs.emplace_back(member, 0);
      bytes += member->m_aligned_output_data_size;
    }
    OpNode& concat = Add(OpType::kConcat, inputs, bytes);
    concat.m_concat.axis = concat.m_concat.axis_index = 1;
    return concat;
  }

  // The bytes of one top, as its consumers read them.
  static uint32_t TopBytes(const OpNode& node, uint32_t /*top*/) {
    if (node.GetOpType() == OpType::kSlice)
      return node.m_aligned_output_data_size / node.m_output_blobs.size();
    return node.m_aligned_output_data_size;
  }

  // The whole graph as one segment.
  Status Plan(const CompileConfig& config = {.batchNum = 1}) {
    return PlanSegments({m_list}, config);
  }

  // Plans the segments one after another with one manager, as a compilation does, and forgets first
  // what an earlier plan left in the nodes.
  Status PlanSegments(const std::vector<NodeList>& segments,
                      const CompileConfig& config = {.batchNum = 1}) {
    for (OpNode* node : m_list) {
      node->m_input_addrs.clear();
      node->m_output_addrs.clear();
      node->m_output_mem_size = 0;
      node->m_mem_released = false;
    }
    m_manager = std::make_unique<MemoryManager>(config);
    for (const NodeList& segment : segments)
      RETURN_IF_FAILED(m_manager->StartMemoryManager(segment, m_net_type));
    return kOk;
  }

  // Where the data of a top lies, worked out from the producers that own memory.
  uint64_t Where(const OpNode& node, uint32_t top) const {
    if (node.GetOpType() == OpType::kSplit) return Where(*node.m_prev_nodes[0], 0);
    if (node.GetOpType() == OpType::kConcat && node.m_concat.axis_index == 1)
      return Where(*node.m_prev_nodes[0], 0);
    if (node.GetOpType() == OpType::kSlice) {
      const auto& input = node.m_input_blobs[0];
      return Where(*node.m_prev_nodes[0], input.m_output_index) +
             uint64_t{top} * TopBytes(node, 0) * (m_simulation ? m_batch_num : 1);
    }
    return node.m_output_addrs.at(top);
  }

  // The nodes that read a map, looking through views.
  static void CollectReaders(const OpNode& node, std::vector<const OpNode*>& readers) {
    for (const OpNode* consumer : node.m_next_nodes) {
      if (IsViewOfItsInput(*consumer))
        CollectReaders(*consumer, readers);
      else
        readers.push_back(consumer);
    }
  }

  void ExpectSoundPlan() const { ExpectSoundPlan(m_list); }

  // Runs the plan of one segment once more, node by node: every map lives from its writer to its
  // last reader, and a map that a batch layer gathers lives through the whole batch loop, which
  // begins at the top of the segment. A batch loop runs its layers once per picture, between two
  // layers that take the whole batch: a map that it reads for each picture, written before it,
  // lives until it ends. No map may be written over while it lives, every input must be read
  // where its producer put it, and everything must fit in the buffer.
  void ExpectSoundPlan(const NodeList& segment) const {
    struct Map {
      const OpNode* writer;
      uint64_t start, end;
      int32_t first_live, last_read;
    };
    const int32_t top_of_segment = segment.front()->m_id;
    // For each node, the last layer taking the whole batch before it, and the end of its loop.
    std::map<const OpNode*, std::pair<int32_t, int32_t>> loops;
    int32_t opened_after = std::numeric_limits<int32_t>::min();
    for (const OpNode* node : segment) {
      loops[node].first = opened_after;
      if (node->TakesWholeBatch()) opened_after = node->m_id;
    }
    int32_t loop_end = segment.back()->m_id;
    for (const OpNode* node : segment | std::views::reverse) {
      if (node->TakesWholeBatch()) loop_end = node->m_id;
      loops[node].second = loop_end;
    }
    const bool loops_repeat = m_batch_num > 1 && !m_simulation;
    std::vector<Map> maps;
    for (const OpNode* node : segment) {
      if (IsViewOfItsInput(*node) || node->IsReported()) continue;
      std::vector<const OpNode*> readers;
      CollectReaders(*node, readers);
      const bool gathered = std::ranges::any_of(readers, &OpNode::IsBatchNode);
      const uint64_t pictures = gathered || m_simulation ? m_batch_num : 1;
      int32_t last_read = node->m_id;
      for (const OpNode* reader : readers) {
        const auto [reader_opened_after, reader_loop_end] = loops.at(reader);
        const bool read_through_loop =
            loops_repeat && !reader->TakesWholeBatch() && reader_opened_after > node->m_id;
        last_read = std::max(last_read, read_through_loop ? reader_loop_end : reader->m_id);
      }
      const uint64_t start = node->m_output_addrs.at(0);
      maps.push_back({node, start, start + node->m_aligned_output_data_size * pictures,
                      gathered ? top_of_segment : node->m_id, last_read});
    }
    const uint64_t size = m_manager->GetTempBufSize();
    EXPECT_EQ(size % 256, 0u);
    for (const Map& map : maps) {
      EXPECT_LE(map.end, size) << map.writer->GetName();
      for (const Map& live : maps) {
        const int32_t now = map.writer->m_id;
        const bool is_live = live.writer != map.writer && live.first_live <= now &&
                             (live.writer->m_id < now || live.first_live == top_of_segment) &&
                             now <= live.last_read;
        if (is_live && map.start < live.end && live.start < map.end) {
          ADD_FAILURE() << map.writer->GetName() << " writes over " << live.writer->GetName()
                        << ", which is read up to node " << live.last_read;
        }
      }
    }
    for (const OpNode* node : segment) {
      if (IsViewOfItsInput(*node) && node->GetOpType() != OpType::kConcat) continue;
      std::vector<uint64_t> expected;
      for (size_t i = 0; i < node->m_prev_nodes.size(); ++i)
        expected.push_back(Where(*node->m_prev_nodes[i], node->m_input_blobs[i].m_output_index));
      if (node->IsOneOf(OpType::kEltwise, OpType::kConcat, OpType::kMatMul, OpType::kLSTM))
        EXPECT_EQ(node->m_input_addrs, expected) << node->GetName();
      else
        EXPECT_THAT(node->m_input_addrs, UnorderedElementsAreArray(expected)) << node->GetName();
    }
  }

  // A seeded random graph of the kinds that reach the plan on every network: ordinary layers,
  // two-input element-wise layers, no-op bridges, splits, channel slices and channel concats; and
  // where asked, inner products, which take the whole batch between the batch loops.
  void BuildRandomGraph(uint32_t seed, bool inner_products = false) {
    m_nodes.clear();
    m_list.clear();
    std::mt19937 random(seed);
    const auto pick = [&random](size_t count) {
      return std::uniform_int_distribution<size_t>(0, count - 1)(random);
    };
    // Every draw is a statement of its own: C++ leaves open the order in which the arguments of
    // one call, or the operands of one sum, are worked out, and GCC and Clang choose differently.
    const auto bytes = [&] {
      const size_t units = 1 + pick(16);
      return static_cast<uint32_t>(0x100 * units + 0x40 * pick(4));
    };

    std::vector<std::pair<OpNode*, uint32_t>> tops;  // every top that may be read
    const auto any_top = [&] {
      return tops[tops.size() - 1 - pick(std::min<size_t>(tops.size(), 6))];
    };
    // The recent tops may all be views, so a view stands for the node whose memory it shows.
    const auto memory_owner = [&] {
      OpNode* node = any_top().first;
      while (IsViewOfItsInput(*node)) node = node->m_prev_nodes[0];
      return node;
    };
    tops.emplace_back(&Input(bytes()), 0);
    for (int step = 0; step < 30; ++step) {
      switch (pick(7)) {
        case 0:
        case 1: {
          auto [producer, top] = any_top();
          tops.emplace_back(&Conv(*producer, bytes(), top), 0);
          break;
        }
        case 2: {
          auto [x, xt] = any_top();
          auto [y, yt] = any_top();
          tops.emplace_back(&Add(OpType::kEltwise, {{x, xt}, {y, yt}}, bytes()), 0);
          break;
        }
        case 3: {
          const auto top = any_top();
          tops.emplace_back(&Add(OpType::kNop, {top}, bytes()), 0);
          break;
        }
        case 4:
          tops.emplace_back(&Add(OpType::kSplit, {{memory_owner(), 0}}, 0), 0);
          tops.back().first->m_aligned_output_data_size =
              tops.back().first->m_prev_nodes[0]->m_aligned_output_data_size;
          break;
        case 5: {
          // The first reader of a top reads it whole, which sizes the top.
          OpNode& slice = ChannelSlice(*memory_owner(), 2);
          for (uint32_t top = 0; top < 2; ++top) {
            tops.emplace_back(&slice, top);
            tops.emplace_back(&Add(OpType::kNop, {{&slice, top}}, bytes()), 0);
          }
          break;
        }
        case 6: {
          std::vector<OpNode*> members;
          for (size_t i = 0, n = 2 + pick(2); i < n; ++i) {
            auto [producer, top] = any_top();
            members.push_back(&Conv(*producer, bytes(), top));
          }
          tops.emplace_back(&ChannelConcat(members), 0);
          if (pick(2)) tops.emplace_back(members[pick(members.size())], 0);
          break;
        }
      }
      // The plan refuses an inner product behind a channel concat, and a view hands its map to one
      // through a no-op bridge.
      const OpNode& last = *tops.back().first;
      if (inner_products && pick(16) == 0 && !IsViewOfItsInput(last)) {
        auto [producer, top] = tops.back();
        OpNode& fc = Add(OpType::kInnerProduct, {{producer, top}}, 0x100);
        fc.m_batch_num = kBatchModeNum;
        fc.m_output_channel = 16;
        tops.emplace_back(&fc, 0);
      }
      if (pick(8) == 0) Report(*tops.back().first, tops.back().second);
    }
    ReportUnreadTops();
  }

  // Every top that nobody reads is reported.
  void ReportUnreadTops() {
    for (OpNode* node : NodeList(m_list)) {
      for (uint32_t top = 0; top < node->m_output_blobs.size(); ++top) {
        if (!node->IsReported() && node->m_output_blobs[top].m_consumer_nodes.empty())
          Report(*node, top);
      }
    }
  }

  // The messages of the debug log, one a record, without the function and line that head each.
  std::vector<std::string> LoggedMessages() const {
    const std::string log = m_workspace.DebugLog();
    const std::regex head(R"(\[\w+\]\[\d+\] )");
    std::vector<std::string> messages;
    size_t from = std::string::npos;
    for (std::sregex_iterator it(log.begin(), log.end(), head), end; it != end; ++it) {
      const size_t at = it->position();
      if (from != std::string::npos) messages.push_back(log.substr(from, at - from));
      from = at + it->length();
    }
    if (from != std::string::npos) messages.push_back(log.substr(from));
    return messages;
  }

  std::string Name(OpType type) {
    return std::string(GetOpTypeName(type)) + std::to_string(m_nodes.size());
  }

  Workspace m_workspace;
  std::deque<OpNode> m_nodes;
  NodeList m_list;
  std::unique_ptr<MemoryManager> m_manager;
  uint64_t m_batch_num = 1;
  bool m_simulation = false;  // every map holds the whole batch
  QarnNetType m_net_type = QarnNetType::kPlain;
};

TEST_F(MemoryPlanTest, ReusesMemoryOnlyAfterItsLastReader) {
  OpNode& input = Input();
  OpNode& a = Conv(input);
  OpNode& b = Conv(a);
  OpNode& c = Conv(b);
  Report(Add(OpType::kEltwise, {{&a, 0}, {&c, 0}}));
  ASSERT_EQ(Plan(), kOk);
  ExpectSoundPlan();
  // The input is free once a has run, so b takes its place; a lives on to the Eltwise.
  EXPECT_EQ(b.m_output_addrs[0], input.m_output_addrs[0]);
  EXPECT_GT(c.m_output_addrs[0], a.m_output_addrs[0]);
  EXPECT_EQ(m_manager->GetTempBufSize(), 0xC00u);
}

TEST_F(MemoryPlanTest, ViewsShareTheMemoryOfTheirSource) {
  OpNode& input = Input();
  OpNode& source = Conv(input, 0x800);
  OpNode& split = Add(OpType::kSplit, {{&source, 0}}, 0x800);
  OpNode& slice = ChannelSlice(split, 2);
  OpNode& low = Conv(slice, 0x400, 0);
  OpNode& high = Conv(slice, 0x400, 1);
  Report(Add(OpType::kEltwise, {{&high, 0}, {&low, 0}}));
  ASSERT_EQ(Plan(), kOk);
  ExpectSoundPlan();
  EXPECT_THAT(split.m_output_addrs, ElementsAre(source.m_output_addrs[0]));
  EXPECT_THAT(slice.m_output_addrs,
              ElementsAre(source.m_output_addrs[0], source.m_output_addrs[0] + 0x400));
}

// One node reads the last of two views of one buffer: the buffer goes back once.
TEST_F(MemoryPlanTest, TwoViewsOfOneBufferAreGivenBackOnce) {
  OpNode& input = Input();
  OpNode& source = Conv(input, 0x800);
  OpNode& slice = ChannelSlice(source, 2);
  OpNode& both = Add(OpType::kEltwise, {{&slice, 0}, {&slice, 1}, {&source, 0}});
  OpNode& next = Conv(both, 0x800);
  OpNode& next2 = Conv(next, 0x800);
  Report(Add(OpType::kEltwise, {{&next, 0}, {&next2, 0}}));
  ASSERT_EQ(Plan(), kOk);
  ExpectSoundPlan();
}

TEST_F(MemoryPlanTest, ProducersWriteStraightIntoAChannelConcat) {
  OpNode& input = Input();
  OpNode& a = Conv(input, 0x180);
  OpNode& b = Conv(input, 0x100);
  OpNode& concat = ChannelConcat({&a, &b});
  OpNode& other = Conv(b);
  Report(Add(OpType::kEltwise, {{&concat, 0}, {&other, 0}}));
  ASSERT_EQ(Plan(), kOk);
  ExpectSoundPlan();
  EXPECT_EQ(b.m_output_addrs[0], a.m_output_addrs[0] + 0x180);
  EXPECT_EQ(b.m_output_mem_size, 0x180u);  // up to the end of the buffer's last unit
  EXPECT_EQ(concat.m_output_addrs[0], a.m_output_addrs[0]);
}

// A view of the last member of a channel concat starts inside a unit of the concat buffer, and the
// buffer ends where that member ends; a view of the concat itself in the simulator's layout is
// longer than the buffer, as the concat's length rounds each picture up. Giving the view back must
// not reach past the buffer into the map placed right behind it, which lives on: `reuse` would
// just fit in what the view gave back if it did.
TEST_F(MemoryPlanTest, AViewGivesBackNoMoreThanTheMemoryItShows) {
  enum class View { kSplitOfMember, kSliceOfMember, kSplitOfConcat };
  const struct {
    View view;
    bool simulation;
    uint32_t first_bytes, reuse_bytes;
  } cases[] = {{View::kSplitOfMember, false, 0x140, 0xE00},
               {View::kSliceOfMember, false, 0x140, 0xE00},
               {View::kSliceOfMember, true, 0x140, 0xE00},
               {View::kSplitOfConcat, true, 0x180, 0x1280}};
  for (const auto& [view_kind, simulation, first_bytes, reuse_bytes] : cases) {
    SCOPED_TRACE(testing::Message()
                 << "view " << static_cast<int>(view_kind) << ", simulation " << simulation);
    m_nodes.clear();
    m_list.clear();
    m_simulation = simulation;
    m_batch_num = simulation ? 3 : 1;
    OpNode& input = Input();
    OpNode& first = Conv(input, first_bytes);
    OpNode& last = Conv(input, 0xDC0);
    OpNode& concat = ChannelConcat({&first, &last});
    OpNode& behind = Conv(concat, 0x800);
    OpNode* view = nullptr;
    if (view_kind == View::kSliceOfMember) {
      view = &ChannelSlice(last, 2);
    } else {
      OpNode& source = view_kind == View::kSplitOfMember ? last : concat;
      view = &Add(OpType::kSplit, {{&source, 0}}, source.m_aligned_output_data_size);
    }
    const uint32_t second_top = view_kind == View::kSliceOfMember ? 1 : 0;
    OpNode& reader = Add(OpType::kEltwise, {{view, 0}, {view, second_top}}, 0x100);
    OpNode& reuse = Conv(reader, reuse_bytes);
    Report(Add(OpType::kEltwise, {{&behind, 0}, {&reuse, 0}}));
    ASSERT_EQ(Plan({.batchNum = static_cast<uint32_t>(m_batch_num), .isSimulation = simulation}),
              kOk);
    ExpectSoundPlan();
  }
  m_batch_num = 1;
  m_simulation = false;
}

// When a member, or a view of one, is read after the concat's last reader, the concat buffer cannot
// go back with that reader: `late_reader` would be placed on the member it reads. The view alone
// gives back only its member's whole units, so the late reader must give back the whole buffer, or
// the other members' memory would stay taken to the end: here `after` fits just where the buffer
// was.
TEST_F(MemoryPlanTest, TheLastReaderOfAMemberGivesBackTheWholeConcatBuffer) {
  for (const auto& [through_view, simulation] :
       {std::pair{true, false}, {false, false}, {true, true}, {false, true}}) {
    SCOPED_TRACE(testing::Message() << (through_view ? "a slice of the member" : "the member")
                                    << ", simulation " << simulation);
    m_nodes.clear();
    m_list.clear();
    m_simulation = simulation;
    m_batch_num = simulation ? 3 : 1;
    OpNode& input = Input();
    OpNode& first = Conv(input, 0x340);
    OpNode& second = Conv(input, 0x340);
    OpNode& concat = ChannelConcat({&first, &second});
    OpNode& reader = Conv(concat, 0x400);
    OpNode* late_reader = nullptr;
    if (through_view) {
      OpNode& slice = ChannelSlice(first, 2);
      late_reader = &Add(OpType::kEltwise, {{&slice, 0}, {&slice, 1}}, 0x400);
    } else {
      late_reader = &Conv(first, 0x400);
    }
    OpNode& after = Conv(*late_reader, 0x680);
    Report(Add(OpType::kEltwise, {{&after, 0}, {&reader, 0}}));
    ASSERT_EQ(Plan({.batchNum = static_cast<uint32_t>(m_batch_num), .isSimulation = simulation}),
              kOk);
    ExpectSoundPlan();
    EXPECT_EQ(after.m_output_addrs.at(0), concat.m_output_addrs.at(0));
  }
  m_batch_num = 1;
  m_simulation = false;
}

// The generators of these kinds tell their inputs apart by position, whatever order the producers
// were placed in.
TEST_F(MemoryPlanTest, PositionalInputsKeepTheirPositions) {
  OpNode& input = Input();
  OpNode& late = Conv(input);
  OpNode& early = Conv(input);
  std::swap(late.m_id, early.m_id);
  std::swap(m_list[1], m_list[2]);
  OpNode& matmul = Add(OpType::kMatMul, {{&late, 0}, {&early, 0}});
  Report(matmul);
  ASSERT_EQ(Plan(), kOk);
  EXPECT_THAT(matmul.m_input_addrs, ElementsAre(late.m_output_addrs[0], early.m_output_addrs[0]));
}

// Each top of a recurrent layer is followed by two states and the work of the gates; the first
// holds every time step. The tops lie back to back in one block, found for all of them at once.
TEST_F(MemoryPlanTest, RecurrentTopsEachHaveTheirWorkBuffers) {
  OpNode& input = Input();
  OpNode& lstm = Add(OpType::kLSTM, {{&input, 0}}, 0, 3);
  lstm.m_recurrent.hidden_c = lstm.m_recurrent.hidden_w = 1;
  lstm.m_recurrent.hidden_h = 8;  // a state is 32 bytes
  for (uint32_t top = 0; top < 3; ++top) Report(Conv(lstm, 0x400, top));
  ASSERT_EQ(Plan({.batchNum = 1, .recurrentTmax = 10}), kOk);
  ExpectSoundPlan();
  // Rows of 4 words make 256 bytes a step; the first top then needs 10 steps, 2 states and 42
  // states of work, 0xB00 + 42 * 32 bytes; the others 0x200 + 42 * 32.
  const uint64_t start = lstm.m_output_addrs[0];
  EXPECT_THAT(lstm.m_output_addrs, ElementsAre(start, start + 0x1100, start + 0x1900));
  EXPECT_EQ(lstm.m_output_mem_size, 0x2100u);
  EXPECT_EQ(lstm.m_extra_buffer_addr, start + 0xB00);
}

// Behind an inner product that gathers the batch, the map is requested for all pictures in 64 bits:
// 16 MiB times 256 is refused, not wrapped to a small buffer.
TEST_F(MemoryPlanTest, RefusesAMapTooLargeForTheBufferInsteadOfWrapping) {
  OpNode& input = Input();
  OpNode& conv = Conv(input, 1u << 24);
  OpNode& fc = Add(OpType::kInnerProduct, {{&conv, 0}});
  fc.m_batch_num = kBatchModeNum;
  Report(fc);
  EXPECT_EQ(Plan({.batchNum = 256}), Status{0xA0007});
  EXPECT_THAT(m_workspace.Errors(), HasSubstr("common layer before batch layer"));
}

// An inner product keeps 32 bytes of partial sums for each four outputs of up to 256 items, and its
// outputs for every item, past 256 for whole blocks of 256: an ROI network's 300 proposals take
// 512. The counts of the table stand on both sides of a block's end; an ROI network, whose items
// are its configured ROIs, reaches those past the largest batch.
TEST_F(MemoryPlanTest, AnInnerProductHoldsItsItemsInWholeBlocksPastTheFirst) {
  constexpr uint64_t kOutputs = 10, kOutputBytes = 0x40;
  m_net_type = QarnNetType::kRoi;
  for (const uint64_t items : {1, 2, 255, 256, 257, 300, 511, 512, 513}) {
    SCOPED_TRACE(items);
    m_nodes.clear();
    m_list.clear();
    OpNode& fc = Add(OpType::kInnerProduct, {{&Input(), 0}}, kOutputBytes);
    fc.m_output_channel = kOutputs;
    Report(fc);
    ASSERT_EQ(Plan({.maxRoiFrameCnt = static_cast<uint32_t>(items)}), kOk);
    const uint64_t partial_sums = std::min<uint64_t>(items, 256) * 32 * ((kOutputs + 3) / 4);
    const uint64_t output_items = items > 256 ? (items + 255) / 256 * 256 : items;
    EXPECT_EQ(fc.m_output_mem_size, AlignTo256(partial_sums + output_items * kOutputBytes));
  }
}

TEST_F(MemoryPlanTest, AMapGatheredOverTheBatchLoopLivesThroughIt) {
  m_batch_num = 4;
  OpNode& input = Input();
  OpNode& a = Conv(input);
  OpNode& b = Conv(a);
  OpNode& fc = Add(OpType::kInnerProduct, {{&b, 0}}, 0x100);
  fc.m_batch_num = kBatchModeNum;
  fc.m_output_channel = 16;
  Report(Conv(fc));
  ASSERT_EQ(Plan({.batchNum = 4}), kOk);
  ExpectSoundPlan();
}

// The inner product takes all pictures of the input at once, and the batch loop behind it reads
// the input again, one picture in each pass: `b`, placed behind the input's last reader `a`, must
// not lie where the pictures still to be read lie, as `a` reads them after `b` wrote its first.
TEST_F(MemoryPlanTest, AMapReadAgainInTheBatchLoopBehindABatchLayerLivesThroughIt) {
  m_batch_num = 4;
  OpNode& input = Input();
  OpNode& fc = Add(OpType::kInnerProduct, {{&input, 0}}, 0x100);
  fc.m_batch_num = kBatchModeNum;
  fc.m_output_channel = 16;
  Report(fc);
  OpNode& a = Conv(input);
  OpNode& b = Conv(a);
  Report(Conv(b));
  ASSERT_EQ(Plan({.batchNum = 4}), kOk);
  ExpectSoundPlan();
}

// An inner product whose result goes to the host is never given back in its segment. The next
// segment starts from an empty buffer and must not give back that old range, over which `input2`
// now lies: `q` feeds an inner product, so it looks for the batch layers that led up to it, and
// `fc` would fit in the old range while `input2` is still to be read.
TEST_F(MemoryPlanTest, ABatchLayerOfOneSegmentIsNotGivenBackInTheNext) {
  OpNode& input = Input();
  OpNode& a = Conv(input);
  OpNode& reported = Add(OpType::kInnerProduct, {{&a, 0}});
  reported.m_output_channel = 16;
  Report(reported);
  const NodeList first(m_list);

  OpNode& input2 = Input(0x1000);
  OpNode& p = Conv(input2);
  OpNode& q = Conv(p);
  OpNode& fc = Add(OpType::kInnerProduct, {{&q, 0}});
  fc.m_output_channel = 16;
  Report(Add(OpType::kEltwise, {{&fc, 0}, {&input2, 0}}));
  const NodeList second(m_list.begin() + first.size(), m_list.end());

  ASSERT_EQ(PlanSegments({first, second}), kOk);
  ASSERT_LE(input2.m_output_addrs[0], reported.m_output_addrs[0]);
  ASSERT_LE(reported.m_output_addrs[0] + reported.m_output_mem_size,
            input2.m_output_addrs[0] + 0x1000);
  ExpectSoundPlan(first);
  ExpectSoundPlan(second);
}

// A map must not go back with a reader that sees only some of the ways in which it is read. `late`
// reads it last, and a map would be placed over it before that:
// - a view of a view: the last reader of the inner view would give back the source;
// - an inner product read through a split: the layer before the next inner product ends a batch
//   loop, and would give back the batch layers that led up to it and that it sees read no more;
// - an inner product joined with another layer before the next inner product: the join would give
//   back both of its inputs.
TEST_F(MemoryPlanTest, AMapReadLaterThroughAViewOrAfterAJoinIsKept) {
  enum class Case { kViewOfAView, kInnerProductThroughASplit, kJoinBeforeAnInnerProduct };
  for (const Case kind :
       {Case::kViewOfAView, Case::kInnerProductThroughASplit, Case::kJoinBeforeAnInnerProduct}) {
    SCOPED_TRACE(static_cast<int>(kind));
    m_nodes.clear();
    m_list.clear();
    OpNode& input = Input();
    const auto inner_product = [&](OpNode& producer) -> OpNode& {
      OpNode& fc = Add(OpType::kInnerProduct, {{&producer, 0}});
      fc.m_output_channel = 16;
      return fc;
    };
    if (kind == Case::kViewOfAView) {
      OpNode& source = Conv(input, 0x800);
      OpNode& split = Add(OpType::kSplit, {{&source, 0}}, 0x800);
      OpNode& slice = ChannelSlice(split, 2);
      OpNode& both = Add(OpType::kEltwise, {{&slice, 0}, {&slice, 1}}, 0x800);
      OpNode& next = Conv(both, 0x800);
      OpNode& late = Conv(source);
      Report(Add(OpType::kEltwise, {{&next, 0}, {&late, 0}}));
    } else if (kind == Case::kInnerProductThroughASplit) {
      OpNode& fc = inner_product(input);
      OpNode& a = Conv(fc);
      OpNode& split = Add(OpType::kSplit, {{&fc, 0}}, fc.m_aligned_output_data_size);
      OpNode& fc2 = inner_product(Conv(a));
      OpNode& late = Conv(split);
      Report(Add(OpType::kEltwise, {{&fc2, 0}, {&late, 0}}));
    } else {
      OpNode& fc = inner_product(input);
      OpNode& conv = Conv(input);
      OpNode& fc2 = inner_product(Add(OpType::kEltwise, {{&conv, 0}, {&fc, 0}}));
      OpNode& late = Conv(fc);
      Report(Add(OpType::kEltwise, {{&fc2, 0}, {&late, 0}}));
    }
    ASSERT_EQ(Plan(), kOk);
    ExpectSoundPlan();
  }
}

// A Normalize whose output a batch Permute gathers must not sit in a hole that an earlier layer of
// the loop rewrites for the next picture.
TEST_F(MemoryPlanTest, ANormalizeGatheredByAPermuteGoesToTheTail) {
  m_batch_num = 4;
  OpNode& input = Input(0x4000);
  OpNode& a = Conv(input, 0x400);
  OpNode& b = Conv(a, 0x400);  // the input's place is free again from here on
  OpNode& norm = Add(OpType::kNormalize, {{&b, 0}}, 0x400);
  OpNode& permute = Add(OpType::kPermute, {{&norm, 0}}, 0x400);
  permute.m_permute.order = {0, 3, 1, 2};
  permute.m_batch_num = kBatchModeNum;
  Report(permute);
  ASSERT_EQ(Plan({.batchNum = 4}), kOk);
  ExpectSoundPlan();
  EXPECT_GE(norm.m_output_addrs[0], input.m_output_addrs[0] + 0x4000);
}

// A map that a layer after it keeps beyond the picture, or over its time steps, goes to the top of
// the buffer, above everything placed so far, even where a lower hole would fit it: a layer before
// a recurrent layer, an inner product or a batch permute, and a Normalize that a batch permute
// gathers. Each asks for its size times what its consumer reads of it. In every network the
// input's place is taken again by `b`, and `a`'s place, free below the top, would fit the map.
TEST_F(MemoryPlanTest, MapsKeptBeyondThePictureGoAboveEverythingPlaced) {
  constexpr uint32_t kBytes = 0x300, kPictures = 4, kSteps = 3;
  enum class Reader { kLstm, kRnn, kInnerProduct, kBatchInnerProduct, kBatchPermute };
  const struct Case {
    const char* name;
    Reader reader;
    bool normalize;   // the map is a Normalize's, with its work buffer behind it
    uint64_t length;  // what the map asks for
  } cases[] = {
      {"first input of an LSTM, for each time step", Reader::kLstm, false, kBytes * kSteps},
      {"first input of an RNN, for each time step", Reader::kRnn, false, kBytes * kSteps},
      {"input of an inner product", Reader::kInnerProduct, false, kBytes},
      {"input of an inner product over the batch", Reader::kBatchInnerProduct, false,
       kBytes * kPictures},
      {"input of a permute over the batch", Reader::kBatchPermute, false, kBytes * kPictures},
      // Its output rounded to 1 KiB for every picture, then a word for each of its sums of
      // squares, at least 1024 of them.
      {"Normalize gathered by a permute over the batch", Reader::kBatchPermute, true,
       0x400 * kPictures + 0x1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_nodes.clear();
    m_list.clear();
    OpNode& input = Input();
    OpNode& a = Conv(input, 0x2000);
    OpNode& b = Conv(a);
    OpNode& map = c.normalize ? Add(OpType::kNormalize, {{&b, 0}}, kBytes) : Conv(b, kBytes);
    const bool recurrent = c.reader == Reader::kLstm || c.reader == Reader::kRnn;
    const OpType reader_type = c.reader == Reader::kLstm           ? OpType::kLSTM
                               : c.reader == Reader::kRnn          ? OpType::kRNN
                               : c.reader == Reader::kBatchPermute ? OpType::kPermute
                                                                   : OpType::kInnerProduct;
    OpNode& reader = Add(reader_type, {{&map, 0}}, recurrent ? 0 : 0x100);
    if (recurrent) {
      reader.m_recurrent.hidden_c = reader.m_recurrent.hidden_w = 1;
      reader.m_recurrent.hidden_h = 8;
    }
    if (reader_type == OpType::kInnerProduct) reader.m_output_channel = 16;
    if (reader_type == OpType::kPermute) reader.m_permute.order = {0, 2, 3, 1};
    if (c.reader == Reader::kBatchInnerProduct || c.reader == Reader::kBatchPermute)
      reader.m_batch_num = kBatchModeNum;
    Report(Conv(reader));

    ASSERT_EQ(Plan({.batchNum = kPictures, .recurrentTmax = kSteps}), kOk);
    // The top of the buffer just before the map is placed.
    uint64_t top = 0;
    for (const OpNode* node : {&input, &a, &b})
      top = std::max(top, node->m_output_addrs.at(0) + AlignTo256(node->m_output_mem_size));
    EXPECT_LE(a.m_output_addrs[0] + AlignTo256(c.length), top) << "no hole below the top";
    EXPECT_EQ(map.m_output_addrs.at(0), top);
    EXPECT_EQ(map.m_output_mem_size, AlignTo256(c.length));
    EXPECT_THAT(reader.m_input_addrs, ElementsAre(top));
    ExpectSoundPlan();
  }
}

// A sort works in a buffer of its own beside its boxes and gives it back at once, so the next sort
// takes the same place: no block that fits lies lower.
TEST_F(MemoryPlanTest, ASortGivesItsWorkBufferBackWhole) {
  OpNode& input = Input();
  OpNode& boxes = Conv(input);
  OpNode& first = Add(OpType::kSort, {{&boxes, 0}});
  OpNode& second = Add(OpType::kSort, {{&first, 0}});
  Report(second);
  ASSERT_EQ(Plan(), kOk);
  EXPECT_EQ(first.m_output_addrs[0], boxes.m_output_addrs[0]);
  EXPECT_GE(first.m_extra_buffer_addr, boxes.m_output_addrs[0] + 0x400);
  EXPECT_EQ(second.m_extra_buffer_addr, first.m_extra_buffer_addr);
}

// Traces the memory manager, with records that carry no time and memory prefix. The workspace puts
// the switches back.
struct MemoryManagerTrace {
  MemoryManagerTrace() {
    g_trace_flag = true;
    g_module_flags.set(static_cast<size_t>(DebugModule::kMemoryManager));
    DisableLogTiming();
  }
  ~MemoryManagerTrace() { EnableLogTiming(); }
};

// The replay over a plan laid by hand: a channel slice whose second top alone is read, a map placed
// inside a released one, one placed inside a map still held and two that touch a held map only at
// its start or its end, and an Eltwise that reads a map twice and so counts it used up while a
// later node still reads it.
TEST_F(MemoryPlanTest, TheReplayReportsOverlapsAndEarlyReleases) {
  OpNode& input = Input(0x400);
  OpNode& a = Conv(input, 0x800);
  OpNode& slice = ChannelSlice(a, 2);
  OpNode& b = Conv(slice, 0x400, 1);
  OpNode& twice = Add(OpType::kEltwise, {{&b, 0}, {&b, 0}});
  OpNode& d = Conv(twice);
  OpNode& e = Conv(twice);
  OpNode& late = Add(OpType::kEltwise, {{&b, 0}, {&d, 0}, {&e, 0}});
  OpNode& report = Report(late);
  const std::pair<OpNode*, uint64_t> addresses[] = {
      {&input, 0x0}, {&a, 0x400}, {&slice, 0x800}, {&b, 0xC00},    {&twice, 0x100},
      {&d, 0x200},   {&e, 0x100}, {&late, 0x1000}, {&report, 0x0},
  };
  for (const auto& [node, address] : addresses) node->m_output_addrs = {address};

  const MemoryManagerTrace trace;
  CheckAndValidateMemory(m_list);

  const auto id = [](const OpNode& node) {
    return node.GetName() + "(" + std::to_string(node.m_id) + ")";
  };
  const auto alloc = [&](const OpNode& node) { return "alloc address of " + id(node) + "\n"; };
  const auto release = [&](const OpNode& node, const std::string& address, const OpNode& at) {
    return "[1]release address(0x" + address + ") of " + id(node) + " at " + at.GetName() + " (" +
           std::to_string(at.m_id) + ")\n";
  };
  // One line for each node: what the replay says on reaching it.
  std::vector<std::string> expected = {"\n", "Check and validata allocated memory\n"};
  const auto then = [&](std::initializer_list<std::string> lines) {
    expected.insert(expected.end(), lines);
  };
  then({alloc(input), "\taddress 0 : 00000000\n"});
  then({alloc(a), "\taddress 0 : 00000400\n", release(input, "00000000", a)});
  then({alloc(slice), "\taddress 1 : 00000800\n"});
  then({alloc(b), "\taddress 0 : 00000c00\n", release(a, "00000400", b)});
  then({alloc(twice), "\taddress 0 : 00000100\n", release(b, "00000c00", twice)});
  then({alloc(d), "\taddress 0 : 00000200\n",
        "WARNING, duplicate memory allocation at 00000200, curr node " + d.GetName() +
            ", overlap node " + twice.GetName() + "\n"});
  then({alloc(e), "\taddress 0 : 00000100\n", release(twice, "00000100", e)});
  then({alloc(late), "\taddress 0 : 00001000\n",
        "WARNING! Memory of " + b.GetName() + " is released before use!\n",
        release(d, "00000200", late), release(e, "00000100", late)});
  then({alloc(report), release(late, "00001000", report)});
  then({"End of Check and validata allocated memory\n\n"});
  EXPECT_THAT(LoggedMessages(), ElementsAreArray(expected));
}

// A plan is replayed while the memory manager is traced, and nothing is logged otherwise.
TEST_F(MemoryPlanTest, APlanIsReplayedOnlyWhileTraced) {
  Report(Conv(Input()));
  const NodeList quiet = m_list;
  OpNode& input = Input();
  Report(Conv(input));
  const NodeList traced(m_list.begin() + quiet.size(), m_list.end());

  ASSERT_EQ(PlanSegments({quiet}), kOk);
  EXPECT_THAT(LoggedMessages(), testing::IsEmpty());
  const MemoryManagerTrace trace;
  ASSERT_EQ(PlanSegments({traced}), kOk);
  const std::vector<std::string> messages = LoggedMessages();
  const auto replay = std::ranges::find(messages, "Check and validata allocated memory\n");
  ASSERT_NE(replay, messages.end());
  EXPECT_EQ(replay[1],
            "alloc address of " + input.GetName() + "(" + std::to_string(input.m_id) + ")\n");
  EXPECT_THAT(messages, testing::Contains("End of Check and validata allocated memory\n\n"));
}

// In batches and in the simulator's layout too.
TEST_F(MemoryPlanTest, RandomGraphsOverwriteNoLiveMap) {
  for (uint32_t seed = 1; seed <= 1000; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    BuildRandomGraph(seed);
    ASSERT_EQ(Plan(), kOk);
    ExpectSoundPlan();
    m_batch_num = 3;
    m_simulation = true;
    ASSERT_EQ(Plan({.batchNum = 3, .isSimulation = true}), kOk);
    ExpectSoundPlan();
    m_batch_num = 1;
    m_simulation = false;
    if (HasFailure()) break;
  }
}

// The batch loops between the inner products run once per picture. A graph in which a map that
// no batch layer gathers is read in another loop than its own runs its pictures one at a time.
TEST_F(MemoryPlanTest, RandomGraphsWithBatchLayersOverwriteNoLiveMap) {
  const auto loses_pictures = [](const NodeList& nodes) {
    std::map<const OpNode*, int> loop_of;
    int loop = 0;
    for (const OpNode* node : nodes) {
      loop += node->TakesWholeBatch();
      for (const OpNode* producer : node->m_prev_nodes) {
        std::vector<const OpNode*> readers;
        CollectReaders(*producer, readers);
        const bool gathered = std::ranges::any_of(readers, &OpNode::IsBatchNode);
        if (!producer->IsBatchNode() && !gathered && loop_of.at(producer) != loop) return true;
      }
      loop_of[node] = loop;
      loop += node->TakesWholeBatch();
    }
    return false;
  };
  m_batch_num = 3;
  int planned = 0;
  for (uint32_t seed = 1; seed <= 1000; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    BuildRandomGraph(seed, true);
    if (loses_pictures(m_list)) continue;
    ++planned;
    ASSERT_EQ(Plan({.batchNum = 3}), kOk);
    ExpectSoundPlan();
    if (HasFailure()) break;
  }
  EXPECT_GT(planned, 100);
}

}  // namespace
}  // namespace tarlen
