/*
 * Simulates a USB camera in memory behind the platform's video backend interface. One Camera holds
 * the state; each Session made by makeBackend is one user of it, and the methods of
 * SimCameraBackend are the test's side, which sets faults and reads back what happened. Triggers
 * or a free-running clock make frames due, and the streaming session's delivery thread fills a
 * buffer and calls the sink without the lock. A reset command advances the generation, which cuts
 * off the sessions opened before it until they open again. Apart from a few atomics for frame
 * consumers, shared state is guarded by cameraMutex.
 */
#include "tools/SimCameraBackend.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace kxtools {

namespace {

using Clock = std::chrono::steady_clock;
using Block = std::array<std::uint8_t, 32>;

// Each control is accepted only with its exact size: 1 byte for a command, 4 for the exposure, 32
// for the others.
constexpr std::uint8_t deviceInfoControl = 1;
constexpr std::uint8_t commandControl = 2;
constexpr std::uint8_t dataWindowControl = 5;
constexpr std::uint8_t imageFormatControl = 6;
constexpr std::uint8_t controlBlockControl = 7;
constexpr std::uint8_t manualExposureControl = 10;
// Overwritten with the computed status in each device info read, so a value stored there does not
// reach the host.
constexpr std::size_t statusByte = 11;
// The buffers are used in turn, so the memory given to the sink is filled again for the fourth
// frame after it.
constexpr std::size_t frameBufferCount = 4;

struct StreamFormat {
    std::uint16_t width;   // YUY2 samples per row
    std::uint16_t height;
    bool raw;              // two 8-bit pixels per sample
};

// Image format indices 0, 1, 2 as the camera streams them after a reset.
constexpr StreamFormat streamFormats[] = {{640, 480, false}, {640, 960, true}, {320, 480, true}};

const StreamFormat& streamFormatOf(std::uint8_t index)
{
    // An index outside the table falls back to the first format, since the host can write any
    // value to the format block.
    return index < std::size(streamFormats) ? streamFormats[index] : streamFormats[0];
}

std::size_t frameBytes(const StreamFormat& f)
{
    // A YUY2 sample takes two bytes: 320 x 480 gives 307200 bytes, which is a raw picture of 640 x
    // 480 pixels.
    return std::size_t{f.width} * f.height * 2;
}

// Row length of the image as its consumer reads it: one byte per pixel for
// the raw formats.
std::size_t rowBytes(const StreamFormat& f)
{
    // Formats 0, 1 and 2 give 640, 1280 and 640 bytes.
    return f.raw ? f.width * 2u : f.width;
}

// Counted from the steady clock's own epoch, so the values compare only with other times of that
// clock.
std::uint64_t toNs(Clock::time_point t)
{
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

Block defaultDeviceInfo()
{
    Block b{};
    b[0] = 3;     // firmware 3.7
    b[1] = 7;
    b[2] = 2;     // USB 2
    b[3] = 3;     // imager code
    // Low byte first: 0x01E240 is 123456.
    b[4] = 0x40;  // IMU serial 123456
    b[5] = 0xE2;
    b[6] = 0x01;
    b[7] = 'A';
    b[8] = 'B';
    b[12] = static_cast<std::uint8_t>(SimCameraBackend::nvramSize & 0xFF);
    b[13] = static_cast<std::uint8_t>(SimCameraBackend::nvramSize >> 8);
    // exposureLines reads this with byte 15, still zero, as a 16-bit number.
    b[14] = 250;  // line length 25 µs in units of 100 ns
    return b;
}

Block defaultControlBlock()
{
    // Bytes the host must write back untouched carry a pattern.
    Block b{};
    // Runs from 0xA0 to 0xBF, so a byte the host changed or moved shows up when the block is read
    // back.
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<std::uint8_t>(0xA0 + i);
    b[5] = 10;
    b[8] = 0;
    return b;
}

} // namespace

// Its methods take no lock themselves: the sessions and SimCameraBackend call them with
// cameraMutex held. Sessions share ownership, so the state outlives the SimCameraBackend while one
// of them exists.
struct SimCameraBackend::Camera {
    struct Trigger {
        std::uint32_t tick;
        Clock::time_point due;
    };

    explicit Camera(std::vector<std::string> p) : paths(std::move(p))
    {
        deviceInfo = defaultDeviceInfo();
        controlBlock = defaultControlBlock();
        imageFormat[0] = 2;
        imageFormat[2] = 0x11;
        imageFormat[31] = 0x77;  // the camera's own; a write clears it
        nvram.assign(nvramSize, 0xFF);
        firmware.assign(firmwareSize, 0xFF);
        // The format in use is kept apart from the written one: a write to imageFormat changes the
        // stream only at the next reset.
        streamFormatIndex = imageFormat[0];
    }

