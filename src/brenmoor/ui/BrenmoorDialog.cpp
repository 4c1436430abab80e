/*
 * Shows the session list and runs the broker's message loop inside Qt's event loop.
 * RunBrenmoorDialog installs a wake that queues a pump on the dialog's thread; each pump handles
 * the waiting messages, then refreshes the list or, once the loop has ended, quits Qt. Closing the
 * dialog goes the other way, through m_onClose, which stops the facade and posts the quit.
 */
#include "BrenmoorDialog.h"

#include "ComponentVersion.h"
#include "KVBFacade.h"
#include "MainWindow.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace
{
// Empty unless set; it must be set before RunBrenmoorDialog, which calls it once per run.
std::function<void(CBrenmoorDialog&)> g_ready;

void About(QWidget* parent)
{
    CComponentVersion version(COMPONENT_BRENMOOR, __DATE__, __TIME__, __FILE__);
    // Lives on the stack, and its child widgets are deleted with it when exec returns.
    QDialog dialog(parent);
    dialog.setWindowTitle("About Brenmoor");
    auto* layout = new QVBoxLayout(&dialog);
    for (const char* text : {version.GetComponentName(), version.GetBuildString(), version.GetVersionString()})
        layout->addWidget(new QLabel(QString::fromUtf8(text), &dialog));
    auto* notice = new QLabel(QString::fromUtf8(version.GetNotice()), &dialog);
    notice->setAlignment(Qt::AlignCenter);
    layout->addWidget(notice);
    auto* ok = new QPushButton("OK", &dialog);
    ok->setObjectName("okButton");
    ok->setDefault(true);
    layout->addWidget(ok, 0, Qt::AlignRight);
    QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
    dialog.exec();
}
} // namespace

CBrenmoorDialog::CBrenmoorDialog()
{
    setObjectName("brenmoorDialog");
    setWindowTitle("Brenmoor");
    auto* layout = new QVBoxLayout(this);
    auto* menu = new QMenuBar(this);
    menu->addAction("&About", this, [this] { About(this); });
    layout->setMenuBar(menu);
    m_list = new QListWidget(this);
    m_list->setObjectName("sessionList");
    m_list->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // A session line is read whole: the default size holds one of a long service name, and a
    // narrower dialog wraps lines rather than hiding their ends behind a scroll bar.
    m_list->setWordWrap(true);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    layout->addWidget(m_list);
    const QString typical = "Service " + QString(24, 'M') +
                            ": client IP address 255.255.255.255, connected Wed Dec 31 12:59:59 2026";
    const int lineWidth = QFontMetrics(m_list->font()).horizontalAdvance(typical);
    // Adds the frame, margins and some slack to the sample line, with 600 as the floor: a
    // 700-pixel line with a frame of 1 and margins of 9 gives 744.
    resize(std::max(600, lineWidth + 2 * m_list->frameWidth() + layout->contentsMargins().left() +
                             layout->contentsMargins().right() + 24),
           260);
}

void CBrenmoorDialog::SetLines(const std::vector<std::string>& lines)
{
    // This runs after each pump, and refilling the list would lose its selection and scroll
    // position, so equal lines leave it untouched.
    bool same = m_list->count() == static_cast<int>(lines.size());
    for (int i = 0; same && i < m_list->count(); ++i)
        same = m_list->item(i)->text().toStdString() == lines[static_cast<size_t>(i)];
    if (same)
        return;
    m_list->clear();
    for (const std::string& line : lines)
        m_list->addItem(QString::fromStdString(line));
}

void CBrenmoorDialog::reject()
{
    // Once: Qt's quit closes every window too, and the dialog must then let itself be closed.
    if (auto onClose = std::exchange(m_onClose, nullptr))
        onClose();
    QDialog::reject();
}

void SetBrenmoorDialogReady(std::function<void(CBrenmoorDialog&)> ready)
{
    g_ready = std::move(ready);
}

int RunBrenmoorDialog(CMainWindow& window, KVBFacade& facade, CBrenmoorDialog& dialog)
{
    // Every message the loop handles may change the sessions; the list follows after each pump.
    auto pump = [&window, &facade, &dialog]
    {
        if (!window.Pump())
        {
            // Cleared before quitting, because quit closes the dialog and reject would otherwise
            // stop the facade again.
            dialog.m_onClose = nullptr; // the loop ended: nothing left to stop
            qApp->quit();
        }
        else
            dialog.SetLines(facade.SessionLines());
    };
    // The wake stays installed after this function returns, so it must notice when the dialog has
    // been destroyed.
    QPointer<CBrenmoorDialog> target(&dialog);
    window.SetWake(
        [target, pump]
        {
            if (target)
                QMetaObject::invokeMethod(target.data(), pump, Qt::QueuedConnection);
        });
    dialog.m_onClose = [&window, &facade]
    {
        facade.Stop();
        window.PostQuit();
    };
    dialog.show();
    // Handles messages posted before the wake was installed, which queued no pump of their own.
    pump();
    if (g_ready)
        g_ready(dialog);
    // A quit called before exec has no effect in Qt, so exec must not start once the loop's quit
    // is posted.
    if (!window.QuitPosted())
        qApp->exec();
    // Takes the messages still waiting when exec returned.
    pump();
    dialog.hide();
    return 0;
}
