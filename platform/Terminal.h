#pragma once

namespace platform {

// Clears the terminal and homes the cursor (ANSI sequence; no shell involved).
void clearConsole();

// True when standard output is a terminal that takes UTF-8 text.
bool consoleIsUtf8();

} // namespace platform
