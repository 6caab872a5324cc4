// A race that the ThreadSanitizer suppressions must never hide: one thread
// writes a buffer of this program while another hands the same buffer to
// cv::blur, with nothing ordering the two (the flag between them is relaxed,
// which orders nothing for the sanitizer). OpenCV is not instrumented, but
// the sanitizer sees its copies of the buffer's rows through the copy
// function it intercepts, so the race is reported unless a suppression
// names a frame of either stack.
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

std::vector<unsigned char> pixels(64 * 64);
std::atomic<bool> written{false};

__attribute__((noinline)) void writePixels()
{
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<unsigned char>(i);
    written.store(true, std::memory_order_relaxed);
}

__attribute__((noinline)) void blurPixels()
{
    // Read only after the writes, so the report does not hang on timing.
    while (!written.load(std::memory_order_relaxed))
        std::this_thread::yield();
    const cv::Mat image(64, 64, CV_8UC1, pixels.data());
    cv::Mat blurred;
    cv::blur(image, blurred, cv::Size(3, 3));
}

} // namespace

int main()
{
    std::thread reader(blurPixels);
    std::thread writer(writePixels);
    writer.join();
    reader.join();
    std::puts("no race reported");
    return 0;
}
