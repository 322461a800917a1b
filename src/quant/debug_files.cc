/*
 * Formats arrays of doubles as text and hands the writing to pool threads.
 * WriteLayerOutputDebugFile picks the values and a prefix for each output of a node and calls
 * WriteDebugFile, which makes the folder, builds the file name and queues ThreadWriteFile with a
 * private copy. Errors up to the queueing come back as a Status, but a file that cannot be opened
 * later is reported in the log alone.
 */
#include "quant/debug_files.h"

#include <chrono>
#include <cmath>
#include <fstream>
#include <iomanip>
#include <limits>
#include <new>
#include <thread>

#include "global/log.h"
#include "global/public_functions/path.h"
#include "global/public_functions/text.h"
#include "global/public_functions/thread_pool.h"
#include "opgraph/op_node.h"

namespace tarlen {
namespace {

constexpr Status kDebugFolderError{0x8001E};

constexpr char kFolder[] = "tarlen_quant";
// Indexed by the value of DebugOutputMode, so the order must follow that enum.
constexpr const char* kSuffixes[] = {".float",      ".hex",       ".linear",
                                     ".linear.hex", ".nonlinear", ".nonlinear.hex"};

constexpr double kLargestLinearValue = 524287;

// With the pause below, a copy is retried for about half an hour before it fails.
constexpr int kAllocationAttempts = 1801;
constexpr int kAllocationPauseMs = 1000;

// A value that does not fit gives the lowest integer.
template <typename Integer>
Integer Truncate(double value) {
  // The negated minimum is a power of two and so exact as a double, which the maximum of int64_t
  // would not be. NaN fails the comparison and also gives the lowest integer.
  constexpr Integer kLowest = std::numeric_limits<Integer>::min();
  return std::abs(value) < -static_cast<double>(kLowest) ? static_cast<Integer>(value) : kLowest;
}

// The width is a minimum: with 2 digits, 5 prints as 05 and 4660 as 1234. A negative integer
// arrives as its 32-bit two's complement.
void PrintHex(std::ostream& out, int digits, uint32_t word) {
  out << std::hex << std::setfill('0') << std::setw(digits) << word;
}

void PrintValue(std::ostream& out, double value, DebugOutputMode mode) {
  const auto fixed = Truncate<int32_t>(value * kFixedOne);
  const auto low_half = static_cast<uint16_t>(Truncate<int32_t>(value));
  switch (mode) {
    case DebugOutputMode::kFloat:
      out << value;
      break;
    case DebugOutputMode::kHex:
      PrintHex(out, 1, Truncate<int64_t>(value));
      break;
    case DebugOutputMode::kLinear:
      out << fixed;
      break;
    case DebugOutputMode::kLinearHex:
      // Without this case, a positive value too large for the word would print as 80000000, the
      // lowest integer, instead of 7fffffff.
      PrintHex(out, 8, value > kLargestLinearValue ? INT32_MAX : fixed);
      break;
    case DebugOutputMode::kNonlinear:
      out << low_half;
      break;
    case DebugOutputMode::kNonlinearHex:
      PrintHex(out, 2, low_half);
      break;
  }
}

void ThreadWriteFile(const std::string& path, const std::vector<double>& values,
                     DebugOutputMode mode) {
  std::ofstream file(path);
  if (!file) return LOG_ERROR("Open file %s failed\n", path.c_str());
  for (const double value : values) {
    PrintValue(file, value, mode);
    file << '\n';
  }
}

// The copies that wait in the pool's queue can fill the memory, and leave it as they are written.
Status CopyWhenMemoryAllows(ConstValues values, std::vector<double>& copy) {
  // An output without values is thus an error, which ends the dump of its node.
  if (values.empty()) return LOG_FAILURE(kAllocationFailure, "Alloc failure: size <= 0.\n");
  for (int attempt = 0; attempt < kAllocationAttempts; ++attempt) {
    try {
      copy.assign(values.begin(), values.end());
      return kOk;
    } catch (const std::bad_alloc&) {
      if (attempt == 0) {
        LOG_WARNING("Malloc memery size[%zu] failed, wait for %dms and try again\n",
                    values.size_bytes(), kAllocationPauseMs);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(kAllocationPauseMs));
    }
  }
  return LOG_FAILURE(
      kAllocationFailure,
      "Malloc memery size[%zu] failed. Memory is not enough, please set [log_level] to 0.\n",
      values.size_bytes());
}

}  // namespace

Status WriteDebugFile(ConstValues values, const std::string& prefix, const std::string& layer_name,
                      DebugOutputMode mode) {
  if (!MakeDir(kFolder)) {
    return LOG_FAILURE(kDebugFolderError, "Failed to create folder [%s] because of conflict.\n",
                       kFolder);
  }
  // A slash in a layer name would otherwise be read as a subfolder. Layer "a/b-c" with prefix
  // "output0" in mode kLinearHex gives "a_b_c_output0.linear.hex".
  std::string name = ReplaceAll(ReplaceAll(layer_name, "/", "_"), "-", "_");
  if (!prefix.empty()) name += "_" + prefix;
  name += kSuffixes[static_cast<size_t>(mode)];

  // The task may run after the caller has reused or freed the array behind `values`, so it must
  // not refer to it.
  std::vector<double> copy;
  RETURN_IF_FAILED(CopyWhenMemoryAllows(values, copy));
  common::ThreadPool::Instance().AddTask(ThreadWriteFile, JoinPath(kFolder, name), std::move(copy),
                                         mode);
  return kOk;
}

Status WriteLayerOutputDebugFile(const OpNode& node, DebugOutputMode mode) {
  const bool lists_boxes = node.IsOneOf(OpType::kSort, OpType::kNMS, OpType::kFilterBox);
  const std::string shape = std::to_string(node.m_output_channel) + "_" +
                            std::to_string(node.m_output_height) + "_" +
                            std::to_string(node.m_output_width);
  for (size_t output = 0; output < node.m_output_data.size(); ++output) {
    // The shape in the name is the node's own and is the same for all its outputs; the index keeps
    // their files apart.
    const std::string prefix = "output" + std::to_string(output) + "_" + shape + "_quant";
    const ConstValues values = lists_boxes ? ConstValues(node.m_detection.result_data)
                                           : ConstValues(node.m_output_data[output]);
    RETURN_IF_FAILED(WriteDebugFile(values, prefix, node.GetName(), mode));
  }
  return kOk;
}

}  // namespace tarlen
