/*
 * Builds the three setup forms and moves values between their widgets and the settings behind
 * them. The two file-backed dialogs follow one path: the constructor parses the file into m_values
 * and fills the fields, and OK runs accept, where Apply copies the fields into a working copy,
 * validates it and writes it. A failed parse is kept in m_openError, and Apply then refuses to
 * write, so blank fields cannot replace a file that was not read. The preferences dialog has no
 * file of its own and stores straight into the caller's TaviskPreferences once its number passes
 * the range check.
 */
#include "SetupDialogs.h"

#include "TaviskApp.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace
{
// The object name is the key by which Field later finds the edit, so it must be unique within one
// dialog and spelled the same in both places. Layouts move the edit under a group box, but
// findChild searches the whole tree below the dialog.
QLineEdit* NamedEdit(QWidget* parent, const char* name, const QString& text = {})
{
    auto* edit = new QLineEdit(text, parent);
    edit->setObjectName(QString::fromLatin1(name));
    return edit;
}

QString Ip(uint32_t value)
{
    return QString::fromStdString(FormatIpAddress(value));
}

// Spaces around the address are dropped for parsing, while the message quotes the text as typed.
bool TakeIp(QLineEdit* edit, const char* field, uint32_t& out, QString& error)
{
    if (ParseIpAddress(edit->text().trimmed().toStdString(), out))
        return true;
    // Both arguments go in with one arg call, so a percent sequence in the typed text is not
    // itself taken for a placeholder.
    error = QString("%1: \"%2\" is not an IPv4 address").arg(field, edit->text());
    return false;
}

QDialogButtonBox* OkCancel(QDialog* dialog)
{
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    // QDialog::accept is virtual, so OK reaches the dialog's own accept and its checks. Cancel
    // goes to the plain reject, which stores nothing.
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    return buttons;
}
} // namespace

CGenSetupDialog::CGenSetupDialog(QString path, QWidget* parent) : QDialog(parent), m_setup(path.toStdString())
{
    setWindowTitle("Kestrom Setup");
    auto* layout = new QVBoxLayout(this);
    auto* tarvex = new QGroupBox("Tarvex", this);
    auto* tf = new QFormLayout(tarvex);
    tf->addRow("Address:", NamedEdit(this, "tarvexIp"));
    tf->addRow("Tx Port:", NamedEdit(this, "tarvexCtrlPort"));
    // Rx Port stands in this group, yet it edits adminXPort.
    tf->addRow("Rx Port:", NamedEdit(this, "adminXPort"));
    m_protocol = new QComboBox(this);
    // The order carries meaning: index 0 is TCP and 1 is UDP, both when the file is shown and when
    // Apply reads the box.
    m_protocol->addItems({"TCP", "UDP"});
    tf->addRow("Protocol:", m_protocol);
    auto* db = new QGroupBox("Database", this);
    auto* df = new QFormLayout(db);
    m_byAddress = new QRadioButton("IP Address:", this);
    m_byName = new QRadioButton("Machine Name:", this);
    // The radio buttons serve as the row labels. OnDataSourceRadio hides just the edit beside
    // them, so both choices stay in view.
    df->addRow(m_byAddress, NamedEdit(this, "databaseIp"));
    df->addRow(m_byName, NamedEdit(this, "databaseName"));
    df->addRow("Catalog:", NamedEdit(this, "catalog"));
    auto* programs = new QFormLayout;
    // A null ipName makes a row with the port alone, as for Brenmoor.
    auto pair = [&](const char* label, const char* ipName, const char* portName) {
        auto* row = new QHBoxLayout;
        if (ipName)
            row->addWidget(NamedEdit(this, ipName));
        row->addWidget(NamedEdit(this, portName));
        programs->addRow(label, row);
    };
    pair("Administrator:", "adminIp", "adminPort");
    pair("Corvane:", "cvIp", "cvPort");
    pair("Brenmoor", nullptr, "bnPort");
    layout->addWidget(tarvex);
    layout->addWidget(db);
    layout->addLayout(programs);
    layout->addWidget(OkCancel(this));
    // Watching one button is enough: once one of the two exclusive buttons is checked, a change of
    // choice toggles both.
    connect(m_byAddress, &QRadioButton::toggled, this, [this] { OnDataSourceRadio(); });

    std::string error;
    if (!m_setup.ParseConfig(m_values, error))
    {
        // There are no values to show, so the fields stay blank. The text kept here gives the
        // caller its warning and also blocks the write in Apply.
        m_openError = QString("Can't read kestromCfg.xml file! (%1)").arg(QString::fromStdString(error));
        m_byName->setChecked(true);
        return;
    }
    const GenSetupValues& v = m_values;
    Field("tarvexIp")->setText(Ip(v.tarvexAddress));
    // Any value other than exactly UDP shows as TCP, and a later OK then stores TCP.
    m_protocol->setCurrentIndex(v.tarvexProtocol == "UDP" ? 1 : 0);
    Field("tarvexCtrlPort")->setText(QString::fromStdString(v.tarvexCtrlPort));
    // Just the source in use is remembered from the file; the other keeps the default given in the
    // class, (Local) or 0.0.0.0.
    if (v.databaseByAddress)
        m_rememberedAddress = Ip(v.databaseAddress);
    else
        m_rememberedName = QString::fromStdString(v.databaseName);
    (v.databaseByAddress ? m_byAddress : m_byName)->setChecked(true);
    // Checking m_byName does not toggle m_byAddress, which was unchecked already, so no signal
    // comes in that case and the edits must be set up by a direct call.
    OnDataSourceRadio();
    Field("catalog")->setText(QString::fromStdString(v.catalog));
    Field("adminIp")->setText(Ip(v.adminAddress));
    Field("adminPort")->setText(QString::fromStdString(v.adminPort));
    Field("adminXPort")->setText(QString::fromStdString(v.adminXPort));
    Field("cvIp")->setText(Ip(v.cvAddress));
    Field("cvPort")->setText(QString::fromStdString(v.cvPort));
    Field("bnPort")->setText(QString::fromStdString(v.bnPort));
}