    // backOnBusAt starts at the clock's epoch, so the camera is present until a first reset moves
    // it ahead.
    bool present(Clock::time_point now) const { return now >= backOnBusAt; }

    std::uint8_t status() const
    {
        // The set limit counts blocks since the last rewind or reset: with 3, the status is good
        // after two blocks and faulty after the third. With 0 it is faulty from the start.
        const bool fault = transferFault || (statusFaultAfter && blocksTransferred >= *statusFaultAfter);
        return fault ? 1 : 0;
    }

    std::vector<std::uint8_t>& area() { return firmwareSelected ? firmware : nvram; }

    // A session that streamed before a reset holds nothing any more.
    bool streamingNow() const { return streamingSession != nullptr && streamingGeneration == generation; }

    // Likewise a hold ends with the reset: the device it was taken on is gone.
    std::uint64_t currentHolder() const { return holderGeneration == generation ? holderNumber : 0; }

    // The index is the place the next write will have in writes. A refused write is recorded too,
    // so the count moves on and only that one fails: index 2 refuses the third write.
    bool takesNextWrite() const { return !refusedWrite || *refusedWrite != writes.size(); }

    // The exposure a frame reports: the manual value, or with automatic
    // exposure its upper limit (the dark scene of a test drives it there).
    std::uint32_t currentExposureUs() const
    {
        if (autoExposure)
            return (controlBlock[3] | (controlBlock[4] << 8)) * 100u;
        return manualExposure;
    }

    std::uint16_t exposureLines(std::uint32_t exposureUs) const
    {
        const std::uint32_t lineUnits = deviceInfo[14] | (deviceInfo[15] << 8);  // 100 ns
        // The device info can be replaced by a test, so a zero line length must not reach the
        // division.
        if (lineUnits == 0)
            return 0;
        // Ten units of 100 ns make a microsecond: 10000 µs at 250 units a line is 400 lines. The
        // 64-bit product cannot overflow, and the result is capped to fit two bytes.
        const std::uint64_t lines = std::uint64_t{exposureUs} * 10 / lineUnits;
        return static_cast<std::uint16_t>(std::min<std::uint64_t>(lines, 0xFFFF));
    }

    // An unknown control or a wrong size returns false and leaves data untouched.
    bool get(std::uint8_t control, std::uint8_t* data, std::uint16_t size)
    {
        if (control == deviceInfoControl && size == 32 && !failDeviceInfoGet) {
            Block b = deviceInfo;
            // The status goes into the copy only; the stored block keeps its own byte.
            b[statusByte] = status();
            std::memcpy(data, b.data(), size);
            return true;
        }
        if (control == dataWindowControl && size == 32) {
            // Each read moves the offset on, so the host reads an area as a run of blocks after
            // selecting and rewinding it.
            auto& mem = area();
            for (std::size_t i = 0; i < size; ++i) {
                const std::size_t at = transferOffset + i;
                data[i] = at < mem.size() ? mem[at] : 0;
                // Inverts one byte on its way to the host while the memory stays correct, as a
                // read-back error would look.
                if (readBackFlip && readBackFlip->first == (firmwareSelected ? 1u : 0u) && readBackFlip->second == at)
                    data[i] = static_cast<std::uint8_t>(~data[i]);
            }
            // Only a block that begins past the end is a fault; one that crosses the end is filled
            // up with zeros.
            if (transferOffset >= mem.size())
                transferFault = true;
            transferOffset += size;
            ++blocksTransferred;
            return true;
        }
        if (control == imageFormatControl && size == 32) {
            std::memcpy(data, imageFormat.data(), size);
            return true;
        }
        if (control == controlBlockControl && size == 32) {
            std::memcpy(data, controlBlock.data(), size);
            return true;
        }
        return false;
    }

