#pragma once
// A generated recording's truth as the fused tracking reports it, and error
// figures over many samples. Header-only.
#include "support/CsvRows.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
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

// What a wall recording says about one image.
struct WallImage {
    Eigen::Matrix3d rotation;   // IMU to navigation (x east, y south, z down)
    Eigen::Vector3d position;
    Eigen::Vector3d cameraCentre;
    struct Seen {
        bool inside = false;
        std::array<double, 6> normalised{};
    };
    std::map<std::uint16_t, Seen> fiducials;  // with all three points in the image
};

inline std::map<std::uint32_t, WallImage> wallImages(const std::filesystem::path& recording)
{
    const Eigen::Matrix3d D = Eigen::Vector3d(1.0, -1.0, -1.0).asDiagonal();
    std::map<std::uint32_t, WallImage> images;
    for (const auto& v : csvRows(recording / "frames.csv")) {
        WallImage& image = images[static_cast<std::uint32_t>(v[0])];
        image.rotation = D * Eigen::Quaterniond(v[5], v[6], v[7], v[8]).toRotationMatrix();
        image.position = D * Eigen::Vector3d(v[2], v[3], v[4]);
        image.cameraCentre = D * Eigen::Vector3d(v[9], v[10], v[11]);
    }
    for (const auto& v : csvRows(recording / "fiducials.csv")) {
        WallImage::Seen& seen = images.at(static_cast<std::uint32_t>(v[0]))
                                    .fiducials[static_cast<std::uint16_t>(v[1])];
        seen.inside = v[2] != 0.0;
        for (int i = 0; i < 6; ++i)
            seen.normalised[static_cast<std::size_t>(i)] = v[9 + static_cast<std::size_t>(i)];
    }
    return images;
}

inline double angleBetween(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b)
{
    return Eigen::AngleAxisd(a.transpose() * b).angle();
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

// The fused pose's limits on the fusion wall scene (mode 1 holds the solved
// image's position, mode 2 fuses it): replays and live runs alike.
inline void expectFusedWallLimits(int mode, const ErrorFigures& attitude, const ErrorFigures& position,
                                  const ErrorFigures& velocity)
{
    constexpr double degree = 0.017453292519943295;
    EXPECT_LT(attitude.rms(), 0.1 * degree);
    EXPECT_LT(attitude.largest, 0.3 * degree);
    if (mode == 2) {
        EXPECT_LT(position.rms(), 3e-3);
        EXPECT_LT(position.largest, 10e-3);
        EXPECT_LT(velocity.rms(), 3e-2);
    } else {
        EXPECT_LT(position.rms(), 2e-3);
        EXPECT_LT(position.largest, 5e-3);
    }
}

} // namespace kxtest
