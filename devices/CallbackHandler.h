#pragma once
// Forwards each camera frame from the backend's capture thread to a plain
// function. The owning VideoGraph installs and removes the function; the
// mutex makes a removal wait for a call that is running, so no call follows
// it.
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/VideoBackend.h"

// user data as installed, the frame's bytes and their count. The bytes are
// the capture buffer itself: valid only until the function returns.
using FrameCallback = void (*)(void* userData, const std::uint8_t* bytes, std::size_t count);

class CallbackHandler final : public platform::FrameSink {
public:
    CallbackHandler() = default;
    CallbackHandler(const CallbackHandler&) = delete;
    CallbackHandler& operator=(const CallbackHandler&) = delete;

    void setCallback(FrameCallback callback, void* user);
    // Returns once no call is running; none follows until the next install.
    void clearCallback();

    void onFrame(const std::uint8_t* bytes, std::size_t count) override;

private:
    FrameCallback frameCallback = nullptr;  // guarded by mutex
    void* userData = nullptr;               // guarded by mutex
    std::mutex mutex;                       // the callback and its removal
};
