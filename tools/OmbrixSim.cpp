/*
 * Plays one or more IMUs on a pseudo-terminal, answering the host's register requests and
 * streaming packets. One worker thread does all the terminal traffic, while the public methods
 * only read or change state under simMutex, which both sides share. In each pass the worker waits
 * for events, handles requests, appends injected bytes and new packets to a single outgoing queue,
 * and writes what the line accepts. Hooks and sequels are gathered during the pass and called
 * after the lock is released. Positions counted in bytes over the whole stream tell when a given
 * packet has left.
 */
#include "tools/OmbrixSim.h"

#include <algorithm>
#include <chrono>

#include "records/OmbrixPacket.h"

namespace kxtools {

namespace {

constexpr std::uint8_t requestSync = 0xA5;
constexpr std::uint8_t junkByte = 0xEE;  // never a sync byte ((index << 4) | 5)
// Limit on queued bytes when the host reads too slowly; no packet is made while the queue is at or
// above it.
constexpr std::size_t maxPending = 1 << 16;
// Without pacing, packets are made only while the queue is shorter than this, so it stays filled
// without growing on and on.
constexpr std::size_t fastBatchBytes = 4096;
// Also the longest wait for terminal events, so that the worker soon notices a stop, an unplug or
// new settings.
constexpr int idleWaitMs = 5;

// The steady clock keeps the packet schedule unaffected by changes of the system time.
std::int64_t nowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Whole length of a request, with sync byte and checksum: a register write has sync, command,
// address, value and checksum, hence 5. A result of 0 means an unknown opcode.
std::size_t requestLength(std::uint8_t opcode)
{
    switch (opcode) {
    case 0: return 3;
    case 1: return 4;
    case 2: return 5;
    case 5: return 3;
    default: return 0;
    }
}

// Sets the last byte so that the whole message sums to 0 modulo 256; the vector must not be empty.
void seal(std::vector<std::uint8_t>& bytes)
{
    bytes.back() = static_cast<std::uint8_t>(0 - byteSum(bytes.data(), bytes.size() - 1));
}

} // namespace

OmbrixSim::OmbrixSim(std::uint32_t baud, std::vector<std::uint8_t> indices) : currentBaud(baud)
{
    for (std::uint8_t index : indices) {
        Device& device = devices[index];
        std::uint8_t* r = device.registers;
        r[0] = 22;
        r[1] = 3;    // firmware minor
        r[2] = 1;    // firmware major
        r[4] = 0x39; // serial number 0x013039 = 77881
        r[5] = 0x30;
        r[6] = 0x01;
        r[7] = 4;    // device type
        r[12] = 'A';
        r[13] = 'B';
        // The speed is held as a divisor of 921600: 115200 gives 8. A speed of 0 gives 0 rather
        // than a division by zero.
        r[14] = static_cast<std::uint8_t>(baud ? 921600 / baud : 0);
        r[15] = 1;   // 1000 Hz
        r[16] = 3;
        r[17] = 0x10;
        r[93] = 0x02;
        r[136] = 0x00;
        r[160] = 0;
    }
    // Started last, because the worker uses the registers filled above as soon as it runs.
    worker = std::thread([this] { run(); });
}

OmbrixSim::~OmbrixSim()
{
    // The worker checks this flag between passes, so a pass under way, with its hooks, finishes
    // before the join returns.
    stopRequested = true;
    worker.join();
}

std::uint32_t OmbrixSim::baud() const
{
    std::lock_guard<std::mutex> lock(simMutex);
    return currentBaud;
}

std::uint8_t OmbrixSim::registerValue(std::uint8_t index, std::uint8_t address) const
{
    std::lock_guard<std::mutex> lock(simMutex);
    const Device* device = deviceLocked(index);
    return device ? device->registers[address] : 0;
}

void OmbrixSim::setRegister(std::uint8_t index, std::uint8_t address, std::uint8_t value)
{
    std::lock_guard<std::mutex> lock(simMutex);
    // Adds the device if its index is new. Values set here stay out of the write log, which holds
    // only the host's writes.
    devices[index].registers[address] = value;
}

std::vector<OmbrixSim::Request> OmbrixSim::requests() const
{
    std::lock_guard<std::mutex> lock(simMutex);
    return requestLog;
}

std::vector<OmbrixSim::RegisterWrite> OmbrixSim::writes() const
{
    std::lock_guard<std::mutex> lock(simMutex);
    return writeLog;
}

void OmbrixSim::clearLog()
{
    std::lock_guard<std::mutex> lock(simMutex);
    requestLog.clear();
    writeLog.clear();
}

void OmbrixSim::setNextTick(std::uint32_t value)
{
    std::lock_guard<std::mutex> lock(simMutex);
    tick = value;
}

std::uint32_t OmbrixSim::nextTick() const
{
    std::lock_guard<std::mutex> lock(simMutex);
    return tick;
}

void OmbrixSim::setTiming(bool on)
{
    std::lock_guard<std::mutex> lock(simMutex);
    timing = on;
    // Packets already queued are no longer timed. Times taken so far are cleared only when timing
    // is switched on, so they can still be fetched after it is switched off.
    inFlight.clear();
    if (on)
        packetTimes.clear();
}

std::vector<std::pair<std::uint32_t, std::uint64_t>> OmbrixSim::takePacketTimes()
{
    std::lock_guard<std::mutex> lock(simMutex);
    std::vector<std::pair<std::uint32_t, std::uint64_t>> taken;
    // The swap empties the store, so a time is handed out only once.
    taken.swap(packetTimes);
    return taken;
}

// Removes bytes from the front of the queue and settles what waited for them; the caller holds
// simMutex. With pendingFront at 100, a 38-byte packet queued first ends at 138: writing 20 bytes
// releases nothing, and the next 18 release its sequel and its time. When the bytes were dropped
// and not written, both are discarded.
void OmbrixSim::consumePending(std::size_t count, bool written)
{
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(count));
    pendingFront += count;
    while (!sequels.empty() && sequels.front().first <= pendingFront) {
        if (written)
            sequelsDue.push_back(std::move(sequels.front().second));
        sequels.pop_front();
    }
    if (inFlight.empty())
        return;
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
    while (!inFlight.empty() && inFlight.front().first <= pendingFront) {
        if (written)
            packetTimes.push_back({inFlight.front().second, now});
        inFlight.pop_front();
    }
}

