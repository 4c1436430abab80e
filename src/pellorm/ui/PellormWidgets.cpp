/*
 * Puts the launcher, the wizard and its pages on screen with Qt, while the state stays in the page
 * and dialog models. Widgets pass input to the models and call their handlers; a page answers
 * through onChanged, which makes its widget read the state again in Refresh. CWizardDialog is the
 * view of CMainDialog: the frame asks it to create, show and destroy page windows, and it keeps
 * the map from page to widget. The numeric dialog id picks the texts, the widget class and the
 * type a page is cast to, so the switches on it have to agree.
 */
#include "PellormWidgets.h"

#include <QApplication>
#include <QButtonGroup>
#include <QColor>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFontMetrics>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace
{
QString Q(const std::string& s)
{
    return QString::fromStdString(s);
}

QLabel* Title(const char* text, QWidget* parent)
{
    auto* label = new QLabel(QString::fromUtf8(text), parent);
    QFont f = label->font();
    f.setBold(true);
    // A fifth larger than the label's own font: 10 points become 12.
    f.setPointSizeF(f.pointSizeF() * 1.2);
    label->setFont(f);
    return label;
}

// The white pages of the server, backup and restore tasks.
void White(QWidget* w)
{
    // A child widget normally lets its parent's background show through; without this the white
    // would not be painted.
    w->setAutoFillBackground(true);
    QPalette p = w->palette();
    p.setColor(QPalette::Window, Qt::white);
    // The text colour is fixed along with the background, as a dark desktop theme would otherwise
    // put light text on white.
    p.setColor(QPalette::WindowText, Qt::black);
    w->setPalette(p);
}

// save picks between the save and the open dialog, and readOnly closes the edit field to typing.
// The two are opposite on all four pages: a target may be typed, while a source has to be picked.
struct FileTexts
{
    const char* title;
    const char* label;
    const char* hint;
    bool save;
    bool readOnly;
    const char* filter;
};

FileTexts TextsOfFilePage(int id)
{
    switch (id)
    {
    case 134:
        return {"Set BackUp Database File ",
                "BackUp file name:",
                "To back up to another disk, choose a folder on it (Example: /mnt/backup/KESTROM_DB_2_0.db)",
                true,
                false,
                "Backup Files (*.db)"};
    case 136:
        return {
            "Select Backup file to Restore",
            "Restore File Name:",
            "To restore from another disk, choose the file on it (Example: /mnt/backup/KESTROM_DB_2_0.db)",
            false,
            true,
            "Backup Files (*.db)"};
    case 139:
        return {"Set Saved User Configuration File ",
                "Saved file name:",
                "To save to another disk, choose a folder on it (Example: /mnt/backup/KUC_May_04_2026.xml)",
                true,
                false,
                "Saved Config Files (*.xml)"};
    // Serves 141, the one file page id CreatePageWindow passes that has no case above.
    default:
        return {"Select Saved File to Merge",
                "Merge File Name:",
                "To load from another disk, choose the file on it (Example: /mnt/backup/KUC_May_04_2026.xml)",
                false,
                true,
                "Backup Files (*.xml)"};
    }
}

struct TaskTexts
{
    const char* title;
    const char* from;
    const char* file;
    const char* button;
};

TaskTexts TextsOfTaskPage(int id)
{
    switch (id)
    {
    case 135:
        return {"BackUp Kestrom Database", "Backing up database from:", "BackUp file name:", "BackUp Now"};
    case 138:
        return {"Restore Kestrom Database",
                "Restore database to server:", "Restore from backup file:", "Restore Now"};
    case 140:
        return {"Save User Configuration", "Save Configuration from:", "Save file name:", "Save Now"};
    default:
        return {"Merge User Configuration",
                "Merge configuaration to server:", "Merge from saved file:", "Merge Now"};
    }
}
} // namespace

// --- prompt

void CQtPrompt::Message(const std::string& text, const std::string& caption)
{
    // Modal: the call returns once the box is closed, so messages sent one after another are also
    // read in that order.
    QMessageBox::information(m_parent, Q(caption), Q(text));
}

