/*
 * Serves a simulated camera to clients over a local stream socket. An acceptor thread gives each
 * client its own backend session and its own thread, which reads requests, turns them into calls
 * on the session and sends one reply to each valid request. Frames travel beside the replies on
 * the same socket, since the connection is also the sink handed to the session. Ended connections
 * are cleared away when another client arrives, the rest in the destructor.
 */
#include "tools/CameraSocketServer.h"

#include <stdexcept>
#include <vector>

#include "platform/SocketVideoBackend.h"
#include "platform/SystemError.h"
#include "tools/SimCameraBackend.h"

namespace kxtools {

namespace cs = platform::camera_socket;
using cs::Operation;

// One client. Its serving thread and a started session hold references to it, so it must keep its
// address: the list owns it through a pointer and may move that pointer freely.
struct CameraSocketServer::Connection final : platform::FrameSink {
    platform::SocketHandle handle = platform::invalidSocket;
    std::mutex writeMutex;  // replies and frames never interleave
    std::unique_ptr<platform::VideoBackend> session;
    std::thread thread;
    std::atomic<bool> finished{false};

    bool send(std::uint8_t tag, const std::vector<std::uint8_t>& payload)
    {
        std::lock_guard<std::mutex> lock(writeMutex);
        return cs::writeMessage(handle, tag, payload.data(), payload.size());
    }

