/*
 * Turns a seed into the text of a random network and the settings to compile it with. The settings
 * are drawn first, then one of five kinds of network, whose inputs and layers are appended one
 * text line at a time. Layers choose their bottoms from a list of tops with expected shapes, and
 * Emit keeps that list, the record of what has been read and the text in step. All draws come from
 * one random engine, so adding, dropping or reordering a draw changes what follows it for the same
 * seed.
 */
#include "network_generator.h"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <optional>
#include <random>
#include <set>
#include <vector>

namespace tarlen {
namespace {

using Dims = std::vector<int32_t>;

// Bounds that keep a seed to seconds under the sanitizers and its programs within the walk's
// instruction limit: the elements of a map that a layer makes larger, and the weights of a layer.
constexpr int64_t kGrownElements = 200'000;
// Caps the outputs drawn for InnerProduct and for ungrouped convolutions, whose weights are the
// inputs of one output times the outputs.
constexpr int64_t kWeights = 2'000'000;

// The product is taken in 64 bits, as extents of 32 bits can multiply past their own range. Empty
// dims count as 1, and a zero extent makes the count 0, which callers test before dividing by it.
int64_t Count(const Dims& dims) {
  int64_t count = 1;
  for (const int32_t dim : dims) count *= dim;
  return count;
}

// A top that later layers may read, with the shape that the generator expects it to have. The
// expectation may be wrong for the rarer layers; the compiler then refuses the network.
struct Top {
  std::string name;
  Dims dims;

  // An axis beyond the shape reads as 1, so code written for maps can ask a vector for its height.
  int32_t Dim(size_t axis) const { return axis < dims.size() ? dims[axis] : 1; }
  // Any shape of four axes counts as a map, including the 1x1 matrices that AddMatrixProduct feeds
  // in.
  bool IsMap() const { return dims.size() == 4; }
};

// Gives 1x3x32x32 for {1, 3, 32, 32}. Reshape lines also pass a 0 for the batch, which Caffe reads
// as keeping the bottom's extent.
std::string ShapeText(const Dims& dims) {
  std::string text;
  for (const int32_t dim : dims) text += (text.empty() ? "" : "x") + std::to_string(dim);
  return text;
}

// Caffe's output extent of a window: convolutions round down, pooling rounds up.
int32_t WindowOutput(int32_t input, int32_t kernel, int32_t stride, int32_t pad, bool round_up) {
  // Input 7, kernel 2, stride 2 and no pad leave a span of 5: rounding down gives 5 / 2 + 1 = 3,
  // rounding up gives 6 / 2 + 1 = 4.
  const int32_t span = input + 2 * pad - kernel;
  // A window larger than the padded input has no output. Without this return a span of -1 at
  // stride 2 would truncate to 0 and yield an extent of 1.
  if (span < 0) return 0;
  return (round_up ? (span + stride - 1) / stride : span / stride) + 1;
}

// Builds one network per instance: the text, the tops and the settings only accumulate, so a
// second Generate would append to the first. Methods that add a layer need a top in the list
// already, so an input has to come first.
class Generator {
 public:
  explicit Generator(uint32_t seed) : m_random(seed) {}

  GeneratedNetwork Generate() {
    // Goes first because NewNames consults the compile mode when it chooses a layer's marker.
    Configure();
    // Of 100 values, 6 give a recurrent network, 3 a matrix product, 3 ROI pooling, 18 small
    // networks of data movers and the remaining 70 a general one, where AddInputs uses the same
    // value again to choose the input's shape.
    const uint32_t kind = Below(100);
    if (kind < 6) {
      AddRecurrent();
    } else if (kind < 9) {
      AddMatrixProduct();
    } else if (kind < 12) {
      AddRoiPooling();
    } else if (kind < 30) {
      AddSmallInputs();
      // AnyTop returns a reference into m_tops, but AddMovingLayer takes its bottom by value, so
      // the layer's own additions to the list can't invalidate it.
      for (int32_t layers = Between(2, 10); layers > 0; --layers) AddMovingLayer(AnyTop());
      ReadUnreadInputs();
    } else {
      AddInputs(kind);
      for (int32_t layers = Between(1, 8); layers > 0; --layers) AddLayer();
      ReadUnreadInputs();
    }
    return {m_text, m_settings, m_config_refused, m_steps};
  }

 private:
  // An expression draws one value at most, as C++ leaves the order of operands and arguments open.
  // Values that share a line of the network are drawn from the last to the first, which keeps each
  // seed's network as it was when one expression drew them all.
  uint32_t Below(uint32_t bound) { return m_random() % bound; }
  // Both ends are included: Between(1, 8) is 1 + Below(8). The high end must not be below the low
  // one; one less would make the bound 0 and the remainder undefined.
  int32_t Between(int32_t low, int32_t high) { return low + Below(high - low + 1); }
  bool OneIn(uint32_t times) { return Below(times) == 0; }

  template <typename T>
  T Pick(std::initializer_list<T> choices) {
    // Each entry is equally likely, so repeating one gives it weight: a batch of 1, listed four
    // times among nine, comes up in 4 of 9 seeds. The list must not be empty.
    return choices.begin()[Below(choices.size())];
  }

  std::string Real(double low, double high) {
    // Steps through the range in thousandths with both ends included, at the cost of one draw. A
    // draw of 500 in Real(0, 0.9) gives 0.45, written as 0.450000.
    return std::to_string(low + (high - low) * Below(1001) / 1000.0);
  }

