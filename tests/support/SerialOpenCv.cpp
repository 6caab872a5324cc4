// Linked into every test program of the ThreadSanitizer build: OpenCV runs
// its parallel loops on the calling thread. Its pool runs on libtbb, which is
// not instrumented, so the sanitizer would not see the pool's hand-overs and
// would take a buffer allocated on one of its threads and freed on another
// for a race. Without the pool an OpenCV call is plain code of the thread
// that makes it, and a race on a buffer it reads is reported like any other.
#include <opencv2/core/utility.hpp>

namespace {

struct SerialOpenCv {
    SerialOpenCv() { cv::setNumThreads(0); }
} serialOpenCv;

} // namespace
