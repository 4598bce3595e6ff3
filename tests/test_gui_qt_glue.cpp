// The main window's glue, offscreen: the release check against the local HTTPS server, the
// About window's check and download, the settings dialog's outcome and callbacks, the problem
// report and the output folder (every opened address caught).
#include "orthavel/window/gui_qt.h"

#include <gtest/gtest.h>

#include <string>

using namespace orthavel;

// ---- Problem report -------------------------------------------------------------------------

TEST(IssueReport, TitleAndBodyAreFormEncodedAfterTheIssueForm) {
    EXPECT_EQ(gui_qt::_issue_url("0.1.0", "Linux #1 SMP Debian 6.1", "x86_64"),
              "https://github.com/talvoria-project/talvoria/issues/new"
              "?title=%5Bbug%5D+0.1.0+%E2%80%94+"
              "&body=Talvoria+0.1.0%0ALinux+%231+SMP+Debian+6.1%0Ax86_64%0A%0A");
    // No processor named: the block loses its empty last line, the two line breaks stay.
    EXPECT_EQ(gui_qt::_issue_url("2.0.0-rc.1", "Windows 10.0.19045", ""),
              "https://github.com/talvoria-project/talvoria/issues/new"
              "?title=%5Bbug%5D+2.0.0-rc.1+%E2%80%94+"
              "&body=Talvoria+2.0.0-rc.1%0AWindows+10.0.19045%0A%0A");
    // Characters kept as they are, and the rest as UTF-8 bytes in capitals.
    EXPECT_EQ(gui_qt::_issue_url("a~b_c", "Ядро &=+?/", " "),
              "https://github.com/talvoria-project/talvoria/issues/new"
              "?title=%5Bbug%5D+a~b_c+%E2%80%94+"
              "&body=Talvoria+a~b_c%0A%D0%AF%D0%B4%D1%80%D0%BE+%26%3D%2B%3F%2F%0A%0A");
}