    bool set(std::uint8_t control, const std::uint8_t* data, std::uint16_t size, Clock::time_point now)
    {
        if (control == commandControl && size == 1)
            return command(data[0], now);
        if (control == dataWindowControl && size == 32) {
            auto& mem = area();
            // As with reads, only a block that starts past the end is a fault; one that crosses it
            // is cut to what fits.
            if (transferOffset >= mem.size())
                transferFault = true;
            else
                std::memcpy(mem.data() + transferOffset, data, std::min<std::size_t>(size, mem.size() - transferOffset));
            transferOffset += size;
            ++blocksTransferred;
            return true;
        }
        if (control == imageFormatControl && size == 32) {
            // Only stored here; command 2 puts the format into use.
            std::memcpy(imageFormat.data(), data, size);
            return true;
        }
        if (control == controlBlockControl && size == 32) {
            std::memcpy(controlBlock.data(), data, size);
            return true;
        }
        if (control == manualExposureControl && size == 4) {
            // Low byte first: 10 27 00 00 is 10000 µs. The top byte is widened to unsigned before
            // the shift, which keeps it out of the sign bit of an int.
            manualExposure = static_cast<std::uint32_t>(data[0] | (data[1] << 8) | (data[2] << 16)) |
                             (static_cast<std::uint32_t>(data[3]) << 24);
            return true;
        }
        return false;
    }

    bool command(std::uint8_t code, Clock::time_point now)
    {
        switch (code) {
        case 2:  // reset: off the bus, back later with the selected format
            // Sessions opened before this compare their own generation with this one and find
            // their device gone; the streaming session and the holder lapse the same way.
            ++generation;
            backOnBusAt = now + resetAbsence;
            // Memory contents, control blocks and the manual exposure survive the reset; the
            // transfer state below does not.
            streamFormatIndex = imageFormat[0];
            firmwareSelected = false;
            transferOffset = 0;
            blocksTransferred = 0;
            transferFault = false;
            triggers.clear();
            // A delivery thread waiting for a frame must wake to see that its device is gone, and
            // end.
            wake.notify_all();
            return true;
        // Selects the area only. The offset stays where it was until command 6 rewinds it.
        case 3:
        case 4:
            firmwareSelected = code == 4;
            return true;
        case 6:
            // Rewinding also clears a transfer fault, so a host can start a transfer afresh
            // without a reset.
            transferOffset = 0;
            blocksTransferred = 0;
            transferFault = false;
            return true;
        default:
            return false;
        }
    }

    mutable std::mutex cameraMutex;  // everything below
    std::condition_variable wake;    // triggers, stops and resets for the delivery thread

    std::vector<std::string> paths;
    Block deviceInfo{};
    Block imageFormat{};
    Block controlBlock{};
    std::uint32_t manualExposure = 10000;
    bool autoExposure = false;
    std::uint32_t frameInterval = 33333;
    std::vector<std::uint8_t> nvram;
    std::vector<std::uint8_t> firmware;
    bool firmwareSelected = false;
    std::size_t transferOffset = 0;
    unsigned blocksTransferred = 0;
    bool transferFault = false;
    std::uint8_t streamFormatIndex = 0;

    // Each reset starts a generation; a backend opened in an earlier one
    // has lost its device.
    std::uint64_t generation = 1;
    Clock::time_point backOnBusAt{};
    std::chrono::milliseconds resetAbsence{200};
    std::chrono::milliseconds frameDelay = SimCameraBackend::triggerDelay;
    bool keepSinkTimes = false;
    std::vector<std::uint64_t> sinkTimes;  // ns each sink call took
    std::string lastOpenedPath;
    // Compared with other session pointers but not dereferenced. A session clears it in stop,
    // which its destructor reaches through close.
    const Session* streamingSession = nullptr;
    std::uint64_t streamingGeneration = 0;  // of streamingSession's open

    std::deque<Trigger> triggers;
    SimCameraBackend::FrameSource source;
    bool freeRunning = false;
    std::uint64_t delivered = 0;
    // Triggers that came while no live session streamed; those a reset drops from the queue are
    // not counted here.
    std::uint64_t lostTriggers = 0;
    unsigned stopsWaiting = 0;  // backends' stops joining their delivery threads
    // Read by frame consumers inside the callback, without the lock.
    std::atomic<std::uint64_t> currentDueNs{0};
    std::atomic<std::uint64_t> currentHandoverNs{0};
    std::atomic<const std::uint8_t*> currentBuffer{nullptr};

    std::vector<SimExtensionCall> log;
    // Grows for the camera's whole life, failed writes included, since refusedWrite is an index
    // into it. The extension log can be cleared, this cannot.
    std::vector<SimControlWrite> writes;
    std::uint64_t backendsMade = 0;
    std::uint64_t holderNumber = 0;      // of the session holding the camera for sole use
    std::uint64_t holderGeneration = 0;  // of its open
    std::uint64_t refusedOpens = 0;
    std::optional<std::size_t> refusedWrite;

