/*
 * Receives UDP datagrams on several ports at once and turns packets into one-line text summaries.
 * The constructor opens and binds a socket for each requested port, then starts one thread per
 * socket; each thread passes what arrives to the shared handler, one call at a time. Separately,
 * describePacket picks a decoder by the packet's first byte and formats the decoded fields, so a
 * handler can call it on the bytes it is given. The two halves share no state. Destruction stops
 * the threads before it closes their sockets.
 */
#include "tools/PacketListener.h"

#include "support/PacketDecoder.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <stdexcept>

namespace kxtools {

namespace {

// The attribute makes the compiler check the arguments against the format string, which a variadic
// function otherwise would not get.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

std::string format(const char* fmt, ...)
{
    // vsnprintf never writes past this array: a longer result is cut to 511 characters plus the
    // terminator.
    char text[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return text;
}

std::string triple(const char* name, float a, float b, float c)
{
    return format(" %s=(%.4f %.4f %.4f)", name, static_cast<double>(a), static_cast<double>(b),
                  static_cast<double>(c));
}

std::string describeMeta(const kxtest::ByteReader& r)
{
    const kxtest::MetaPacket m = kxtest::decodeMeta(r);
    std::string line = format("Meta tick=%u host=%lluus period=%.4fs imu=%zuB", m.tick,
                              static_cast<unsigned long long>(m.hostTimeUs), static_cast<double>(m.imuPeriodS),
                              m.rawImu.size());
    // The type is the second byte of the raw IMU packet, so at least two bytes must be there
    // before it is read.
    if (m.rawImu.size() > 1)
        line += format(" imuType=%u", m.rawImu[1]);
    if (m.diagnostic)
        line += format(" state=%u quality=%u status=%u mode=%u", m.diagnostic->trackerState, m.diagnostic->quality,
                       m.diagnostic->trackingStatus, m.diagnostic->trackingMode);
    if (m.targets) {
        line += format(" targets=%zu", m.targets->rows.size());
        // The first id gets the label and later ones a comma: ids 3 and 7 print as " targets=2
        // ids=3,7", while an empty list prints only " targets=0".
        for (std::size_t i = 0; i < m.targets->rows.size(); ++i)
            line += format("%s%u", i == 0 ? " ids=" : ",", m.targets->rows[i].id);
    }
    if (m.gps)
        line += format(" gps=(%.7f %.7f) fix=%u", m.gps->latitude, m.gps->longitude, m.gps->fixType);
    return line;
}

std::string describeCore(const kxtest::ByteReader& r)
{
    const kxtest::CorePacket c = kxtest::decodeCore(r);
    std::string line = format("Core tick=%u host=%lluus state=%u flags=0x%04x", c.b13,
                              static_cast<unsigned long long>(c.hostTimeUs), c.trackingState, c.flags);
    line += triple("pos", c.b32to43[0], c.b32to43[1], c.b32to43[2]);
    // Roll, pitch, yaw of the fused attitude (sent row by row).
    const auto& a = c.matrixA;
    const double toDegrees = 57.29577951308232;
    const double roll = std::atan2(double(a[7]), double(a[8])) * toDegrees;
    // Rounding can leave the matrix element slightly outside -1 to 1, for which asin returns NaN;
    // the clamp turns that into exactly 90 or -90 degrees.
    const double pitch = std::asin(std::clamp(-double(a[6]), -1.0, 1.0)) * toDegrees;
    // With a[3] = 1 and a[0] = 0 this gives 90 degrees; an identity matrix gives 0 for all three
    // angles.
    const double yaw = std::atan2(double(a[3]), double(a[0])) * toDegrees;
    line += format(" rpy=(%.3f %.3f %.3f)deg", roll, pitch, yaw);
    line += format(" sigma=(%.4f %.4f %.4f)deg", c.b45to50[0] * toDegrees, c.b45to50[1] * toDegrees,
                   c.b45to50[2] * toDegrees);
    line += triple("r0-2", c.r0to2[0], c.r0to2[1], c.r0to2[2]);
    line += triple("r12-14", c.r12to14[0], c.r12to14[1], c.r12to14[2]);
    line += triple("r15-17", c.r15to17[0], c.r15to17[1], c.r15to17[2]);
    if (c.extension) {
        const auto& e = *c.extension;
        line += format(" targetsTick=%u entries=%u matched=%u selected=%u age=%u accepted=%u", e.targetsTick, e.count,
                       e.bytesA[1], e.bytesA[2], e.bytesA[3], e.bytesB[1]);
    }
    return line;
}

std::string describeNft(const kxtest::ByteReader& r)
{
    const kxtest::NftPacket n = kxtest::decodeNft(r);
    std::string line = format("Nft tick=%u host=%lluus status=%u features=%u", n.tick,
                              static_cast<unsigned long long>(n.hostTimeUs), n.status, n.featureCount);
    line += triple("pos", n.position[0], n.position[1], n.position[2]);
    line += triple("vel", n.velocity[0], n.velocity[1], n.velocity[2]);
    line += format(" att=(%.4f %.4f %.4f; %.4f %.4f %.4f; %.4f %.4f %.4f)", double(n.attitude[0]),
                   double(n.attitude[1]), double(n.attitude[2]), double(n.attitude[3]), double(n.attitude[4]),
                   double(n.attitude[5]), double(n.attitude[6]), double(n.attitude[7]), double(n.attitude[8]));
    line += format(" geo=(%.7f %.7f %.2f)", n.geodetic[0], n.geodetic[1], n.geodetic[2]);
    return line;
}

std::string describePose(const kxtest::ByteReader& r)
{
    const kxtest::PraPacket p = kxtest::decodePra(r);
    std::string line = format("Pose tick=%u status=%u rows=%u matched=%u selected=%u gdop=%.3f fitError=%.5f",
                              p.timeStamp, p.status, p.rowCount, p.matchedCount, p.selectedCount,
                              static_cast<double>(p.dops[0]), static_cast<double>(p.fitError));
    // Status 0 ends the line here, so the translation is printed only when the status reports
    // something else.
    if (p.status == 0)
        return line + " no pose";
    line += triple("pos", p.translation[0], p.translation[1], p.translation[2]);
    return line;
}

std::string describeImage(const kxtest::ByteReader& r)
{
    const kxtest::ImageChunk c = kxtest::decodeImageChunk(r);
    return format("Image tick=%u format=%u offset=%u bytes=%zu", c.tick, c.formatCode, c.offset, c.pixels.size());
}

} // namespace

std::string describePacket(const std::uint8_t* data, std::size_t size)
{
    if (data == nullptr || size == 0)
        return "Bad packet (empty), 0 bytes";
    const kxtest::ByteReader r(data, size);
    // A decoder that throws, for instance on a malformed packet, yields a line with the reason
    // instead of passing the exception on to the caller.
    try {
        switch (data[0]) {
        case 19:
            return describeMeta(r);
        case 10:
            return describeCore(r);
        case 14:
            return describeNft(r);
        case 15:
            return describePose(r);
        case 7:
            return describeImage(r);
        default:
            return format("Unknown packet type %u, %zu bytes", data[0], size);
        }
    } catch (const std::exception& e) {
        return format("Bad packet (%s), %zu bytes", e.what(), size);
    }
}

PacketListener::PacketListener(const std::vector<std::uint16_t>& ports, Handler handler) : handler(std::move(handler))
{
    // The destructor does not run when a constructor throws, so each failure below must close the
    // sockets opened so far itself.
    const auto closeAll = [this] {
        for (const auto s : sockets)
            platform::closeSocket(s);
        sockets.clear();
    };
    for (const std::uint16_t port : ports) {
        const platform::SocketHandle s = platform::createSocket(platform::SocketType::Datagram);
        if (s == platform::invalidSocket) {
            // The error text is fetched before closeAll, because closing sockets may replace the
            // last error.
            const std::string text = platform::getLastErrorText();
            closeAll();
            throw std::runtime_error("socket: " + text);
        }
        // Stored before the bind, so that closeAll also covers this socket if binding fails.
        sockets.push_back(s);
        // Room for a burst of image chunks while the handler prints.
        platform::setReceiveBufferBytes(s, 4 * 1024 * 1024);
        platform::SocketAddress local;
        local.port = platform::hostToNetwork16(port);
        if (!platform::bindSocket(s, local) || !platform::localAddress(s, local)) {
            const std::string text = platform::getLastErrorText();
            closeAll();
            throw std::runtime_error("UDP port " + std::to_string(port) + ": " + text);
        }
        // This is the port read back from the socket, not the one asked for: a request for port 0
        // is recorded as the port the system chose.
        boundPorts.push_back(platform::networkToHost16(local.port));
    }
    // Threads start only once every port is bound, since they read sockets and boundPorts without
    // a lock and neither may change any more.
    for (std::size_t i = 0; i < sockets.size(); ++i)
        threads.emplace_back([this, i] { receive(i); });
}

PacketListener::~PacketListener()
{
    // The flag must be set before the joins, or the loops would not end, and the sockets may close
    // only after them, as a thread may still be waiting on one. A handler must not destroy the
    // listener, because a thread cannot join itself.
    stopping = true;
    for (auto& t : threads)
        t.join();
    for (const auto s : sockets)
        platform::closeSocket(s);
}

void PacketListener::receive(std::size_t slot)
{
    // Large enough for any UDP datagram, so none is cut short. Each thread has its own buffer and
    // reuses it for the next datagram, so a handler must copy whatever it wants to keep.
    std::vector<std::uint8_t> buffer(65536);
    while (!stopping.load()) {
        // A short wait keeps the destructor from waiting long for the join.
        if (platform::waitReadable(sockets[slot], 50000) != 1)
            continue;
        const long n = platform::receiveFrom(sockets[slot], buffer.data(), buffer.size(), nullptr);
        // Only a failed read is skipped; an empty datagram gives 0 and still reaches the handler
        // with size 0.
        if (n < 0)
            continue;
        // One lock serves all ports, so the handler needs no locking against itself, but a slow
        // call holds up the other ports too. The handler must not let an exception escape, since
        // that would end the program from this thread.
        std::lock_guard<std::mutex> lock(handlerMutex);
        handler(boundPorts[slot], buffer.data(), static_cast<std::size_t>(n));
    }
}

} // namespace kxtools
