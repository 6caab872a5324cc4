#pragma once
// Mistakes in "kxHub.info" that the store passes over in silence: a setting
// or section the program never reads, a value that does not read as its
// setting's type (the default stands), a value given twice (the first one
// stands), a tracking mode outside 1 to 5, a stream address without a port.
// Checked once at start, after a successful load; the store itself is not
// changed by it.
#include <filesystem>
#include <string>
#include <vector>

// One line per mistake, in file order, naming the setting, the text and the
// line ("Unknown setting General.Master.trkMod in line 7"). Reads
// "kxHub.info" from workingDir (the current directory when empty); a file
// that cannot be read gives no lines, since the load reports that.
std::vector<std::string> checkSettingsFile(const std::filesystem::path& workingDir = {});
