// The short notation in which tests write networks, one layer a line:
//
//   Type name [bottoms] [-> tops | inplace] [shapes] [parameters] [| layer fields] [= blobs]
//
//   Input        data  1x3x16x16
//   Convolution  conv  num_output: 8 kernel_size: 3 pad: 1
//   ReLU         relu  inplace
//   Slice        cut   conv -> low high  slice_point: 4
//   Eltwise      sum   low high  operation: MAX
//   Scale        gain  bias_term: true  = [1, 2, 3, 4] [0, 0, 0, 0.5]
//
// - Without bottoms a layer reads the first top of the line above. Without tops its top is its
//   name, less any "_cpu" or "_hp"; `inplace` makes it the first bottom.
// - Shapes, such as 1x3x16x16 or 0x-1, are those of Input, Custom, Reshape and Parameter layers.
// - The parameters are the fields of the type's own parameter message in protobuf text form. After
//   `|` come fields of the layer itself, such as an empty `mvn_param {}`.
// - After `=` come the layer's blobs, in place of seeded ones.
// - A line that begins in lower case is protobuf text of the network: input: "data".
// - A semicolon ends a line too.
#pragma once

#include <string>
#include <string_view>

namespace tarlen {

// The network in protobuf text form, as a description file holds it.
std::string ToPrototxt(std::string_view text);

}  // namespace tarlen
