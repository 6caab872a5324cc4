#pragma once
// Text files a user edited on another system: Windows editors and scripts
// often save UTF-8 with a byte-order mark (EF BB BF) before the text, or
// "Unicode", which is UTF-16. Every reader of a text file that a user may
// have written looks at its start here right after opening it, so that a
// file with the mark reads exactly as the same file without it, and UTF-16
// text is refused with its reason rather than read as garbage.
#include <istream>
#include <system_error>

namespace platform {

enum class TextStart {
    plain,     // no mark: the stream stands where it stood
    utf8Mark,  // a UTF-8 mark, now read past
    utf16,     // a UTF-16 mark (FF FE or FE FF): nothing a reader takes
};

// Why a UTF-16 file is not read.
inline constexpr const char* utf16Reason = "UTF-16 text; save it as UTF-8";

// The same reason as an error code, for readers that report one; its
// message is utf16Reason.
std::error_code utf16Error();

// Reads past a UTF-8 mark at the stream's position and consumes nothing
// else. The mark is told from the bytes the stream has buffered, which for
// a file just opened hold its start; a stream that cannot be read is left
// for the reader's own first read to meet the failure as it always did.
TextStart skipByteOrderMark(std::istream& in);

} // namespace platform