    // The write result is dropped: a failed frame does not end the connection, which is left to
    // the request loop in serve.
    void onFrame(const std::uint8_t* bytes, std::size_t count) override
    {
        std::lock_guard<std::mutex> lock(writeMutex);
        cs::writeMessage(handle, cs::frameTag, bytes, count);
    }
};

CameraSocketServer::CameraSocketServer(SimCameraBackend& served, std::string path)
    : camera(served), socketPath(std::move(path))
{
    listening = platform::createLocalStreamSocket();
    // The chain stops at the first step that fails, so one branch handles all three.
    if (listening == platform::invalidSocket || !platform::bindLocalSocket(listening, socketPath)
        || !platform::listenSocket(listening, 4)) {
        // Read before closeSocket, which could overwrite the last error. The destructor does not
        // run when a constructor throws, so the socket is closed here by hand.
        const std::string reason = platform::getLastErrorText();
        platform::closeSocket(listening);
        throw std::runtime_error("Cannot serve the camera on " + socketPath + ": " + reason);
    }
    // Started last, when nothing after it can throw and the loop finds a listening socket.
    acceptor = std::thread([this] { acceptLoop(); });
}

CameraSocketServer::~CameraSocketServer()
{
    // The acceptor looks at this flag between waits. Once it is joined, no connection can be added
    // while the list is taken down.
    stopping = true;
    acceptor.join();
    platform::closeSocket(listening);
    platform::removeLocalSocketName(socketPath);
    std::lock_guard<std::mutex> lock(connectionsMutex);
    // Shutting down all sockets first wakes every blocked read, so the threads wind down side by
    // side. Each handle is closed only after its thread is joined, as the thread may still be
    // using it.
    for (auto& connection : active)
        platform::shutdownSocket(connection->handle);
    for (auto& connection : active) {
        connection->thread.join();
        platform::closeSocket(connection->handle);
    }
}

void CameraSocketServer::acceptLoop()
{
    while (!stopping) {
        // A time-out or an error leads back to the check of stopping.
        if (platform::waitReadable(listening, 20000) != 1)
            continue;
        const platform::SocketHandle client = platform::acceptConnection(listening);
        if (client == platform::invalidSocket)
            continue;
        auto connection = std::make_unique<Connection>();
        connection->handle = client;
        connection->session = camera.makeBackend(SimCameraBackend::Access::sole);
        // Taken before the move below, which leaves the pointer empty.
        Connection& served = *connection;
        std::lock_guard<std::mutex> lock(connectionsMutex);
        // Connections that ended are let go here.
        for (auto it = active.begin(); it != active.end();) {
            // The thread sets finished as its last step, so this join does not hold up the
            // acceptor for long. The last client to leave keeps its entry until another connects
            // or the server is destroyed.
            if ((*it)->finished) {
                (*it)->thread.join();
                platform::closeSocket((*it)->handle);
                it = active.erase(it);
            } else {
                ++it;
            }
        }
        active.push_back(std::move(connection));
        ++accepted;
        served.thread = std::thread([this, &served] { serve(served); });
    }
}

namespace {

// The reply to one request; false for a request the protocol does not know
// or that is cut short, which ends the connection.
bool answer(platform::VideoBackend& session, platform::FrameSink& sink, std::uint8_t tag,
            const std::vector<std::uint8_t>& request, std::vector<std::uint8_t>& reply)
{
    switch (static_cast<Operation>(tag)) {
    case Operation::listDevices: {
        // The reply is a count, then each path with its length in front: a single path of 11
        // characters makes 4 + 4 + 11 = 19 bytes.
        const auto devices = session.listDevices();
        cs::putU32(reply, static_cast<std::uint32_t>(devices.size()));
        for (const auto& device : devices) {
            cs::putU32(reply, static_cast<std::uint32_t>(device.path.size()));
            reply.insert(reply.end(), device.path.begin(), device.path.end());
        }
        return true;
    }
    case Operation::open:
        // The whole payload is the path, with no length or terminator.
        reply.push_back(static_cast<std::uint8_t>(session.open(std::string(request.begin(), request.end()))));
        return true;
    case Operation::close:
        session.close();
        reply.push_back(1);
        return true;
    case Operation::exposureRange:
    case Operation::gainRange: {
        platform::ControlRange range;
        const bool ok = static_cast<Operation>(tag) == Operation::exposureRange ? session.exposureRange(range)
                                                                                 : session.gainRange(range);
        // The four values follow even when the call failed, so the reply is 17 bytes either way
        // and the first byte tells whether they count.
        reply.push_back(ok ? 1 : 0);
        for (const std::int32_t value : {range.minimum, range.maximum, range.step, range.defaultValue})
            cs::putU32(reply, static_cast<std::uint32_t>(value));
        return true;
    }
    case Operation::frameSize: {
        std::uint16_t height = 0;
        std::uint16_t width = 0;
        reply.push_back(session.frameSize(height, width) ? 1 : 0);
        cs::putU16(reply, height);
        cs::putU16(reply, width);
        return true;
    }
    case Operation::setFrameInterval:
        if (request.size() < 4)
            return false;
        reply.push_back(static_cast<std::uint8_t>(session.setFrameInterval(cs::getU32(request.data()))));
        return true;
    case Operation::setAutoExposureMode:
        if (request.empty())
            return false;
        reply.push_back(session.setAutoExposureMode(request[0] != 0) ? 1 : 0);
        return true;
    case Operation::getExtension: {
        if (request.size() < 3)
            return false;
        // The request is a selector byte and a 16-bit size. The reply carries that many data bytes
        // even on failure, zeros where the session wrote nothing.
        const std::uint16_t size = cs::getU16(&request[1]);
        std::vector<std::uint8_t> data(size);
        reply.push_back(session.getExtension(request[0], data.data(), size) ? 1 : 0);
        reply.insert(reply.end(), data.begin(), data.end());
        return true;
    }
    case Operation::setExtension: {
        // The length is tested first because size() - 3 is unsigned and would wrap. The declared
        // size must match the data exactly: a 7-byte request has to declare 4.
        if (request.size() < 3 || request.size() - 3 != cs::getU16(&request[1]))
            return false;
        const auto size = static_cast<std::uint16_t>(request.size() - 3);
        reply.push_back(session.setExtension(request[0], request.data() + 3, size) ? 1 : 0);
        return true;
    }
    case Operation::start:
        // Frames can reach the client before this reply, which is sent only after start has
        // returned; the tag tells them apart.
        reply.push_back(static_cast<std::uint8_t>(session.start(sink)));
        return true;
    case Operation::stop:
        // Joins the delivery: every frame is out before the reply.
        reply.push_back(session.stop() ? 1 : 0);
        return true;
    }
    return false;
}

} // namespace

// Runs on the connection's own thread until a read fails, a request is refused or a reply cannot
// be sent. A refused request gets no reply.
void CameraSocketServer::serve(Connection& connection)
{
    std::vector<std::uint8_t> request;
    std::vector<std::uint8_t> reply;
    std::uint8_t tag = 0;
    while (cs::readMessage(connection.handle, tag, request)) {
        // The buffer is reused and answer only appends, so the previous reply must go first.
        reply.clear();
        if (!answer(*connection.session, connection, tag, request, reply) || !connection.send(cs::replyTag, reply))
            break;
    }
    // The client went away: the camera stops streaming for it.
    connection.session->close();
    // Set after close, so that whoever sees it and joins does not wait for the camera to stop.
    connection.finished = true;
}

} // namespace kxtools
