#include "memory/weights/count_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <random>
#include <vector>

#include "memory/weights/weight_codec.h"

namespace tarlen {
namespace {

// The dictionary's sort written out a second time, from the description of the format, over the
// values 0 to n-1 with any order among them. It notes whether a range ever reached the depth at
// which the order of equal counts is no longer fixed by that description.
class ModelSort {
 public:
  ModelSort(int n, std::function<bool(int, int)> before) : m_before(std::move(before)) {
    for (int value = 0; value < n; ++value) m_pairs.push_back(value);
  }

  std::vector<int> Sorted() {
    Loop(0, static_cast<int>(m_pairs.size()), 0);
    FinalInsertion();
    return m_pairs;
  }

  bool ReachedHeap() const { return m_reached_heap; }

 private:
  bool Before(int x, int y) const { return m_before(x, y); }

  void Loop(int first, int last, int depth) {
    while (last - first > 16) {
      if (depth >= 16) {
        m_reached_heap = true;
        std::stable_sort(m_pairs.begin() + first, m_pairs.begin() + last,
                         [this](int x, int y) { return Before(x, y); });
        return;
      }
      const int cut = Cut(first, last);
      Loop(cut, last, depth + 1);
      last = cut;
      ++depth;
    }
  }

  int Cut(int first, int last) {
    int* p = m_pairs.data();
    int &a = p[first + 1], &b = p[first + (last - first) / 2], &c = p[last - 1];
    int* pivot;
    if (Before(a, b) && Before(b, c))
      pivot = &b;
    else if (Before(a, b) && Before(a, c))
      pivot = &c;
    else if (Before(a, b))
      pivot = &a;
    else if (Before(a, c))
      pivot = &a;
    else if (Before(b, c))
      pivot = &c;
    else
      pivot = &b;
    std::swap(p[first], *pivot);

    int left = first + 1, right = last;
    for (;;) {
      while (Before(p[left], p[first])) ++left;
      --right;
      while (Before(p[first], p[right])) --right;
      if (!(left < right)) return left;
      std::swap(p[left], p[right]);
      ++left;
    }
  }

  void FinalInsertion() {
    const int size = static_cast<int>(m_pairs.size());
    const int plain = std::min(size, 16);
    for (int i = 1; i < plain; ++i) {
      const int pair = m_pairs[i];
      if (Before(pair, m_pairs[0])) {
        std::copy_backward(m_pairs.begin(), m_pairs.begin() + i, m_pairs.begin() + i + 1);
        m_pairs[0] = pair;
      } else {
        MoveLeft(i);
      }
    }
    for (int i = plain; i < size; ++i) MoveLeft(i);
  }

  void MoveLeft(int i) {
    const int pair = m_pairs[i];
    for (; Before(pair, m_pairs[i - 1]); --i) m_pairs[i] = m_pairs[i - 1];
    m_pairs[i] = pair;
  }

