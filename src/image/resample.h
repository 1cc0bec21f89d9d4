#pragma once

#include "common/progress.h"
#include "common/qv_result.h"
#include "image/image.h"

// Scales `source` into `destination` (same pixel format, at most 5 channels; the caller allocates the
// destination): a copy when the sizes are equal, bilinear enlargement (colour weighted by alpha when the
// format has alpha), Gaussian reduction, or a two-pass combination with one intermediate image.
// Status: 0 done, 1 stopped by `abort`, -108 out of memory, -1 formats the resampler cannot handle.
void Resample(QvResult& result, const Image<unsigned char>& source, Image<unsigned char>& destination,
              Abort_Tester* abort, ProgressUpdateSink* sink, double start, double end);

// Source and destination of equal width.
void ResampleVertically(QvResult& result, const Image<unsigned char>& source,
                        Image<unsigned char>& destination, Abort_Tester* abort, ProgressUpdateSink* sink,
                        double start, double end);
// Source and destination of equal height.
void ResampleHorizontally(QvResult& result, const Image<unsigned char>& source,
                          Image<unsigned char>& destination, Abort_Tester* abort, ProgressUpdateSink* sink,
                          double start, double end);
// Destination at least as large as the source along both axes.
void EnlargeBilinear(QvResult& result, const Image<unsigned char>& source, Image<unsigned char>& destination,
                     Abort_Tester* abort, ProgressUpdateSink* sink, double start, double end);
// Destination smaller along the primary axis (x when `horizontal`), equal along the other.
void ReduceGaussian(QvResult& result, const Image<unsigned char>& source, Image<unsigned char>& destination,
                    bool horizontal, Abort_Tester* abort, ProgressUpdateSink* sink, double start, double end);
