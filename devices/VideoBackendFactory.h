#pragma once
// Process-wide choice of the camera backend. Every VideoGraph asks the
// factory for a fresh backend when it is built; by default that is the V4L2
// driver. Tests and simulators install a factory of their own.
#include <functional>
#include <memory>

#include "platform/VideoBackend.h"

using VideoBackendFactory = std::function<std::unique_ptr<platform::VideoBackend>()>;

// An empty factory restores the V4L2 default. Graphs built earlier keep the
// backend they got.
void setVideoBackendFactory(VideoBackendFactory factory);

// A new backend from the current factory; null when the factory made none.
std::unique_ptr<platform::VideoBackend> createVideoBackend();
