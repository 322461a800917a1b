#include "memory/weights/count_order.h"

#include <algorithm>
#include <utility>

namespace tarlen {
namespace {

// Ranges this short are left to the insertion sort at the end.
constexpr size_t kShortRange = 16;
// Twice the binary logarithm of the 256 byte values: ranges still long below this many cuts are
// heap-sorted, which only an unlucky pattern of counts reaches.
constexpr int kMaxCuts = 16;

// A cut leaves no pair behind it that precedes one before it, and the insertion sort moves no pair
// past such a cut. So the pairs before `front` come out the same if no part that starts at or
// behind `front` is sorted, and those parts all lie behind the first of them (a part is cut off
// behind its range, and the front part goes on before it), where the insertion sort need not go.
class CountOrder {
 public:
  CountOrder(std::span<uint8_t> values, const ByteCounts& counts, size_t front)
      : m_values(values), m_counts(counts), m_front(front), m_sorted_end(values.size()) {}

  void Sort() {
    SortRange(0, m_values.size(), 0);
    InsertionSort();
  }

 private:
  bool Precedes(uint8_t a, uint8_t b) const { return m_counts[a] > m_counts[b]; }
  bool PrecedesAt(size_t a, size_t b) const { return Precedes(m_values[a], m_values[b]); }

  // Cuts a long range in two around the median of three of its pairs, sorts the back part, and
  // goes on with the front part.
  void SortRange(size_t first, size_t last, int cuts) {
    while (last - first > kShortRange) {
      if (cuts == kMaxCuts) {
        HeapSort(first, last);
        return;
      }
      ++cuts;
      MoveMedianToFirst(first, first + 1, first + (last - first) / 2, last - 1);
      const size_t cut = Partition(first, last);
      if (cut < m_front)
        SortRange(cut, last, cuts);
      else
        m_sorted_end = std::min(m_sorted_end, cut);
      last = cut;
    }
  }

  void MoveMedianToFirst(size_t first, size_t a, size_t b, size_t c) {
    size_t median;
    if (PrecedesAt(a, b))
      median = PrecedesAt(b, c) ? b : PrecedesAt(a, c) ? c : a;
    else
      median = PrecedesAt(a, c) ? a : PrecedesAt(b, c) ? c : b;
    std::swap(m_values[first], m_values[median]);
  }

  // The pivot stays at `first`, where it stops the right cursor. The median of three leaves a pair
  // behind it that stops the left one, and every swap leaves such a pair for the next round.
  size_t Partition(size_t first, size_t last) {
    const uint8_t pivot = m_values[first];
    size_t left = first + 1, right = last;
    while (true) {
      while (Precedes(m_values[left], pivot)) ++left;
      --right;
      while (Precedes(pivot, m_values[right])) --right;
      if (left >= right) return left;
      std::swap(m_values[left], m_values[right]);
      ++left;
    }
  }

  // The top of the heap is a pair of the smallest count, which goes to the end.
  void HeapSort(size_t first, size_t last) {
    const size_t size = last - first;
    for (size_t root = size / 2; root-- > 0;) SiftDown(first, root, size);
    for (size_t end = size; end-- > 1;) {
      std::swap(m_values[first], m_values[first + end]);
      SiftDown(first, 0, end);
    }
  }

  void SiftDown(size_t first, size_t root, size_t size) {
    for (size_t child; (child = 2 * root + 1) < size; root = child) {
      if (child + 1 < size && PrecedesAt(first + child, first + child + 1)) ++child;
      if (!PrecedesAt(first + root, first + child)) return;
      std::swap(m_values[first + root], m_values[first + child]);
    }
  }

  // Moves each pair left past every pair it precedes; equal counts keep the order the cuts left.
  void InsertionSort() {
    for (size_t i = 1; i < m_sorted_end; ++i) {
      const uint8_t value = m_values[i];
      size_t j = i;
      for (; j > 0 && Precedes(value, m_values[j - 1]); --j) m_values[j] = m_values[j - 1];
      m_values[j] = value;
    }
  }

  std::span<uint8_t> m_values;
  const ByteCounts& m_counts;
  size_t m_front;
  size_t m_sorted_end;  // the start of the first part left unsorted
};

}  // namespace

size_t CountOf(std::span<const uint8_t> bytes, uint8_t value) {
  // A chunk's count fits in a byte, which lets the compiler count sixteen bytes to a vector.
  constexpr size_t kChunk = 128;
  size_t count = 0, i = 0;
  for (; i + kChunk <= bytes.size(); i += kChunk) {
    uint8_t in_chunk = 0;
    for (size_t j = 0; j < kChunk; ++j) in_chunk += bytes[i + j] == value;
    count += in_chunk;
  }
  for (; i < bytes.size(); ++i) count += bytes[i] == value;
  return count;
}

void SortByCount(std::span<uint8_t> values, const ByteCounts& counts) {
  CountOrder(values, counts, values.size()).Sort();
}

void SortFrontByCount(std::span<uint8_t> values, const ByteCounts& counts, size_t front) {
  CountOrder(values, counts, front).Sort();
}

}  // namespace tarlen
