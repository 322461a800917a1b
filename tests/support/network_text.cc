/*
 * Turns the short network notation into protobuf text, one line at a time. A line that begins with
 * a capital is split into its pieces, given the bottoms and tops that it leaves out, and written
 * as a layer message; other lines pass through as they stand. The first top of a layer is carried
 * to the next one, so the order of the lines decides the wiring.
 */
#include "support/network_text.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>
#include <vector>

namespace tarlen {
namespace {

// Both `parameters` and `fields` hold protobuf text: the first goes inside the type's own message,
// the second, blobs included, beside it.
struct LayerLine {
  std::string type;
  std::string name;
  std::vector<std::string> bottoms;
  std::vector<std::string> tops;
  bool in_place = false;
  std::string parameters;
  std::string fields;
};

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so `to` may contain `from`, as it does where "["
  // becomes " blobs { data: [".
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Cuts `line` at `separator` and gives what stood behind it.
std::string TakeTail(std::string& line, char separator) {
  const size_t at = line.find(separator);
  if (at == std::string::npos) return "";
  std::string tail = line.substr(at + 1);
  line.resize(at);
  return tail;
}

std::string ParameterField(std::string type) {
  static const std::map<std::string, std::string> kIrregular = {{"BatchNorm", "batch_norm"},
                                                                {"CReLU", "scale"},
                                                                {"Deconvolution", "convolution"},
                                                                {"DepthwiseConv", "convolution"},
                                                                {"InnerProduct", "inner_product"},
                                                                {"LSTM", "recurrent"},
                                                                {"Normalize", "norm"},
                                                                {"PassThrough", "pass_through"},
                                                                {"PSROIPooling", "psroi_pooling"},
                                                                {"RNN", "recurrent"},
                                                                {"ROIPooling", "roi_pooling"},
                                                                {"RReLU", "relu"}};
  // Looked up before the letters are lowered, since the keys keep their capitals. Other types only
  // need lower case: Pooling gives pooling_param.
  if (kIrregular.contains(type)) return kIrregular.at(type) + "_param";
  for (char& letter : type) letter = std::tolower(letter);
  return type + "_param";
}

LayerLine ReadLayerLine(std::string line) {
  LayerLine layer;
  // The blobs stand last and are cut off first; otherwise the cut at `|` would take them along.
  const std::string blobs = TakeTail(line, '=');
  layer.fields = TakeTail(line, '|');
  layer.fields += ReplaceAll(ReplaceAll(blobs, "[", " blobs { data: ["), "]", "] }");

  // The parameters begin with the word before the first colon or brace.
  if (const size_t mark = line.find_first_of(":{"); mark != std::string::npos) {
    // Steps back over blanks before the mark, then to the blank ahead of that word: "Convolution
    // conv num_output: 8" leaves "Convolution conv" and the parameters " num_output: 8".
    const size_t start = line.rfind(' ', line.find_last_not_of(' ', mark - 1));
    layer.parameters = line.substr(start);
    line.resize(start);
  }

  std::istringstream words(line);
  words >> layer.type >> layer.name;
  std::vector<std::string>* names = &layer.bottoms;
  for (std::string word; words >> word;) {
    // Tested ahead of the shapes, because the arrow begins with a minus sign too. Shape 0x-1
    // becomes dim: [0, -1].
    if (word == "->")
      names = &layer.tops;
    else if (word == "inplace")
      layer.in_place = true;
    else if (std::isdigit(word[0]) || word[0] == '-')
      layer.parameters += " shape { dim: [" + ReplaceAll(word, "x", ", ") + "] }";
    else
      names->push_back(word);
  }
  return layer;
}

void AddDefaultNames(LayerLine& layer, const std::string& previous_top) {
  if (layer.bottoms.empty() && layer.type != "Input" && !previous_top.empty())
    layer.bottoms = {previous_top};
  // Needs the default bottom set above; `at` throws when there is still none.
  if (layer.in_place) layer.tops = {layer.bottoms.at(0)};
  if (layer.tops.empty()) layer.tops = {ReplaceAll(ReplaceAll(layer.name, "_cpu", ""), "_hp", "")};
}

std::string LayerText(const LayerLine& layer) {
  std::string text = "layer { name: '" + layer.name + "' type: '" + layer.type + "'";
  for (const std::string& bottom : layer.bottoms) text += " bottom: '" + bottom + "'";
  for (const std::string& top : layer.tops) text += " top: '" + top + "'";
  if (!layer.parameters.empty())
    text += " " + ParameterField(layer.type) + " {" + layer.parameters + " }";
  return text + layer.fields + " }";
}

}  // namespace

std::string ToPrototxt(std::string_view text) {
  std::istringstream lines(ReplaceAll(std::string(text), ";", "\n"));
  std::string prototxt;
  std::string previous_top;
  // Skipping white space first drops indents and blank lines, so `line[0]` exists.
  for (std::string line; std::getline(lines >> std::ws, line);) {
    if (std::isupper(line[0])) {
      LayerLine layer = ReadLayerLine(line);
      AddDefaultNames(layer, previous_top);
      // A layer after one with the top "conv_report" reads "conv".
      previous_top = ReplaceAll(layer.tops[0], "_report", "");
      line = LayerText(layer);
    }
    prototxt += line + "\n";
  }
  return prototxt;
}

}  // namespace tarlen