  void Configure() {
    m_settings.batch_num = Pick({1, 1, 1, 1, 2, 3, 4, 4, 8});
    m_settings.compile_mode = Pick({0, 0, 0, 1, 2});
    m_settings.internal_stride = OneIn(4) ? 32 : 16;
    if (OneIn(4)) m_settings.config += "[compress_mode] 1\n";
    if (OneIn(8)) m_settings.config += "[sparse_rate] " + Real(0, 0.9) + "\n";
    if (OneIn(8)) m_settings.config += "[log_level] " + std::to_string(Below(4)) + "\n";
    if (OneIn(10)) m_settings.config += "[data_scale] " + Real(0.001, 2) + "\n";
    if (OneIn(10))
      m_settings.config += "[recurrent_tmax] " + std::to_string(Between(1, 1024)) + "\n";
    if (OneIn(12)) m_settings.config += "# a comment\n[compress_mode] 0 # and another\n";
    // A mostly valid configuration has a wrong line now and then.
    if (OneIn(100)) {
      // Each of these lines must be one that the configuration reader refuses, because the fuzz
      // test expects failure whenever the flag below is set. A line that became valid would have
      // to leave this list. The network is still generated after it.
      m_settings.config += Pick({"[compile_mode] 3\n", "[batch_num] 300\n", "\n", " # no key\n",
                                 "[internal_stride] 8\n", "[norm_type]\n"});
      m_config_refused = true;
    }
  }

  // A new layer name and its first top, with the markers that the import interprets.
  struct Names {
    std::string layer, top;  // as written
    std::string read_as;     // how later layers name the top
  };

  // The host computes no layer that reads an input, and reports no Custom layer's top.
  Names NewNames(bool high_precision_allowed, const std::string& bottom = "",
                 bool report_allowed = true) {
    // The number advances even if Emit then leaves the layer out, so numbers may be skipped but
    // names never repeat. Layer 3 might be written as l3_hp with the top l3_report, while later
    // layers read plain l3.
    const std::string base = "l" + std::to_string(m_layers++);
    Names names{base, base, base};
    // The conditions short-circuit, so whether a draw happens here depends on the mode and the
    // bottom. Reordering them would shift the rest of the seed's network. At most one of the two
    // markers is added.
    if (high_precision_allowed && m_settings.compile_mode == kCompileModeMixed && OneIn(3))
      names.layer += "_hp";
    else if (!m_inputs.contains(bottom) && OneIn(14))
      names.layer += "_cpu";
    if (report_allowed && OneIn(10)) names.top += "_report";
    if (OneIn(300)) names.layer += "_report";  // refused
    if (OneIn(300)) names.top += "_high";      // refused
    return names;
  }

  // The reference points into m_tops and goes stale once Emit changes that list, so callers copy
  // the top before they add a layer. The list must hold at least one top.
  const Top& AnyTop() {
    // Mostly the newest, which makes chains; sometimes an older one, which makes branches and
    // readers at several depths; now and then a top that nothing reads yet, such as the other top
    // of a Split or a Slice.
    if (OneIn(3)) return m_tops[Below(m_tops.size())];
    std::vector<const Top*> unread;
    for (const Top& top : m_tops)
      if (!m_read.contains(top.name) && &top != &m_tops.back()) unread.push_back(&top);
    // With unread tops at hand, a third of the calls pick uniformly, two ninths take an unread top
    // and four ninths take the newest. The newest is kept out of the unread list because it is the
    // fallback anyway.
    if (!unread.empty() && OneIn(3)) return *unread[Below(unread.size())];
    return m_tops.back();
  }

  // A vector of `count` values that some top already holds, or a new InnerProduct's.
  std::optional<std::string> VectorOf(int32_t count) {
    // The search takes the oldest top of the right shape. A third of the calls skip it, so a new
    // InnerProduct is tried even where a fitting vector exists.
    if (!OneIn(3)) {
      for (const Top& top : m_tops)
        if (top.dims == Dims{1, count}) return top.name;
    }
    const Top source = AnyTop();
    // Inputs are counted per entry of the batch, and the maximum keeps a batch extent of 0 from
    // becoming a division by zero.
    const int64_t inputs = Count(source.dims) / std::max(source.Dim(0), 1);
    // A 1x16x32x32 source has 16,384 inputs: 100 outputs need 1,638,400 weights and pass, while
    // 128 need 2,097,152 and yield no vector.
    if (inputs == 0 || inputs * count > kWeights) return std::nullopt;
    const Names names = NewNames(true, source.name);
    Emit("InnerProduct", names, {source.name}, "num_output: " + std::to_string(count),
         {source.Dim(0), count});
    // Emit doesn't report whether it wrote the layer. Since names are unique, finding the new one
    // at the back of the list proves that it did.
    if (m_tops.back().name != names.read_as) return std::nullopt;  // left out
    return names.read_as;
  }

  // Another top of the same shape, or `top` itself.
  const Top& Partner(const Top& top, const std::function<bool(const Top&)>& fits) {
    // Returns a reference either to the caller's top or into m_tops, so its name and shape must be
    // taken before the next Emit. With no match nothing is drawn; with matches, one call in five
    // still returns the top itself, and the layer then reads the same top twice.
    std::vector<const Top*> found;
    for (const Top& other : m_tops)
      if (other.name != top.name && fits(other)) found.push_back(&other);
    return found.empty() || OneIn(5) ? top : *found[Below(found.size())];
  }

  // Leaves out a layer that would make a map too large.
  void Emit(const std::string& type, const Names& names, const std::vector<std::string>& bottoms,
            const std::string& params, const Dims& dims, bool in_place = false,
            const std::vector<std::pair<std::string, Dims>>& more_tops = {}) {
    // Growth is judged against the first bottom. A 1x16x80x80 map has 102,400 elements, so
    // doubling both extents to 409,600 leaves the layer out, yet a layer that keeps the size of an
    // already larger map passes. Leaving out writes no text and changes neither m_tops nor m_read.
    const auto producer = std::ranges::find(m_tops, bottoms.front(), &Top::name);
    if (Count(dims) > kGrownElements && producer != m_tops.end() &&
        Count(dims) > Count(producer->dims))
      return;
    // A line reads like "Pooling l3 l2 -> l3_report l3_mask pool: MAX;", or "ReLU l4 l3 inplace ;"
    // when the layer works in place.
    m_text += type + ' ' + names.layer;
    for (const std::string& bottom : bottoms) m_text += ' ' + bottom;
    if (in_place) {
      m_text += " inplace";
    } else {
      m_text += " -> " + names.top;
      for (const auto& [name, unused] : more_tops) m_text += ' ' + name;
    }
    m_text += ' ' + params + ";\n";
    for (const std::string& bottom : bottoms) m_read.insert(bottom);
    // After an in-place layer, readers keep using the bottom's name, so the layer's own name never
    // enters the list.
    const std::string read_as = in_place ? bottoms.front() : names.read_as;
    // A top written again in place replaces the old one, whose shape it keeps.
    std::erase_if(m_tops, [&](const Top& top) { return top.name == read_as; });
    // Appending after the erase makes a top rewritten in place the newest again, so chains
    // continue from it. Names stay unique in the list, which the lookups by name depend on.
    m_tops.push_back({read_as, dims});
    // Further tops follow the first in the order given. AddRecurrent and AddMovingLayer compute
    // positions in m_tops from this order.
    for (const auto& [name, top_dims] : more_tops) m_tops.push_back({name, top_dims});
  }

