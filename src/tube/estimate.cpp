#include <cmath>

#include "tube/estimate.h"
#include "tube/handlers.h"

SizeEstimate EstimateSaveSize(int32_t height, int32_t width, int32_t planes) {
  int64_t bytes = int64_t{height} * int64_t{width} * int64_t{planes};
  // Images of more than 2 GB would wrap a 32-bit product negative; the host is told the largest value.
  if (bytes > INT32_MAX) bytes = INT32_MAX;
  if (bytes < 0) bytes = 0;
  const double minimum = static_cast<double>(bytes) * 0.6 + 0.5;
  return {static_cast<int32_t>(minimum), static_cast<int32_t>(bytes)};
}

void EstimatePrepare(HostContext* context) {
  context->record->maxData = 0;
}

void EstimateStart(HostContext* context) {
  FormatRecord* record = context->record;
  const SizeEstimate estimate = EstimateSaveSize(record->imageSize.v, record->imageSize.h, record->planes);
  record->minDataBytes = estimate.minimum;
  record->maxDataBytes = estimate.maximum;
  record->data = nullptr;
}

void FilterFile(HostContext* context) {
  *context->result = host_result::kNoErr;
}
