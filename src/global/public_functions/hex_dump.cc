/*
 * Prints a heading and then cuts the bytes into rows, the last of which may be short: 20 bytes
 * give rows of 16 and 4. Empty input prints the heading alone.
 */
#include "global/public_functions/hex_dump.h"

#include <algorithm>
#include <cstdio>

namespace tarlen {
namespace {

constexpr size_t kColumns = 16;

void PrintRow(std::span<const uint8_t> row) {
  std::printf("%p: ", static_cast<const void*>(row.data()));
  for (size_t column = 0; column < kColumns; ++column) {
    if (column == kColumns / 2) std::putchar(' ');
    if (column < row.size()) {
      std::printf("%02x ", row[column]);
    } else {
      // As wide as a printed byte, so the characters of a short row stay in line.
      std::printf("   ");
    }
  }
  std::printf(" |");
  // Bytes outside printable ASCII become dots, which keeps control characters off the terminal.
  for (const uint8_t byte : row) std::putchar(' ' <= byte && byte <= '~' ? byte : '.');
  std::printf("|\n");
}

}  // namespace

void HexDump(const char* title, std::span<const uint8_t> bytes, const char* function, int line) {
  std::printf("[%s][%d][%s]\n", function, line, title);
  for (size_t start = 0; start < bytes.size(); start += kColumns)
    PrintRow(bytes.subspan(start, std::min(kColumns, bytes.size() - start)));
}

}  // namespace tarlen