    // Faults set by a test from here on; a reset does not clear them.
    std::optional<unsigned> statusFaultAfter;
    bool failDeviceInfoGet = false;
    std::optional<std::pair<unsigned, std::size_t>> readBackFlip;
    bool stall = false;
    std::size_t shortBy = 0;
    bool failExposureRange = false;
    bool failGainRange = false;
};

// One open of the camera: the platform backend that a VideoGraph drives.
class SimCameraBackend::Session final : public platform::VideoBackend {
public:
    Session(std::shared_ptr<Camera> c, std::uint64_t n, Access a) : camera(std::move(c)), number(n), access(a) {}
    // Joins the delivery thread, which uses this object's buffers, before they are destroyed.
    ~Session() override { close(); }

    std::vector<platform::CaptureDeviceEntry> listDevices() override
    {
        std::lock_guard<std::mutex> lock(camera->cameraMutex);
        std::vector<platform::CaptureDeviceEntry> entries;
        // During a reset's absence the list is empty, as for an unplugged device.
        if (camera->present(Clock::now())) {
            for (const auto& p : camera->paths)
                entries.push_back({p});
        }
        return entries;
    }

    platform::OpenResult open(const std::string& path) override
    {
        // Before the lock, because close takes the same mutex. It also gives up this session's own
        // hold, so reopening does not find itself busy.
        close();
        std::lock_guard<std::mutex> lock(camera->cameraMutex);
        if (!camera->present(Clock::now()) ||
            std::find(camera->paths.begin(), camera->paths.end(), path) == camera->paths.end())
            return platform::OpenResult::failed;
        // Only a sole open is checked against the holder; the other kind of access opens beside
        // it.
        if (access == Access::sole) {
            if (camera->currentHolder() != 0) {
                ++camera->refusedOpens;
                return platform::OpenResult::busy;
            }
            camera->holderNumber = number;
            camera->holderGeneration = camera->generation;
        }
        // Taking over the present generation is what makes alive() true until the next reset.
        generation = camera->generation;
        camera->lastOpenedPath = path;
        return platform::OpenResult::opened;
    }

    void close() override
    {
        // The delivery thread needs the mutex to finish, so it is joined before the lock is taken.
        stop();
        std::lock_guard<std::mutex> lock(camera->cameraMutex);
        // Leaves the hold of another session alone.
        if (camera->holderNumber == number)
            camera->holderNumber = 0;
        generation = 0;
    }

    bool exposureRange(platform::ControlRange& range) override
    {
        std::lock_guard<std::mutex> lock(camera->cameraMutex);
        if (!alive() || camera->failExposureRange)
            return false;
        range = {1, 10000, 1, 250};
        return true;
    }

    bool gainRange(platform::ControlRange& range) override
    {
        std::lock_guard<std::mutex> lock(camera->cameraMutex);
        if (!alive() || camera->failGainRange)
            return false;
        range = {0, 255, 1, 32};
        return true;
    }

    bool frameSize(std::uint16_t& height, std::uint16_t& width) override
    {
        std::lock_guard<std::mutex> lock(camera->cameraMutex);
        if (!alive())
            return false;
        // The format in use, not the last written one. The width counts samples, so a raw format
        // of width 320 carries 640 pixels a row.
        const auto& f = streamFormatOf(camera->streamFormatIndex);
        height = f.height;
        width = f.width;
        return true;
    }

    platform::IntervalResult setFrameInterval(std::uint32_t intervalUs) override
    {
        std::lock_guard<std::mutex> lock(camera->cameraMutex);
        auto result = platform::IntervalResult::getFailed;
        if (alive()) {
            // A lost device reports getFailed; a live one that refuses the write, or is given an
            // interval of 0, reports setFailed.
            result = platform::IntervalResult::setFailed;
            if (intervalUs != 0 && camera->takesNextWrite()) {
                camera->frameInterval = intervalUs;
                result = platform::IntervalResult::set;
            }
        }
        // Recorded whatever the result, which keeps the write index that takesNextWrite relies on
        // in step.
        camera->writes.push_back(
            {number, SimControlWrite::Kind::frameInterval, 0, intervalUs, {}, result == platform::IntervalResult::set});
        return result;
    }

    bool setAutoExposureMode(bool on) override
    {
        std::lock_guard<std::mutex> lock(camera->cameraMutex);
        const bool ok = alive() && camera->takesNextWrite();
        if (ok)
            camera->autoExposure = on;
        camera->writes.push_back({number, SimControlWrite::Kind::autoExposureMode, 0, on ? 1u : 0u, {}, ok});
        return ok;
    }

