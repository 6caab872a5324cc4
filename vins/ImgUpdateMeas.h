#pragma once

// The image measurement: per camera the image pyramid with its valid flag,
// and the image time. Copies are deep (the pyramid's), so the copy a timeline
// keeps is never changed by the next image.

#include <array>

#include "vins/EstimatorTypes.h"
#include "filter/ImagePyramid.h"

namespace ruzer {

class ImgUpdateMeas {
 public:
  ImgUpdateMeas() { isValidPyr.fill(false); }
  virtual ~ImgUpdateMeas() = default;

  std::array<ImagePyramid<kPyramidLevels>, kCameras> pyr;
  std::array<bool, kCameras> isValidPyr;
  double imageTime = 0.0;  // seconds on the IMU time base, camera time shift removed
};

}  // namespace ruzer
