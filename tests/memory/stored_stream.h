// Stored weight streams are decoded by the codec and read as the format describes them, and the two
// must agree.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <vector>

#include "memory/weights/weight_codec.h"
#include "support/weight_stream.h"

namespace tarlen {

// The codec's result, with `block` as the codec decodes it. The format's reader finds no fault in
// the stream, which also says that the stream's length is the one of its content.
inline DecodeResult DecodeStored(CompressContext& context, WeightDictionary& dictionary,
                                 std::span<const uint8_t> stream, std::vector<uint8_t>& block) {
  const DecodeResult result = DecompressBlock(context, stream, block);
  const WeightStream read = ReadWeightStream(stream, dictionary);
  EXPECT_EQ(read.fault, "");
  EXPECT_EQ(read.block, block);
  return result;
}

}  // namespace tarlen