bool CQtPrompt::Ask(const std::string& text)
{
    // Escape or closing the box counts as No, so only Yes gives true.
    return QMessageBox::question(m_parent, "KVBPellorm", Q(text), QMessageBox::Yes | QMessageBox::No) ==
           QMessageBox::Yes;
}

void CQtPrompt::ShowExceptions(const std::vector<std::string>& exceptions)
{
    CMergeCfgExceptionsDlg dialog(exceptions, m_parent);
    dialog.exec();
}

CMergeCfgExceptionsDlg::CMergeCfgExceptionsDlg(const std::vector<std::string>& exceptions, QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle("Merge Exceptions");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel("The Configuration Has Been Merged With The Following Exceptions:", this));
    m_list = new QListWidget(this);
    // The list sorts by text, and the zero-padded number in front of each item keeps the merge's
    // order: "002." sorts before "010.", whereas "2." would come after "10.". Three digits hold
    // this up to 999 items.
    m_list->setSortingEnabled(true);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    for (size_t i = 0; i < exceptions.size(); ++i)
        m_list->addItem(QString::asprintf("%03zu. ", i + 1) + Q(exceptions[i]));
    layout->addWidget(m_list);
    auto* ok = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    connect(ok, &QDialogButtonBox::accepted, this, &QDialog::accept);
    layout->addWidget(ok);
    resize(560, 320);
}

// --- pages

CServerPageWidget::CServerPageWidget(CSelectServerPage& page, CFileChooser chooser, QWidget* parent)
    : CPageWidget(parent), m_page(page)
{
    White(this);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(Title("Select Database Server", this));
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel("Database Server:", this));
    m_box = new QComboBox(this);
    m_box->setMinimumWidth(360);
    row->addWidget(m_box, 1);
    layout->addLayout(row);
    m_empty = new QLabel(this);
    m_empty->setWordWrap(true);
    QPalette warn = m_empty->palette();
    warn.setColor(QPalette::WindowText, QColor(160, 0, 0));
    m_empty->setPalette(warn);
    layout->addWidget(m_empty);
    layout->addWidget(new QLabel("\"Other...\" takes the kestromCfg.xml of another run folder.", this));
    layout->addStretch(1);
    layout->addWidget(new QLabel("To continue click Next ", this));
    // The page asks for a file through this callback and so needs no Qt of its own. Without a
    // chooser it gets an empty string, the same as from a cancelled dialog.
    m_page.chooseConfiguration = [chooser = std::move(chooser)]
    {
        return chooser ? chooser(false, "kestromCfg.xml", "Kestrom configuration (kestromCfg.xml)")
                       : std::string();
    };
    // After "Other..." the page tells the box to show what it now holds.
    connect(m_box, &QComboBox::currentIndexChanged, this, [this](int index) { m_page.OnSelChange(index); });
}

void CServerPageWidget::Refresh()
{
    // Clearing and refilling the box moves its current index. Unblocked, those moves would reach
    // OnSelChange as if the user had chosen something, while the page's selection is still to be
    // shown.
    QSignalBlocker block(m_box);
    m_box->clear();
    for (const auto& e : m_page.entries)
        m_box->addItem(Q(e));
    // This item is not among the page's entries: with three entries it sits at index 3, right
    // behind them.
    m_box->addItem(CSelectServerPage::kOtherEntry);
    // Set once all items are in place, since an index without an item would leave nothing
    // selected.
    m_box->setCurrentIndex(m_page.selection);
    m_empty->setText(Q(m_page.emptyReason));
    m_empty->setVisible(m_page.entries.empty() && !m_page.emptyReason.empty());
}

