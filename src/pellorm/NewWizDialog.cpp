/*
 * Runs a wizard over a list of page pointers and tells an optional view what to create, show and
 * end. A click asks the active page where to go and passes through ActivatePage(), which creates a
 * page at its first showing, takes leave of the old one and shows the new one. Pages can refuse to
 * be left, finished or cancelled by returning false. Their m_bCreated and m_bActive flags hold the
 * state, and m_result, once set, makes the button handlers do nothing.
 */
#include "NewWizDialog.h"

// The order of the calls is the order that Next and Back follow. Only the pointer is kept, so the
// page must outlive its use here.
void CNewWizDialog::AddPage(CNewWizPage* page, int dialogID)
{
    page->m_nDialogID = dialogID;
    m_pages.push_back(page);
}

void CNewWizDialog::SetButton(bool& button, bool enable)
{
    button = enable;
    if (m_view)
        m_view->StateChanged();
}

bool CNewWizDialog::ActivatePage(CNewWizPage* page)
{
    if (!page)
        return false;
    // The new page is created before the old one is asked to leave, so a page window that cannot
    // be made leaves the old page showing.
    if (!page->m_bCreated)
    {
        if (m_view && !m_view->CreatePageWindow(*page))
            return false;
        page->m_bCreated = true;
        page->m_pParent = this;
        if (!page->OnCreatePage())
            return false;
    }
    // Activating the page that is already active passes through here too, so it gets
    // OnKillActive() and then OnSetActive() again.
    if (!DeactivatePage())
        return false;
    if (m_view)
        m_view->ShowPageWindow(*page);
    page->OnSetActive();
    page->m_bActive = true;
    if (m_view)
        m_view->StateChanged();
    return true;
}

bool CNewWizDialog::DeactivatePage()
{
    CNewWizPage* active = GetActivePage();
    if (!active)
        return true;
    if (!active->OnKillActive())
        return false;
    if (m_view)
        m_view->HidePageWindow(*active);
    active->m_bActive = false;
    return true;
}

bool CNewWizDialog::DestroyPage(CNewWizPage* page)
{
    if (!page->m_bCreated)
        return true;
    if (!page->OnKillActive())
        return false;
    page->OnDestroyPage();
    if (m_view)
        m_view->DestroyPageWindow(*page);
    page->m_bCreated = false;
    return true;
}

CNewWizPage* CNewWizDialog::FindPageByID(int dialogID) const
{
    for (CNewWizPage* p : m_pages)
        if (p->m_nDialogID == dialogID)
            return p;
    return nullptr;
}

CNewWizPage* CNewWizDialog::GetFirstPage() const
{
    return m_pages.empty() ? nullptr : m_pages.front();
}

CNewWizPage* CNewWizDialog::GetLastPage() const
{
    return m_pages.empty() ? nullptr : m_pages.back();
}

CNewWizPage* CNewWizDialog::GetActivePage() const
{
    for (CNewWizPage* p : m_pages)
        if (p->m_bActive)
            return p;
    return nullptr;
}

CNewWizPage* CNewWizDialog::GetNextPage() const
{
    // With no active page the index is -1. Without the check, index + 1 would be 0 and Next would
    // lead to the first page.
    int index = GetActiveIndex();
    return index >= 0 ? GetPage(index + 1) : nullptr;
}

int CNewWizDialog::GetActiveIndex() const
{
    return GetPageIndex(GetActivePage());
}

int CNewWizDialog::GetPageIndex(const CNewWizPage* page) const
{
    for (size_t i = 0; i < m_pages.size(); ++i)
        if (m_pages[i] == page)
            return static_cast<int>(i);
    return -1;
}

CNewWizPage* CNewWizDialog::GetPage(int index) const
{
    return index >= 0 && index < GetPageCount() ? m_pages[static_cast<size_t>(index)] : nullptr;
}

bool CNewWizDialog::SetActivePage(int index)
{
    CNewWizPage* page = GetPage(index);
    return page && ActivatePage(page);
}

bool CNewWizDialog::SetActivePage(CNewWizPage* page)
{
    return ActivatePage(page);
}

bool CNewWizDialog::SetActivePageByID(int dialogID)
{
    return DeactivatePage() && ActivatePage(FindPageByID(dialogID));
}

bool CNewWizDialog::ShowNextPage()
{
    CNewWizPage* next = GetNextPage();
    if (!next || !ActivatePage(next))
        return false;
    EnableBack(true);
    return true;
}

void CNewWizDialog::SetTitle(const std::string& text)
{
    m_title = text;
    if (m_view)
        m_view->StateChanged();
}

void CNewWizDialog::SetFinishText(const std::string& text)
{
    m_finishText = text;
    if (m_view)
        m_view->StateChanged();
}

bool CNewWizDialog::OnInitDialog()
{
    if (!DeactivatePage())
        return false;
    // Set before the first page is activated, so its hooks can still change the buttons. In
    // OnWizardNext() and OnWizardBack() the frame sets them after the activation and has the last
    // word.
    EnableBack(false);
    bool single = GetPageCount() < 2;
    EnableFinish(single);
    EnableNext(!single);
    return ActivatePage(GetFirstPage());
}

void CNewWizDialog::OnWizardNext()
{
    CNewWizPage* active = GetActivePage();
    if (!active || m_result)
        return;
    int r = active->OnWizardNext();
    if (r == -1)
        return;
    // With pages 130, 134 and 135 and 130 active, 0 leads to index 1, page 134, while 135 jumps
    // straight to the last page.
    CNewWizPage* target = r == 0 ? GetNextPage() : FindPageByID(r);
    if (!target || !ActivatePage(target))
        return;
    if (target == GetLastPage())
    {
        EnableNext(false);
        EnableFinish(true);
    }
    EnableBack(true);
}

void CNewWizDialog::OnWizardBack()
{
    CNewWizPage* active = GetActivePage();
    if (!active || m_result)
        return;
    int r = active->OnWizardBack();
    if (r == -1)
        return;
    CNewWizPage* target = r == 0 ? GetPage(GetActiveIndex() - 1) : FindPageByID(r);
    if (!target || !ActivatePage(target))
        return;
    if (target == GetFirstPage())
    {
        EnableBack(false);
        EnableFinish(false);
    }
    EnableNext(true);
}

void CNewWizDialog::OnWizardFinish()
{
    CNewWizPage* active = GetActivePage();
    if (m_result || (active && !active->OnKillActive()))
        return;
    // A refusal stops the loop after earlier pages have already run their OnWizardFinish(), so
    // that hook must bear being called again at the next Finish.
    for (CNewWizPage* p : m_pages)
        if (p->m_bCreated && !p->OnWizardFinish())
            return;
    End(ID_WIZFINISH);
}

void CNewWizDialog::OnCancel()
{
    if (m_result)
        return;
    for (CNewWizPage* p : m_pages)
        if (p->m_bCreated && !p->OnQueryCancel())
            return;
    End(IDCANCEL);
}

void CNewWizDialog::OnOK()
{
    if (!m_result)
        End(IDOK);
}

void CNewWizDialog::OnDestroy()
{
    for (CNewWizPage* p : m_pages)
    {
        if (!p->m_bCreated || !p->OnKillActive())
            continue;
        p->OnDestroyPage();
        if (m_view)
            m_view->DestroyPageWindow(*p);
        p->m_bCreated = false;
    }
}

void CNewWizDialog::End(int result)
{
    // Recorded before the view is told, so a click that arrives while the window closes finds
    // m_result set and does nothing.
    m_result = result;
    if (m_view)
        m_view->EndDialog(result);
}
