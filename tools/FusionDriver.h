#pragma once
// Steps a fusion core for one IMU sample the way the tracking threads' IMU
// thread does in modes 1 and 2: the frame tick is the sample's tick when it
// marks a camera frame (status bit 0x20), the detections go in only when a
// TargetData was taken, then one step and the outputs.
#include "model/ModelInterfaces.h"
#include "records/Records.h"

namespace kxtools {

inline void driveFusionCore(KxCoreModelInterface& core, const ImuPacket& imu, const TargetData* targets,
                            CoreAhrsRecord& record, CoreStateBlock& block)
{
    const std::uint32_t frameTick = (imu.status & 0x20) != 0 ? imu.tick : 0;
    if (targets != nullptr)
        core.setInputs(imu, targets->ids, &targets->points[0][0][0], targets->tick, frameTick);
    else
        core.setInputs(imu, nullptr, nullptr, 0, frameTick);
    core.step();
    core.getOutputs(record, block);
}

} // namespace kxtools