void OmbrixSim::setMarker(unsigned everyK, std::function<void(std::uint32_t)> hook)
{
    std::lock_guard<std::mutex> lock(simMutex);
    // With 0 the simulator sets no markers of its own, but the hook still fires for a feed's
    // packets that carry the marker bit.
    markerEvery = everyK;
    markerHook = std::move(hook);
}

void OmbrixSim::setFeed(Feed value)
{
    std::lock_guard<std::mutex> lock(simMutex);
    feed = std::move(value);
    // The feed counts samples from firstTick, so the stream must continue from there for its first
    // packet to be sample 0.
    tick = feed.firstTick;
}

void OmbrixSim::setSyncValue(std::uint16_t value)
{
    std::lock_guard<std::mutex> lock(simMutex);
    syncValue = value & 0x0FFF;
}

void OmbrixSim::setPaced(bool on)
{
    std::lock_guard<std::mutex> lock(simMutex);
    paced = on;
}

void OmbrixSim::setRecording(bool on)
{
    std::lock_guard<std::mutex> lock(simMutex);
    recording = on;
}

std::vector<std::vector<std::uint8_t>> OmbrixSim::sentPackets() const
{
    std::lock_guard<std::mutex> lock(simMutex);
    return recorded;
}

bool OmbrixSim::streaming() const
{
    std::lock_guard<std::mutex> lock(simMutex);
    return streamOn;
}

std::uint64_t OmbrixSim::junkBytesMade() const
{
    std::lock_guard<std::mutex> lock(simMutex);
    return junkMade;
}

std::uint64_t OmbrixSim::packetsSent() const
{
    std::lock_guard<std::mutex> lock(simMutex);
    return sent;
}

void OmbrixSim::injectBytes(const std::vector<std::uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(simMutex);
    injected.insert(injected.end(), bytes.begin(), bytes.end());
}

void OmbrixSim::corruptNextChecksums(unsigned count)
{
    std::lock_guard<std::mutex> lock(simMutex);
    badSums = count;
}