  void AddInput(const std::string& name, const Dims& dims) {
    m_text += "Input " + name + ' ' + ShapeText(dims) + ";\n";
    m_tops.push_back({name, dims});
    // Recorded for two uses: NewNames gives no _cpu marker to a layer whose bottom is listed here,
    // and ReadUnreadInputs looks here for inputs without a reader.
    m_inputs.insert(name);
  }

  int32_t OddExtent() { return Pick({1, 2, 3, 4, 5, 7, 8, 9, 13, 16, 17, 32, 33}); }

  // Generate passes values from 30 to 99, so 10 of 70 networks get wide rows, 5 get many channels,
  // 7 get a vector and the other 48 a general map.
  void AddInputs(uint32_t kind) {
    Dims dims;
    if (kind < 40) {
      // Wide rows, where the buffer's data limit cuts convolutions into channel groups.
      dims = {1, Between(1, 32), Between(1, 6), Between(600, 4096)};
    } else if (kind < 45) {
      // Many channels, near the limit of the weights and the buffer.
      dims = {1, Pick({256, 500, 1024, 2047, 2730, 3000}), Between(1, 6), Between(4, 24)};
    } else if (kind < 52) {
      dims = VectorDims();
    } else {
      // Several draws in one expression are fine inside braces, because C++ evaluates the elements
      // of a braced list from left to right. The same holds for the other shapes drawn this way.
      dims = {1, OneIn(3) ? OddExtent() : Between(1, 24), OddExtent(), OddExtent()};
      if (OneIn(3)) dims[2] = dims[3] = Pick({16, 24, 32, 48, 64});
    }
    AddInput("data", dims);
    if (dims[1] == 3 && OneIn(3)) {
      m_settings.image_type = Pick({1, 2, 3, 4});
      if (OneIn(2)) m_settings.config += Pick({"[RGB_order] RGB\n", "[RGB_order] BGR\n"});
    }
    if (OneIn(6)) m_settings.norm_type = Between(1, 5);
    if (OneIn(8)) {
      // A second input joins the first at once.
      AddInput("more", dims);
      // The sum has the same size as its first bottom, so Emit can't leave it out and both inputs
      // are certain to have a reader.
      Emit("Eltwise", NewNames(true, "data"), {"data", "more"}, "operation: SUM", dims);
    } else if (OneIn(3)) {
      // Or is read later, like the first: of its shape, of its extents with other channels, or a
      // vector.
      Dims other = dims;
      // Applies to maps, as a vector's axis 1 is its whole length. The next line may replace the
      // result with a vector altogether.
      if (dims.size() == 4 && OneIn(2)) other[1] = Between(1, 24);
      if (OneIn(3)) other = VectorDims();
      AddInput("more", other);
      if (OneIn(3)) AddInput("third", OneIn(2) ? other : dims);
    }
  }

  // Small maps and vectors, one to three of them, for networks of data movers.
  void AddSmallInputs() {
    const auto small = [&] {
      return OneIn(3) ? VectorDims() : Dims{1, Between(1, 16), OddExtent(), OddExtent()};
    };
    const Dims dims = small();
    AddInput("data", dims);
    if (OneIn(2)) AddInput("more", OneIn(2) ? dims : small());
    if (OneIn(4)) AddInput("third", OneIn(2) ? dims : small());
  }

  // Mostly layers that move data or join and cut it, with the layers that read them.
  void AddMovingLayer(const Top bottom) {
    // Cuts and joins choose an axis from 1 upwards, so they need a bottom of at least two axes.
    if (bottom.dims.size() < 2) return AddLayer();
    switch (Below(12)) {
      case 0:
      case 1: {
        // Marks where the cut's tops will begin in m_tops: its first top lands at this index and
        // any others right after it.
        const size_t before = m_tops.size();
        AddCut(bottom);
        // Now and then a Permute reads another top of a Split of a map at once, and the first
        // top is left to later readers.
        const size_t line = m_text.rfind('\n', m_text.size() - 2) + 1;
        // The search for the line's start begins before the final newline, so it finds the last
        // line written, whose type tells a Split from a Slice. With three tops added after before
        // = 3, the size is 6 and the draw picks index 4 or 5. The chosen top is copied because
        // AddPermute appends to the list.
        if (bottom.IsMap() && m_tops.size() > before + 1 &&
            m_text.compare(line, 6, "Split ") == 0 && OneIn(3))
          AddPermute(Top(m_tops[before + 1 + Below(m_tops.size() - before - 1)]));
        return;
      }
      case 2:
      case 3:
        return AddConcat(bottom);
      case 4:
        return bottom.IsMap() ? AddPermute(bottom) : AddVectorReshaping(bottom);
      case 5:
        return bottom.IsMap() && OneIn(2) ? AddFlatten(bottom) : AddVectorReshaping(bottom);
      case 6:
        return bottom.IsMap() ? AddGain(bottom) : AddVectorLayer(bottom);
      case 7:
        return AddVectorLayer(bottom);
      case 8:
        return AddElementwise(bottom);
      default:
        return AddLayer();
    }
  }

  Dims VectorDims() {
    return {1, OneIn(2) ? Between(1, 40) : Pick({16, 17, 64, 100, 300, 1000, 4096})};
  }

