// The wizard frame and its pages without widgets: which page shows, what Next, Back, Finish and
// Cancel do, and which buttons are enabled. A window (ui/WizardDialog) shows the model and
// forwards the clicks; the model tells it through CWizardView what to create, show and end.
#pragma once

#include <string>
#include <vector>

class CNewWizDialog;

class CNewWizPage
{
public:
    CNewWizPage() = default;
    virtual ~CNewWizPage() = default;
    CNewWizPage(const CNewWizPage&) = delete;
    CNewWizPage& operator=(const CNewWizPage&) = delete;

    // Once, right after the page window is created; false aborts the activation.
    virtual bool OnCreatePage() { return true; }
    virtual void OnDestroyPage() {}
    // Before the page is left; false keeps it.
    virtual bool OnKillActive() { return true; }
    virtual void OnSetActive() {}
    // On Cancel, for each created page; false keeps the wizard open.
    virtual bool OnQueryCancel() { return true; }
    // -1 stays, 0 goes to the neighbouring page, another number to the page of that dialog id.
    virtual int OnWizardBack() { return 0; }
    virtual int OnWizardNext() { return 0; }
    // On Finish, for each created page; false keeps the wizard open.
    virtual bool OnWizardFinish() { return true; }

    CNewWizDialog* m_pParent = nullptr;
    bool m_bCreated = false;
    bool m_bActive = false;
    int m_nDialogID = 0;
};

// What the window behind the frame does. Without a view the frame runs on its own (tests).
class CWizardView
{
public:
    virtual ~CWizardView() = default;
    virtual bool CreatePageWindow(CNewWizPage& page) = 0;
    virtual void ShowPageWindow(CNewWizPage& page) = 0;
    virtual void HidePageWindow(CNewWizPage& page) = 0;
    virtual void DestroyPageWindow(CNewWizPage& page) = 0;
    virtual void StateChanged() = 0; // buttons, title
    virtual void EndDialog(int result) = 0;
};

class CNewWizDialog
{
public:
    static constexpr int IDOK = 1;
    static constexpr int IDCANCEL = 2;
    static constexpr int ID_WIZBACK = 12323;
    static constexpr int ID_WIZNEXT = 12324;
    static constexpr int ID_WIZFINISH = 12325;

    virtual ~CNewWizDialog() = default;

    void SetView(CWizardView* view) { m_view = view; }

    void AddPage(CNewWizPage* page, int dialogID);
    void SetPlaceholderID(int id) { m_nPlaceholderID = id; }
    int PlaceholderID() const { return m_nPlaceholderID; }

    bool ActivatePage(CNewWizPage* page);
    bool DeactivatePage();
    bool DestroyPage(CNewWizPage* page);
    CNewWizPage* FindPageByID(int dialogID) const;

    void EnableBack(bool enable) { SetButton(m_back, enable); }
    void EnableNext(bool enable) { SetButton(m_next, enable); }
    void EnableFinish(bool enable) { SetButton(m_finish, enable); }
    void EnableCancel(bool enable) { SetButton(m_cancel, enable); }
    bool IsBackEnabled() const { return m_back; }
    bool IsNextEnabled() const { return m_next; }
    bool IsFinishEnabled() const { return m_finish; }
    bool IsCancelEnabled() const { return m_cancel; }

    CNewWizPage* GetFirstPage() const;
    CNewWizPage* GetLastPage() const;
    CNewWizPage* GetActivePage() const;
    CNewWizPage* GetNextPage() const;
    int GetActiveIndex() const;
    int GetPageIndex(const CNewWizPage* page) const;
    int GetPageCount() const { return static_cast<int>(m_pages.size()); }
    CNewWizPage* GetPage(int index) const;

    bool SetActivePage(int index);
    bool SetActivePage(CNewWizPage* page);
    bool SetActivePageByID(int dialogID);
    bool ShowNextPage();

    void SetTitle(const std::string& text);
    const std::string& Title() const { return m_title; }
    void SetFinishText(const std::string& text);
    const std::string& FinishText() const { return m_finishText; }

    // Shows the first page; false when it cannot be shown.
    virtual bool OnInitDialog();
    // The buttons and the window's end.
    void OnWizardBack();
    void OnWizardNext();
    void OnWizardFinish();
    void OnCancel();
    void OnOK();
    void OnDestroy();

    // 0 while the wizard runs, else the button that ended it (IDOK, IDCANCEL, ID_WIZFINISH).
    int Result() const { return m_result; }

private:
    void SetButton(bool& button, bool enable);
    void End(int result);

    std::vector<CNewWizPage*> m_pages; // not owned
    int m_nPlaceholderID = 0;
    bool m_back = true, m_next = true, m_finish = true, m_cancel = true;
    std::string m_title, m_finishText = "Finish";
    int m_result = 0;
    CWizardView* m_view = nullptr;
};