// Returns null for a name that no NamedEdit call used. The callers here use the result unchecked,
// so a new name needs its edit first.
QLineEdit* CGenSetupDialog::Field(const char* name) const
{
    return findChild<QLineEdit*>(QString::fromLatin1(name));
}

// The edit being shown is refilled from the remembered text, which is set in the constructor and
// not by typing. Switching away and back therefore returns to that starting text.
void CGenSetupDialog::OnDataSourceRadio()
{
    const bool byAddress = m_byAddress->isChecked();
    Field("databaseIp")->setVisible(byAddress);
    Field("databaseName")->setVisible(!byAddress);
    if (byAddress)
        Field("databaseIp")->setText(m_rememberedAddress);
    else
        Field("databaseName")->setText(m_rememberedName);
}

// All work is done on the copy v, which becomes m_values only after the file is written. A failed
// attempt so leaves the last stored values as the base for the next one.
bool CGenSetupDialog::Apply(QString& error)
{
    GenSetupValues v = m_values;
    // The first bad address ends the chain, so error names a single field.
    if (!TakeIp(Field("tarvexIp"), "Tarvex address", v.tarvexAddress, error) ||
        !TakeIp(Field("adminIp"), "Administrator address", v.adminAddress, error) ||
        !TakeIp(Field("cvIp"), "Corvane address", v.cvAddress, error))
        return false;
    v.databaseByAddress = m_byAddress->isChecked();
    // The address is parsed only when it is the chosen source. Text in the hidden edit cannot
    // block OK, and the earlier databaseAddress stays in v.
    if (v.databaseByAddress && !TakeIp(Field("databaseIp"), "Database address", v.databaseAddress, error))
        return false;
    v.databaseName = Field("databaseName")->text().toStdString();
    v.tarvexProtocol = m_protocol->currentIndex() != 0 ? "UDP" : "TCP";
    v.tarvexCtrlPort = Field("tarvexCtrlPort")->text().trimmed().toStdString();
    v.adminXPort = Field("adminXPort")->text().trimmed().toStdString();
    v.catalog = Field("catalog")->text().toStdString();
    v.adminPort = Field("adminPort")->text().trimmed().toStdString();
    v.cvPort = Field("cvPort")->text().trimmed().toStdString();
    v.bnPort = Field("bnPort")->text().trimmed().toStdString();
    std::string text;
    if (!CGenSetup::Validate(v, text))
    {
        error = QString::fromStdString(text);
        return false;
    }
    // Tested after the fields, so a bad field is named first even when the file could not be read.
    if (!m_openError.isEmpty())
    {
        error = "Can't update the kestromCfg.xml file! (it could not be read)";
        return false;
    }
    if (!m_setup.WriteConfig(v, text))
    {
        error = QString("Can't update the kestromCfg.xml file! (%1)").arg(QString::fromStdString(text));
        return false;
    }
    m_values = v;
    return true;
}