  // Gives every input a reader.
  void ReadUnreadInputs() {
    for (const std::string& input : std::set(m_inputs)) {
      // An input that a layer has overwritten in place counts as read too, since Emit records the
      // bottom's name.
      if (m_read.contains(input)) continue;
      // The lookup always succeeds, because an input keeps its name in m_tops even when it is
      // rewritten in place. The copy is needed as the layer added below changes the list.
      const Top top = *std::ranges::find(m_tops, input, &Top::name);
      if (top.IsMap()) {
        AddMapLayer(top);
      } else {
        AddVectorLayer(top);
      }
    }
  }

  void AddRecurrent() {
    // Builds an LSTM or RNN over a sequence shaped as steps, one stream and features. Drawing the
    // state flag before the steps matters, because exposed states force a single step.
    const bool is_lstm = OneIn(2);
    const int32_t features = Between(1, 64), hidden = Between(1, 40);
    const bool exposed = OneIn(3);
    // Given states go with a single step.
    const int32_t steps = exposed ? 1 : Between(1, 12);
    AddInput("data", {steps, 1, features});
    // The fuzz test answers the program's questions about sequence lengths from this value, and
    // takes 0 to mean that the network isn't recurrent.
    m_steps = steps;
    std::vector<std::string> bottoms = {"data"};
    std::vector<std::pair<std::string, Dims>> states;
    std::string params = "num_output: " + std::to_string(hidden);
    if (exposed) {
      params += " expose_hidden: true";
      // Given states are read in the order hidden, then cell, and the final states are listed in
      // that same order as hn and cn.
      AddInput("h0", {1, 1, hidden});
      bottoms.emplace_back("h0");
      states.push_back({"hn", {1, 1, hidden}});
      if (is_lstm) {
        AddInput("c0", {1, 1, hidden});
        bottoms.emplace_back("c0");
        states.push_back({"cn", {1, 1, hidden}});
      }
    }
    Emit(is_lstm ? "LSTM" : "RNN", NewNames(true, "data"), bottoms, params, {steps, 1, hidden},
         false, states);
    // Steps back over the states to the layer's first top. For an LSTM with states the list is
    // data, h0, c0, l0, hn, cn, so 6 - 1 - 2 gives index 3, which is l0.
    const Top sequence = m_tops[m_tops.size() - 1 - states.size()];
    if (!exposed && OneIn(2)) {
      const int32_t outputs = Between(1, 32);
      Emit("InnerProduct", NewNames(true), {sequence.name},
           "num_output: " + std::to_string(outputs) + " axis: 2", {steps, 1, outputs});
    }
    // The sequence's output, beside the states.
    if (OneIn(2)) AddVectorLayer(sequence);
    for (int32_t layers = OneIn(2) ? Between(1, 2) : 0; layers > 0; --layers) AddLayer();
  }

  void AddMatrixProduct() {
    const int32_t m = Between(1, 40), k = Between(1, 40), n = Between(1, 40);
    AddInput("a", {1, 1, m, k});
    // Both factors have k columns, the second one being laid out as transposed: 5x8 and 3x8 give a
    // 5x3 product.
    AddInput("b", {1, 1, n, k});
    Emit("MatMul", NewNames(true, "a"), {"a", "b"},
         "dim_1: " + std::to_string(m) + " dim_2: " + std::to_string(k) +
             " dim_3: " + std::to_string(n),
         {1, 1, m, n});
    // A factor's other readers.
    if (OneIn(2)) {
      // The two inputs are still the first two entries, as the product was appended behind them
      // and not written in place.
      const Top factor = m_tops[Below(2)];
      if (OneIn(2)) {
        AddMapLayer(factor);
      } else {
        const int32_t outputs = Between(1, 16);
        Emit("InnerProduct", NewNames(true, factor.name), {factor.name},
             "num_output: " + std::to_string(outputs), {1, outputs});
      }
    }
    for (int32_t layers = OneIn(3) ? Between(1, 2) : 0; layers > 0; --layers)
      AddLayer();  // mostly refused
  }

  void AddRoiPooling() {
    const bool position_sensitive = OneIn(2);
    const int32_t group = Between(1, 4), output_dim = Between(1, 4);
    // The position-sensitive kind needs a channel for each output in each cell of the group: 2
    // outputs with a group of 3 take 2 * 3 * 3 = 18 channels.
    const int32_t channels = position_sensitive ? output_dim * group * group : Between(1, 24);
    const int32_t extent = Between(4, 40);
    AddInput("data", {1, Between(1, 8), extent, extent});
    // Kernel 3 with pad 1 at stride 1 keeps the extent. At most 24 channels of 40x40 make 38,400
    // elements, so Emit never leaves this layer out and the newest top below is its own.
    Emit("Convolution", NewNames(false, "data"), {"data"},
         "num_output: " + std::to_string(channels) + " kernel_size: 3 pad: 1",
         {1, channels, extent, extent});
    const std::string map = m_tops.back().name;
    // Written directly and not through Emit, so boxes never enters m_tops and no layer can draw it
    // as an ordinary bottom.
    m_text += "Proposal boxes " + map + ";\n";
    const Names names = NewNames(true, map);
    if (position_sensitive) {
      Emit("PSROIPooling", names, {map, "boxes"},
           "spatial_scale: " + Pick<std::string>({"1", "0.5", "0.25"}) + " output_dim: " +
               std::to_string(output_dim) + " group_size: " + std::to_string(group),
           {1, output_dim, group, group});
    } else {
      const int32_t height = Between(1, 7), width = Between(1, 7);
      Emit("ROIPooling", names, {map, "boxes"},
           "pooled_h: " + std::to_string(height) + " pooled_w: " + std::to_string(width) +
               " spatial_scale: " + Pick<std::string>({"1", "0.5", "0.0625"}),
           {1, channels, height, width});
    }
  }

  void AddLayer() {
    // A copy, because the layer added below changes m_tops while its method still reads the
    // bottom's name and shape.
    const Top bottom = AnyTop();
    if (bottom.IsMap()) {
      AddMapLayer(bottom);
    } else {
      AddVectorLayer(bottom);
    }
  }

