#pragma once
// A generated recording's truth as the fused tracking reports it, and error
// figures over many samples. Header-only.
#include "support/CsvRows.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>

namespace kxtest {

// Every sample's state in the navigation frame (x east, y south, z down).
struct WallSample {
    Eigen::Matrix3d attitude;   // body to navigation
    Eigen::Vector3d position;   // IMU
    Eigen::Vector3d velocity;
};

// By tick, from the recording's "groundtruth.csv".
inline std::map<std::uint32_t, WallSample> wallSamples(const std::filesystem::path& recording)
{
    const Eigen::Matrix3d D = Eigen::Vector3d(1.0, -1.0, -1.0).asDiagonal();
    std::map<std::uint32_t, WallSample> samples;
    for (const auto& v : csvRows(recording / "groundtruth.csv"))
        samples[static_cast<std::uint32_t>(v[1])] = {D * Eigen::Quaterniond(v[5], v[6], v[7], v[8]).toRotationMatrix(),
                                                     D * Eigen::Vector3d(v[2], v[3], v[4]),
                                                     D * Eigen::Vector3d(v[9], v[10], v[11])};
    return samples;
}

struct ErrorFigures {
    double sum = 0.0, largest = 0.0;
    int count = 0;
    void add(double e)
    {
        sum += e * e;
        largest = std::max(largest, e);
        ++count;
    }
    double rms() const { return count != 0 ? std::sqrt(sum / count) : 0.0; }
};

} // namespace kxtest
