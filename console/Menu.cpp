/*
 * Draws numbered text menus and reads typed answers through the one shared stream pair that io()
 * returns. A menu loops over print, read a line, parse a number and run the chosen item, which may
 * be a nested menu or a stored action. The prompts build their text from the current value and
 * change that value only when an answer is accepted. Stream state carries meaning between calls: a
 * menu leaves end-of-file set for inputEnded(), while the prompts clear it on return.
 */
#include "console/Menu.h"

#include "platform/Signals.h"
#include "platform/Terminal.h"

#include <iomanip>
#include <iostream>
#include <sstream>

namespace KxUtil::Console {

namespace {

constexpr char cancelChar = '\x04';

enum class ReadResult { Line, Cancel };

// One line; end of input, a read error or a code-4 character cancel.
ReadResult readLine(std::string& line)
{
    std::istream& in = *io().in;
    // Error bits left by an earlier read would make getline fail at once without reading.
    in.clear();
    if (!std::getline(in, line))
        return ReadResult::Cancel;
    if (line.find(cancelChar) != std::string::npos)
        return ReadResult::Cancel;
    // With CRLF input, "y\r" would not match "y", and a bare Enter would not count as empty and
    // keep the default.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return ReadResult::Line;
}

// Leading blanks skipped, anything after the number ignored.
template <typename N>
bool parseLeading(const std::string& line, N& out)
{
    std::istringstream s(line);
    s >> out;
    return !s.fail();
}

// Skips blanks, then reads digits up to the first other character, so "12abc" gives 12. No digits,
// or a value above limit, returns false and leaves out untouched.
bool parseUnsigned(const std::string& line, std::uint64_t limit, std::uint64_t& out)
{
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    std::uint64_t v = 0;
    std::size_t digits = 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
        v = v * 10 + static_cast<unsigned>(line[i] - '0');
        // Checked at each digit: with limit 255, "256" goes 2, 25, 256 and is refused. Stopping
        // here also keeps v from overflowing on long input, given limits of at most 32 bits.
        if (v > limit)
            return false;
        ++i;
        ++digits;
    }
    if (digits == 0)
        return false;
    out = v;
    return true;
}

void writePrompt(const std::string& prompt)
{
    *io().out << prompt << std::flush;
}

} // namespace

Io& io()
{
    // Built at the first call and returned by reference, so a change to its members affects every
    // later menu and prompt.
    static Io streams{&std::cin, &std::cout, true};
    return streams;
}

bool inputEnded()
{
    return io().in->eof() || stopRequested.load();
}

Menu::Menu(std::string name, std::vector<std::unique_ptr<Menu>> items)
    : items(std::move(items)), name(std::move(name))
{
}

void Menu::print() const
{
    std::ostream& out = *io().out;
    out << std::setw(0) << std::setfill(' ');
    out << name << "\n\n";
    // setw holds for the next output only, so it is repeated for each number.
    out << std::setw(3) << 0 << ". Exit\n";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i])
            out << std::setw(3) << (i + 1) << ". " << items[i]->getName() << "\n";
    }
    out << "\nSelection: " << std::flush;
}

void Menu::select()
{
    for (;;) {
        if (io().clearScreen)
            *io().out << platform::clearConsoleText();
        print();
        std::string line;
        std::istream& in = *io().in;
        in.clear();
        if (!std::getline(in, line)) {
            // Input closed for good: redisplaying would loop for ever.
            if (in.eof()) {
                *io().out << "\n" << std::flush;
                // End-of-file stays set on return. An enclosing menu clears it, meets the end
                // again at its own read and returns too.
                return;
            }
            continue;
        }
        if (line.find(cancelChar) != std::string::npos)
            continue;
        std::uint64_t n = 0;
        if (!parseUnsigned(line, 0xFFFFFFFFULL, n))
            continue;
        *io().out << "\n";
        // Must come before the lookup below: n is unsigned, so 0 - 1 would wrap to a huge index.
        if (n == 0)
            return;
        // A number past the list or on a null slot runs nothing, and the menu is shown again.
        if (n - 1 < items.size() && items[n - 1])
            items[n - 1]->select();
        // A stop during the item ends every menu on the way out, without
        // drawing them again.
        if (stopRequested.load())
            return;
    }
}

MenuAction::MenuAction(std::string name, std::function<void()> action)
    : Menu(std::move(name)), action(std::move(action))
{
}

void MenuAction::select()
{
    // Calling an empty std::function would throw, so an item without an action does nothing.
    if (action)
        action();
}

namespace {

// Asks until a line is empty (the value kept) or parses into the value;
// false when cancelled.
template <typename T, typename Parse>
bool promptParsed(const std::string& prompt, T& value, Parse parse)
{
    bool result = false;
    for (;;) {
        writePrompt(prompt);
        std::string line;
        if (readLine(line) == ReadResult::Cancel)
            break;
        if (line.empty()) {
            result = true;
            break;
        }
        // parse must leave value alone when it returns false, since a later empty line or a cancel
        // keeps what is there.
        if (parse(line, value)) {
            result = true;
            break;
        }
    }
    io().in->clear();
    return result;
}

} // namespace

bool promptYesNo(const std::string& text, bool& value)
{
    const std::string prompt = text + " [" + (value ? "y" : "n") + "] ";
    return promptParsed(prompt, value, [](const std::string& line, bool& v) {
        // Only these exact lowercase answers count; "Y" or "yes" asks again.
        if (line != "y" && line != "n")
            return false;
        v = line == "y";
        return true;
    });
}

bool promptString(const std::string& text, std::string& value)
{
    writePrompt(text + " [" + value + "] ");
    std::string line;
    bool result = false;
    if (std::getline(*io().in, line) && line.find(cancelChar) == std::string::npos) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Enter alone keeps the old text, so a string cannot be emptied through this prompt.
        if (!line.empty())
            value = line;
        result = true;
    }
    io().in->clear();
    return result;
}

bool promptValue(const std::string& text, std::uint8_t& value)
{
    const std::string prompt = text + " [" + std::to_string(static_cast<unsigned>(value)) + "] ";
    // A number beyond 8 bits is asked again, never taken as another.
    return promptParsed(prompt, value, [](const std::string& line, std::uint8_t& v) {
        std::uint64_t n = 0;
        if (!parseUnsigned(line, 0xFF, n))
            return false;
        v = static_cast<std::uint8_t>(n);
        return true;
    });
}

bool promptValue(const std::string& text, float& value)
{
    std::ostringstream shown;
    shown << value;
    const std::string prompt = text + " [" + shown.str() + "] ";
    return promptParsed(prompt, value, [](const std::string& line, float& v) {
        // A failed extraction stores 0 in its target, so it goes to a local and the default
        // survives.
        float parsed = 0.0f;
        if (!parseLeading(line, parsed))
            return false;
        v = parsed;
        return true;
    });
}

} // namespace KxUtil::Console