void CGenSetupDialog::accept()
{
    QString error;
    if (!Apply(error))
    {
        // A bad field keeps the dialog open, so nothing typed is lost.
        QMessageBox box(QMessageBox::Warning, "Kestrom Setup", error, QMessageBox::Ok, this);
        box.setObjectName("setupError");
        box.exec();
        return;
    }
    QDialog::accept();
}

CLoggerSetupDialog::CLoggerSetupDialog(QString path, QWidget* parent) : QDialog(parent), m_setup(path.toStdString())
{
    setWindowTitle("Nimbrel Setup");
    auto* layout = new QVBoxLayout(this);
    auto* connection = new QGroupBox("Log Connection", this);
    auto* cf = new QFormLayout(connection);
    cf->addRow("Address:", NamedEdit(this, "logIp"));
    cf->addRow("Port:", NamedEdit(this, "logPort"));
    auto* levels = new QGroupBox("Log Level", this);
    auto* lf = new QFormLayout(levels);
    for (int p = 0; p < kLoggerPrograms; ++p)
    {
        m_levels[p] = new QComboBox(this);
        // The index in this list is the level number itself, from 0 for OFF to 4 for DEBUG3, so
        // items must not be reordered.
        m_levels[p]->addItems({"OFF", "INFO", "DEBUG1", "DEBUG2", "DEBUG3"});
        m_exclusive[p] = new QCheckBox("Exclusive", this);
        auto* row = new QHBoxLayout;
        row->addWidget(m_levels[p]);
        row->addWidget(m_exclusive[p]);
        lf->addRow(QString(LoggerSetupName(p)) + ":", row);
    }
    auto* forward = new QGroupBox("Log Forward to Tavisk", this);
    auto* ff = new QFormLayout(forward);
    m_forward = new QCheckBox("Enable", this);
    ff->addRow(m_forward);
    ff->addRow("Address:", NamedEdit(this, "forwardIp"));
    ff->addRow("Port:", NamedEdit(this, "forwardPort"));
    // The forward address is for viewing: Apply does not read these two edits, and the values
    // parsed from the file stay in the copy it writes.
    Field("forwardIp")->setEnabled(false);
    Field("forwardPort")->setEnabled(false);
    auto* file = new QGroupBox("Log File", this);
    auto* fl = new QFormLayout(file);
    // One index joins ranges, labels and m_spins: 0 is the file size, 1 the files per day and 2
    // the days to log.
    const int ranges[3][2] = {{1, 400}, {1, 20}, {1, 8}};
    const char* labels[3] = {"Max file size (MB):", "Files per day:", "Days to log:"};
    for (int i = 0; i < 3; ++i)
    {
        m_spins[i] = new QSpinBox(this);
        // setValue clamps to this range, so a file size of 500 in the configuration shows as 400
        // and is stored as 400 on OK. The range must therefore be set before the values are filled
        // in.
        m_spins[i]->setRange(ranges[i][0], ranges[i][1]);
        fl->addRow(labels[i], m_spins[i]);
    }
    auto* location = new QHBoxLayout;
    location->addWidget(NamedEdit(this, "location"));
    auto* browse = new QPushButton("...", this);
    location->addWidget(browse);
    fl->addRow("Location:", location);
    connect(browse, &QPushButton::clicked, this, [this] {
        const QString path = QFileDialog::getSaveFileName(this, "Log file", Field("location")->text(),
                                                          "Text Files (*.log)");
        // A cancelled file dialog returns an empty path, and the present location stays.
        if (!path.isEmpty())
            Field("location")->setText(path);
    });
    layout->addWidget(connection);
    layout->addWidget(levels);
    layout->addWidget(forward);
    layout->addWidget(file);
    layout->addWidget(OkCancel(this));

    std::string error;
    if (!m_setup.ParseConfig(m_values, error))
    {
        m_openError = QString("Can't read loggerCfg.xml file! (%1)").arg(QString::fromStdString(error));
        return;
    }
    const LoggerSetupValues& v = m_values;
    Field("logIp")->setText(Ip(v.logAddress));
    Field("logPort")->setText(QString::fromStdString(v.logPort));
    for (int p = 0; p < kLoggerPrograms; ++p)
    {
        m_levels[p]->setCurrentIndex(v.loggers[p].level);
        m_exclusive[p]->setChecked(v.loggers[p].exclusive);
        // A logger that is not present keeps its row, but greyed out. Apply still copies the row's
        // values back, just as they were set here.
        m_levels[p]->setEnabled(v.loggers[p].present);
        m_exclusive[p]->setEnabled(v.loggers[p].present);
    }
    m_forward->setChecked(v.forward);
    Field("forwardIp")->setText(Ip(v.forwardAddress));
    Field("forwardPort")->setText(QString::fromStdString(v.forwardPort));
    m_spins[0]->setValue(v.maxFileSize);
    m_spins[1]->setValue(v.maxFilesPerDay);
    m_spins[2]->setValue(v.numberOfDaysToLog);
    Field("location")->setText(QString::fromStdString(CLoggerSetup::JoinLocation(v.logDirectory, v.logFileName)));
}