void OmbrixSim::skipTicks(unsigned count)
{
    std::lock_guard<std::mutex> lock(simMutex);
    // Leaves a gap in the packet counter, which the host sees as lost packets.
    tick += count;
}

void OmbrixSim::faultReplies(ReplyFault fault, unsigned count, unsigned after)
{
    std::lock_guard<std::mutex> lock(simMutex);
    // The first replies, as many as after says, stay correct; the next count replies then get the
    // fault.
    replyFault = fault;
    faultyReplies = count;
    goodRepliesFirst = after;
}

void OmbrixSim::silenceAfter(std::uint64_t packets)
{
    std::lock_guard<std::mutex> lock(simMutex);
    // Counts down with each packet and stops the stream at 0; a negative value means no limit.
    packetsLeft = static_cast<std::int64_t>(packets);
}

void OmbrixSim::setEndlessJunk(bool on)
{
    std::lock_guard<std::mutex> lock(simMutex);
    endlessJunk = on;
}

void OmbrixSim::unplug()
{
    std::unique_lock<std::mutex> lock(simMutex);
    unplugRequested = true;
    // Only the worker closes the terminal, as it may be polling it at this moment. This call
    // blocks until that is done, so it must not be made from a hook or sequel, which run on the
    // worker itself.
    unplugDone.wait(lock, [this] { return unplugged; });
}

// Like the other methods named Locked, it expects the caller to hold simMutex, which cannot be
// locked twice by one thread.
const OmbrixSim::Device* OmbrixSim::deviceLocked(std::uint8_t index) const
{
    const auto it = devices.find(index);
    return it == devices.end() ? nullptr : &it->second;
}

OmbrixRawChannels OmbrixSim::channelsFor(std::uint32_t at) const
{
    std::lock_guard<std::mutex> lock(simMutex);
    return channelsLocked(at);
}

OmbrixRawChannels OmbrixSim::channelsLocked(std::uint32_t at) const
{
    OmbrixRawChannels c;
    // Synchronisation frame of this tick's block of 256: bytes 10-11 hold
    // tick >> 8, bytes 25-26 the 12-bit value; bit c of the frame travels in
    // the packet whose counter is c.
    const std::uint32_t counter = at & 0xFF;
    // For tick 0x123456 this is 0x1234, so byte 10 is 0x34 and byte 11 is 0x12. The packet with
    // counter 82 carries bit 2 of byte 10, which is set, and so gets status bit 0x10.
    const std::uint32_t high = (at >> 8) & 0xFFFF;
    std::uint8_t frameByte = 0;
    switch (counter / 8) {
    case 10: frameByte = static_cast<std::uint8_t>(high & 0xFF); break;
    case 11: frameByte = static_cast<std::uint8_t>(high >> 8); break;
    case 25: frameByte = static_cast<std::uint8_t>(syncValue & 0xFF); break;
    case 26: frameByte = static_cast<std::uint8_t>(syncValue >> 8); break;
    default: break;
    }
    if ((frameByte >> (counter % 8)) & 1)
        c.status |= 0x10;
    // The test for 0 comes first because the remainder by 0 is undefined.
    if (markerEvery != 0 && at % markerEvery == 0)
        c.status |= 0x20;
    // Motion that differs from tick to tick, so a packet out of place shows.
    for (int axis = 0; axis < 3; ++axis) {
        // Stays within -2000 to 2000 and moves by 7 per tick until it wraps: on axis 0, tick 0
        // gives -2000 and tick 1 gives -1993.
        c.deltaVelocity[axis] = static_cast<std::int16_t>(static_cast<int>((at * 7 + axis * 1000) % 4001) - 2000);
        c.deltaAngle[axis] = static_cast<std::int16_t>(static_cast<int>((at * 13 + axis * 3000) % 16001) - 8000);
    }
    c.extra2 = static_cast<std::uint16_t>(at * 3);
    c.extra11 = static_cast<std::uint16_t>(at);
    c.extra12 = static_cast<std::int16_t>(at % 1000);
    for (int axis = 0; axis < 3; ++axis)
        c.magnetic[axis] = static_cast<std::int16_t>(axis * 100 + static_cast<int>(at % 50));
    return c;
}

