#pragma once
// Text menus and value prompts for the console front ends (playback menu,
// configuration utility). Main thread only.
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace KxUtil::Console {

// Streams the menus and prompts use; tests point them elsewhere.
struct Io {
    std::istream* in;
    std::ostream* out;
    bool clearScreen; // clear the terminal before each menu display
};
Io& io();

class Menu {
public:
    Menu(std::string name, std::vector<std::unique_ptr<Menu>> items = {});
    virtual ~Menu() = default;

    // Shows the menu and runs selections until 0 is entered (or input ends).
    virtual void select();

    std::string getName() const { return name; }
    void print() const;

    // Owned sub-items; a null slot keeps its number but is not shown.
    std::vector<std::unique_ptr<Menu>> items;

protected:
    std::string name;
};

class MenuAction : public Menu {
public:
    MenuAction(std::string name, std::function<void()> action);
    void select() override;

private:
    std::function<void()> action;
};

template <typename T>
class MenuArg : public Menu {
public:
    MenuArg(std::string name, std::function<void(const T&)> action, T argument)
        : Menu(std::move(name)), action(std::move(action)), argument(std::move(argument))
    {
    }
    void select() override
    {
        if (action)
            action(argument);
    }

private:
    std::function<void(const T&)> action;
    T argument;
};

// True once nothing can answer a menu or prompt any more: the input ended
// for good, or a stop signal came. A front end's loop around a menu ends then.
bool inputEnded();

// Prompts show the current value as the default; false means cancelled
// (end of input, a read error, or a line holding the character with code 4).
bool promptYesNo(const std::string& text, bool& value);
bool promptString(const std::string& text, std::string& value);
// A number above 255 is asked for again, as text that is no number is.
bool promptValue(const std::string& text, std::uint8_t& value);
bool promptValue(const std::string& text, float& value);

} // namespace KxUtil::Console
