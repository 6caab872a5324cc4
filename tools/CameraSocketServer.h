#pragma once
// Serves a camera stand-in to other processes on a local socket, in the
// protocol of platform::SocketVideoBackend: each connection is one open of
// the camera (a session of SimCameraBackend::makeBackend) that takes it for
// sole use, so one client at a time holds it and another client's open is
// answered busy, as a program finds a video node another one locked. A
// simulator or an end-to-end test serves it, and a program started with
// KX_CAMERA_SIM naming the socket uses it as its camera.
//
// Threads: one accepting thread, and one thread per connection that answers
// its requests; frames go out on the camera's delivery thread. The
// destructor ends every connection and removes the socket's name.
#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Sockets.h"

namespace kxtools {

class SimCameraBackend;

class CameraSocketServer {
public:
    // Listens at path (which must not exist yet); throws std::runtime_error
    // when it cannot.
    CameraSocketServer(SimCameraBackend& camera, std::string path);
    ~CameraSocketServer();
    CameraSocketServer(const CameraSocketServer&) = delete;
    CameraSocketServer& operator=(const CameraSocketServer&) = delete;

    const std::string& path() const { return socketPath; }
    // Connections accepted so far.
    std::size_t connections() const { return accepted.load(); }

private:
    struct Connection;

    void acceptLoop();
    void serve(Connection& connection);

    SimCameraBackend& camera;
    const std::string socketPath;
    platform::SocketHandle listening = platform::invalidSocket;
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> accepted{0};
    std::mutex connectionsMutex;  // guards connections
    std::list<std::unique_ptr<Connection>> active;
    std::thread acceptor;
};

} // namespace kxtools