// Computes the generated packet for a tick from the present settings, so a check can compare it
// with what arrived. It does not consult the feed, and it uses type 3 when the streaming index has
// no device.
std::vector<std::uint8_t> OmbrixSim::packetFor(std::uint32_t at) const
{
    std::lock_guard<std::mutex> lock(simMutex);
    const Device* device = deviceLocked(streamIndex);
    const std::uint8_t type = device ? device->registers[16] : 3;
    return encodeOmbrixPacket(type, static_cast<std::uint8_t>(at & 0xFF), channelsLocked(at), streamIndex);
}

void OmbrixSim::run()
{
    std::vector<std::function<void()>> calls;
    while (!stopRequested) {
        serve(calls);
        {
            std::lock_guard<std::mutex> lock(simMutex);
            for (auto& sequel : sequelsDue)
                calls.push_back(std::move(sequel));
            sequelsDue.clear();
        }
        // Called without the lock, so a hook may use the simulator's own locking methods. Marker
        // hooks come before the sequels of the same pass, because serve adds them first.
        for (auto& call : calls)
            call();
        calls.clear();
    }
}

void OmbrixSim::serve(std::vector<std::function<void()>>& calls)
{
    bool wantWrite = false;
    std::int64_t waitUs = idleWaitMs * 1000;
    {
        std::lock_guard<std::mutex> lock(simMutex);
        if (unplugRequested && !unplugged) {
            // Done on this thread between two polls, so the terminal is never closed while it is
            // in use here. The flag is set before the waiting caller is woken.
            pty.closeMaster();
            unplugged = true;
            streamOn = false;
            unplugDone.notify_all();
        }
        if (unplugged) {
            waitUs = -1;
        } else {
            // Asks for write readiness only when there is something to send; otherwise a writable
            // terminal would end every wait at once and the loop would spin.
            wantWrite = !pending.empty() || !injected.empty() || (streamOn && (!paced || endlessJunk));
            if (streamOn && paced && !wantWrite) {
                // Sleeps until the next packet is due, but no longer than the idle wait: 1200 us
                // ahead waits 1200, and an overdue packet waits 0.
                waitUs = std::clamp<std::int64_t>(nextDueUs - nowUs(), 0, idleWaitMs * 1000);
            }
        }
    }
    if (waitUs < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(idleWaitMs));
        return;
    }
    platform::PtyEvents events;
    if (!platform::pollPty(pty.master(), wantWrite, waitUs, events)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(idleWaitMs));
        return;
    }
    if (events.noPeer) {
        {
            // Nobody listens: what was on its way is lost, as on a real line.
            std::lock_guard<std::mutex> lock(simMutex);
            input.clear();
            // Passing false drops the sequels and times of these packets, since the host never
            // received them.
            consumePending(pending.size(), false);
            // Restarts the schedule, so that a host that connects later does not get a burst of
            // overdue packets.
            nextDueUs = nowUs();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(idleWaitMs));
        return;
    }
    std::lock_guard<std::mutex> lock(simMutex);
    if (events.readable) {
        std::uint8_t chunk[512];
        const long n = platform::readPty(pty.master(), chunk, sizeof chunk);
        // Bytes sent at another speed arrive garbled: ignore them.
        if (n > 0 && pty.slaveBaud() == currentBaud) {
            input.insert(input.end(), chunk, chunk + n);
            parseRequests();
        }
    }
    if (!injected.empty()) {
        // The queue takes whole packets and replies, so injected bytes land between them and never
        // inside one.
        pending.insert(pending.end(), injected.begin(), injected.end());
        injected.clear();
    }
    // Comes after the requests, so a reply precedes new packets and a start request takes effect
    // in the same pass.
    produceStream(calls);
    if (!pending.empty()) {
        // The terminal may take only part of the queue; the rest stays for the next pass.
        const long n = platform::writePty(pty.master(), pending.data(), pending.size());
        if (n > 0)
            consumePending(static_cast<std::size_t>(n), true);
    }
}

