/*
 * Calls the installed function under the mutex that also guards its replacement.
 */
#include "devices/CallbackHandler.h"

void CallbackHandler::setCallback(FrameCallback callback, void* user)
{
    std::lock_guard<std::mutex> lock(mutex);
    frameCallback = callback;
    userData = user;
}

void CallbackHandler::clearCallback()
{
    setCallback(nullptr, nullptr);
}

void CallbackHandler::onFrame(const std::uint8_t* bytes, std::size_t count)
{
    // Held during the call, so the function must not call setCallback itself.
    std::lock_guard<std::mutex> lock(mutex);
    if (frameCallback != nullptr)
        frameCallback(userData, bytes, count);
}
