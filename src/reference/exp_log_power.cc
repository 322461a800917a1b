// The layers that apply a function to shift + scale * x. Factors that count as one and addends that
// count as zero are left out.
#include <cmath>

#include "global/log.h"
#include "reference/activation.h"
#include "reference/forward_steps.h"
#include "reference/forwards.h"

namespace tarlen {
namespace {

constexpr Status kBaseError{0x80017};
constexpr Status kExpBaseNotFinite{0x80027};
constexpr Status kLogBaseNotFinite{0x80028};

// Stands for base e. The comparisons with it are exact, so any other negative base is refused.
constexpr double kNaturalBase = -1;

constexpr ProducerGuard kLogGuard{Needs::kData,
                                  "proposal or matmul layer is before log layer error!\n"};

// A NaN base passes here, since both comparisons with zero and order are false for it, and is
// caught by LogOfBase, whose logarithm is then not finite.
bool IsRefusedBase(double base) { return base <= 0 && base != kNaturalBase; }

const char* NonFiniteName(double value) { return std::isnan(value) ? "NaN" : "Inf"; }

double ExtendedPow(long double base, long double exponent) {
  return static_cast<double>(std::pow(base, exponent));
}

// Gives ln(base), exactly 1 for the natural base. An infinite or NaN result is reported with the
// caller's own status, and log_base has been written by then.
Status LogOfBase(const OpNode& node, double base, Status failure, double& log_base) {
  log_base = base == kNaturalBase ? 1 : static_cast<double>(logl(base));
  if (std::isfinite(log_base)) return kOk;
  return LOG_FAILURE(failure, "Error(%#x): layer(%s): %s result: log(%f)!\n", Code(failure),
                     node.GetName().c_str(), NonFiniteName(log_base), base);
}

void ScaleUnlessOne(double factor, Values data) {
  if (!CountsAsOne(factor)) CnnScal(factor, data);
}

// Works in place on y after the copy. Scaling has to come before the shift: x = 3, scale 2 and
// shift 1 give 7, not 8.
void ScaleAndShift(double scale, double shift, ConstValues x, Values y) {
  CnnCopy(x, y);
  ScaleUnlessOne(scale, y);
  if (!CountsAsZero(shift)) CnnAddScalar(shift, y);
}

double BaseToTheShift(const ExpLogParams& params) {
  if (params.shift == 0) return 1;
  if (params.base == kNaturalBase) return static_cast<double>(expl(params.shift));
  return ExtendedPow(params.base, params.shift);
}

// Computes (shift + scale * x)^power. The power is tested first, so a power of zero gives 1 even
// where the shift and scale are zero too. With a zero scale the result is the constant
// shift^power, and x is not read.
void Power(const PowerParams& params, ConstValues x, Values y) {
  if (CountsAsZero(params.power)) return CnnSet(1, y);
  if (CountsAsZero(params.scale)) return CnnSet(ExtendedPow(params.shift, params.power), y);
  ScaleAndShift(params.scale, params.shift, x, y);
  if (!CountsAsOne(params.power)) CnnPowx(params.power, y, y);
}

}  // namespace

// Computes base^(shift + scale * x) as base^shift * e^(scale * ln(base) * x). With base 2, scale
// 3, shift 1 and x = 1, the exponential gives 8 and the last factor 2 makes it 16.
Status ExpForward(ForwardContext& /*context*/, OpNode& node) {
  ForwardIo io;
  RETURN_IF_FAILED(OpenElementwiseForward(node, kDefaultGuard, io));
  const ExpLogParams& params = node.m_exp;
  if (IsRefusedBase(params.base))
    return LOG_FAILURE(kBaseError, "base must be strictly positive.!\n");
  double log_base = 0;
  RETURN_IF_FAILED(LogOfBase(node, params.base, kExpBaseNotFinite, log_base));

  ScaleAndShift(params.scale * log_base, 0, io.input, io.output);
  CnnExp(io.output, io.output);
  // The shift is applied as a factor after the exponential, which is why ScaleAndShift gets 0
  // above.
  ScaleUnlessOne(BaseToTheShift(params), io.output);
  return SingleInstActivate(node);
}

Status LogForward(ForwardContext& /*context*/, OpNode& node) {
  ForwardIo io;
  RETURN_IF_FAILED(OpenElementwiseForward(node, kLogGuard, io));
  const ExpLogParams& params = node.m_log;
  if (IsRefusedBase(params.base))
    return LOG_FAILURE(kBaseError, "base must be strictly positive.\n");
  double log_base = 0;
  RETURN_IF_FAILED(LogOfBase(node, params.base, kLogBaseNotFinite, log_base));
  const double base_scale = 1 / log_base;
  // Base 1 passes LogOfBase, as its logarithm 0 is finite, but its reciprocal is infinite and
  // fails here.
  if (!std::isfinite(base_scale)) {
    return LOG_FAILURE(kLogBaseNotFinite,
                       "Error(%#x): layer(%s): %s result: 1/log(base) = 1/log(%f) = %f\n",
                       Code(kLogBaseNotFinite), node.GetName().c_str(), NonFiniteName(base_scale),
                       params.base, base_scale);
  }

  // The logarithm to any base is the natural one times 1 / ln(base). With base 2, scale 3, shift 2
  // and x = 2, ln(8) = 2.079 times 1.443 gives 3.
  ScaleAndShift(params.scale, params.shift, io.input, io.output);
  CnnLog(io.output, io.output);
  ScaleUnlessOne(base_scale, io.output);
  return SingleInstActivate(node);
}

Status PowerForward(ForwardContext& /*context*/, OpNode& node) {
  ForwardIo io;
  RETURN_IF_FAILED(OpenElementwiseForward(node, kDefaultGuard, io));
  Power(node.m_power, io.input, io.output);
  return SingleInstActivate(node);
}

}  // namespace tarlen
