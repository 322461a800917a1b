/*
 * Describes small graphs as text, runs the reordering passes on their node lists and compares the
 * resulting names. The passes change the order of the list only, while the links between nodes
 * stay as Graph made them. Fixed cases give exact orders, and random graphs check that no node is
 * lost or doubled. RearrangeBatchRuns is also compared with LiteralRunGrouping, a slow model that
 * makes the same moves one by one on a copy of the list.
 */
#include "optimize/post/order/batch_order.h"

#include <algorithm>
#include <deque>
#include <random>
#include <sstream>

#include "post_fixture.h"

namespace tarlen {
namespace {

// Nodes in list order, as "name:producer,producer". The first letter gives the type: Input,
// Split, Join, Fc, or else a convolution.
struct Graph {
  // A word such as J:F1,F2 becomes the three names J, F1 and F2. Producers must be listed before
  // their consumers, since at() throws on an unknown name. A producer named twice is linked twice,
  // in both directions.
  explicit Graph(const std::string& text) {
    std::istringstream words(text);
    for (std::string word; words >> word;) {
      std::ranges::replace_if(
          word, [](char c) { return c == ':' || c == ','; }, ' ');
      std::istringstream names(word);
      std::string name;
      names >> name;
      OpNode& node = Add(name);
      while (names >> name) {
        node.m_prev_nodes.push_back(by_name.at(name));
        by_name.at(name)->m_next_nodes.push_back(&node);
      }
    }
  }

  OpNode& Add(const std::string& name) {
    const std::map<char, OpType> types = {{'I', OpType::kPreprocess},
                                          {'S', OpType::kSplit},
                                          {'J', OpType::kConcat},
                                          {'F', OpType::kInnerProduct}};
    // The deque keeps the addresses of its elements when it grows, which the pointers in nodes,
    // by_name and the links rely on.
    OpNode& node = owned.emplace_back(
        name, types.contains(name[0]) ? types.at(name[0]) : OpType::kConvolution);
    node.m_id = static_cast<int32_t>(nodes.size());
    if (name[0] == 'F') node.m_batch_num = kBatchModeNum;
    nodes.push_back(by_name[name] = &node);
    return node;
  }

  std::deque<OpNode> owned;
  std::map<std::string, OpNode*> by_name;
  NodeList nodes;
};

Status RearrangeAll(NodeList& nodes) {
  RETURN_IF_FAILED(RearrangeParallelFcSplitSlice(nodes));
  RETURN_IF_FAILED(RearrangeParallelFcConcat(nodes));
  RearrangeBatchRuns(nodes);
  return RearrangeNodeSequences(nodes);
}

// Gives the pass without a status the signature that the table of cases needs.
Status GroupRuns(NodeList& nodes) {
  RearrangeBatchRuns(nodes);
  return kOk;
}

// The run grouping as its rules state it: one move at a time, with the positions kept by hand. It
// gives up after `budget` moves, since the moves can take exponential time.
class LiteralRunGrouping {
 public:
  explicit LiteralRunGrouping(NodeList& order) : m_order(order) {}

  // Gives false only when the moves ran out, and the order is then unfinished and must not be
  // compared. A list that is closed already stays as it is. The backward sweep runs only if the
  // forward one was not enough, and if both fail, the initial order comes back.
  bool Run() {
    NodeList copy = m_order;
    std::swap(copy, m_order);
    if (IsClosed()) return Restore(copy);
    Forward();
    if (m_budget < 0) return false;
    if (IsClosed()) return true;
    Backward();
    if (m_budget < 0) return false;
    return IsClosed() || Restore(copy);
  }

 private:
  // Graph makes no ROI pooling or recurrent nodes, so here the InnerProduct nodes are the batch
  // ops.
  static bool IsBatchOp(const OpNode* node) {
    if (node->IsPermute0312()) return node->m_prev_nodes.front()->IsRoiPoolingOp();
    return node->IsRoiPoolingOp() || node->IsRecurrentOp() || node->IsOneOf(OpType::kInnerProduct);
  }

