#include "app/PlaybackFrontEnd.h"

#include <stdexcept>

// Log playback is not built yet; both entry points fail clearly.

void showPlaybackMenu()
{
    throw std::runtime_error("Log playback is not supported in this build");
}

void playLogFolder(const std::filesystem::path&)
{
    throw std::runtime_error("Log playback is not supported in this build");
}