CFilePageWidget::CFilePageWidget(CPellormPage& page, std::string& fileName, int dialogID,
                                 CFileChooser chooser, QWidget* parent)
    : CPageWidget(parent), m_page(page), m_fileName(fileName), m_dialogID(dialogID),
      m_chooser(std::move(chooser))
{
    // m_fileName refers to the string inside the page, so there is no second copy to keep in step.
    // page and fileName have to come from the same object, and that object has to outlive this
    // widget.
    FileTexts t = TextsOfFilePage(dialogID);
    if (dialogID == 134 || dialogID == 136)
        White(this);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(Title(t.title, this));
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(t.label, this));
    m_edit = new QLineEdit(this);
    m_edit->setReadOnly(t.readOnly);
    m_edit->setMinimumWidth(320);
    row->addWidget(m_edit, 1);
    m_browse = new QPushButton("Browse...", this);
    row->addWidget(m_browse);
    layout->addLayout(row);
    layout->addWidget(new QLabel(QString::fromUtf8(t.hint), this));
    layout->addStretch(1);
    layout->addWidget(new QLabel("To continue click Next ", this));
    // textEdited fires for the user's typing but not for setText, so a Refresh does not write back
    // into the page.
    connect(m_edit, &QLineEdit::textEdited, this,
            [this](const QString& text) { m_fileName = text.toStdString(); });
    connect(m_browse, &QPushButton::clicked, this, [this] { OnBrowse(); });
}

void CFilePageWidget::OnBrowse()
{
    FileTexts t = TextsOfFilePage(m_dialogID);
    std::string suggested = m_fileName;
    // The two pages that write a file suggest their DefaultName rather than the name now in the
    // field; the two that read one suggest the current name.
    if (m_dialogID == 134)
        suggested = static_cast<CBackUpDlg&>(m_page).DefaultName();
    else if (m_dialogID == 139)
        suggested = static_cast<CSaveCfgDlg&>(m_page).DefaultName();
    // A cancelled dialog gives an empty string. It is passed on to OnBrowsed like any other
    // choice, so what it means is up to the page.
    std::string chosen = m_chooser ? m_chooser(t.save, suggested, t.filter) : std::string();
    switch (m_dialogID)
    {
    case 134:
        static_cast<CBackUpDlg&>(m_page).OnBrowsed(chosen);
        break;
    case 136:
        static_cast<CRestoreFileDlg&>(m_page).OnBrowsed(chosen);
        break;
    case 139:
        static_cast<CSaveCfgDlg&>(m_page).OnBrowsed(chosen);
        break;
    default:
        static_cast<CMergeCfgDlg&>(m_page).OnBrowsed(chosen);
        break;
    }
    Refresh();
}

void CFilePageWidget::Refresh()
{
    // setText moves the cursor to the end. Skipping it when the texts agree keeps the cursor in
    // place when a refresh comes while the user types in the middle of the name.
    if (m_edit->text().toStdString() != m_fileName)
        m_edit->setText(Q(m_fileName));
}

CTaskPageWidget::CTaskPageWidget(CTaskPage& page, int dialogID, QWidget* parent)
    : CPageWidget(parent), m_page(page), m_dialogID(dialogID)
{
    // The widget only starts the task and shows its state; what happens in between comes back
    // through the page's onChanged and Refresh.
    TaskTexts t = TextsOfTaskPage(dialogID);
    if (dialogID == 135 || dialogID == 138)
        White(this);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(Title(t.title, this));
    auto* grid = new QHBoxLayout;
    auto* names = new QVBoxLayout;
    auto* values = new QVBoxLayout;
    names->addWidget(new QLabel(t.from, this));
    names->addWidget(new QLabel(t.file, this));
    m_server = new QLabel(this);
    m_file = new QLabel(this);
    values->addWidget(m_server);
    values->addWidget(m_file);
    grid->addLayout(names);
    grid->addLayout(values, 1);
    layout->addLayout(grid);
    m_hint = new QLabel(this);
    m_hint->setWordWrap(true);
    layout->addWidget(m_hint);
    m_now = new QPushButton(t.button, this);
    auto* row = new QHBoxLayout;
    row->addWidget(m_now);
    row->addStretch(1);
    layout->addLayout(row);
    m_status = new QLabel(this);
    layout->addWidget(m_status);
    m_bar = new QProgressBar(this);
    // The tasks report progress in this same range. QProgressBar ignores a value outside it and
    // keeps the last one.
    m_bar->setRange(0, 100);
    layout->addWidget(m_bar);
    layout->addStretch(1);
    connect(m_now, &QPushButton::clicked, this,
            [this]
            {
                // The start methods are called on the concrete page classes, so the id has to name
                // the real type of m_page. The default serves 142, the one task id left.
                switch (m_dialogID)
                {
                case 135:
                    static_cast<CBackupPrgDlg&>(m_page).OnBackUpNow();
                    break;
                case 138:
                    static_cast<CRestorePrgDlg&>(m_page).OnRestoreNow();
                    break;
                case 140:
                    static_cast<CSaveCfgPrgDlg&>(m_page).OnSaveNow();
                    break;
                default:
                    static_cast<CMergeCfgPrgDlg&>(m_page).OnMergeNow();
                    break;
                }
            });
}

