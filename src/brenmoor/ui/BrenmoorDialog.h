// Brenmoor's main dialog: the list of open client sessions, the About box, and the bridge that
// runs the program's message loop (CMainWindow) inside Qt's, so that every facade handler still
// runs on the dialog's thread.
#pragma once

#include <QDialog>

#include <functional>
#include <string>
#include <vector>

class CMainWindow;
class KVBFacade;
class QListWidget;

class CBrenmoorDialog : public QDialog
{
public:
    CBrenmoorDialog();
    void SetLines(const std::vector<std::string>& lines);
    QListWidget* List() { return m_list; }
    // Cancel, Escape and the close box: the facade stops and the loop ends.
    std::function<void()> m_onClose;

protected:
    void reject() override;

private:
    QListWidget* m_list;
};

// Runs the started facade's loop with the dialog until quit; 0. Called where the program would
// otherwise call window.Run(). ready, set by a test, runs once the dialog shows.
int RunBrenmoorDialog(CMainWindow& window, KVBFacade& facade, CBrenmoorDialog& dialog);
void SetBrenmoorDialogReady(std::function<void(CBrenmoorDialog&)> ready);
