#include "platform/TextEncoding.h"

#include <algorithm>
#include <exception>
#include <string>

namespace platform {
namespace {

class TextEncodingCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "text encoding"; }
    std::string message(int) const override { return utf16Reason; }
};

bool isUtf8Mark(const unsigned char* start, std::streamsize size)
{
    return size == 3 && start[0] == 0xEF && start[1] == 0xBB && start[2] == 0xBF;
}

bool isUtf16Mark(const unsigned char* start, std::streamsize size)
{
    return size >= 2 && ((start[0] == 0xFF && start[1] == 0xFE) || (start[0] == 0xFE && start[1] == 0xFF));
}

} // namespace

std::error_code utf16Error()
{
    static const TextEncodingCategory category;
    return {1, category};
}

TextStart skipByteOrderMark(std::istream& in)
{
    using Traits = std::istream::traits_type;
    std::streambuf* buffer = in.rdbuf();
    if (buffer == nullptr)
        return TextStart::plain;
    unsigned char start[3] = {};
    std::streamsize seen = 0;
    try {
        // The first look fills the buffer; the bytes looked at below lie in
        // it, so taking them never reads the file and putting them back
        // always succeeds.
        if (Traits::eq_int_type(buffer->sgetc(), Traits::eof()))
            return TextStart::plain;
        const std::streamsize available = std::min<std::streamsize>(buffer->in_avail(), 3);
        for (; seen < available; ++seen)
            start[seen] = static_cast<unsigned char>(Traits::to_char_type(buffer->sbumpc()));
        for (std::streamsize i = seen; i > 0; --i)
            buffer->sputbackc(static_cast<char>(start[i - 1]));
    } catch (const std::exception&) {
        // A file stream's read failure (a folder) throws from its buffer;
        // the reader's first read meets it again and reports it.
        return TextStart::plain;
    }
    if (isUtf8Mark(start, seen)) {
        buffer->sbumpc();
        buffer->sbumpc();
        buffer->sbumpc();
        return TextStart::utf8Mark;
    }
    return isUtf16Mark(start, seen) ? TextStart::utf16 : TextStart::plain;
}

} // namespace platform
