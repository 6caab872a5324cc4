#include "platform/SystemError.h"

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// The GNU and the XSI strerror_r differ in their result; both overloads take
// the same arguments.
[[maybe_unused]] const char* errorTextOf(int result, const char* buffer)
{
    return result == 0 ? buffer : "";
}
[[maybe_unused]] const char* errorTextOf(const char* result, const char*)
{
    return result;
}

} // namespace

std::string getLastErrorText()
{
    const int code = errno;
    char buffer[1024] = {};
    return errorTextOf(strerror_r(code, buffer, sizeof buffer), buffer);
}

void setLastError(int code)
{
    errno = code;
}

OpenFailure lastOpenFailure()
{
    return openFailureOf(errno);
}

OpenFailure openFailureOf(int code)
{
    switch (code) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENOTDIR:
    case ECONNREFUSED:  // a local socket nobody serves
        return OpenFailure::absent;
    case EBUSY:
    case EWOULDBLOCK:
        return OpenFailure::busy;
    default:
        return OpenFailure::fault;
    }
}

} // namespace platform
