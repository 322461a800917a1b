#include <numeric>
#include <utility>

#include "memory/weights/count_order.h"
#include "memory/weights/stream_format.h"
#include "memory/weights/weight_codec.h"

namespace tarlen {
namespace {

using namespace weight_stream;
using Bytes = std::span<const uint8_t>;

void PutU16(std::vector<uint8_t>& out, size_t value) {
  out.push_back(value);
  out.push_back(value >> 8);
}

void PutHead(std::vector<uint8_t>& out, uint8_t header, Bytes block) {
  out.push_back(header);
  PutU16(out, block.size());
}

ByteCounts CountBytes(Bytes block) {
  ByteCounts counts{};
  for (const uint8_t byte : block) ++counts[byte];
  return counts;
}

// Only the dictionary's first positions have codes and go into the stream; every other byte is a
// literal, whatever its place behind them.
void BuildCodeTable(CompressContext& context, const ByteCounts& counts) {
  std::iota(context.table.begin(), context.table.end(), 0);
  SortFrontByCount(context.table, counts, kTableBytes);
  for (size_t position = 0; position < context.table.size(); ++position)
    context.rank[context.table[position]] = position;
}

// Writes into memory that has room for the longest possible stream.
class GroupWriter {
 public:
  explicit GroupWriter(uint8_t* out) : m_out(out) {}

  // The open group and an incomplete byte lie beyond it.
  uint8_t* Cursor() const { return m_out; }

  void PutCode(Code code) {
    if (m_budget.IsFull(m_group_bits)) WriteGroup(m_budget.Close(m_group_bits));
    m_group |= uint64_t{code.bits} << m_group_bits;
    m_group_bits += code.length;
  }

  void PutRun(const PrefixCode& form, size_t run) {
    for (; run > form.longest_run; run -= form.longest_run) PutCode(form.runs[form.longest_run]);
    for (; run > 4; run -= 4) PutCode(form.runs[4]);
    if (run > 0) PutCode(form.runs[run]);
  }

  void Finish() {
    PutCode(kEndCode);
    WriteGroup(false);
    if (m_pending_bits > 0) *m_out++ = m_pending;
  }

 private:
  void WriteGroup(bool flag) {
    m_pending |= (m_group << 1 | flag) << m_pending_bits;
    for (m_pending_bits += m_group_bits + 1; m_pending_bits >= 8; m_pending_bits -= 8) {
      *m_out++ = m_pending;
      m_pending >>= 8;
    }
    m_group = m_group_bits = 0;
  }

  uint8_t* m_out;
  GroupBudget m_budget;
  uint64_t m_group = 0, m_pending = 0;
  uint32_t m_group_bits = 0, m_pending_bits = 0;
};

// Whether the codes of all bytes but the most frequent one, which runs may take in few bits, are
// already too long for the stream to fit in the block. The bits of a group still open when the
// codes end are not yet written, and do not count.
bool CannotFit(const ByteCounts& counts, const std::array<Code, 256>& codes, uint8_t top_symbol,
               size_t fixed_bytes, size_t block_bytes) {
  constexpr size_t kOpenGroupBits = 64;
  size_t bits = 0;
  for (size_t byte = 0; byte < counts.size(); ++byte)
    bits += byte == top_symbol ? 0 : size_t{counts[byte]} * codes[byte].length;
  return bits > kOpenGroupBits && fixed_bytes + (bits - kOpenGroupBits) / 8 > block_bytes;
}

// False, with `out` as it was, when the stream grows longer than the block.
bool WritePrefixCodes(CompressContext& context, Bytes block, bool long_runs, bool with_table,
                      std::vector<uint8_t>& out) {
  const PrefixCode& form = long_runs ? kLongRunCode : kShortRunCode;
  const ByteCounts counts = CountBytes(block);
  if (with_table) BuildCodeTable(context, counts);
  const std::array<Code, 256> codes = BlockCodes(form, context.rank);
  const size_t fixed_bytes = kHeadBytes + (with_table ? kTableBytes : 0);
  if (CannotFit(counts, codes, context.table[0], fixed_bytes, block.size())) return false;

  const size_t start = out.size();
  PutHead(out, kPrefixHeader | (with_table ? kWithTableBit : 0) | (long_runs ? kLongRunBit : 0),
          block);
  if (with_table) {
    for (size_t p = 0; p < kTableBytes; ++p)
      out.push_back(p < form.positions ? context.table[p] : 0);
  }

  const size_t codes_start = out.size();
  out.resize(codes_start + 2 * block.size() + sizeof(uint64_t));
  GroupWriter writer(&out[codes_start]);
  const uint8_t top_symbol = context.table[0];
  size_t run = 0;
  for (const uint8_t byte : block) {
    if (byte == top_symbol) {
      ++run;
      continue;
    }
    writer.PutRun(form, std::exchange(run, 0));
    writer.PutCode(codes[byte]);
  }
  writer.PutRun(form, run);

  const bool fits = writer.Cursor() - &out[start] <= std::ssize(block);
  writer.Finish();
  out.resize(fits ? writer.Cursor() - out.data() : start);
  return fits;
}

void WriteTernaryBlock(Bytes block, std::vector<uint8_t>& out) {
  std::vector<TernaryCode> codes;
  for (size_t i = 0; i < block.size(); ++i) {
    if (block[i] != kZeroCode) {
      codes.push_back(block[i] == kPlusOneCode ? kPlusOne : kMinusOne);
    } else if (i + 1 < block.size() && block[i + 1] == kZeroCode) {
      codes.push_back(kTwoZeros);
      ++i;
    } else {
      codes.push_back(kOneZero);
    }
  }
  PutHead(out, kTernaryHeader, block);
  PutU16(out, codes.size());
  for (size_t i = 0; i < codes.size(); ++i) {
    if (i % 4 == 0) out.push_back(0);
    out.back() |= codes[i] << 2 * (i % 4);
  }
}

}  // namespace

StreamForm CompressBlock(CompressContext& context, Bytes block, StreamForm form, bool with_table,
                         std::vector<uint8_t>& out) {
  if (form == StreamForm::kTernary) {
    WriteTernaryBlock(block, out);
  } else if (form == StreamForm::kRaw ||
             !WritePrefixCodes(context, block, form == StreamForm::kLongRun, with_table, out)) {
    form = StreamForm::kRaw;
    PutHead(out, kRawHeader, block);
    out.insert(out.end(), block.begin(), block.end());
  }
  for (const uint8_t check : CheckBytes(block)) out.push_back(check);
  return form;
}

}  // namespace tarlen
