#pragma once
// A fake sysfs tree (kxtools::SysfsTree) in a scratch directory, made the
// process's sysfs root for the fixture's lifetime (the previous root comes
// back afterwards).
#include <string>

#include "platform/Sysfs.h"
#include "support/TempWorkDir.h"
#include "tools/SysfsTree.h"

namespace kxtest {

// Built before the tree, removed after it.
struct FakeSysfsDirectory {
    TempWorkDir dir{"kx-sysfs"};
};

class FakeSysfs : private FakeSysfsDirectory, public kxtools::SysfsTree {
public:
    FakeSysfs() : kxtools::SysfsTree(dir.path()), previousRoot(platform::sysfsRoot())
    {
        platform::setSysfsRoot(root());
    }
    ~FakeSysfs() { platform::setSysfsRoot(previousRoot); }
    FakeSysfs(const FakeSysfs&) = delete;
    FakeSysfs& operator=(const FakeSysfs&) = delete;

private:
    std::string previousRoot;
};

} // namespace kxtest
