// L2 normalisation with learned scales, and mean-variance normalisation. Both forwards also lower
// the node's pre-scale `sqrt_a` where the sums that the accelerator forms would leave the range of
// a 32-bit word with 12 fraction bits; the block node reads it.
#include <algorithm>
#include <cmath>
#include <vector>

#include "global/log.h"
#include "reference/activation.h"
#include "reference/forward_steps.h"
#include "reference/forwards.h"
#include "reference/math/gemm.h"
#include "reference/quant_kernels.h"

namespace tarlen {
namespace {

constexpr Status kNormalizeError{0x80016};

// The largest sum that a 32-bit word with 12 fraction bits holds.
constexpr double kSumLimit = 2147483647.0 / 4096;
constexpr double kNormEps = 1e-10;
constexpr double kLowestSqrtA = 0x1p-12;

constexpr ProducerGuard kNormalizeGuard{
    Needs::kFeatureMap,
    "innerproduct, spp, proposal or matmul layer is before normalize layer error!\n"};
constexpr ProducerGuard kMvnGuard{
    Needs::kFeatureMap, "innerproduct, spp, proposal or matmul layer is before mvn layer error!\n"};

Status CheckScales(const OpNode& node) {
  const NormalizeParams& params = node.m_norm;
  if (params.scale.empty()) return LOG_FAILURE(kNormalizeError, "scales is empty.\n");
  if (params.channel_shared && params.scale.size() != 1)
    return LOG_FAILURE(kNormalizeError, "Expects a unqiue scale shared across channels.\n");
  if (!params.channel_shared && std::ssize(params.scale) != node.m_input_channel) {
    return LOG_FAILURE(kNormalizeError,
                       "Number of scale values must equal to the number of channels.\n");
  }
  return kOk;
}

// The sums of the rows of `values`, or of their squares, times `factor`: in index order, or on the
// plain road as the product of the rows by a vector of ones, which may round otherwise.
std::vector<double> RowSums(ConstValues values, size_t rows, bool squared, double factor,
                            bool plain) {
  const size_t dim = values.size() / rows;
  std::vector<double> sums(rows);
  if (plain) {
    std::vector<double> squares;
    if (squared) {
      squares.resize(values.size());
      CnnPowx(2.0, values, squares);
      values = squares;
    }
    CnnGemv(values, std::vector<double>(dim, 1.0), sums,
            {.m = ptrdiff_t(rows), .n = ptrdiff_t(dim), .alpha = factor});
    return sums;
  }
  for (size_t r = 0; r < rows; ++r) {
    const ConstValues row = Row(values, r, dim);
    sums[r] = (squared ? CnnDot(row, row) : CnnSum(row)) * factor;
  }
  return sums;
}

// Normalises one image of `channels` planes and gives the largest squared norm of a position, or 0
// across the whole image.
double NormalizeImage(const NormalizeParams& params, size_t channels, bool plain, ConstValues in,
                      Values out) {
  const size_t plane = in.size() / channels;
  if (params.across_spatial) {
    double sum = 0;
    for (const double x : in) sum += x * x;
    CnnScale(1 / std::pow(sum + kNormEps, 0.5), in, out);
    return 0;
  }
  double largest = 0;
  std::vector<double> norms(plane, plain ? kNormEps : 0.0);
  if (plain) {
    std::vector<double> squares(in.size());
    CnnSqr(in, squares);
    CnnGemv(squares, std::vector<double>(channels, 1.0), norms,
            {.trans_a = true, .m = ptrdiff_t(channels), .n = ptrdiff_t(plane), .beta = 1});
  } else {
    for (size_t c = 0; c < channels; ++c) {
      const ConstValues values = Row(in, c, plane);
      for (size_t s = 0; s < plane; ++s) norms[s] += values[s] * values[s];
    }
  }
  for (double& norm : norms) {
    if (!plain) norm += kNormEps;
    largest = std::max(largest, norm);
    norm = std::pow(norm, 0.5);
  }
  for (size_t c = 0; c < channels; ++c) {
    const ConstValues values = Row(in, c, plane);
    const Values result = Row(out, c, plane);
    for (size_t s = 0; s < plane; ++s) result[s] = values[s] / norms[s];
  }
  return largest;
}

// The means of the rows, and with `normalize_variance` their deviations, replace the rows by their
// normalised values in `out`.
Status NormalizeRows(const MvnParams& params, size_t rows, bool plain, ConstValues in, Values out) {
  const size_t dim = in.size() / rows;
  const std::vector<double> means = RowSums(in, rows, false, 1.0 / dim, plain);
  for (size_t r = 0; r < rows; ++r) {
    const ConstValues row = Row(in, r, dim);
    const Values result = Row(out, r, dim);
    for (size_t j = 0; j < dim; ++j) result[j] = row[j] + -means[r];
  }
  if (!params.normalize_variance) return kOk;
  const std::vector<double> variances = RowSums(out, rows, true, 1.0 / dim, plain);
  for (size_t r = 0; r < rows; ++r) {
    const double deviation = std::pow(variances[r], 0.5) + params.eps;
    const std::vector<double> divisor(dim, deviation);
    const Values result = Row(out, r, dim);
    RETURN_IF_FAILED(CnnDiv(result, divisor, result));
  }
  return kOk;
}

}  // namespace

Status NormalizeForward(ForwardContext& context, OpNode& node) {
  RETURN_IF_FAILED(BlobsCheck(node, 1, 1, 1, 1));
  RETURN_IF_FAILED(CheckFirstProducer(node, kNormalizeGuard));
  ConstValues input;
  RETURN_IF_FAILED(FirstInput(node, input));
  RETURN_IF_FAILED(CheckScales(node));
  const size_t channels = node.m_input_channel;
  const int64_t image = int64_t(channels) * node.m_input_height * node.m_input_width;
  RETURN_IF_FAILED(CheckAllocationSize(image));
  RETURN_IF_FAILED(AllocateOutput(node, image * node.m_input_num));
  const Values output = node.m_output_data[0];
  RETURN_IF_FAILED(RequireValues(input, std::ssize(output)));

  NormalizeParams& params = node.m_norm;
  double largest = 0;
  const size_t plane = image / channels;
  for (int32_t n = 0; n < node.m_input_num; ++n) {
    const Values result = Row(output, n, image);
    largest = std::max(largest, NormalizeImage(params, channels, context.m_plain_accumulation,
                                               Row(input, n, image), result));
    if (params.channel_shared) {
      CnnScal(params.scale[0], result);
    } else {
      for (size_t c = 0; c < channels; ++c) CnnScal(params.scale[c], Row(result, c, plane));
    }
  }
  if (!params.across_spatial) {
    if (largest == 0) return LOG_FAILURE(kNormalizeError, "Division by 0.\n");
    // Below 2^-12 the pre-scale would be 0 in fixed point, and the norms with it.
    const double ratio = std::max(kLowestSqrtA, kSumLimit / largest);
    if (ratio < 1) params.sqrt_a = std::min(params.sqrt_a, ratio);
  }
  return SingleInstActivate(node);
}

Status MvnForward(ForwardContext& context, OpNode& node) {
  RETURN_IF_FAILED(BlobsCheck(node, 1, 1, 1, 1));
  RETURN_IF_FAILED(CheckFirstProducer(node, kMvnGuard));
  const Blob& shape = node.m_input_blobs[0];
  const MvnParams& params = node.m_mvn;
  const int64_t rows = params.across_channels ? shape.Dim(0) : int64_t{shape.Dim(0)} * shape.Dim(1);
  RETURN_IF_FAILED(CheckAllocationSize(rows));
  RETURN_IF_FAILED(CheckAllocationSize(shape.Count() / rows));
  ConstValues input;
  RETURN_IF_FAILED(FirstInput(node, input));
  RETURN_IF_FAILED(AllocateOutput(node, shape.Count()));
  const Values output = node.m_output_data[0];
  RETURN_IF_FAILED(RequireValues(input, std::ssize(output)));
  const size_t dim = shape.Count() / rows;
  const ConstValues values = input.first(dim * rows);
  const bool plain = context.m_plain_accumulation;
  RETURN_IF_FAILED(NormalizeRows(params, rows, plain, values, output.first(values.size())));

  // The largest sum and the largest sum of squares of a row.
  double sum = 0;
  double squares = 0;
  const std::vector<double> means = RowSums(values, rows, false, 1.0 / dim, plain);
  const std::vector<double> row_squares = RowSums(values, rows, true, 1.0, plain);
  for (size_t r = 0; r < size_t(rows); ++r) {
    sum = std::max(sum, std::abs(means[r] * dim));
    squares = std::max(squares, row_squares[r]);
  }
  double ratio = 1;
  if (sum > kSumLimit || squares > kSumLimit) {
    ratio = std::max(kLowestSqrtA, std::min(std::pow(kSumLimit / (params.eps + squares), 0.5),
                                            kSumLimit / (params.eps + sum)));
  }
  node.m_norm.sqrt_a = std::min(node.m_norm.sqrt_a, ratio);
  return SingleInstActivate(node);
}

}  // namespace tarlen
