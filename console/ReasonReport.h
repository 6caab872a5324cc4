#pragma once
// A fault that repeats at every retry (a limit on open files reached, a
// permission missing) is said once per reason rather than at every attempt,
// and said again once the retries got through in between. One per retrying
// thread; not thread-safe.
#include <algorithm>
#include <string>
#include <vector>

class ReasonReport {
public:
    // True the first time line comes since the last clear: print it then.
    bool firstTime(const std::string& line)
    {
        if (std::find(said.begin(), said.end(), line) != said.end())
            return false;
        said.push_back(line);
        return true;
    }
    // The retries got through.
    void clear() { said.clear(); }

private:
    std::vector<std::string> said;
};