  // Layers that keep the shape; most of them may work in place.
  void AddElementwise(const Top& bottom) {
    struct Kind {
      const char* type;
      // A function instead of a string, so that the chosen kind alone draws its parameters. Plain
      // strings would make all the kinds draw each time the table is built.
      std::function<std::string()> params;
      bool in_place_allowed = true;
    };
    const Kind kinds[] = {
        {"ReLU", [&] { return OneIn(3) ? "negative_slope: " + Real(0, 1) : ""; }},
        {"RReLU", [] { return ""; }},
        {"Sigmoid", [] { return ""; }},
        {"TanH", [] { return ""; }},
        {"AbsVal", [] { return ""; }},
        {"BNLL", [] { return ""; }},
        {"ELU", [&] { return "alpha: " + Real(0.1, 2); }},
        {"PReLU", [&] { return OneIn(3) ? "channel_shared: true" : ""; }},
        {"Power",
         [&] {
           const std::string shift = OneIn(3) ? "" : " shift: " + Real(-1, 3);
           const std::string scale = Real(-2, 2);
           return "power: " + Pick<std::string>({"1", "2", "0.5", "3", "0"}) + " scale: " + scale +
                  shift;
         }},
        {"Exp", [&] { return OneIn(2) ? "scale: " + Real(-1, 1) : ""; }},
        {"Log", [&] { return OneIn(3) ? "base: " + Real(1.5, 10) : ""; }},
        {"Threshold", [&] { return "threshold: " + Real(-1, 1); }},
        {"BatchNorm", [] { return ""; }},
        {"Scale", [&] { return OneIn(2) ? "bias_term: true" : ""; }},
        {"Bias", [] { return ""; }},
        {"Dropout", [] { return ""; }},
        {"Softmax", [] { return ""; }, false},
    };
    const Kind& kind = kinds[Below(std::size(kinds))];
    // Dropout layers work in place only.
    const bool in_place =
        kind.in_place_allowed && (kind.type == std::string("Dropout") || OneIn(3));
    // Drawn in a statement of its own, before NewNames draws inside the call, since the order of a
    // call's arguments is unspecified and would otherwise vary between compilers.
    const std::string params = kind.params();
    Emit(kind.type, NewNames(false, bottom.name), {bottom.name}, params, bottom.dims, in_place);
  }

  void AddVectorLayer(const Top& bottom) {
    switch (Below(9)) {
      case 0:
      case 1: {
        const int64_t inputs = Count(bottom.dims) / std::max(bottom.Dim(0), 1);
        // With 64 outputs still within the weight limit, the usual draw of 1 to 64 needs no
        // further check. A bottom of more than 31,250 inputs per batch entry gets an elementwise
        // layer instead.
        if (inputs == 0 || inputs * 64 > kWeights) break;
        // The larger draw is capped by the weights: 10,000 inputs allow at most 200 outputs. The
        // check above keeps this cap at 64 or more.
        const int32_t outputs =
            OneIn(8) ? std::min<int64_t>(Between(100, 3000), kWeights / inputs) : Between(1, 64);
        std::string params = "num_output: " + std::to_string(outputs);
        if (OneIn(5)) params += " bias_term: false";
        Emit("InnerProduct", NewNames(true, bottom.name), {bottom.name}, params,
             {bottom.Dim(0), outputs});
        return;
      }
      case 2: {
        // The other top may be the bottom itself, in which case the Eltwise reads it twice.
        const Top& other = Partner(bottom, [&](const Top& top) { return top.dims == bottom.dims; });
        const auto operation = Pick<std::string>({"SUM", "PROD", "MAX"});
        Emit("Eltwise", NewNames(true, bottom.name), {bottom.name, other.name},
             "operation: " + operation, bottom.dims);
        return;
      }
      case 3:
        return AddCut(bottom);
      case 4:
        return AddConcat(bottom);
      case 5:
        return AddVectorReshaping(bottom);
      default:
        break;
    }
    AddElementwise(bottom);
  }

  // A vector as a map of the same values, as one of three axes, or as itself.
  void AddVectorReshaping(const Top& bottom) {
    const int32_t values = static_cast<int32_t>(Count(bottom.dims) / std::max(bottom.Dim(0), 1));
    if (values < 1) return;
    if (OneIn(4)) {
      Emit("Flatten", NewNames(false, bottom.name), {bottom.name}, "", {bottom.Dim(0), values});
      return;
    }
    // Collects the divisors and draws one, so shapes built from it hold the same number of values:
    // for 12 it draws from 1, 2, 3, 4, 6 and 12. The argument must be at least 1, or the list is
    // empty; the early return above ensures that.
    const auto divisor = [&](int32_t of) {
      std::vector<int32_t> divisors;
      for (int32_t d = 1; d <= of; ++d)
        if (of % d == 0) divisors.push_back(d);
      return divisors[Below(divisors.size())];
    };
    if (OneIn(4)) {
      const int32_t rows = divisor(values);
      Emit("Reshape", NewNames(false, bottom.name), {bottom.name},
           ShapeText({0, rows, values / rows}), {bottom.Dim(0), rows, values / rows});
      return;
    }
    const int32_t channels = OneIn(2) ? 1 : divisor(values);
    // The width is what remains, so the product is exact: 12 values with 2 channels and a height
    // of 3 get a width of 2.
    const int32_t height = divisor(values / channels), width = values / channels / height;
    Emit("Reshape", NewNames(false, bottom.name), {bottom.name},
         ShapeText({0, channels, height, width}), {bottom.Dim(0), channels, height, width});
  }

  // A Scale whose factors a vector of one value a channel gives.
  void AddGain(const Top& bottom) {
    // This may append an InnerProduct before the Scale, so the bottom passed in must not be a
    // reference into m_tops. If no vector could be made, no Scale is written.
    const std::optional<std::string> gain = VectorOf(bottom.Dim(1));
    if (!gain) return;
    // Axis 0 lines up the vector's two axes, 1 and the channel count, with the map's batch and
    // channels.
    Emit("Scale", NewNames(false, bottom.name), {bottom.name, *gain}, "axis: 0", bottom.dims);
  }

