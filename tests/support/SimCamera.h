#pragma once
// The camera stand-in installed as the process's camera backend for the
// fixture's lifetime (the V4L2 default comes back afterwards), its NVRAM
// holding tests/data/SensorCal.xml as the tracker stores it.
#include <string>
#include <vector>

#include "devices/VideoBackendFactory.h"
#include "support/TextFiles.h"
#include "tools/SimCameraBackend.h"

namespace kxtest {

class InstalledSimCamera {
public:
    explicit InstalledSimCamera(std::vector<std::string> paths = {kxtools::SimCameraBackend::defaultPath})
        : sim(std::move(paths))
    {
        sim.storeNvramFile(sensorCalBytes());
        setVideoBackendFactory([camera = &sim] { return camera->makeBackend(); });
    }
    ~InstalledSimCamera() { setVideoBackendFactory({}); }
    InstalledSimCamera(const InstalledSimCamera&) = delete;
    InstalledSimCamera& operator=(const InstalledSimCamera&) = delete;

    static std::vector<std::uint8_t> sensorCalBytes()
    {
        return readBytes(std::string(KX_SOURCE_DIR) + "/tests/data/SensorCal.xml");
    }

    kxtools::SimCameraBackend sim;
};

} // namespace kxtest
