#include "devices/VideoBackendFactory.h"

#include <mutex>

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
        factory = currentFactory;
    }
    if (!factory)
        return std::make_unique<platform::V4l2Backend>();
    return factory();
}
