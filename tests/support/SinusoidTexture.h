#pragma once
// An analytic grey texture, a sum of random plane sinusoids, for tests and
// benchmarks of patch tracking: because the texture is known everywhere, an
// image of it shifted or warped by a known map has exact ground truth.
// Images hold the texture sampled at pixel centres and rounded to 8 bits;
// as in patch coordinates, pixel (row, col) covers [col, col + 1) x
// [row, row + 1), so its centre is (col + 0.5, row + 0.5).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>

namespace kxtest {

class SinusoidTexture {
public:
    // Wavelengths between minWavelength and maxWavelength pixels, random
    // directions and phases; the amplitudes keep the sum inside 8 bits.
    explicit SinusoidTexture(std::uint32_t seed, int components = 6, double minWavelength = 12.0,
                             double maxWavelength = 64.0)
    {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        for (int k = 0; k < components; ++k) {
            const double wavelength = minWavelength + (maxWavelength - minWavelength) * unit(rng);
            const double direction = 2.0 * M_PI * unit(rng);
            waves.push_back({2.0 * M_PI / wavelength * std::cos(direction),
                             2.0 * M_PI / wavelength * std::sin(direction), 2.0 * M_PI * unit(rng),
                             110.0 / components * (0.6 + 0.4 * unit(rng))});
        }
    }

    double operator()(double x, double y) const
    {
        double v = 128.0;
        for (const Wave& w : waves) v += w.amplitude * std::sin(w.kx * x + w.ky * y + w.phase);
        return v;
    }

    // The pixel centred at p shows the texture at toTexture(p).
    template <typename Map>
    cv::Mat render(int cols, int rows, const Map& toTexture) const
    {
        cv::Mat image(rows, cols, CV_8UC1);
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                const Eigen::Vector2d q = toTexture(Eigen::Vector2d(c + 0.5, r + 0.5));
                image.at<std::uint8_t>(r, c) =
                    static_cast<std::uint8_t>(std::lround(std::clamp((*this)(q.x(), q.y()), 0.0, 255.0)));
            }
        }
        return image;
    }

    // The texture moved by shift: what was at p appears at p + shift.
    cv::Mat shifted(int cols, int rows, const Eigen::Vector2d& shift) const
    {
        return render(cols, rows, [&](const Eigen::Vector2d& p) { return Eigen::Vector2d(p - shift); });
    }

    // The texture mapped by p' = to + W (p - from): a patch sampled at `to`
    // through the warp W shows what an unwarped patch at `from` shows.
    cv::Mat warped(int cols, int rows, const Eigen::Matrix2d& W, const Eigen::Vector2d& from,
                   const Eigen::Vector2d& to) const
    {
        const Eigen::Matrix2d inverse = W.inverse();
        return render(cols, rows, [&](const Eigen::Vector2d& p) { return Eigen::Vector2d(from + inverse * (p - to)); });
    }

private:
    struct Wave {
        double kx, ky, phase, amplitude;
    };
    std::vector<Wave> waves;
};

} // namespace kxtest
