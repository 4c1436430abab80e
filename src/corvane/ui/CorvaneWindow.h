// Corvane's main window: the service list and the link state in the status bar, shown from
// CCorvaneWindowModel once a second; a lost control link and start-up failures in message boxes.
#pragma once

#include "CorvaneWindowModel.h"

#include <QMainWindow>

#include <functional>

class CCorvaneApp;
class QLabel;
class QTableWidget;

class CMainFrame : public QMainWindow
{
public:
    explicit CMainFrame(CCorvaneApp& app);
    // The one-second timer: the model's tick, then its panes and rows.
    void OnTimer();
    QTableWidget* List() { return m_list; }

private:
    CCorvaneWindowModel m_model;
    QTableWidget* m_list;
    QLabel* m_protocol;
};

// The program with its window: start-up (on a thread of its own, so that the window shows its
// steps and stays live meanwhile), the Qt event loop until the window closes or a signal (SIGTERM,
// SIGINT, SIGHUP) arrives, exit. shown, when given, runs once the window is shown, before start-up;
// ready once start-up succeeded.
int RunCorvaneWindow(CCorvaneApp& app, int argc, char** argv,
                     const std::function<void(CMainFrame&)>& ready = nullptr,
                     const std::function<void(CMainFrame&)>& shown = nullptr);