  std::function<bool(int, int)> m_before;
  std::vector<int> m_pairs;
  bool m_reached_heap = false;
};

std::vector<int> ModelOrder(const ByteCounts& counts, bool* reached_heap = nullptr) {
  ModelSort sort(256, [&](int x, int y) { return counts[x] > counts[y]; });
  std::vector<int> order = sort.Sorted();
  if (reached_heap) *reached_heap = sort.ReachedHeap();
  return order;
}

std::vector<int> CodeOrder(const ByteCounts& counts) {
  std::array<uint8_t, 256> values;
  std::iota(values.begin(), values.end(), 0);
  SortByCount(values, counts);
  return {values.begin(), values.end()};
}

// Lengths about the chunks that the count takes at once, with every byte the one counted (so that
// a chunk's count reaches its largest), none of them, and random bytes, against a naive loop.
TEST(CountOrder, CountsOneValueAsANaiveLoopDoes) {
  std::mt19937 random(11);
  for (const size_t length : {0, 1, 15, 16, 127, 128, 129, 255, 256, 257, 1000, 1088, 33000}) {
    for (const int fill : {0, 1, 2}) {
      std::vector<uint8_t> bytes(length);
      for (uint8_t& byte : bytes)
        byte = fill == 0 ? 0x80 : fill == 1 ? 0x7f : static_cast<uint8_t>(0x7e + random() % 5);
      size_t expected = 0;
      for (const uint8_t byte : bytes) expected += byte == 0x80;
      EXPECT_EQ(CountOf(bytes, 0x80), expected) << length << " fill " << fill;
    }
  }
}

// Eighteen values: one cut, around the last value, then the insertion sort. Worked by hand: the
// median of values 1, 9 and 17 is 17, which swaps with value 0; the cursors then swap 1 and 0, 2
// and 16, and so on inward until they meet at 9, which alone has count 2; the insertion sort
// finally takes 9 to the front. A stable sort would leave 0 to 17 behind 9 in ascending order.
TEST(CountOrder, OrdersEqualCountsAsWorkedByHand) {
  ByteCounts counts{};
  std::array<uint8_t, 18> values;
  for (uint8_t value = 0; value < values.size(); ++value) {
    values[value] = value;
    counts[value] = value == 9 ? 2 : 1;
  }
  SortByCount(values, counts);
  EXPECT_EQ(values, (std::array<uint8_t, 18>{9, 17, 0, 16, 15, 14, 13, 12, 11, 10, 8, 7, 6, 5, 4, 3,
                                             2, 1}));
}

// Blocks of quantised weights: a few values often, many once or twice, most never, so that nearly
// every count is shared by many values. The dictionary a stream carries is the model's order.
TEST(CountOrder, EqualCountsComeOutInTheOrderOfTheModel) {
  std::mt19937 random(7);
  int compared = 0;
  for (int round = 0; round < 4000; ++round) {
    std::vector<uint8_t> block(1 + random() % 900);
    const int spread = 1 + round % 40;
    std::binomial_distribution<int> around(2 * spread, 0.5);
    for (uint8_t& byte : block) {
      byte = round % 3 == 0 ? static_cast<uint8_t>(random())
                            : static_cast<uint8_t>(0x80 + around(random) - spread);
    }
    ByteCounts counts{};
    for (const uint8_t byte : block) ++counts[byte];

    bool reached_heap = true;
    const std::vector<int> expected = ModelOrder(counts, &reached_heap);
    ASSERT_FALSE(reached_heap) << round;
    ASSERT_EQ(CodeOrder(counts), expected) << round;

    for (const StreamForm form : {StreamForm::kShortRun, StreamForm::kLongRun}) {
      const size_t positions = form == StreamForm::kShortRun ? 37 : 34;
      CompressContext context;
      std::vector<uint8_t> stream;
      if (CompressBlock(context, block, form, true, stream) == StreamForm::kRaw) continue;
      ++compared;
      for (size_t p = 0; p < 37; ++p)
        ASSERT_EQ(stream.at(3 + p), p < positions ? expected[p] : 0) << round << " position " << p;
    }
  }
  EXPECT_GT(compared, 2000);
}

// From counts that all agree to counts that nearly all differ.
TEST(CountOrder, SortsAnyCountsByCount) {
  std::mt19937 random(3);
  for (int round = 0; round < 300; ++round) {
    ByteCounts counts{};
    for (uint32_t& count : counts) count = random() % (1 + round % 7 * 40);
    const std::vector<int> order = CodeOrder(counts);
    EXPECT_EQ(order, ModelOrder(counts)) << round;
    EXPECT_TRUE(std::ranges::is_sorted(order, std::greater{}, [&](int v) { return counts[v]; }));
  }
}

// The dictionary's front alone: the same values in the same places as the model of the whole sort,
// for fronts inside the first cut, beyond it and beyond the values, and every other value somewhere
// behind them. Counts that many values share, that few share, and a few values counted, the rest 0.
TEST(CountOrder, SortsTheFrontAsTheWholeSortDoes) {
  std::mt19937 random(5);
  for (int round = 0; round < 600; ++round) {
    ByteCounts counts{};
    if (round % 3 == 2) {
      for (int value = 0; value < round % 50; ++value) counts[random() % 256] = 1 + random() % 4;
    } else {
      for (uint32_t& count : counts) count = round % 3 ? random() % (1 + round % 9) : random() % 3;
    }
    const std::vector<int> whole = ModelOrder(counts);
    for (const size_t front : {0, 1, 16, 17, 34, 37, 100, 255, 256, 300}) {
      std::array<uint8_t, 256> values;
      std::iota(values.begin(), values.end(), 0);
      SortFrontByCount(values, counts, front);
      const size_t fixed = std::min(front, values.size());
      ASSERT_TRUE(std::equal(values.begin(), values.begin() + fixed, whole.begin()))
          << round << " front " << front;
      std::vector<int> rest(values.begin() + fixed, values.end());
      std::vector<int> whole_rest(whole.begin() + fixed, whole.end());
      std::ranges::sort(rest);
      std::ranges::sort(whole_rest);
      ASSERT_EQ(rest, whole_rest) << round << " front " << front;
    }
  }
}

// Counts chosen against the sort while it runs: a value not yet fixed counts less than every fixed
// one, and of two such values the one that the sort seems to hold as its pivot is fixed first. The
// cuts then take off only a few values each, and ranges reach the depth at which they are
// heap-sorted. All counts differ, so only one order is right; as the insertion sort at the end puts
// a misplaced value right, this shows above all that the heap loses none.
TEST(CountOrder, RangesCutTooOftenAreStillSorted) {
  constexpr int kUnfixed = 256;
  std::array<int, 256> rank;
  rank.fill(kUnfixed);
  int next_rank = 0, candidate = -1;
  ModelSort adversary(256, [&](int x, int y) {
    if (rank[x] == kUnfixed && rank[y] == kUnfixed) rank[x == candidate ? x : y] = next_rank++;
    if (rank[x] == kUnfixed)
      candidate = x;
    else if (rank[y] == kUnfixed)
      candidate = y;
    return rank[x] < rank[y];
  });
  adversary.Sorted();
  ASSERT_TRUE(adversary.ReachedHeap());

  ByteCounts counts;
  std::vector<int> expected(256);
  for (int value = 0; value < 256; ++value) {
    if (rank[value] == kUnfixed) rank[value] = next_rank++;
    counts[value] = 256 - rank[value];
    expected[rank[value]] = value;
  }
  bool reached_heap = false;
  ModelOrder(counts, &reached_heap);
  EXPECT_TRUE(reached_heap);
  EXPECT_EQ(CodeOrder(counts), expected);
}

}  // namespace
}  // namespace tarlen
