// A file replaced whole: what the system is asked, in which order, and what
// a reader that had the old file open still sees.
#include "platform/WholeFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "support/FileSyncLog.h"
#include "support/TempWorkDir.h"
#include "support/TextFiles.h"

namespace {

namespace fs = std::filesystem;
using Kind = kxtest::FileSyncLog::Kind;

std::string readFd(int fd)
{
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

// Flushed under its temporary name, renamed, then the folder flushed (or
// left to the caller): a power cut finds the old file or the new one, and a
// reader holding the old file keeps it whole.
TEST(WholeFile, IsFlushedBeforeItsRenameAndItsFolderAfter)
{
    for (const platform::FolderSync folderSync : {platform::FolderSync::now, platform::FolderSync::byCaller}) {
        SCOPED_TRACE(folderSync == platform::FolderSync::now ? "now" : "by caller");
        kxtest::TempWorkDir work("kx-whole-file");
        const fs::path folder = fs::canonical(work.path());
        const std::string path = (folder / "table.cfg").string();
        work.write("table.cfg", "old table, long enough to be cut");
        const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(reader, 0);

        kxtest::FileSyncLog log;
        std::string error;
        ASSERT_TRUE(platform::writeFileWhole(path, "new", 3, error, folderSync)) << error;
        const auto events = log.events();

        ASSERT_EQ(events.size(), folderSync == platform::FolderSync::now ? 3u : 2u);
        EXPECT_EQ(events[0].kind, Kind::fsync);
        EXPECT_EQ(events[0].path, path + ".part");
        EXPECT_EQ(events[1].kind, Kind::rename);
        EXPECT_EQ(events[1].path, path + ".part");
        EXPECT_EQ(events[1].to, path);
        if (folderSync == platform::FolderSync::now) {
            EXPECT_EQ(events[2].kind, Kind::fsync);
            EXPECT_EQ(events[2].path, folder.string());
        }
        EXPECT_EQ(kxtest::readText(path), "new");
        EXPECT_EQ(readFd(reader), "old table, long enough to be cut");
        EXPECT_FALSE(fs::exists(path + ".part"));
        ::close(reader);
    }
}

// A file that is a link to a shared one is written where the link leads.
TEST(WholeFile, ALinkStaysALink)
{
    kxtest::TempWorkDir work("kx-whole-file-link");
    work.write("shared/table.cfg", "old");
    fs::create_directory(work.path() / "S1");
    fs::create_symlink("../shared/table.cfg", work.path() / "S1" / "table.cfg");

    std::string error;
    ASSERT_TRUE(platform::writeFileWhole((work.path() / "S1" / "table.cfg").string(), "new", 3, error)) << error;
    EXPECT_TRUE(fs::is_symlink(work.path() / "S1" / "table.cfg"));
    EXPECT_EQ(kxtest::readText(work.path() / "shared" / "table.cfg"), "new");
    EXPECT_EQ(std::distance(fs::directory_iterator(work.path() / "S1"), fs::directory_iterator{}), 1);
}

} // namespace
