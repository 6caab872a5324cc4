/*
 * Feeds scripted input to the console menus and prompts and compares the printed text, the return
 * values and the variables they change. A ConsoleIo at the top of a test or scope swaps the shared
 * io() streams for strings; the menu or prompt then runs to its end, and the test reads output().
 * Menu items report back through lambdas that write to locals of the test, so those locals have to
 * outlive select(). A script must end in a line that leaves, or simply run out, because select()
 * returns only then or on a stop.
 */
#include "console/Menu.h"
#include "platform/Signals.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace KxUtil::Console;

namespace {

// Points the menu kit at string streams for one test.
class ConsoleIo {
public:
    // io() receives pointers to this object's own streams, so they are good only while it lives;
    // the destructor puts the former streams back for the next test.
    explicit ConsoleIo(const std::string& input) : in(input)
    {
        saved = io();
        io() = Io{&in, &out, false};
    }
    ~ConsoleIo() { io() = saved; }
    std::string output() const { return out.str(); }

private:
    std::istringstream in;
    std::ostringstream out;
    Io saved{};
};

// The item keeps a reference to the counter, which therefore has to outlive the menu that owns the
// item.
std::unique_ptr<Menu> counting(const std::string& name, int& counter)
{
    return std::make_unique<MenuAction>(name, [&counter] { ++counter; });
}

} // namespace

TEST(Menu, PrintsNumberedItemsAndSkipsEmptySlots)
{
    ConsoleIo console("0\n");
    int unused = 0;
    Menu menu("Main");
    menu.items.push_back(counting("One", unused));
    // The empty slot still uses up its number: the item after it is printed as 3, and no 2
    // appears.
    menu.items.push_back(nullptr);
    menu.items.push_back(counting("Three", unused));
    menu.select();
    EXPECT_EQ(console.output(), "Main\n\n  0. Exit\n  1. One\n  3. Three\n\nSelection: \n");
}

TEST(Menu, SelectionParsingAndRedisplay)
{
    // "2abc" picks 2, " 3" picks 3; 9, a letter, an empty line and a code-4
    // line redisplay; 0 leaves.
    ConsoleIo console("2abc\n 3\n9\nx\n\n\x04\n0\n");
    int a = 0, b = 0, c = 0;
    Menu menu("M");
    menu.items.push_back(counting("a", a));
    menu.items.push_back(counting("b", b));
    menu.items.push_back(counting("c", c));
    menu.select();
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(c, 1);
    std::size_t shown = 0;
    for (std::size_t p = console.output().find("Selection: "); p != std::string::npos;
         p = console.output().find("Selection: ", p + 1))
        ++shown;
    // One display for each of the seven input lines: the two that run an item, the four that pick
    // nothing, and the 0 that leaves.
    EXPECT_EQ(shown, 7u);
}

TEST(Menu, EndOfInputLeavesNestedMenus)
{
    // The single line opens "Sub", so the input ends inside the inner menu, and both levels have
    // to leave on it.
    ConsoleIo console("1\n");
    int hits = 0;
    auto menu = std::make_unique<Menu>("Top");
    auto sub = std::make_unique<Menu>("Sub");
    sub->items.push_back(counting("x", hits));
    menu->items.push_back(std::move(sub));
    menu->select(); // would spin for ever if end of input redisplayed
    EXPECT_EQ(hits, 0);
}

TEST(Menu, AStopDuringAnItemLeavesEveryMenuWithoutDrawingItAgain)
{
    // More selections wait, as typed-ahead input may: a stop ends the menus all the same.
    ConsoleIo console("1\n1\n1\n0\n0\n");
    auto menu = std::make_unique<Menu>("Top");
    auto sub = std::make_unique<Menu>("Sub");
    sub->items.push_back(std::make_unique<MenuAction>("stop", [] { stopRequested = true; }));
    menu->items.push_back(std::move(sub));
    menu->select();
    // The flag is global: left set, it would end the menus of later tests as well.
    stopRequested = false;
    EXPECT_EQ(console.output(), "Top\n\n  0. Exit\n  1. Sub\n\nSelection: \nSub\n\n  0. Exit\n  1. stop\n\nSelection: \n");
}