  void AddConvolution(const Top& bottom) {
    const auto type = Pick<std::string>(
        {"Convolution", "Convolution", "Convolution", "Deconvolution", "DepthwiseConv"});
    const int32_t channels = bottom.Dim(1), height = bottom.Dim(2), width = bottom.Dim(3);
    // The usual kernel is no larger than the height. The rare large one can exceed the padded
    // input, and WindowOutput then gives an extent of 0. The clamp's lower end keeps Between's
    // range valid for a height of 0.
    const int32_t kernel = OneIn(10) ? Between(6, 26) : Between(1, std::clamp(height, 1, 5));
    const int32_t stride = OneIn(3) ? Between(2, 3) : 1;
    const int32_t pad = Below(kernel / 2 + 1);
    const int32_t dilation = type != "DepthwiseConv" && OneIn(8) ? 2 : 1;
    int32_t outputs = OneIn(10) ? Between(65, 1100) : Between(1, 32);
    // With 1000 channels and a kernel of 5, one output takes 25,000 weights, so at most 80 outputs
    // are kept. At least one output remains even if the quotient is 0.
    outputs = std::clamp<int64_t>(kWeights / (std::max<int64_t>(channels, 1) * kernel * kernel), 1,
                                  outputs);
    int32_t group = 1;
    if (type == "DepthwiseConv") {
      // A depthwise layer has one filter per channel, so the drawn number of outputs is dropped.
      outputs = channels;
    } else if (OneIn(6) && channels % 2 == 0) {
      group = channels % 4 == 0 && OneIn(2) ? 4 : 2;
      // Outputs are a multiple of the group, as the channels already are by the tests above,
      // because a grouped convolution divides both evenly.
      outputs = group * Between(1, 8);
    }
    std::string params = "num_output: " + std::to_string(outputs) +
                         " kernel_size: " + std::to_string(kernel) +
                         " stride: " + std::to_string(stride) + " pad: " + std::to_string(pad);
    if (dilation > 1) params += " dilation: 2";
    if (group > 1) params += " group: " + std::to_string(group);
    if (OneIn(6)) params += " bias_term: false";
    // Dilation spreads the kernel: 3 taps at dilation 2 span 2 * 2 + 1 = 5 inputs.
    const int32_t extent = dilation * (kernel - 1) + 1;
    const auto output = [&](int32_t input) {
      // A deconvolution runs the size formula backwards: input 4, stride 2, pad 1 and extent 3
      // give 3 * 2 - 2 + 3 = 7, and a convolution of 7 with the same window gives 4 again.
      return type == "Deconvolution" ? (input - 1) * stride - 2 * pad + extent
                                     : WindowOutput(input, extent, stride, pad, false);
    };
    Emit(type, NewNames(true, bottom.name), {bottom.name}, params,
         {1, outputs, output(height), output(width)});
  }

  void AddPooling(const Top& bottom) {
    const int32_t height = bottom.Dim(2), width = bottom.Dim(3);
    const auto pool = Pick<std::string>({"MAX", "MAX", "AVE"});
    if (OneIn(6)) {
      Emit("Pooling", NewNames(true, bottom.name), {bottom.name},
           "pool: " + pool + " global_pooling: true", {1, bottom.Dim(1), 1, 1});
      return;
    }
    const int32_t kernel = OneIn(10) ? Between(6, 20) : Between(1, 3);
    // The pad is at most (kernel - 1) / 2, so no window lies wholly in the padding: kernel 3
    // allows 0 or 1, while kernels 1 and 2 allow 0 alone.
    const int32_t stride = Between(1, 3), pad = Below((kernel + 1) / 2);
    const std::string params = "pool: " + pool + " kernel_size: " + std::to_string(kernel) +
                               " stride: " + std::to_string(stride) +
                               " pad: " + std::to_string(pad);
    const Dims dims = {1, bottom.Dim(1), WindowOutput(height, kernel, stride, pad, true),
                       WindowOutput(width, kernel, stride, pad, true)};
    const Names names = NewNames(true, bottom.name);
    // Upsampling by 2 restores the bottom's shape only if the halving was exact: 6x8 pools to 3x4
    // and returns to 6x8. An odd extent would be rounded up and come back one larger.
    if (pool == "MAX" && kernel == 2 && stride == 2 && pad == 0 && height % 2 == 0 &&
        width % 2 == 0 && OneIn(2)) {
      // The mask top feeds an upsampling layer that undoes the pooling.
      const std::string mask = names.read_as + "_mask";
      Emit("Pooling", names, {bottom.name}, params, dims, false, {{mask, dims}});
      Emit("Upsample", NewNames(true), {names.read_as, mask}, "scale: 2",
           {1, dims[1], dims[2] * 2, dims[3] * 2});
      return;
    }
    Emit("Pooling", names, {bottom.name}, params, dims);
  }

  void AddJoin(const Top& bottom) {
    if (OneIn(2)) {
      const Top& other = Partner(bottom, [&](const Top& top) { return top.dims == bottom.dims; });
      std::string params = "operation: " + Pick<std::string>({"SUM", "SUM", "PROD", "MAX"});
      if (params.ends_with("SUM") && OneIn(3)) {
        // Declared before the first coefficient to follow the rule that values on one line are
        // drawn from last to first.
        const std::string second = Real(-2, 2), first = Real(-2, 2);
        params += " coeff: " + first + " coeff: " + second;
      }
      Emit("Eltwise", NewNames(true, bottom.name), {bottom.name, other.name}, params, bottom.dims);
      return;
    }
    AddConcat(bottom);
  }

  // Joins tops that differ at most on the axis: any axis but the batch, mostly the channels of a
  // map; now and then the batch, which the import refuses.
  void AddConcat(const Top& bottom) {
    const int32_t last = static_cast<int32_t>(bottom.dims.size()) - 1;
    const int32_t axis = OneIn(40) ? 0 : bottom.IsMap() ? Pick({1, 1, 2, 3}) : Between(1, last);
    // Accepts tops with the same number of axes and equal extents everywhere except on the joined
    // axis, where they may differ.
    const auto fits = [&](const Top& top) {
      if (top.dims.size() != bottom.dims.size()) return false;
      for (size_t i = 0; i < top.dims.size(); ++i)
        if (int32_t(i) != axis && top.dims[i] != bottom.dims[i]) return false;
      return true;
    };
    std::vector<std::string> bottoms = {bottom.name};
    Dims dims = bottom.dims;
    for (int32_t more = OneIn(4) ? 2 : 1; more > 0; --more) {
      const Top& other = Partner(bottom, fits);
      bottoms.push_back(other.name);
      // The joined axis adds up: 1x8x4x4 with 1x16x4x4 on axis 1 gives 1x24x4x4. Partner may
      // return the same top on both rounds, or the bottom itself, and it is then counted each
      // time.
      dims[axis] += other.dims[axis];
    }
    // The output's shape doesn't depend on the order, but Emit measures growth against whichever
    // bottom is now first.
    if (OneIn(3)) std::swap(bottoms.front(), bottoms.back());
    Emit("Concat", NewNames(true, bottom.name), bottoms, "axis: " + std::to_string(axis), dims);
  }

