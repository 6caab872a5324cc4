#pragma once

namespace platform {

// True when standard output is a terminal, as opposed to a file, a pipe or a
// journal's socket.
bool standardOutputIsTerminal();

// The text that clears the terminal and homes the cursor (ANSI sequence; no
// shell involved) when standard output is a terminal; empty otherwise. The
// caller writes it with the rest of its console text, in order.
const char* clearConsoleText();

// True when standard output is a terminal that takes UTF-8 text.
bool consoleIsUtf8();

} // namespace platform
