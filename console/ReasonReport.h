#pragma once
// A fault that repeats at every retry (a limit on open files reached, a
// permission missing) is said once per reason rather than at every attempt,
// and said again once the retries got through in between. One per retrying
// thread; not thread-safe.
#include <algorithm>
#include <string>
#include <vector>

#include "console/Console.h"

class ReasonReport {
public:
    // Prints line for the tracker, at every verbosity, the first time it
    // comes since the last clear.
    void say(int sensorIndex, const std::string& line)
    {
        if (std::find(said.begin(), said.end(), line) != said.end())
            return;
        said.push_back(line);
        printSensorMessage(sensorIndex, line);
    }
    // The retries got through.
    void clear() { said.clear(); }

private:
    std::vector<std::string> said;
};