    bool getExtension(std::uint8_t control, std::uint8_t* data, std::uint16_t size) override
    {
        std::lock_guard<std::mutex> lock(camera->cameraMutex);
        const bool ok = alive() && camera->get(control, data, size);
        SimExtensionCall call{false, control, {}, ok};
        // Data is logged only on success, since a failed read has not filled it.
        if (ok)
            call.data.assign(data, data + size);
        camera->log.push_back(std::move(call));
        return ok;
    }

    bool setExtension(std::uint8_t control, const std::uint8_t* data, std::uint16_t size) override
    {
        std::lock_guard<std::mutex> lock(camera->cameraMutex);
        // The refusal is checked before set runs, so a refused write leaves the camera as it was.
        const bool ok = alive() && camera->takesNextWrite() && camera->set(control, data, size, Clock::now());
        std::vector<std::uint8_t> bytes(data, data + size);
        camera->log.push_back({true, control, bytes, ok});
        camera->writes.push_back({number, SimControlWrite::Kind::extension, control, 0, std::move(bytes), ok});
        return ok;
    }

    platform::StartResult start(platform::FrameSink& sink) override
    {
        std::unique_lock<std::mutex> lock(camera->cameraMutex);
        // One session streams at a time. This session's own running stream gets past here and is
        // answered below as already started.
        if (!alive() || (camera->streamingNow() && camera->streamingSession != this))
            return platform::StartResult::buffersFailed;
        if (delivery.joinable())
            return platform::StartResult::started;
        const auto& format = streamFormatOf(camera->streamFormatIndex);
        buffers.assign(frameBufferCount, std::vector<std::uint8_t>(frameBytes(format), 0));
        rowLength = rowBytes(format);
        rowCount = format.height;
        stopRequested = false;
        // The lock is held until start returns, so the new thread, which takes it first, sees the
        // buffers and this registration complete.
        camera->streamingSession = this;
        camera->streamingGeneration = generation;
        // Triggers left from an earlier stream must not give frames in this one.
        camera->triggers.clear();
        try {
            delivery = std::thread([this, &sink] { deliverFrames(sink); });
        } catch (const std::system_error&) {
            // Without a thread there is no stream, so other sessions may start again.
            camera->streamingSession = nullptr;
            return platform::StartResult::streamFailed;
        }
        return platform::StartResult::started;
    }

    // Waits until the delivery thread has ended, so no sink call runs after it returns, except
    // when it is called from within the sink.
    bool stop() override
    {
        if (delivery.joinable()) {
            // Called from inside the sink: a thread cannot join itself, so the stop is refused and
            // the stream goes on.
            if (delivery.get_id() == std::this_thread::get_id())
                return false;
            {
                std::lock_guard<std::mutex> lock(camera->cameraMutex);
                // Set under the mutex, so the thread cannot miss the change between checking the
                // flag and starting to wait.
                stopRequested = true;
                ++camera->stopsWaiting;
                camera->wake.notify_all();
            }
            // Joined without the lock, which the thread takes again after a sink call.
            delivery.join();
            std::lock_guard<std::mutex> lock(camera->cameraMutex);
            --camera->stopsWaiting;
        }
        std::lock_guard<std::mutex> lock(camera->cameraMutex);
        if (camera->streamingSession == this)
            camera->streamingSession = nullptr;
        // False tells the caller that the device was lost to a reset; an already closed session
        // stops with true.
        return generation == 0 || alive();
    }

private:
    bool alive() const { return generation != 0 && generation == camera->generation; }