TEST(Menu, ArgumentItemPassesItsValue)
{
    ConsoleIo console("1\n0\n");
    std::string got;
    Menu menu("M");
    menu.items.push_back(std::make_unique<MenuArg<std::string>>(
        "pick", [&got](const std::string& s) { got = s; }, std::string("folder")));
    menu.select();
    EXPECT_EQ(got, "folder");
}

TEST(Prompt, YesNo)
{
    // start is the value before the call and the default shown in brackets; value is what must be
    // there afterwards, whether or not the prompt succeeded.
    struct Case { const char* input; bool start; bool result; bool value; const char* output; };
    // "Y" and "yes" are not taken as answers, so the second case asks three times before "n"
    // counts. An empty line accepts the default, while a code-4 line or the end of input returns
    // false and leaves the value alone.
    const Case cases[] = {
        {"y\n", false, true, true, "Go? [n] "},
        {"Y\nyes\nn\n", true, true, false, "Go? [y] Go? [y] Go? [y] "},
        {"\n", false, true, false, "Go? [n] "},
        {"\x04\n", true, false, true, "Go? [y] "},
        {"", true, false, true, "Go? [y] "},
    };
    for (const auto& c : cases) {
        ConsoleIo console(c.input);
        bool v = c.start;
        EXPECT_EQ(promptYesNo("Go?", v), c.result) << c.input;
        EXPECT_EQ(v, c.value) << c.input;
        EXPECT_EQ(console.output(), c.output) << c.input;
    }
}

TEST(Prompt, EightBitValue)
{
    // A number the value cannot hold is asked again, never wrapped.
    struct Case { const char* input; bool result; int value; int asked; };
    // Wrapped to eight bits, 300 would become 44 and 256 would become 0; 4294967297 is 2^32 + 1
    // and would become 1 even in 32 bits. That last case is asked twice, since the second question
    // meets the end of input.
    const Case cases[] = {
        {"255\n", true, 255, 1}, {"abc\n12\n", true, 12, 2}, {"\n", true, 7, 1},
        {"300\n12\n", true, 12, 2}, {"256\n257\n\x04\n", false, 7, 3},
        {"70000\n5\n", true, 5, 2}, {"4294967297\n", false, 7, 2},
        {"\x04\n", false, 7, 1}, {"", false, 7, 1},
    };
    for (const auto& c : cases) {
        ConsoleIo console(c.input);
        std::uint8_t v = 7;
        EXPECT_EQ(promptValue("Rate", v), c.result) << c.input;
        EXPECT_EQ(v, c.value) << c.input;
        std::string asked;
        // A refused number leaves the value at 7, so the question is the same text each time.
        for (int i = 0; i < c.asked; ++i)
            asked += "Rate [7] ";
        EXPECT_EQ(console.output(), asked) << c.input;
    }
}

TEST(Prompt, FloatValueAndString)
{
    {
        // The number is read up to the first character that does not fit, so the "x" is ignored
        // rather than asked about again.
        ConsoleIo console("2.5x\n");
        float v = 1.0f;
        EXPECT_TRUE(promptValue("Speed", v));
        EXPECT_FLOAT_EQ(v, 2.5f);
        EXPECT_EQ(console.output(), "Speed [1] ");
    }
    {
        ConsoleIo console("\n");
        std::string s = "keep";
        EXPECT_TRUE(promptString("Name", s));
        EXPECT_EQ(s, "keep");
        EXPECT_EQ(console.output(), "Name [keep] ");
    }
    {
        ConsoleIo console("new\n");
        std::string s = "old";
        EXPECT_TRUE(promptString("Name", s));
        EXPECT_EQ(s, "new");
    }
    {
        // The code 4 cancels even after other text, and the "a" typed before it is not stored.
        ConsoleIo console("a\x04\n");
        std::string s = "old";
        EXPECT_FALSE(promptString("Name", s));
        EXPECT_EQ(s, "old");
    }
}