  // A plain node counts as well if one of its consumers takes batches, as c does in "c:I F1:c".
  // Links from such a node may cross from one run to another.
  static bool FeedsBatchData(const OpNode* node) {
    if (IsBatchOp(node)) return true;
    if (node->IsOneOf(OpType::kPreprocess) && !node->m_next_nodes.empty() &&
        node->m_next_nodes.front()->IsRoiPoolingOp())
      return false;
    return std::ranges::any_of(node->m_next_nodes, [](const OpNode* consumer) {
      return consumer->m_batch_num == kBatchModeNum && !consumer->IsRoiPoolingOp();
    });
  }

  bool Restore(const NodeList& copy) {
    m_order = copy;
    return true;
  }

  ptrdiff_t Position(const OpNode* node) const {
    const auto found = std::ranges::find(m_order, node);
    return found == m_order.end() ? -1 : found - m_order.begin();
  }

  // The target index counts after the removal. For a node from before j, target j is therefore the
  // place right behind the node that was at j and is now at j - 1.
  void Move(ptrdiff_t from, ptrdiff_t to) {
    --m_budget;
    OpNode* node = m_order[from];
    m_order.erase(m_order.begin() + from);
    m_order.insert(m_order.begin() + to, node);
  }

  // A run is the plain nodes between two batch ops. It is closed if its links to plain nodes
  // outside start at a node that feeds batch data. Runs are checked when a batch op ends them, so
  // the nodes behind the last batch op are not checked.
  bool IsClosed() const {
    if (m_order.size() < 2) return true;
    std::set<const OpNode*> run;
    for (const OpNode* node : m_order) {
      if (!IsBatchOp(node)) {
        run.insert(node);
        continue;
      }
      for (const OpNode* member : run) {
        for (const OpNode* producer : member->m_prev_nodes)
          if (!FeedsBatchData(producer) && !run.contains(producer)) return false;
        for (const OpNode* consumer : member->m_next_nodes)
          if (!IsBatchOp(consumer) && !run.contains(consumer) && !FeedsBatchData(member))
            return false;
      }
      run.clear();
    }
    return true;
  }

  void Forward() {
    ptrdiff_t start = 0;
    std::set<const OpNode*> run;
    for (ptrdiff_t i = 0; i < std::ssize(m_order) && m_budget >= 0; ++i) {
      if (!IsBatchOp(m_order[i])) {
        run.insert(m_order[i]);
      } else if (run.empty()) {
        start = i + 1;
      } else {
        ptrdiff_t end = i - 1;
        PullConsumers(start, end, run);
        start = end + 1;
        // The batch op is visited a second time, and only an empty run then moves start past it.
        run.clear();
        i = end;  // the loop goes on with the batch op
      }
    }
    if (!run.empty()) {
      ptrdiff_t end = std::ssize(m_order) - 1;
      PullConsumers(start, end, run);
    }
  }

  void PullConsumers(ptrdiff_t& start, ptrdiff_t& end, std::set<const OpNode*>& run) {
    for (ptrdiff_t j = start; j <= end && m_budget >= 0; ++j) {
      for (const OpNode* consumer : NodeList(m_order[j]->m_next_nodes)) {
        // A consumer that also reads a batch op has to stay behind that op, so it is not pulled
        // forward.
        if (IsBatchOp(consumer) || std::ranges::any_of(consumer->m_prev_nodes, IsBatchOp)) continue;
        const ptrdiff_t at = Position(consumer);
        if (at < 0) continue;
        if (run.contains(consumer)) {
          if (at < j) Move(at, j--);
        } else if (at > j) {
          Move(at, j + 1);
          ++end;
        } else {
          // The node comes from before the run, so the run up to j slides down by one. Both j and
          // start follow, while end still fits.
          Move(at, j--);
          --start;
        }
        run.insert(consumer);
      }
    }
  }

  void Backward() {
    if (m_order.size() < 2) return;
    ptrdiff_t i = std::ssize(m_order) - 1, end = i;
    std::set<const OpNode*> run;
    // Index 0 is left out, as the run at the head of the list has no batch op before it to pull
    // producers across.
    while (i > 0 && m_budget >= 0) {
      if (!IsBatchOp(m_order[i])) {
        run.insert(m_order[i--]);
        continue;
      }
      if (!run.empty()) PullProducers(i, end, run);
      run.clear();
      end = --i;
    }
  }

