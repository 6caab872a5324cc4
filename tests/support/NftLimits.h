#pragma once
// The limits of the Nft pose from the fiducial anchoring on (mode 3, and
// mode 5 until its GPS correction): the replays and the live runs alike.
// Header-only.
#include "tools/TrajectoryEvaluation.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace kxtest {

// Those of every state: within 2 cm + 2 % of the path since the anchoring,
// status 2, and the attitude within its bounds, tightly at the anchoring.
inline void expectNftStateLimits(const kxtools::TrajectoryMetrics& m, const std::string& title)
{
    constexpr double degree = 0.017453292519943295;
    if (m.errors.empty()) {
        ADD_FAILURE() << title << ": no state evaluated";
        return;
    }
    std::size_t late = 0, notGood = 0;
    const kxtools::StateError* firstLate = nullptr;
    const kxtools::StateError* nearest = nullptr;  // to its limit
    double nearestShare = 0.0;
    for (const auto& e : m.errors) {
        const double share = e.position.norm() / (0.02 + 0.02 * e.pathM);
        late += share > 1.0 ? 1 : 0;
        if (share > 1.0 && !firstLate)
            firstLate = &e;
        if (share > nearestShare) {
            nearestShare = share;
            nearest = &e;
        }
        notGood += e.status != 2 ? 1 : 0;
    }
    if (nearest)
        std::printf("%s: position error at most %.3f of 2 cm + 2 %% of the path (%.3f m at %.2f s, %.2f m)\n",
                    title.c_str(), nearestShare, nearest->position.norm(), nearest->timeS, nearest->pathM);
    std::printf("%s: %zu states beyond 2 cm + 2 %% of the path in the fiducial phase\n", title.c_str(), late);
    EXPECT_EQ(late, 0u) << "the first at " << firstLate->timeS << " s, " << firstLate->pathM << " m of path: "
                        << firstLate->position.norm() << " m";
    EXPECT_EQ(notGood, 0u);
    EXPECT_LT(m.errors.front().tiltRad, 1 * degree);
    EXPECT_LT(m.errors.front().yawRad, 1 * degree);
    EXPECT_LT(m.maxTiltErrorDeg, 1.0);
    EXPECT_LT(m.maxYawErrorDeg, 3.0);
}

// Those of the image update over a run of seconds or more: drift, scale and
// velocity.
inline void expectNftRunLimits(const kxtools::TrajectoryMetrics& m)
{
    EXPECT_LT(m.drift, 0.02);
    EXPECT_NEAR(m.scale, 1.0, 0.02);
    EXPECT_LT(m.velocityRmseMps, 0.1);
}

inline void expectNftLimits(const kxtools::TrajectoryMetrics& m, const std::string& title)
{
    expectNftStateLimits(m, title);
    expectNftRunLimits(m);
}

} // namespace kxtest