  // A Split of one to three tops, or a Slice or Extract on any axis but the batch; now and then
  // the batch, which the import refuses.
  void AddCut(const Top& bottom) {
    const Names names = NewNames(false, bottom.name);
    // The extra tops are named after the unmarked name, so they carry no _report or _high even if
    // the first top does.
    const std::string second = names.read_as + "_b", third = names.read_as + "_c";
    const int32_t last = static_cast<int32_t>(bottom.dims.size()) - 1;
    const int32_t axis = OneIn(40) ? 0 : Between(1, std::max(last, 1));
    if (axis == 0) {
      Emit("Slice", names, {bottom.name}, "axis: 0 slice_point: 1", bottom.dims, false,
           {{second, bottom.dims}});
      return;
    }
    const int32_t extent = bottom.Dim(axis);
    // An axis of extent 1 can't be cut in two, so such a bottom gets a Split, whose tops each keep
    // the full shape.
    if (OneIn(2) || extent < 2) {
      std::vector<std::pair<std::string, Dims>> more;
      const int32_t tops = Pick({1, 2, 2, 3});
      if (tops > 1) more.push_back({second, bottom.dims});
      if (tops > 2) more.push_back({third, bottom.dims});
      Emit("Split", names, {bottom.name}, "", bottom.dims, false, more);
      return;
    }
    // The second draw happens only if the extent divides evenly; 12 in 3 parts gives tops of 4
    // each.
    if (const int32_t parts = Pick({2, 3}); extent % parts == 0 && OneIn(4)) {
      // Without slice points the tops take equal parts.
      Dims part = bottom.dims;
      part[axis] = extent / parts;
      std::vector<std::pair<std::string, Dims>> more = {{second, part}};
      if (parts > 2) more.push_back({third, part});
      Emit("Slice", names, {bottom.name}, "axis: " + std::to_string(axis), part, false, more);
      return;
    }
    // Stays between 1 and extent - 1, so neither side of the cut is empty.
    const int32_t point = Between(1, extent - 1);
    Dims first = bottom.dims, rest = bottom.dims;
    first[axis] = point;
    rest[axis] = extent - point;
    // The test on the point leaves room for a second cut after it. With extent 10, cuts at 4 and 7
    // give tops of 4, 3 and 3.
    if (extent > 2 && point < extent - 1 && OneIn(3)) {
      const int32_t next = Between(point + 1, extent - 1);
      Dims middle = bottom.dims;
      middle[axis] = next - point;
      rest[axis] = extent - next;
      Emit("Slice", names, {bottom.name},
           "axis: " + std::to_string(axis) + " slice_point: " + std::to_string(point) +
               " slice_point: " + std::to_string(next),
           first, false, {{second, middle}, {third, rest}});
      return;
    }
    if (OneIn(4)) {
      const int32_t end = Between(point, extent);
      // The range starts at point - 1 and excludes its end: point 3 and end 5 take positions 2, 3
      // and 4, so 5 - 3 + 1 = 3. The end is never below the point, so at least one position is
      // taken.
      first[axis] = end - point + 1;
      Emit("Extract", names, {bottom.name},
           "axis: " + std::to_string(axis) + " slice_point_begin: " + std::to_string(point - 1) +
               " slice_point_end: " + std::to_string(end),
           first);
      return;
    }
    Emit("Slice", names, {bottom.name},
         "axis: " + std::to_string(axis) + " slice_point: " + std::to_string(point), first, false,
         {{second, rest}});
  }

  void AddReshaping(const Top& bottom) {
    const int32_t channels = bottom.Dim(1), height = bottom.Dim(2), width = bottom.Dim(3);
    switch (Below(6)) {
      case 0:
        return AddPermute(bottom);
      case 1:
        // An even height moves a factor of 2 into the channels: 1x8x6x5 becomes 1x16x3x5, 240
        // values both times.
        if (height % 2 == 0) {
          Emit("Reshape", NewNames(false, bottom.name), {bottom.name},
               ShapeText({0, channels * 2, height / 2, width}),
               {1, channels * 2, height / 2, width});
          return;
        }
        // With an odd height the line leaves one extent open as -1, but the list of tops still
        // needs it worked out: 1x8x5x7 becomes 1x280 here or 1x40x7 below.
        if (OneIn(2)) {
          Emit("Reshape", NewNames(false, bottom.name), {bottom.name}, "0x-1",
               {1, channels * height * width});
          return;
        }
        Emit("Reshape", NewNames(false, bottom.name), {bottom.name},
             "0x-1x" + std::to_string(width), {1, channels * height, width});
        return;
      case 2:
        Emit("Flatten", NewNames(false, bottom.name), {bottom.name}, "",
             {1, channels * height * width});
        return;
      case 3: {
        const auto operation = Pick<std::string>({"SUM", "ASUM", "SUMSQ", "MEAN"});
        const int32_t axis = Between(1, 3);
        Emit("Reduction", NewNames(false, bottom.name), {bottom.name},
             "axis: " + std::to_string(axis) + " operation: " + operation,
             {1, channels, height, width});
        return;
      }
      case 4:
        // Each 2x2 block becomes four channels, which needs both extents even: 1x3x4x6 becomes
        // 1x12x2x3. Other maps fall through to a Custom layer.
        if (height % 2 == 0 && width % 2 == 0) {
          Emit("PassThrough", NewNames(true, bottom.name), {bottom.name},
               "num_output: " + std::to_string(channels * 4) + " block_height: 2 block_width: 2",
               {1, channels * 4, height / 2, width / 2});
          return;
        }
        [[fallthrough]];
      default: {
        const std::string shape = ShapeText({1, Between(1, 8), Between(1, 8), Between(1, 8)});
        // Empty dims count as 1, so Emit can't leave this layer out, and the pop that follows
        // removes exactly the top it has just added.
        Emit("Custom", NewNames(false, bottom.name, false), {bottom.name}, shape, {});
        m_tops.pop_back();  // its shape is the host's business; nothing reads it
      }
    }
  }