// Copies the whole state each time, so a change notification need not say what has changed.
void CTaskPageWidget::Refresh()
{
    m_server->setText(Q(m_page.serverName));
    std::string file = m_page.fileName;
    if (m_dialogID == 138)
        file = static_cast<CRestorePrgDlg&>(m_page).restoreFiles;
    m_file->setText(Q(file));
    m_hint->setText(Q(m_page.hint));
    m_status->setText(Q(m_page.status));
    m_bar->setValue(m_page.progress);
    m_now->setEnabled(m_page.nowEnabled);
}

// --- wizard frame

CWizardDialog::CWizardDialog(CMainDialog& frame, CFileChooser chooser, QWidget* parent)
    : QDialog(parent), m_frame(frame), m_chooser(std::move(chooser))
{
    setWindowTitle("Pellorm Wizard");
    auto* layout = new QVBoxLayout(this);
    m_stack = new QStackedWidget(this);
    m_stack->setMinimumSize(620, 300);
    layout->addWidget(m_stack, 1);
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    layout->addWidget(line);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_back = new QPushButton("< Back", this);
    m_nextButton = new QPushButton("Next >", this);
    m_cancel = new QPushButton("Cancel", this);
    m_finish = new QPushButton("Finish", this);
    for (QPushButton* b : {m_back, m_nextButton, m_cancel, m_finish})
    {
        // Push buttons in a QDialog are auto-default, so Enter in the file name field would press
        // one of them; switched off, Enter does not move the wizard on.
        b->setAutoDefault(false);
        buttons->addWidget(b);
    }
    layout->addLayout(buttons);
    connect(m_back, &QPushButton::clicked, this, [this] { m_frame.OnWizardBack(); });
    connect(m_nextButton, &QPushButton::clicked, this, [this] { m_frame.OnWizardNext(); });
    connect(m_finish, &QPushButton::clicked, this, [this] { m_frame.OnWizardFinish(); });
    connect(m_cancel, &QPushButton::clicked, this, [this] { m_frame.OnCancel(); });
    // Registered last, when the stack and all four buttons exist, as the frame may call into the
    // view from here on.
    m_frame.SetView(this);
}

// The frame is told first, while its view is still set and can still answer calls such as
// DestroyPageWindow. Pages left in the map keep callbacks that hold raw widget pointers, so these
// are cleared before Qt deletes the widgets. Those pages, and the frame, must still be alive at
// this point.
CWizardDialog::~CWizardDialog()
{
    m_frame.OnDestroy();
    m_frame.SetView(nullptr);
    for (auto& [page, widget] : m_widgets)
        if (auto* p = dynamic_cast<CPellormPage*>(page))
            p->onChanged = nullptr;
}

// Guarded because a dialog that is hidden and shown again gets another showEvent, and the frame
// must not be initialised twice. The buttons are then set from the state the frame has reached.
void CWizardDialog::Start()
{
    if (m_started)
        return;
    m_started = true;
    m_frame.OnInitDialog();
    StateChanged();
}

void CWizardDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    Start();
}

