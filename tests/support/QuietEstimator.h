#pragma once
// The estimator's filter and core built with standard output silenced, as
// the tracking set-up does around the estimator's initialisation, and a
// set-up that returns what it printed.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>

#include "vins/RuzerCore.h"

namespace kxtest {

struct QuietEstimator {
  QuietEstimator() {
    std::cout.setstate(std::ios::failbit);
    filter = std::make_shared<ruzer::RuzerFilter>();
    core = std::make_unique<ruzer::RuzerCore>(filter);
    std::cout.clear();
  }
  // The set-up prints the master mode with boolalpha, which sticks to std::cout.
  ~QuietEstimator() { std::cout << std::noboolalpha; }
  QuietEstimator(const QuietEstimator&) = delete;
  QuietEstimator& operator=(const QuietEstimator&) = delete;

  std::string setup(const std::string& path, const SensorCalibration& c, bool master = true, bool subsample = true) {
    testing::internal::CaptureStdout();
    core->setup(path, c, master, subsample);
    return testing::internal::GetCapturedStdout();
  }

  std::shared_ptr<ruzer::RuzerFilter> filter;
  std::unique_ptr<ruzer::RuzerCore> core;
};

}  // namespace kxtest
