#include "model/fiducial/PseFile.h"

#include "model/areas/ModelTables.h"
#include "platform/TextEncoding.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

constexpr int endOfFile = std::char_traits<char>::eof();

// Longest number text taken; a longer one ends its line like any text that is
// not a number. 1100 characters hold every decimal a double needs.
constexpr std::size_t maxNumberLength = 1100;

bool isDigit(int c) { return c >= '0' && c <= '9'; }

// White space of the classic locale, without the line feed that ends a line.
bool isBlank(int c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// Streams one file line by line through its stream buffer.
class LineScanner {
public:
    explicit LineScanner(std::streambuf& buffer) : in(buffer) {}

    bool atEnd() { return in.sgetc() == endOfFile; }
    int peek() { return in.sgetc(); }

    // Consumes the rest of the line and its line feed.
    void skipLine()
    {
        for (int c = in.sbumpc(); c != endOfFile && c != '\n'; c = in.sbumpc()) {
        }
    }

    // Reads up to `count` numbers of the current line into `values`, leaving
    // the line's end unread. Returns how many were read.
    int readNumbers(double* values, int count)
    {
        int n = 0;
        while (n < count) {
            while (isBlank(in.sgetc()))
                in.sbumpc();
            if (!readNumber(values[n]))
                break;
            ++n;
        }
        return n;
    }

private:
    // Takes the characters the stream extraction of a double takes (sign,
    // leading zeros folded to one, digits, one point, an exponent after a
    // digit with its optional sign) and converts them like strtod in the
    // classic locale. False when they do not form a number in range.
    bool readNumber(double& value)
    {
        text.clear();
        bool tooLong = false;
        auto take = [&](char c) {
            if (text.size() < maxNumberLength)
                text.push_back(c);
            else
                tooLong = true;
            in.sbumpc();
        };

        int c = in.sgetc();
        bool negative = false;
        if (c == '+' || c == '-') {
            negative = c == '-';
            in.sbumpc();     // the sign is not part of the converted text
            c = in.sgetc();
        }
        bool mantissa = false;
        if (c == '0') {
            mantissa = true;
            take('0');
            while (in.sgetc() == '0')
                in.sbumpc();
        }
        bool point = false;
        bool exponent = false;
        for (c = in.sgetc(); c != endOfFile; c = in.sgetc()) {
            if (isDigit(c)) {
                mantissa = true;
                take(static_cast<char>(c));
            } else if (c == '.' && !point && !exponent) {
                point = true;
                take('.');
            } else if ((c == 'e' || c == 'E') && !exponent && mantissa) {
                exponent = true;
                take('e');
                c = in.sgetc();
                if (c == '+' || c == '-')
                    take(static_cast<char>(c));
            } else {
                break;
            }
        }
        if (tooLong || text.empty())
            return false;

        const char* first = text.data();
        const char* last = first + text.size();
        double parsed = 0.0;
        const auto result = std::from_chars(first, last, parsed, std::chars_format::general);
        if (result.ptr != last)
            return false;
        if (result.ec == std::errc::result_out_of_range) {
            // strtod flushes a value below the smallest subnormal to zero and
            // the extraction keeps it; an overflow fails the extraction.
            if (decimalOrder() > 0)
                return false;
            parsed = 0.0;
        } else if (result.ec != std::errc()) {
            return false;
        }
        value = negative ? -parsed : parsed;
        return true;
    }

    // Position of the first significant digit relative to the decimal point
    // (1 for "1.0", 0 for "0.1", -1 for "0.01"), exponent included.
    long long decimalOrder() const
    {
        const std::size_t e = text.find('e');
        const std::string_view mantissa(text.data(), e == std::string::npos ? text.size() : e);
        long long exponentValue = 0;
        if (e != std::string::npos) {
            std::size_t i = e + 1;
            bool negative = false;
            if (i < text.size() && (text[i] == '+' || text[i] == '-'))
                negative = text[i++] == '-';
            for (; i < text.size(); ++i)
                exponentValue = std::min<long long>(exponentValue * 10 + (text[i] - '0'), 1'000'000'000);
            if (negative)
                exponentValue = -exponentValue;
        }
        const std::size_t pointAt = std::min(mantissa.find('.'), mantissa.size());
        const std::size_t firstSignificant = mantissa.find_first_of("123456789");
        if (firstSignificant == std::string_view::npos)
            return -1;
        const long long order = firstSignificant < pointAt
                                    ? static_cast<long long>(pointAt - firstSignificant)
                                    : -static_cast<long long>(firstSignificant - pointAt - 1);
        return order + exponentValue;
    }

    std::streambuf& in;
    std::string text;
};

} // namespace

std::error_code readPseFile(const std::string& path, double* table, int records)
{
    std::fill_n(table, static_cast<std::size_t>(records) * pseParameterCount, 0.0);
    errno = 0;
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) {
        // The stream opens through the C library, which leaves its reason in
        // errno; a library that did not is still told apart from success.
        return {errno != 0 ? errno : EIO, std::generic_category()};
    }
    // A folder opens like a file here and then reads as empty.
    std::error_code statusError;
    if (std::filesystem::is_directory(path, statusError))
        return std::make_error_code(std::errc::is_a_directory);
    if (platform::skipByteOrderMark(file) == platform::TextStart::utf16)
        return platform::utf16Error();
    LineScanner scanner(*file.rdbuf());
    double values[pseParameterCount];
    for (int record = 0; record < records && !scanner.atEnd();) {
        if (scanner.peek() == '#') {
            scanner.skipLine();
            continue;
        }
        std::fill_n(values, pseParameterCount, 0.0);
        scanner.readNumbers(values, pseParameterCount);
        scanner.skipLine();
        for (int p = 0; p < pseParameterCount; ++p)
            table[record + records * p] = values[p];
        ++record;
    }
    return {};
}

std::string ConstellationLoad::missingReason() const
{
    if (error)
        return error.message();
    return points == 0 ? "no fiducial in it" : "";
}

ConstellationLoad readConstellationFile(const std::string& path, double* table, int records)
{
    ConstellationLoad load;
    load.error = readPseFile(path, table, records);
    const double* identifiers = table + static_cast<std::ptrdiff_t>(records) * pseIdentifier;
    load.points = static_cast<int>(
        std::count_if(identifiers, identifiers + records, [](double id) { return id != 0.0; }));
    return load;
}