// Escape and the window's close button arrive here. They count as a press of Cancel, which leaves
// the decision to the frame; once EndDialog has begun, the call goes to Qt instead of back to the
// frame.
void CWizardDialog::reject()
{
    if (m_ending)
        QDialog::reject();
    else
        m_frame.OnCancel();
}

CPageWidget* CWizardDialog::PageWidget(CNewWizPage* page) const
{
    auto it = m_widgets.find(page);
    return it == m_widgets.end() ? nullptr : it->second;
}

// static_cast checks nothing at run time, so a page must really be of the class its id stands for
// in this switch. An unknown id returns false with neither the stack nor the map changed.
bool CWizardDialog::CreatePageWindow(CNewWizPage& page)
{
    CPageWidget* widget = nullptr;
    const int id = page.m_nDialogID;
    switch (id)
    {
    case 130:
        widget = new CServerPageWidget(static_cast<CSelectServerPage&>(page), m_chooser, m_stack);
        break;
    case 134:
        widget = new CFilePageWidget(static_cast<CPellormPage&>(page),
                                     static_cast<CBackUpDlg&>(page).fileName, id, m_chooser, m_stack);
        break;
    case 136:
        widget = new CFilePageWidget(static_cast<CPellormPage&>(page),
                                     static_cast<CRestoreFileDlg&>(page).fileName, id, m_chooser, m_stack);
        break;
    case 139:
        widget = new CFilePageWidget(static_cast<CPellormPage&>(page),
                                     static_cast<CSaveCfgDlg&>(page).fileName, id, m_chooser, m_stack);
        break;
    case 141:
        widget = new CFilePageWidget(static_cast<CPellormPage&>(page),
                                     static_cast<CMergeCfgDlg&>(page).fileName, id, m_chooser, m_stack);
        break;
    case 135:
    case 138:
    case 140:
    case 142:
        widget = new CTaskPageWidget(static_cast<CTaskPage&>(page), id, m_stack);
        break;
    default:
        return false;
    }
    m_stack->addWidget(widget);
    m_widgets[&page] = widget;
    // The lambda holds a plain pointer to the widget, so it must be cleared before the widget is
    // deleted; DestroyPageWindow and the destructor both do so.
    static_cast<CPellormPage&>(page).onChanged = [widget] { widget->Refresh(); };
    return true;
}

void CWizardDialog::ShowPageWindow(CNewWizPage& page)
{
    if (CPageWidget* w = PageWidget(&page))
    {
        // Refreshed before it comes to the front, so the page never appears with old values. A
        // page without a widget leaves the current one showing.
        w->Refresh();
        m_stack->setCurrentWidget(w);
    }
}

// Nothing to do: the stack shows one widget at a time, so bringing up the next page hides this
// one.
void CWizardDialog::HidePageWindow(CNewWizPage&) {}

void CWizardDialog::DestroyPageWindow(CNewWizPage& page)
{
    auto it = m_widgets.find(&page);
    if (it == m_widgets.end())
        return;
    // The callback goes first, as it points at the widget about to be deleted.
    static_cast<CPellormPage&>(page).onChanged = nullptr;
    // removeWidget takes the widget out of the stack without deleting it, hence the explicit
    // delete. The map entry goes last because the iterator is still needed for both.
    m_stack->removeWidget(it->second);
    delete it->second;
    m_widgets.erase(it);
}

// Each call reads all button states afresh from the frame, so the view keeps no rules of its own
// about which step is allowed.
void CWizardDialog::StateChanged()
{
    m_back->setEnabled(m_frame.IsBackEnabled());
    m_nextButton->setEnabled(m_frame.IsNextEnabled());
    m_finish->setEnabled(m_frame.IsFinishEnabled());
    m_cancel->setEnabled(m_frame.IsCancelEnabled());
    m_finish->setText(Q(m_frame.FinishText()));
    // An empty title leaves the window with the one it had.
    if (!m_frame.Title().empty())
        setWindowTitle(Q(m_frame.Title()));
}

void CWizardDialog::EndDialog(int result)
{
    // Set before done, so that a reject arriving while the dialog closes is not turned into
    // another Cancel.
    m_ending = true;
    done(result);
}