// Takes complete requests from the input and keeps an unfinished one for the next read. After a
// bad opcode or checksum it moves on by a single byte, because the supposed sync byte may have
// been data with a real request starting right behind it.
void OmbrixSim::parseRequests()
{
    std::size_t pos = 0;
    while (pos < input.size()) {
        if (input[pos] != requestSync) {
            ++pos;
            continue;
        }
        if (pos + 1 >= input.size())
            break;
        // The high nibble is the device index and the low nibble the opcode: 0x12 is a register
        // write to device 1.
        const std::uint8_t commandByte = input[pos + 1];
        const std::size_t length = requestLength(commandByte & 0x0F);
        if (length == 0) {
            ++pos;
            continue;
        }
        if (pos + length > input.size())
            break;
        if (byteSum(input.data() + pos, length) != 0) {
            ++pos;
            continue;
        }
        Request request;
        request.index = commandByte >> 4;
        request.opcode = commandByte & 0x0F;
        request.bytes.assign(input.begin() + static_cast<long>(pos), input.begin() + static_cast<long>(pos + length));
        pos += length;
        // A valid request for an absent device is consumed without a reply or a log entry, as if
        // nobody were there.
        if (deviceLocked(request.index) == nullptr)
            continue;
        requestLog.push_back(request);
        handle(request);
    }
    input.erase(input.begin(), input.begin() + static_cast<long>(pos));
}

void OmbrixSim::queueReply(std::vector<std::uint8_t> reply)
{
    if (goodRepliesFirst > 0) {
        --goodRepliesFirst;
    } else if (faultyReplies > 0 && replyFault != ReplyFault::none) {
        --faultyReplies;
        switch (replyFault) {
        case ReplyFault::wrongEcho:
            // The checksum is renewed after the change, so that only the echo is wrong. Replies of
            // one byte have no checksum.
            reply[0] ^= 0x80;
            if (reply.size() > 1)
                seal(reply);
            break;
        case ReplyFault::wrongLength: reply.pop_back(); break;
        case ReplyFault::wrongSum:
            // A one-byte reply has no checksum to spoil; it goes out unchanged but still counts as
            // one of the faulty replies.
            if (reply.size() > 1)
                reply.back() = static_cast<std::uint8_t>(reply.back() + 1);
            break;
        case ReplyFault::missing: reply.clear(); break;
        case ReplyFault::none: break;
        }
    }
    pending.insert(pending.end(), reply.begin(), reply.end());
}

void OmbrixSim::handle(const Request& request)
{
    Device& device = devices[request.index];
    const std::uint8_t commandByte = request.bytes[1];
    switch (request.opcode) {
    case 0:
        // A stop addressed to another device is acknowledged but leaves the stream running.
        if (streamOn && streamIndex == request.index)
            streamOn = false;
        queueReply({commandByte});
        break;
    case 1: {
        std::vector<std::uint8_t> reply = {commandByte, device.registers[request.bytes[2]], 0};
        seal(reply);
        queueReply(std::move(reply));
        break;
    }
    case 2: {
        const std::uint8_t address = request.bytes[2];
        const std::uint8_t value = request.bytes[3];
        device.registers[address] = value;
        writeLog.push_back({request.index, address, value});
        queueReply({commandByte});
        // A value of 0 is stored but leaves the speed alone, since it would be a divisor of 0.
        if (address == 14 && value != 0) {
            // The reply still goes out at the old speed; write it now.
            while (!pending.empty()) {
                const long n = platform::writePty(pty.master(), pending.data(), pending.size());
                if (n < 0)
                    break;
                consumePending(static_cast<std::size_t>(n), true);
            }
            // From here on, input and streaming pause until the host has switched to the same
            // speed. A value of 8 gives 115200.
            currentBaud = 921600 / value;
        }
        break;
    }
    case 5:
        streamOn = true;
        streamIndex = request.index;
        // Makes the first packet due at once. A start request gets no reply; the stream itself is
        // the answer.
        nextDueUs = nowUs();
        break;
    default: break;
    }
}

