// The earlier polyline decoder as compare_polylines and the polyline harness
// call it. The header is read by both sides: the driver (today's headers)
// and baseline_decoder.cpp (the earlier revision's headers, its namespace
// renamed by a macro), so it names nothing of the system's own.
#pragma once

#include <cstddef>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

namespace polyline_baseline {

// What a decoder returned: polylines and their vertices in all.
struct Lines {
  size_t lines = 0;
  size_t vertices = 0;
};

// The earlier decoder on a one-class map: `channel` is the class's continuous
// 32-bit float H x W channel, read in place. The records are dropped before
// the call returns, as the driver drops today's.
Lines decode(const cv::Mat& channel);

// The same decoder's lines: each polyline's points in order (x the column,
// y the row), as the polyline harness judges them.
std::vector<std::vector<cv::Point2d>> decode_points(const cv::Mat& channel);

// The revision the earlier decoder was taken from, as given to the script.
const char* revision();

}  // namespace polyline_baseline