// --- launcher and About box

CLauncherDialog::CLauncherDialog(CKVBPellormDlg& model, QWidget* parent) : QDialog(parent), m_model(model)
{
    setWindowTitle("Pellorm Wizard");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(Title("Welcome to Kestrom Database Administration Wizard", this));
    layout->addWidget(new QLabel("Please select one of the following options:", this));
    // One group spans both boxes: radio buttons on their own exclude each other only under the
    // same parent, so one could otherwise be checked in each box.
    m_radios = new QButtonGroup(this);
    // Read in pairs: g = 1 takes rows 2 and 3 for its box, with the title from row 2.
    const std::pair<const char*, std::pair<int, const char*>> groups[] = {
        {"Complete Database Backup and Restore", {1008, "BackUp Complete Database"}},
        {"Complete Database Backup and Restore", {1009, "Restore Complete Database"}},
        {"User Configuration Save and Merge", {1010, "Save User Configuration"}},
        {"User Configuration Save and Merge", {1011, "Merge User Configuration"}}};
    for (int g = 0; g < 2; ++g)
    {
        auto* box = new QGroupBox(groups[g * 2].first, this);
        auto* inner = new QVBoxLayout(box);
        for (int i = 0; i < 2; ++i)
        {
            const auto& [id, text] = groups[g * 2 + i].second;
            auto* radio = new QRadioButton(text, box);
            m_radios->addButton(radio, id);
            inner->addWidget(radio);
        }
        layout->addWidget(box);
    }
    // setChecked does not raise idClicked, so the model is not told of this preset and has to
    // start with the same choice itself.
    m_radios->button(1008)->setChecked(true);
    connect(m_radios, &QButtonGroup::idClicked, this, [this](int id) { m_model.OnRadio(id); });
    layout->addWidget(new QLabel("To continue click Start", this));
    auto* buttons = new QHBoxLayout;
    auto* about = new QPushButton("&About Pellorm...", this);
    buttons->addWidget(about);
    buttons->addStretch(1);
    m_start = new QPushButton("Start", this);
    auto* close = new QPushButton("Close", this);
    // With the focus on a radio button, Enter therefore closes the launcher rather than starting a
    // task.
    close->setDefault(true);
    buttons->addWidget(m_start);
    buttons->addWidget(close);
    layout->addLayout(buttons);
    connect(about, &QPushButton::clicked, this, [this] { CAboutDlg(this).exec(); });
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_start, &QPushButton::clicked, this,
            [this]
            {
                // Set from outside after construction; until then a click on Start does nothing.
                if (onStart)
                    onStart();
            });
}

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent)
{
    setWindowTitle("About Pellorm");
    auto* layout = new QVBoxLayout(this);
    for (const auto& text : CKVBPellormDlg::AboutTexts())
        layout->addWidget(new QLabel(Q(text), this));
    auto* ok = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    connect(ok, &QDialogButtonBox::accepted, this, &QDialog::accept);
    layout->addWidget(ok);
}

// Returns an empty string when the dialog is cancelled. In save mode Qt does not ask before an
// existing file is chosen, so any such question is left to the code that receives the name.
std::string ChooseFileWithDialog(QWidget* parent, bool save, const std::string& suggested,
                                 const std::string& filter)
{
    QString chosen = save ? QFileDialog::getSaveFileName(parent, QString(), Q(suggested), Q(filter), nullptr,
                                                         QFileDialog::DontConfirmOverwrite)
                          : QFileDialog::getOpenFileName(parent, QString(), Q(suggested), Q(filter));
    return chosen.toStdString();
}

// Each posted function is queued to the application object and runs later from the event loop of
// its thread, while the caller goes on at once. That lets code on another thread reach the
// widgets, which Qt allows only from the GUI thread. The QApplication has to exist when something
// is posted, and functions posted from one thread run in the order they were posted.
CPoster QtPoster()
{
    return [](std::function<void()> fn)
    { QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection); };
}