QLineEdit* CLoggerSetupDialog::Field(const char* name) const
{
    return findChild<QLineEdit*>(QString::fromLatin1(name));
}

bool CLoggerSetupDialog::Apply(QString& error)
{
    LoggerSetupValues v = m_values;
    if (!TakeIp(Field("logIp"), "Log Connection address", v.logAddress, error))
        return false;
    v.logPort = Field("logPort")->text().trimmed().toStdString();
    for (int p = 0; p < kLoggerPrograms; ++p)
    {
        v.loggers[p].level = m_levels[p]->currentIndex();
        v.loggers[p].exclusive = m_exclusive[p]->isChecked();
    }
    v.forward = m_forward->isChecked();
    v.maxFileSize = m_spins[0]->value();
    v.maxFilesPerDay = m_spins[1]->value();
    v.numberOfDaysToLog = m_spins[2]->value();
    std::string folder, name;
    CLoggerSetup::SplitLocation(Field("location")->text().toStdString(), folder, name);
    // Compared before m_values takes the new values, or the two would always be equal. A change of
    // the folder or of the name alone is enough to count.
    m_locationChanged = folder != m_values.logDirectory || name != m_values.logFileName;
    v.logDirectory = folder;
    v.logFileName = name;
    // A bad field is told as it is; only a file that cannot be written gets the write message.
    std::string text;
    if (!CLoggerSetup::Validate(v, text))
    {
        error = QString::fromStdString(text);
        return false;
    }
    if (!m_openError.isEmpty())
    {
        error = "Can't write the log configuration to file! (it could not be read)";
        return false;
    }
    if (!m_setup.WriteConfig(v, text))
    {
        error = QString("Can't write the log configuration to file! (%1)").arg(QString::fromStdString(text));
        return false;
    }
    m_values = v;
    return true;
}

// The base accept, which closes the dialog, is reached only once Apply has written the file.
void CLoggerSetupDialog::accept()
{
    QString error;
    if (!Apply(error))
    {
        QMessageBox box(QMessageBox::Warning, "Nimbrel Setup", error, QMessageBox::Ok, this);
        box.setObjectName("setupError");
        box.exec();
        return;
    }
    QDialog::accept();
}

CPreferenceSetupDialog::CPreferenceSetupDialog(TaviskPreferences& prefs, QWidget* parent)
    : QDialog(parent), m_prefs(prefs)
{
    setWindowTitle("Preferences Setup");
    auto* layout = new QVBoxLayout(this);
    m_dontShow = new QCheckBox("Don't Show Window When Start ", this);
    m_runAtStart = new QCheckBox("Run Kestrom When Start", this);
    m_fromFile = new QCheckBox("Display Logged Message From Logger File First", this);
    m_lines = new QLineEdit(QString::number(prefs.numLineDisplay), this);
    m_dontShow->setChecked(prefs.dontShow);
    m_runAtStart->setChecked(prefs.runAtStart);
    m_fromFile->setChecked(prefs.displayFromFile);
    layout->addWidget(m_dontShow);
    layout->addWidget(m_runAtStart);
    layout->addWidget(m_fromFile);
    auto* form = new QFormLayout;
    form->addRow("# of Logged Message to Display in Window", m_lines);
    layout->addLayout(form);
    layout->addWidget(OkCancel(this));
}

// The number is checked before anything is stored, so a refused entry leaves all the preferences
// as they were. Empty text, letters or a number too large for an int clear ok; 99 and 10001 fail
// the range, 100 and 10000 pass.
void CPreferenceSetupDialog::accept()
{
    bool ok = false;
    const int lines = m_lines->text().trimmed().toInt(&ok);
    // These are the bounds ReadPreferences applies too; a number outside them would come back as
    // 1000 at the next start.
    if (!ok || lines < 100 || lines > 10000)
    {
        QMessageBox::warning(this, "Preferences Setup", "Please enter an integer between 100 and 10000.");
        return;
    }
    m_prefs.dontShow = m_dontShow->isChecked();
    m_prefs.runAtStart = m_runAtStart->isChecked();
    m_prefs.displayFromFile = m_fromFile->isChecked();
    m_prefs.numLineDisplay = lines;
    QDialog::accept();
}