    // The loop holds the mutex except while it waits, fetches a picture or calls the sink, and
    // after each of these it looks at stopRequested and alive() again before the next frame.
    void deliverFrames(platform::FrameSink& sink)
    {
        std::unique_lock<std::mutex> lock(camera->cameraMutex);
        std::uint32_t sequence = 0;
        std::size_t next = 0;
        auto freeRunDue = Clock::now() + std::chrono::microseconds(camera->frameInterval);
        while (!stopRequested && alive()) {
            const bool freeRun = camera->freeRunning;
            std::optional<Clock::time_point> due;
            if (!camera->triggers.empty())
                due = camera->triggers.front().due;
            // The earlier of the two is due. On equal times the trigger goes first, and the
            // free-running frame follows in the next round.
            if (freeRun && (!due || freeRunDue < *due))
                due = freeRunDue;
            if (!due) {
                camera->wake.wait(lock);
                // The thread may have been idle for long, so free running starts one interval from
                // now rather than with overdue frames.
                freeRunDue = Clock::now() + std::chrono::microseconds(camera->frameInterval);
                continue;
            }
            if (Clock::now() < *due) {
                camera->wake.wait_until(lock, *due);
                // Everything is worked out anew after a wake, whether it came from the time, a new
                // trigger, a stop or a reset.
                continue;
            }
            std::uint32_t tick;
            bool triggered = false;
            if (!camera->triggers.empty() && camera->triggers.front().due == *due) {
                tick = camera->triggers.front().tick;
                camera->triggers.pop_front();
                triggered = true;
            } else {
                // Free-running frames carry their own count, from 0 at each start.
                tick = sequence++;
                // Added to the due time, not to the present, so small delays do not add up.
                freeRunDue += std::chrono::microseconds(camera->frameInterval);
                // A delivery that fell more than a frame behind does not
                // burst to catch up.
                if (freeRunDue < Clock::now())
                    freeRunDue = Clock::now() + std::chrono::microseconds(camera->frameInterval);
            }
            // The trigger is already used up, so a stalled camera drops its frames rather than
            // keeping them for later.
            if (camera->stall)
                continue;
            auto& buffer = buffers[next];
            std::uint32_t exposureUs = camera->currentExposureUs();
            if (triggered && camera->source) {
                // The picture may take a while to fetch: the controls stay free meanwhile.
                const auto source = camera->source;
                // The local copy keeps the function valid if setFrameSource replaces it meanwhile.
                lock.unlock();
                const auto taken = source(tick, buffer.data(), rowLength, rowCount);
                lock.lock();
                // A stop or reset may have come while the lock was off. The buffer index has not
                // moved, so the same buffer serves the next frame.
                if (!taken || stopRequested || !alive())
                    continue;
                exposureUs = *taken;
            } else {
                // Low byte first: tick 300 gives 2C 01 00 00. This also serves triggered frames
                // when no source is set.
                for (int i = 0; i < 4; ++i)
                    buffer[i] = static_cast<std::uint8_t>(tick >> (8 * i));
            }
            next = (next + 1) % buffers.size();
            const std::uint16_t lines = camera->exposureLines(exposureUs);
            // The exposure in lines lies at bytes 98 and 100 of the second row, high byte first:
            // 400 lines give 01 and 90. It is written after the source has run, so it overrides
            // the picture there.
            if (buffer.size() > rowLength + 100) {
                buffer[rowLength + 98] = static_cast<std::uint8_t>(lines >> 8);
                buffer[rowLength + 100] = static_cast<std::uint8_t>(lines & 0xFF);
            }
            // The limit keeps the subtraction from wrapping when more bytes are missing than the
            // frame has.
            const std::size_t count = buffer.size() - std::min(camera->shortBy, buffer.size());
            camera->currentDueNs = toNs(*due);
            camera->currentBuffer = buffer.data();
            ++camera->delivered;
            // The sink may call controls or trigger frames itself, which would deadlock with the
            // mutex held.
            lock.unlock();
            camera->currentHandoverNs = toNs(Clock::now());
            // A frame with nothing left does not reach the sink, though it has been counted as
            // delivered.
            if (count > 0)
                sink.onFrame(buffer.data(), count);
            const std::uint64_t returned = toNs(Clock::now());
            lock.lock();
            if (camera->keepSinkTimes)
                camera->sinkTimes.push_back(returned - camera->currentHandoverNs);
        }
    }

