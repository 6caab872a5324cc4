/*
 * Asks the system whether standard output is a terminal, and the locale variables whether text is
 * UTF-8.
 */
#include "platform/Terminal.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <unistd.h>

namespace platform {

bool standardOutputIsTerminal()
{
    return isatty(STDOUT_FILENO) == 1;
}

const char* clearConsoleText()
{
    return standardOutputIsTerminal() ? "\x1b[2J\x1b[H" : "";
}

bool consoleIsUtf8()
{
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* v = std::getenv(name);
        // The first non-empty variable decides alone: LC_ALL=C wins over LANG=en_US.UTF-8.
        if (v && *v)
            return std::strstr(v, "UTF-8") || std::strstr(v, "utf8") || std::strstr(v, "UTF8");
    }
    return false;
}

} // namespace platform