// Builds the packet for one tick from the feed or the generated channels. An empty result means
// there is nothing to send, and the caller then leaves the tick as it is, so the same one is tried
// again.
std::vector<std::uint8_t> OmbrixSim::makePacket(std::uint32_t at, std::vector<std::function<void()>>& calls)
{
    const Device& device = devices[streamIndex];
    const std::uint8_t type = device.registers[16];
    OmbrixRawChannels channels = channelsLocked(at);
    std::vector<std::uint8_t> packet;
    if (feed.packet) {
        constexpr std::size_t statusAt = 3;  // the first content field of every type the feed may send
        // The packet must reach beyond the status byte and its checksum, or the two would be the
        // same byte.
        if (!feed.packet(at - feed.firstTick, packet) || packet.size() <= statusAt + 1)
            return {};
        packet[2] = static_cast<std::uint8_t>(at & 0xFF);
        // Only the synchronisation bit is replaced, to match the simulator's tick count; the
        // marker bit and the other status bits stay as recorded. The counter above changes for the
        // same reason, so the checksum must be made again.
        packet[statusAt] = static_cast<std::uint8_t>((packet[statusAt] & ~0x10) | (channels.status & 0x10));
        seal(packet);
        // Lets the marker test below see the bit of the packet that is really sent.
        channels.status = packet[statusAt];
    } else {
        packet = encodeOmbrixPacket(type, static_cast<std::uint8_t>(at & 0xFF), channels, streamIndex);
    }
    if (packet.empty())
        return packet;
    if ((channels.status & 0x20) && markerHook) {
        auto hook = markerHook;
        // Queued and not called, because simMutex is held here. The hook is copied, so a later
        // setMarker does not change this call.
        calls.push_back([hook, at] { hook(at); });
    }
    if (badSums > 0) {
        --badSums;
        packet.back() = static_cast<std::uint8_t>(packet.back() + 1);
    }
    return packet;
}

void OmbrixSim::produceStream(std::vector<std::function<void()>>& calls)
{
    if (!streamOn)
        return;
    if (pty.slaveBaud() != currentBaud)
        return;  // the host would see noise; send nothing
    if (endlessJunk) {
        // Tops up the queue by 256 bytes per pass, which keeps the line busy while the queue stays
        // bounded.
        if (pending.size() < fastBatchBytes) {
            pending.insert(pending.end(), 256, junkByte);
            junkMade += 256;
        }
        return;
    }
    const Device& device = devices[streamIndex];
    // A divisor register of 0 counts as 1. Without a feed, a divisor of 5 gives a period of 5000
    // us.
    const std::uint8_t divisor = std::max<std::uint8_t>(device.registers[15], 1);
    const std::int64_t periodUs = feed.packet ? std::max<std::int64_t>(feed.periodUs, 1) : 1000 * divisor;
    const std::size_t padding = device.registers[160];
    // Read once, so that the loop ends: every paced packet moves the due time on until it passes
    // this moment.
    const std::int64_t now = nowUs();
    for (;;) {
        // A packet's sequel goes before the next packet.
        if (packetsLeft == 0 || !sequels.empty())
            return;
        if (paced) {
            if (now < nextDueUs)
                return;
            // Far behind (the reader stalled): restart the schedule.
            if (now - nextDueUs > 100 * periodUs)
                nextDueUs = now;
            nextDueUs += periodUs;
        } else if (pending.size() >= fastBatchBytes) {
            return;
        }
        if (pending.size() >= maxPending)
            return;
        const std::uint32_t at = tick;
        std::vector<std::uint8_t> packet = makePacket(at, calls);
        if (packet.empty())
            return;
        // The tick advances only once a packet exists, so a feed with nothing to give causes no
        // gap in the counter.
        ++tick;
        ++sent;
        if (packetsLeft > 0)
            --packetsLeft;
        pending.insert(pending.end(), packet.begin(), packet.end());
        // The position of the packet's last byte, noted before the padding is added, so its time
        // does not wait for the zeros to leave.
        if (timing)
            inFlight.push_back({pendingFront + pending.size(), at});
        if (feed.packet && feed.after)
            if (auto sequel = feed.after(at - feed.firstTick))
                sequels.push_back({pendingFront + pending.size(), std::move(sequel)});
        pending.insert(pending.end(), padding, std::uint8_t{0});
        // The recorded copy leaves out the padding but keeps a spoiled checksum, as it was sent.
        if (recording)
            recorded.push_back(std::move(packet));
    }
}

} // namespace kxtools
