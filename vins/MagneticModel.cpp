#include "vins/MagneticModel.h"

#include <charconv>
#include <cmath>
#include <iostream>
#include <string_view>

namespace geomag {

namespace {

// Longer lines keep their first part; the rest up to the line end is dropped,
// so a long line never splits into two and a file without line ends never
// grows a string without bound.
constexpr std::size_t maxLineLength = 1023;

// The COF degree count ends at the first degree above this (the end lines of
// nines); anything above maxModelDegree is refused afterwards.
constexpr long long maxCountedDegree = 99998;

bool readLine(std::istream& in, std::string& line)
{
    line.clear();
    bool any = false;
    for (int c = in.get(); c != std::char_traits<char>::eof(); c = in.get()) {
        any = true;
        if (c == '\n')
            break;
        if (line.size() < maxLineLength)
            line.push_back(static_cast<char>(c));
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return any;
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && isSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

// Splits off the next whitespace-separated token; empty at the end.
std::string_view nextToken(std::string_view& rest)
{
    while (!rest.empty() && isSpace(rest.front()))
        rest.remove_prefix(1);
    std::size_t n = 0;
    while (n < rest.size() && !isSpace(rest[n]))
        ++n;
    const std::string_view token = rest.substr(0, n);
    rest.remove_prefix(n);
    return token;
}

enum class IntResult { ok, notInteger, outOfRange };

// An optionally signed run of digits at the start of text; `whole` also
// requires that nothing follows it.
IntResult parseInteger(std::string_view text, long long& value, bool whole)
{
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-')
            return IntResult::notInteger;
    }
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec == std::errc::invalid_argument)
        return IntResult::notInteger;
    if (whole && ptr != end) {
        // a well-formed integer too long for the type still counts as out of range
        return ec == std::errc::result_out_of_range ? IntResult::outOfRange : IntResult::notInteger;
    }
    return ec == std::errc::result_out_of_range ? IntResult::outOfRange : IntResult::ok;
}

bool parseWholeInt(std::string_view text, int& value)
{
    long long v = 0;
    if (parseInteger(trim(text), v, true) != IntResult::ok || v < -1000000 || v > 1000000)
        return false;
    value = static_cast<int>(v);
    return true;
}

bool parseFinite(std::string_view text, double& value)
{
    text = trim(text);
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-')
            return false;
    }
    const char* end = text.data() + text.size();
    double v = 0.0;
    const auto [ptr, ec] = std::from_chars(text.data(), end, v);
    if (ec != std::errc() || ptr != end || !std::isfinite(v))
        return false;
    value = v;
    return true;
}

std::string boundedName(std::string_view name)
{
    return std::string(name.substr(0, maxModelNameLength));
}

// Stores one coefficient set when its degree and order fit the model.
void store(MagneticModel& model, int n, int m, const double (&values)[4])
{
    if (n < 1 || n > model.nMax || m < 0 || m > n)
        return;
    const int i = MagneticModel::index(n, m);
    model.g[i] = values[0];
    model.h[i] = values[1];
    model.gDot[i] = values[2];
    model.hDot[i] = values[3];
}

// The largest first integer of the lines after the header, up to the first line
// that does not start with one or whose value exceeds maxCountedDegree.
long long countCofDegree(std::istream& in)
{
    long long nMax = 0;
    std::string line;
    while (readLine(in, line)) {
        std::string_view rest = line;
        long long n = 0;
        if (parseInteger(nextToken(rest), n, false) != IntResult::ok || n > maxCountedDegree)
            break;
        if (n > nMax)
            nMax = n;
    }
    return nMax;
}

} // namespace

MagneticModel::MagneticModel(int degree)
    : nMax(degree), nMaxSecVar(degree)
{
    const std::size_t entries = static_cast<std::size_t>(degree * (degree + 3) / 2 + 1);
    g.assign(entries, 0.0);
    h.assign(entries, 0.0);
    gDot.assign(entries, 0.0);
    hDot.assign(entries, 0.0);
}