  void PullProducers(ptrdiff_t& batch_op, ptrdiff_t& end, std::set<const OpNode*>& run) {
    for (ptrdiff_t j = end; j > batch_op && m_budget >= 0; --j) {
      for (const OpNode* producer : NodeList(m_order[j]->m_prev_nodes)) {
        if (FeedsBatchData(producer)) continue;
        const ptrdiff_t at = Position(producer);
        if (at < 0) continue;
        if (run.contains(producer)) {
          if (at > j) {
            // Everything from the head of the run up to the old place moves up by one, including
            // the node at j, so j has to follow.
            Move(at, batch_op + 1);
            ++j;
          }
        } else if (at > j) {
          Move(at, batch_op + 1);
          ++j;
          ++end;
        } else {
          Move(at, batch_op);  // lands right behind the batch op, which moves up
          --batch_op;
        }
        run.insert(producer);
      }
    }
  }

  NodeList& m_order;
  int m_budget = 100000;
};

TEST(BatchOrder, FindsForksThatMixBatchAndPlainBranches) {
  const Workspace workspace;
  const std::pair<std::string, BatchUse> cases[] = {
      {"I a:I", BatchUse::kNone},
      {"I F:I", BatchUse::kBatch},
      {"I S:I F1:S F2:S J:F1,F2", BatchUse::kBatch},
      {"I S:I F1:S F2:F1 a:S J:F2,a", BatchUse::kMixed},
      {"I b:I F1:b F2:F1 a:b J:F2,a", BatchUse::kMixed},
      {"I S:I F1:S a:S J:F1,a", BatchUse::kBatch},  // the count equals the number of branches
      {"I S:I F1:S F2:F1 a:S J1:F2 J2:a", BatchUse::kBatch},
      // A plain branch ends at the first join that its last node feeds.
      {"I S:I F1:S F2:F1 a:S J1:F2,a J2:a", BatchUse::kMixed},
      {"I S:I F1:S F2:F1 a:S J2:a J1:F2,a", BatchUse::kBatch},
      // A Split of one branch is a fork too, whose branch a fork before it meets.
      {"I b:I S:b F1:S a:b J:F1,a", BatchUse::kMixed},
  };
  for (const auto& [text, use] : cases) EXPECT_EQ(CheckSliceConcat(Graph(text).nodes), use) << text;
  EXPECT_THAT(workspace.Errors(), testing::HasSubstr("force to single batch mode"));
}

TEST(BatchOrder, GathersTheBranchesAroundTheirBatchOps) {
  const Workspace workspace;
  // Each row holds the pass, the list before it and the list after it. In the second row both
  // plain branch nodes a and b come before F1 and F2, so that the two batch ops stand side by
  // side.
  const std::tuple<Status (*)(NodeList&), std::string, std::string> cases[] = {
      {RearrangeParallelFcSplitSlice, "I S:I b:S F1:b F2:F1 a:S p:a J:p,F2 z:J",
       "I S a p b F1 F2 J z"},
      {RearrangeParallelFcSplitSlice, "I S:I a:S F1:a b:S F2:b J:F1,F2 z:J", "I S a b F1 F2 J z"},
      {RearrangeParallelFcSplitSlice, "I S:I a:S S2:a b:S2 F1:b c:S2 F2:c e:S F3:e",
       "I S a S2 b c e F1 F2 F3"},
      {RearrangeParallelFcSplitSlice, "I S:I a:S F:a b:I", "I S a F b"},
      {RearrangeParallelFcConcat, "I a:I F1:a b:I F2:b J:F1,F2 z:J", "I a b F1 F2 J z"},
      {RearrangeParallelFcConcat, "I a:I F1:a F2:F1 r:F2 b:I F3:b J:r,F3", "I a b F1 F2 F3 r J"},
      {RearrangeParallelFcConcat, "I c:I F1:c a:F1 F2:c J:a,F2", "I c F1 a F2 J"},
      {GroupRuns, "I c:I r:c F1:r p:c F2:p", "I c p r F1 F2"},
      {GroupRuns, "I c:I F1:c p:c F2:p", "I c F1 p F2"},
      {GroupRuns, "I a:I I2 b:I2 F1:a J:F1,b F2:J", "I a F1 I2 b J F2"},
  };
  for (const auto& [pass, text, order] : cases) {
    Graph graph(text);
    EXPECT_EQ(pass(graph.nodes), kOk) << text;
    EXPECT_EQ(Names(graph.nodes), order) << text;
  }
}

TEST(BatchOrder, MovesAProducerBeforeItsFirstConsumer) {
  Graph graph("I a:I b:I c:b e:a,b");
  std::ranges::rotate(graph.nodes.begin() + 2, graph.nodes.begin() + 3, graph.nodes.end());
  EXPECT_EQ(RearrangeNodeSequences(graph.nodes), kOk);
  EXPECT_EQ(Names(graph.nodes), "I a b c e");
}

TEST(BatchOrder, RefusesASplitWhoseBranchesTakeANodeTwice) {
  const Workspace workspace;
  Graph graph("I S:I J:S,S,S F:J");
  EXPECT_EQ(RearrangeParallelFcSplitSlice(graph.nodes), Status{0x90009});
}

TEST(BatchOrder, OnlyPermutesARandomGraph) {
  const Workspace workspace;
  std::mt19937 random(1);
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> names = {"I"};
    std::string text = "I";
    const auto pick = [&] {
      // Picks one of the last four names, or of fewer at the start, which keeps the graph deep and
      // narrow.
      return names[names.size() - 1 - random() % std::min<size_t>(names.size(), 4)];
    };
    for (int i = 0; i < 12; ++i) {
      const std::string name = "ccFFSJ"[random() % 6] + std::to_string(i);
      text += " " + name + ":" + pick();
      if (name[0] == 'J') text += "," + pick();
      names.push_back(name);
    }
    Graph graph(text);
    NodeList nodes = graph.nodes;
    if (RearrangeAll(nodes) == kOk) {
      EXPECT_TRUE(std::ranges::is_permutation(nodes, graph.nodes)) << text;
    }
  }
}

TEST(BatchOrder, GroupsRunsAsTheRulesSay) {
  std::mt19937 random(7);
  int compared = 0, regrouped = 0;
  for (int round = 0; round < 4000; ++round) {
    std::vector<std::string> names = {"I"};
    std::string text = "I";
    const auto pick = [&] { return names[random() % names.size()]; };
    for (int i = 0; i < 9; ++i) {
      const std::string name = "cccFJ"[random() % 5] + std::to_string(i);
      text += " " + name + ":" + pick();
      if (name[0] == 'J') text += "," + pick();
      names.push_back(name);
    }
    Graph graph(text);
    // Only the input keeps its place, so a node may now stand before its producer, and both
    // groupings have to cope with that.
    std::ranges::shuffle(graph.nodes.begin() + 1, graph.nodes.end(), random);
    NodeList expected = graph.nodes;
    if (!LiteralRunGrouping(expected).Run()) continue;
    ++compared;
    regrouped += expected != graph.nodes;
    NodeList nodes = graph.nodes;
    RearrangeBatchRuns(nodes);
    ASSERT_EQ(Names(nodes), Names(expected)) << text << " listed as " << Names(graph.nodes);
  }
  // Skipped rounds and lists that need no change prove little, so both counts need a floor. They
  // are bounds because the result of a shuffle can differ between standard libraries.
  EXPECT_GT(compared, 3000);
  EXPECT_GT(regrouped, 1000) << compared;
}

// A trunk of residual blocks has a path for every subset of them.
TEST(BatchOrder, TakesEachNodeOfADeepNetworkOnce) {
  const Workspace workspace;
  std::ostringstream text;
  text << "I J0:I h:J0 F1:h";
  for (int i = 1; i <= 300; ++i)
    text << " S" << i << ":J" << i - 1 << " c" << i << ":S" << i << " J" << i << ":S" << i << ",c"
         << i;
  text << " F2:J300";
  Graph graph(text.str());
  RearrangeBatchRuns(graph.nodes);
  // J0 feeds h and S1. Pulling S1 right behind J0 brings the whole trunk in before F1 and pushes h
  // to the end of the run.
  EXPECT_THAT(Names(graph.nodes), testing::EndsWith("J300 h F1 F2"));
  EXPECT_EQ(RearrangeAll(graph.nodes), kOk);
}

}  // namespace
}  // namespace tarlen
