// Brenmoor's dialog in a real display server (a private Xvfb): session lines are read whole at the
// default size, a narrower dialog wraps them rather than hiding their ends behind a scroll bar, and
// the About box closes with its OK button. Screenshots go to the build's test-output folder.
#include "ui/BrenmoorDialog.h"

#include "../common/XvfbApplication.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QListWidget>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\nleak:libX11.so\nleak:libxcb\nleak:libQt6XcbQpa\nleak:libdbus\n";
}

namespace
{
QApplication& App()
{
    return XvfbApplication("brenmoor_dialog_tests");
}

void Screenshot(QWidget* w, const std::string& name)
{
    SaveScreenshot(w, "brenmoor", name);
}

// The lines Brenmoor writes for a session: service name, client address, start time.
const std::vector<std::string> kLines = {
    "Service Traffic: client IP address 127.0.0.1, connected Sun Dec 13 02:50:00 2026",
    "Service Radio Two Mornings: client IP address 192.168.100.200, connected Sun Dec 13 02:51:07 2026",
    "Connected to: client IP address 10.0.0.7, connected Sun Dec 13 02:52:30 2026",
};

TEST(BrenmoorDialog, SessionLinesAreReadWholeAtTheDefaultSize)
{
    App();
    CBrenmoorDialog dialog;
    dialog.SetLines(kLines);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QListWidget* list = dialog.List();
    EXPECT_FALSE(list->horizontalScrollBar()->isVisible());
    const QFontMetrics metrics(list->font());
    for (int i = 0; i < list->count(); ++i)
    {
        // One line each, whole within the list.
        EXPECT_LT(list->visualItemRect(list->item(i)).height(), 2 * metrics.height()) << i;
        EXPECT_LE(metrics.horizontalAdvance(list->item(i)->text()), list->viewport()->width()) << i;
    }
    Screenshot(&dialog, "sessions");

    // Narrower than a line: the line wraps and stays whole.
    dialog.resize(360, dialog.height());
    QTest::qWait(50);
    EXPECT_FALSE(list->horizontalScrollBar()->isVisible());
    const QRect wrapped = list->visualItemRect(list->item(1));
    EXPECT_GE(wrapped.height(), 2 * metrics.height());
    Screenshot(&dialog, "sessions-narrow");
    dialog.m_onClose = nullptr;
}

TEST(BrenmoorDialog, AboutBoxClosesWithItsOkButton)
{
    App();
    CBrenmoorDialog dialog;
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    bool closedByOk = false;
    QTimer::singleShot(200,
                       [&closedByOk]
                       {
                           QWidget* about = QApplication::activeModalWidget();
                           ASSERT_NE(about, nullptr);
                           EXPECT_EQ(about->windowTitle(), "About Brenmoor");
                           Screenshot(about, "about");
                           auto* ok = about->findChild<QPushButton*>("okButton");
                           ASSERT_NE(ok, nullptr);
                           EXPECT_EQ(ok->text(), "OK");
                           QTest::mouseClick(ok, Qt::LeftButton);
                           closedByOk = true;
                       });
    QMenuBar* menu = dialog.findChild<QMenuBar*>();
    ASSERT_NE(menu, nullptr);
    ASSERT_FALSE(menu->actions().isEmpty());
    menu->actions().front()->trigger(); // modal until OK
    EXPECT_TRUE(closedByOk);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    dialog.m_onClose = nullptr;
}
} // namespace
