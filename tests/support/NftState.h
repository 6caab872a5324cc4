#pragma once
// An Nft packet as the trajectory evaluation takes an estimator's state.
#include "support/PacketDecoder.h"
#include "tools/TrajectoryEvaluation.h"

#include <cstddef>

namespace kxtest {

inline kxtools::EstimatedState estimatedState(const NftPacket& nft)
{
    kxtools::EstimatedState e;
    e.counter = nft.tick;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            e.attitude(r, c) = nft.attitude[static_cast<std::size_t>(3 * r + c)];
        e.position[r] = nft.position[static_cast<std::size_t>(r)];
        e.velocity[r] = nft.velocity[static_cast<std::size_t>(r)];
    }
    e.status = nft.status;
    return e;
}

} // namespace kxtest
