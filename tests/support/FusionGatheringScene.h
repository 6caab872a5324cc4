#pragma once
// A measurement stage ready to gather: a sub-model in tracking state 2 whose
// table copies hold a synthetic constellation of n fiducials (three points
// each, point ids 3k + 1, 3k + 2, 3k + 3, consecutive rows) spread over a
// tilted plane about `depth` metres ahead, a camera mounted at the body's
// origin with the body's axes (first axis optical), a frame latch of tick
// `tick` at the identity attitude and the origin, and the exact detections of
// every fiducial (normalised points u = y / x, v = z / x) tagged with that
// tick. The tables are refreshed by the stage's first pass (the delay bits of
// initialise are set).
#include "support/FusionSubmodelFixture.h"

#include <cstdint>
#include <random>

namespace kxtest {

struct GatheringScene : InitialisedSubmodel {
    double points[600][3] = {};  // constellation points, 3k + p for point p of fiducial k

    GatheringScene(int fiducials, std::uint32_t tick = 1000, double depth = 3.0, std::uint64_t seed = 5)
    {
        // Camera entry 2 (index 1): no offset, identity rotation (row by row).
        for (int k = 0; k < 9; ++k)
            s.deviceTableCopy.at(1, pseRotation + k) = k % 4 == 0 ? 1.0 : 0.0;

        std::mt19937_64 random(seed);
        std::uniform_real_distribution<double> across(-1.2, 1.2);
        for (int k = 0; k < fiducials; ++k) {
            const double y = across(random), z = across(random);
            const double offsets[3][2] = {{0, 0}, {0.04, 0}, {0, 0.04}};
            for (int p = 0; p < 3; ++p) {
                const int row = 3 * k + p;
                const double py = y + offsets[p][0], pz = z + offsets[p][1];
                points[row][0] = depth + 0.2 * py - 0.1 * pz;
                points[row][1] = py;
                points[row][2] = pz;
                s.constellationCopy.pointId[row] = row + 1;
                for (int j = 0; j < 3; ++j)
                    s.constellationCopy.position[j][row] = points[row][j];
            }
        }
        detectAll(fiducials);

        s.machine.trackingState = 2.0;
        s.machine.previousTrackingState = 2.0;
        s.frameLatch.latchedTick = tick;
        s.frameLatch.latchedState = 2.0;
        for (double* m : {s.frameLatch.attitude, s.frameLatch.alignment, s.frameAttitude})
            for (int k = 0; k < 9; ++k)
                m[k] = k % 4 == 0 ? 1.0 : 0.0;
        observationTick = tick;
    }

    // Observation rows 0..n-1 hold the exact detections of fiducials 0..n-1.
    void detectAll(int fiducials)
    {
        for (int c = 0; c < 7; ++c)
            for (int i = 0; i < fiducialObservationRows; ++i)
                s.observationColumns[c][i] = 0.0f;
        for (int k = 0; k < fiducials && k < fiducialObservationRows; ++k)
            detect(k, k);
    }

    void detect(int row, int fiducial)
    {
        s.observationColumns[0][row] = static_cast<float>(3 * fiducial + 1);
        for (int p = 0; p < 3; ++p) {
            const double* x = points[3 * fiducial + p];
            s.observationColumns[1 + 2 * p][row] = static_cast<float>(x[1] / x[0]);
            s.observationColumns[2 + 2 * p][row] = static_cast<float>(x[2] / x[0]);
        }
    }
};

} // namespace kxtest