  // A map as a vector, or as three axes: its channels and its planes, or its rows and its columns.
  void AddFlatten(const Top& bottom) {
    const int32_t channels = bottom.Dim(1), height = bottom.Dim(2), width = bottom.Dim(3);
    const Names names = NewNames(false, bottom.name);
    switch (Below(4)) {
      case 0:
        return Emit("Flatten", names, {bottom.name}, "axis: 2", {1, channels, height * width});
      case 1:
        return Emit("Flatten", names, {bottom.name}, "axis: 1 end_axis: 2",
                    {1, channels * height, width});
      case 2:
        // Replaces the two axes from axis 2 on and keeps the rest: 1x8x4x5 becomes 1x8x20. The
        // case above merges channels and rows instead, giving 1x32x5.
        return Emit("Reshape", names, {bottom.name}, "-1 axis: 2 num_axes: 2",
                    {1, channels, height * width});
      default:
        return Emit("Flatten", names, {bottom.name}, "", {1, channels * height * width});
    }
  }

  // Without an order a Permute takes 0231.
  void AddPermute(const Top& bottom) {
    // Each entry names the bottom's axis that the top's axis is taken from: 1x8x4x5 becomes
    // 1x4x5x8 with the first order and 1x5x8x4 with the second.
    const Dims order = OneIn(2) ? Dims{0, 2, 3, 1} : Dims{0, 3, 1, 2};
    const std::string params = order[1] == 2 && OneIn(4)
                                   ? ""
                                   : "order: 0 order: " + std::to_string(order[1]) +
                                         " order: " + std::to_string(order[2]) +
                                         " order: " + std::to_string(order[3]);
    Emit("Permute", NewNames(true, bottom.name), {bottom.name}, params,
         {1, bottom.Dim(order[1]), bottom.Dim(order[2]), bottom.Dim(order[3])});
  }

  void AddNormalization(const Top& bottom) {
    switch (Below(4)) {
      case 0: {
        const std::string alpha = Real(0.0001, 1);
        const int32_t local_size = Pick({3, 5, 7});
        Emit("LRN", NewNames(true, bottom.name), {bottom.name},
             "local_size: " + std::to_string(local_size) + " alpha: " + alpha + " beta: 0.75",
             bottom.dims);
        return;
      }
      case 1: {
        const bool keeps_variance = OneIn(2), across_channels = OneIn(2);
        Emit("MVN", NewNames(true, bottom.name), {bottom.name},
             std::string(across_channels ? "across_channels: true " : "") +
                 (keeps_variance ? "normalize_variance: false " : "") + "eps: 1e-9",
             bottom.dims);
        return;
      }
      case 2: {
        const bool per_channel = OneIn(2);
        Emit("Normalize", NewNames(true, bottom.name), {bottom.name},
             std::string(per_channel ? "channel_shared: false " : "") + "across_spatial: false",
             bottom.dims);
        return;
      }
      default: {
        Dims dims = bottom.dims;
        // CReLU puts the rectified negated values beside the rectified ones, so 8 channels become
        // 16.
        dims[1] *= 2;
        Emit("CReLU", NewNames(false, bottom.name), {bottom.name}, "bias_term: true", dims);
      }
    }
  }

  void AddMapLayer(const Top& bottom) {
    // The cases are weights: 4 of 26 give a convolution, 2 each a pooling, a join or a cut, and
    // the eight numbers without a case (13 to 19 and 25) an elementwise layer. Renumbering them
    // would change existing seeds' networks.
    switch (Below(26)) {
      case 0:
      case 1:
      case 2:
      case 3:
        return AddConvolution(bottom);
      case 4:
      case 5:
        return AddPooling(bottom);
      case 6:
      case 7:
        return AddJoin(bottom);
      case 8:
      case 20:
        return AddCut(bottom);
      case 9:
        return AddReshaping(bottom);
      case 10:
        return AddNormalization(bottom);
      case 11:
        return AddVectorLayer(bottom);
      case 21:
        return AddConcat(bottom);
      case 22:
        return AddPermute(bottom);
      case 23:
        return AddGain(bottom);
      case 24:
        return OneIn(2) ? AddVectorReshaping(bottom) : AddFlatten(bottom);
      case 12:
        if (OneIn(2)) {
          const auto pool = Pick<std::string>({"MAX", "AVE"});
          const int32_t levels = Between(1, 3);
          Emit("SPP", NewNames(true, bottom.name), {bottom.name},
               "pyramid_height: " + std::to_string(levels) + " pool: " + pool,
               {1, bottom.Dim(1) * 21});
          return;
        }
        Emit("Upsample", NewNames(true, bottom.name), {bottom.name}, "scale: 2",
             {1, bottom.Dim(1), bottom.Dim(2) * 2, bottom.Dim(3) * 2});
        return;
      default:
        return AddElementwise(bottom);
    }
  }

  std::mt19937 m_random;
  // Ordered from oldest to newest with unique names; AnyTop treats the back as the top to continue
  // from.
  std::vector<Top> m_tops;
  std::set<std::string> m_inputs;
  // Filled by Emit by name, so a top rewritten in place stays marked as read and AnyTop no longer
  // offers it as unread.
  std::set<std::string> m_read;  // the tops that a layer reads
  std::string m_text;
  CompileSettings m_settings;
  int32_t m_layers = 0;
  bool m_config_refused = false;
  uint32_t m_steps = 0;
};

}  // namespace

// A fresh Generator per call means that no state passes from one seed to the next, so a seed's
// network doesn't depend on which others were generated before it.
GeneratedNetwork GenerateNetwork(uint32_t seed) { return Generator(seed).Generate(); }

}  // namespace tarlen
