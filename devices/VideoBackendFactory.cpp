/*
 * Keeps one factory for the whole process and makes camera backends from it, choosing between
 * simulator and V4L2 when none is set.
 */
#include "devices/VideoBackendFactory.h"

#include <mutex>

#include "platform/Process.h"
#include "platform/SocketVideoBackend.h"
#include "platform/V4l2Backend.h"

namespace {

std::mutex factoryMutex;
VideoBackendFactory currentFactory;

} // namespace

void setVideoBackendFactory(VideoBackendFactory factory)
{
    std::lock_guard<std::mutex> lock(factoryMutex);
    currentFactory = std::move(factory);
}

std::unique_ptr<platform::VideoBackend> createVideoBackend()
{
    VideoBackendFactory factory;
    {
        std::lock_guard<std::mutex> lock(factoryMutex);
        // Copied so that the factory runs without the lock; one that itself calls
        // setVideoBackendFactory would otherwise deadlock.
        factory = currentFactory;
    }
    if (!factory) {
        // A camera served by a simulator in another process.
        const auto simulated = platform::environmentValue(cameraSimulatorVariable);
        // An empty variable counts as unset.
        if (simulated && !simulated->empty())
            return std::make_unique<platform::SocketVideoBackend>(*simulated);
        return std::make_unique<platform::V4l2Backend>();
    }
    return factory();
}
