// The windows of Pellorm: thin Qt widgets over the wizard model of the library. They show the
// pages' values and forward clicks; every decision stays in the model.
#pragma once

#include "PellormPages.h"

#include <QDialog>
#include <QWidget>

#include <functional>
#include <map>

class QButtonGroup;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;
class QStackedWidget;

// A file dialog: save (true) or open, the suggested name, the filter; the chosen path or empty.
using CFileChooser =
    std::function<std::string(bool save, const std::string& suggested, const std::string& filter)>;

// Message boxes of the platform.
class CQtPrompt : public CPellormPrompt
{
public:
    explicit CQtPrompt(QWidget* parent = nullptr) : m_parent(parent) {}
    void SetParent(QWidget* parent) { m_parent = parent; }
    void Message(const std::string& text, const std::string& caption) override;
    bool Ask(const std::string& text) override;
    void ShowExceptions(const std::vector<std::string>& exceptions) override;

private:
    QWidget* m_parent;
};

// Dialog 143: what the merge left out or changed.
class CMergeCfgExceptionsDlg : public QDialog
{
public:
    CMergeCfgExceptionsDlg(const std::vector<std::string>& exceptions, QWidget* parent = nullptr);
    QListWidget* List() const { return m_list; }

private:
    QListWidget* m_list;
};

// A page's widget: shows the page model again whenever it changed.
class CPageWidget : public QWidget
{
public:
    using QWidget::QWidget;
    virtual void Refresh() = 0;
};

// Dialog 130.
class CServerPageWidget : public CPageWidget
{
public:
    // chooser opens the "Other..." entry's file dialog.
    CServerPageWidget(CSelectServerPage& page, CFileChooser chooser, QWidget* parent);
    void Refresh() override;
    QComboBox* Box() const { return m_box; }
    QLabel* EmptyReason() const { return m_empty; }

private:
    CSelectServerPage& m_page;
    QComboBox* m_box;
    QLabel* m_empty;
};

// Dialogs 134, 136, 139, 141: a file name with Browse.
class CFilePageWidget : public CPageWidget
{
public:
    CFilePageWidget(CPellormPage& page, std::string& fileName, int dialogID, CFileChooser chooser,
                    QWidget* parent);
    void Refresh() override;
    QLineEdit* Edit() const { return m_edit; }
    QPushButton* Browse() const { return m_browse; }

private:
    void OnBrowse();

    CPellormPage& m_page;
    std::string& m_fileName;
    int m_dialogID;
    CFileChooser m_chooser;
    QLineEdit* m_edit;
    QPushButton* m_browse;
};

// Dialogs 135, 138, 140, 142: the task with its button, status and bar.
class CTaskPageWidget : public CPageWidget
{
public:
    CTaskPageWidget(CTaskPage& page, int dialogID, QWidget* parent);
    void Refresh() override;
    QPushButton* NowButton() const { return m_now; }
    QLabel* StatusLabel() const { return m_status; }
    QProgressBar* Bar() const { return m_bar; }

private:
    CTaskPage& m_page;
    int m_dialogID;
    QLabel *m_server, *m_file, *m_hint, *m_status;
    QPushButton* m_now;
    QProgressBar* m_bar;
};

// Dialog 129: the wizard frame.
class CWizardDialog : public QDialog, public CWizardView
{
public:
    CWizardDialog(CMainDialog& frame, CFileChooser chooser, QWidget* parent = nullptr);
    ~CWizardDialog() override;

    QPushButton* BackButton() const { return m_back; }
    QPushButton* NextButton() const { return m_nextButton; }
    QPushButton* FinishButton() const { return m_finish; }
    QPushButton* CancelButton() const { return m_cancel; }
    CPageWidget* PageWidget(CNewWizPage* page) const;
    // Shows the first page (also done when the window is first shown).
    void Start();

    bool CreatePageWindow(CNewWizPage& page) override;
    void ShowPageWindow(CNewWizPage& page) override;
    void HidePageWindow(CNewWizPage& page) override;
    void DestroyPageWindow(CNewWizPage& page) override;
    void StateChanged() override;
    void EndDialog(int result) override;

protected:
    void showEvent(QShowEvent* event) override;
    void reject() override; // Escape and closing the window ask the pages, as Cancel does

private:
    CMainDialog& m_frame;
    CFileChooser m_chooser;
    QStackedWidget* m_stack;
    QPushButton *m_back, *m_nextButton, *m_cancel, *m_finish;
    std::map<CNewWizPage*, CPageWidget*> m_widgets;
    bool m_started = false;
    bool m_ending = false;
};

// Dialog 102: the launcher.
class CLauncherDialog : public QDialog
{
public:
    CLauncherDialog(CKVBPellormDlg& model, QWidget* parent = nullptr);
    QPushButton* StartButton() const { return m_start; }
    QButtonGroup* Radios() const { return m_radios; }
    // Start: what runs the wizard (the program ends after it).
    std::function<void()> onStart;

private:
    CKVBPellormDlg& m_model;
    QButtonGroup* m_radios;
    QPushButton* m_start;
};

// Dialog 100.
class CAboutDlg : public QDialog
{
public:
    explicit CAboutDlg(QWidget* parent = nullptr);
};

// The file dialogs of the platform, with the filters of each page.
std::string ChooseFileWithDialog(QWidget* parent, bool save, const std::string& suggested,
                                 const std::string& filter);

// Posts to the program's message loop (what the worker threads use).
CPoster QtPoster();
