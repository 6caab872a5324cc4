#pragma once
// A fusion sub-model initialised as the model frame initialises it, with the
// step inputs its stages read (dt, syncValue, observationTick, the state
// block) and the step's process-noise triples, for tests that call the
// stages directly. Settings: the configuration's "FusionCore." defaults.
#include "model/fusion/FusionSubmodel.h"

#include <algorithm>
#include <cstdint>
#include <memory>

namespace kxtest {

struct InitialisedSubmodel {
    std::unique_ptr<FusionSubmodel> owned = std::make_unique<FusionSubmodel>();
    FusionSubmodel& s = *owned;
    CoreAhrsRecord record;
    CoreStateBlock block;
    std::int32_t output = 0;
    double dt = 0.001;
    std::uint32_t syncValue = 0;
    std::uint32_t observationTick = 0;

    explicit InitialisedSubmodel(std::uint8_t positionTracking = 1)
    {
        s.settings.positionTracking = positionTracking;
        s.settings.loseLockDelayFixed = 0.75;
        s.settings.maxPraError = 0.5;
        const double odop[4] = {5, 5, 15, 15};
        std::copy_n(odop, 4, s.settings.odopThreshold);
        std::copy_n(initialChangeDetectorMemory, 8, s.changeDetectorMemory);
        s.initialize(record, block, output);
        s.dtInput = &dt;
        s.syncValueInput = &syncValue;
        s.observationTickInput = &observationTick;
        s.coreBlock = &block;
        s.stepInterval = dt;
        for (int k = 0; k < 5; ++k)
            std::fill_n(s.processNoise[k], 3, FusionParameters::processNoise[k]);
    }
};

} // namespace kxtest