std::optional<MagneticModel> readCofModel(std::istream& in)
{
    const std::istream::pos_type start = in.tellg();
    std::string header;
    if (!readLine(in, header))
        return std::nullopt;
    std::string_view rest = header;
    double epoch = 0.0;
    if (!parseFinite(nextToken(rest), epoch))
        return std::nullopt;
    const std::string name = boundedName(nextToken(rest));

    const long long nMax = countCofDegree(in);
    if (nMax < 1 || nMax > maxModelDegree)
        return std::nullopt;

    // Second pass over the same stream: the count above bounds the arrays.
    in.clear();
    in.seekg(start);
    std::string line;
    readLine(in, line);

    MagneticModel model(static_cast<int>(nMax));
    model.epoch = epoch;
    model.modelName = name;
    model.coefficientEndDate = epoch + 5.0;
    while (readLine(in, line)) {
        if (line.compare(0, 4, "9999") == 0)
            break;
        std::string_view fields = line;
        int n = 0, m = 0;
        double values[4];
        if (!parseWholeInt(nextToken(fields), n) || !parseWholeInt(nextToken(fields), m))
            continue;
        bool complete = true;
        for (double& v : values)
            complete = complete && parseFinite(nextToken(fields), v);
        if (complete)
            store(model, n, m, values);
    }
    return model;
}

std::optional<MagneticModel> readShdfModel(std::istream& in)
{
    struct Header {
        int headers = 0;
        double epoch = 0.0;
        bool hasEpoch = false;
        int degree = 0;
        int secVarDegree = -1;
        double endYear = 0.0;
        bool hasEndYear = false;
        std::string name;
    } header;
    std::optional<MagneticModel> model;

    // Builds the model from the header once the coefficients start; false when
    // the header cannot describe a model.
    const auto allocate = [&]() {
        if (model)
            return true;
        if (!header.hasEpoch || header.degree < 1 || header.degree > maxModelDegree)
            return false;
        model.emplace(header.degree);
        model->epoch = header.epoch;
        model->modelName = header.name;
        if (header.secVarDegree >= 0 && header.secVarDegree < header.degree)
            model->nMaxSecVar = header.secVarDegree;
        model->coefficientEndDate = header.hasEndYear ? header.endYear : header.epoch + 5.0;
        return true;
    };

    std::string line;
    while (readLine(in, line)) {
        const std::string_view text = trim(line);
        if (text.empty() || text.front() == '#')
            continue;
        if (text.front() == '%') {
            std::string_view body = text.substr(1);
            if (body.substr(0, 4) == "SHDF") {
                if (++header.headers > 1) {
                    std::cerr << "Header limit exceeded - too many models in model file. (" << header.headers
                              << ")" << std::endl;
                    break;
                }
                continue;
            }
            if (model)
                continue; // keys after the coefficients began change nothing
            const std::size_t colon = body.find(':');
            if (colon == std::string_view::npos)
                continue;
            const std::string_view key = trim(body.substr(0, colon));
            const std::string_view value = trim(body.substr(colon + 1));
            if (key == "ModelName") {
                std::string_view rest = value;
                header.name = boundedName(nextToken(rest));
            } else if (key == "Epoch") {
                header.hasEpoch = parseFinite(value, header.epoch);
            } else if (key == "IntStaticDeg") {
                if (!parseWholeInt(value, header.degree))
                    header.degree = 0;
            } else if (key == "IntSecVarDeg") {
                if (!parseWholeInt(value, header.secVarDegree))
                    header.secVarDegree = -1;
            } else if (key == "ModelEndYear") {
                header.hasEndYear = parseFinite(value, header.endYear);
            }
            continue;
        }
        if (!allocate())
            return std::nullopt;
        // "I,n,m,g,h,gDot,hDot"; external coefficients ("E") are not used
        std::string_view fields[7];
        std::string_view rest = text;
        int count = 0;
        while (count < 7) {
            const std::size_t comma = rest.find(',');
            fields[count++] = trim(rest.substr(0, comma));
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
        if (count != 7 || fields[0] != "I")
            continue;
        int n = 0, m = 0;
        double values[4];
        if (!parseWholeInt(fields[1], n) || !parseWholeInt(fields[2], m))
            continue;
        bool complete = true;
        for (int k = 0; k < 4; ++k)
            complete = complete && parseFinite(fields[3 + k], values[k]);
        if (complete)
            store(*model, n, m, values);
    }
    if (!allocate())
        return std::nullopt;
    return model;
}

MagneticModel modelAtDate(const MagneticModel& model, double decimalYear)
{
    MagneticModel at = model;
    const double dt = decimalYear - model.epoch;
    for (int n = 1; n <= model.nMaxSecVar; ++n) {
        for (int m = 0; m <= n; ++m) {
            const int i = MagneticModel::index(n, m);
            at.g[i] = model.g[i] + dt * model.gDot[i];
            at.h[i] = model.h[i] + dt * model.hDot[i];
        }
    }
    return at;
}

} // namespace geomag
