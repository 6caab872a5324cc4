#pragma once
// Process-wide choice of the camera backend. Every VideoGraph asks the
// factory for a fresh backend when it is built; by default that is the V4L2
// driver, or, when the environment variable KX_CAMERA_SIM names a local
// socket, the camera a simulator serves there. Tests install a factory of
// their own.
#include <functional>
#include <memory>

#include "platform/VideoBackend.h"

inline constexpr const char* cameraSimulatorVariable = "KX_CAMERA_SIM";

using VideoBackendFactory = std::function<std::unique_ptr<platform::VideoBackend>()>;

// An empty factory restores the default. Graphs built earlier keep the
// backend they got.
void setVideoBackendFactory(VideoBackendFactory factory);

// A new backend from the current factory; null when the factory made none.
std::unique_ptr<platform::VideoBackend> createVideoBackend();