    std::shared_ptr<Camera> camera;
    const std::uint64_t number;
    const Access access;
    std::uint64_t generation = 0;  // 0 while closed
    std::thread delivery;
    bool stopRequested = false;    // guarded by the camera's mutex
    std::vector<std::vector<std::uint8_t>> buffers;
    std::size_t rowLength = 0;
    std::size_t rowCount = 0;
};

SimCameraBackend::SimCameraBackend(std::vector<std::string> paths)
    : camera(std::make_shared<Camera>(std::move(paths)))
{
}

SimCameraBackend::~SimCameraBackend() = default;

std::unique_ptr<platform::VideoBackend> SimCameraBackend::makeBackend(Access access)
{
    std::lock_guard<std::mutex> lock(camera->cameraMutex);
    // Numbers start at 1, because 0 stands for no holder.
    return std::make_unique<Session>(camera, ++camera->backendsMade, access);
}

void SimCameraBackend::triggerFrame(std::uint32_t tick)
{
    std::lock_guard<std::mutex> lock(camera->cameraMutex);
    if (!camera->streamingNow()) {
        ++camera->lostTriggers;
        return;
    }
    // Triggers are served in the order they were given: one queued after the delay was shortened
    // still waits behind the earlier ones.
    camera->triggers.push_back({tick, Clock::now() + camera->frameDelay});
    camera->wake.notify_all();
}

void SimCameraBackend::setFrameSource(FrameSource source)
{
    std::lock_guard<std::mutex> lock(camera->cameraMutex);
    camera->source = std::move(source);
}

void SimCameraBackend::setSinkTiming(bool on)
{
    std::lock_guard<std::mutex> lock(camera->cameraMutex);
    camera->keepSinkTimes = on;
    // Switching off keeps the times collected so far for takeSinkTimes.
    if (on)
        camera->sinkTimes.clear();
}

std::vector<std::uint64_t> SimCameraBackend::takeSinkTimes()
{
    std::lock_guard<std::mutex> lock(camera->cameraMutex);
    std::vector<std::uint64_t> taken;
    // Hands over the list and leaves an empty one, so each time is returned once.
    taken.swap(camera->sinkTimes);
    return taken;
}

void SimCameraBackend::setTriggerDelay(std::chrono::milliseconds delay)
{
    std::lock_guard<std::mutex> lock(camera->cameraMutex);
    // Applies to later triggers; the queued ones keep their due time.
    camera->frameDelay = delay;
}

void SimCameraBackend::setFreeRunning(bool on)
{
    std::lock_guard<std::mutex> lock(camera->cameraMutex);
    camera->freeRunning = on;
    // A thread with nothing due waits without a time limit and must be woken to see the change.
    camera->wake.notify_all();
}

void SimCameraBackend::storeNvramFile(std::span<const std::uint8_t> data)
{
    std::lock_guard<std::mutex> lock(camera->cameraMutex);
    auto& mem = camera->nvram;
    // The length field has two bytes and the header takes four, so longer data is cut.
    const std::size_t n = std::min<std::size_t>({data.size(), 0xFFFF, mem.size() - 4});
    mem[0] = 0xCD;
    mem[1] = 0xAB;
    // Low byte first: 300 bytes give a header of CD AB 2C 01. Memory after the data keeps its old
    // content.
    mem[2] = static_cast<std::uint8_t>(n & 0xFF);
    mem[3] = static_cast<std::uint8_t>(n >> 8);
    std::copy_n(data.begin(), n, mem.begin() + 4);
}

std::vector<std::uint8_t> SimCameraBackend::nvram() const
{
    std::lock_guard<std::mutex> lock(camera->cameraMutex);
    return camera->nvram;
}

std::vector<std::uint8_t> SimCameraBackend::firmware() const
{
    std::lock_guard<std::mutex> lock(camera->cameraMutex);
    return camera->firmware;
}

std::array<std::uint8_t, 32> SimCameraBackend::control(std::uint8_t number) const
{
    std::lock_guard<std::mutex> lock(camera->cameraMutex);
    switch (number) {
    case deviceInfoControl:
        // The stored block, without the status that a host's read would show.
        return camera->deviceInfo;
    case imageFormatControl:
        return camera->imageFormat;
    case controlBlockControl:
        return camera->controlBlock;
    default:
        return {};
    }
}

void SimCameraBackend::setControl(std::uint8_t number, const std::array<std::uint8_t, 32>& bytes)
{
    std::lock_guard<std::mutex> lock(camera->cameraMutex);
    switch (number) {
    case deviceInfoControl:
        camera->deviceInfo = bytes;
        break;
    case imageFormatControl:
        // As with a host's write, the stream changes only at the next reset.
        camera->imageFormat = bytes;
        break;
    case controlBlockControl:
        camera->controlBlock = bytes;
        break;
    default:
        break;
    }
}

std::uint32_t SimCameraBackend::manualExposureUs() const
{
    std::lock_guard<std::mutex> lock(camera->cameraMutex);
    return camera->manualExposure;
}

bool SimCameraBackend::autoExposureOn() const
{
    std::lock_guard<std::mutex> lock(camera->cameraMutex);
    return camera->autoExposure;
}

std::uint32_t SimCameraBackend::frameIntervalUs() const
{
    std::lock_guard<std::mutex> lock(camera->cameraMutex);
    return camera->frameInterval;
}

std::vector<SimExtensionCall> SimCameraBackend::extensionLog() const
{
    std::lock_guard<std::mutex> lock(camera->cameraMutex);
    return camera->log;
}

void SimCameraBackend::clearExtensionLog()
{
    std::lock_guard<std::mutex> lock(camera->cameraMutex);
    camera->log.clear();
}

std::vector<SimControlWrite> SimCameraBackend::controlWrites() const
{
    std::lock_guard<std::mutex> lock(camera->cameraMutex);
    return camera->writes;
}

std::uint64_t SimCameraBackend::holder() const
{
    std::lock_guard<std::mutex> lock(camera->cameraMutex);
    return camera->currentHolder();
}

std::uint64_t SimCameraBackend::refusedOpens() const
{
    std::lock_guard<std::mutex> lock(camera->cameraMutex);
    return camera->refusedOpens;
}

void SimCameraBackend::setRefusedWrite(std::optional<std::size_t> index)
{
    std::lock_guard<std::mutex> lock(camera->cameraMutex);
    // Counted over all writes since the camera was made; the size of controlWrites() is the index
    // of the next one.
    camera->refusedWrite = index;
}

bool SimCameraBackend::streaming() const
{
    std::lock_guard<std::mutex> lock(camera->cameraMutex);
    return camera->streamingNow();
}

bool SimCameraBackend::onBus() const
{
    std::lock_guard<std::mutex> lock(camera->cameraMutex);
    return camera->present(Clock::now());
}

std::string SimCameraBackend::openedPath() const
{
    std::lock_guard<std::mutex> lock(camera->cameraMutex);
    return camera->lastOpenedPath;
}

std::uint64_t SimCameraBackend::framesDelivered() const
{
    std::lock_guard<std::mutex> lock(camera->cameraMutex);
    return camera->delivered;
}

std::uint64_t SimCameraBackend::triggersLost() const
{
    std::lock_guard<std::mutex> lock(camera->cameraMutex);
    return camera->lostTriggers;
}

bool SimCameraBackend::stopWaitingForDelivery() const
{
    std::lock_guard<std::mutex> lock(camera->cameraMutex);
    // Lets a test inside the sink see that a stop has begun and is waiting for it to return.
    return camera->stopsWaiting > 0;
}

std::uint64_t SimCameraBackend::currentFrameDueNs() const
{
    // Atomic and read without the mutex. It belongs to the current frame only inside the sink;
    // afterwards it keeps the last frame's value.
    return camera->currentDueNs;
}

std::uint64_t SimCameraBackend::currentFrameHandoverNs() const
{
    return camera->currentHandoverNs;
}

const std::uint8_t* SimCameraBackend::currentFrameBuffer() const
{
    // Points into the streaming session's buffers, which go away when that session starts again or
    // is destroyed.
    return camera->currentBuffer;
}

void SimCameraBackend::setStatusFaultAfterBlock(std::optional<unsigned> block)
{
    std::lock_guard<std::mutex> lock(camera->cameraMutex);
    camera->statusFaultAfter = block;
}

void SimCameraBackend::setFailDeviceInfoGet(bool fail)
{
    std::lock_guard<std::mutex> lock(camera->cameraMutex);
    camera->failDeviceInfoGet = fail;
}

void SimCameraBackend::setReadBackFlip(std::optional<std::pair<unsigned, std::size_t>> areaAndOffset)
{
    std::lock_guard<std::mutex> lock(camera->cameraMutex);
    // The first value selects the area, 0 for nvram and 1 for firmware; the second is the byte
    // offset in it.
    camera->readBackFlip = areaAndOffset;
}

void SimCameraBackend::setStall(bool on)
{
    std::lock_guard<std::mutex> lock(camera->cameraMutex);
    camera->stall = on;
}

void SimCameraBackend::setShortFrames(std::size_t missingBytes)
{
    std::lock_guard<std::mutex> lock(camera->cameraMutex);
    camera->shortBy = missingBytes;
}

void SimCameraBackend::setFailExposureRange(bool fail)
{
    std::lock_guard<std::mutex> lock(camera->cameraMutex);
    camera->failExposureRange = fail;
}

void SimCameraBackend::setFailGainRange(bool fail)
{
    std::lock_guard<std::mutex> lock(camera->cameraMutex);
    camera->failGainRange = fail;
}

void SimCameraBackend::setResetAbsence(std::chrono::milliseconds absence)
{
    std::lock_guard<std::mutex> lock(camera->cameraMutex);
    // Used by the next reset; an absence already running keeps its end.
    camera->resetAbsence = absence;
}

} // namespace kxtools
