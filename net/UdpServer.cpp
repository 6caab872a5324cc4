/*
 * Opens the datagram socket, reserves the packet buffers and sends finished packets, keeping the
 * error text of a failed send. Images take a longer path: they are split into chunks, each
 * assembled in the one shared chunk buffer and passed to the same send call.
 */
#include "net/UdpServer.h"

#include <algorithm>
#include <stdexcept>

#include "platform/Clock.h"

namespace {

constexpr std::uint8_t imagePacketType = 7;
constexpr std::size_t largeBufferBytes = 65000;
constexpr std::size_t brenzaMetaBufferBytes = 1024;
constexpr std::size_t praBufferBytes = 512;

} // namespace

UdpServer::UdpServer(const std::string& address)
{
    acquireWinsock();
    if (!socket.open(address)) {
        // The destructor will not run; give the reference back here.
        releaseWinsock();
        throw std::runtime_error(socket.lastError());
    }
    metaPacket.reserve(largeBufferBytes);
    nftPacket.reserve(largeBufferBytes);
    coreExtensionBlock.reserve(largeBufferBytes);
    // The 12 extra bytes are 1 + 2 + 4 + 1 + 3 ahead of the pixels and 1 behind them.
    imageChunk.reserve(largeBufferBytes + 12);
    brenzaMetaPacket.reserve(brenzaMetaBufferBytes);
    praPacket.reserve(praBufferBytes);
}

UdpServer::~UdpServer()
{
    releaseWinsock();
}

bool UdpServer::send(const std::uint8_t* data, std::size_t length)
{
    if (!socket.send(data, length)) {
        // A later successful send leaves this text in place, so it is meaningful only after a
        // false return.
        lastErrorText = socket.lastError();
        return false;
    }
    return true;
}

bool UdpServer::sendImage(const std::uint8_t* pixels, std::size_t size, std::uint8_t formatCode, std::uint32_t tick)
{
    std::size_t remaining = size;
    // An empty image sends nothing and returns true.
    while (remaining > 0) {
        const std::size_t chunk = std::min(remaining, imageChunkBytes);
        const std::size_t offset = size - remaining;

        imageChunk.clear();
        imageChunk.appendU8(imagePacketType);
        imageChunk.appendU16(0);
        imageChunk.appendU32(tick);
        imageChunk.appendU8(formatCode);
        // Byte offset of the chunk, low byte first in 24 bits: 150000 bytes go out at offsets 0,
        // 65000 and 130000, the last as D0 FB 01.
        imageChunk.appendU8(static_cast<std::uint8_t>(offset));
        imageChunk.appendU8(static_cast<std::uint8_t>(offset >> 8));
        imageChunk.appendU8(static_cast<std::uint8_t>(offset >> 16));
        imageChunk.appendBytes(pixels + offset, chunk);
        imageChunk.appendU8(0);
        finishPacket(imageChunk);

        const bool sent = send(imageChunk.data(), imageChunk.size());
        remaining -= chunk;
        if (remaining > 0)
            platform::sleepMs(imageChunkPauseMs);
        if (!sent)
            return false;
    }
    return true;
}
