// The setup dialogs: thin forms over CGenSetup and CLoggerSetup, and the preferences.
#pragma once

#include "SetupModels.h"

#include <QDialog>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QRadioButton;
class QSpinBox;
struct TaviskPreferences;

// Edits the configuration file at the given path. Construction reads it, and accept closes the
// dialog only after Apply has written it.
class CGenSetupDialog : public QDialog
{
    Q_OBJECT
public:
    explicit CGenSetupDialog(QString path, QWidget* parent = nullptr);
    // Empty when the file was read; else the warning to show.
    const QString& OpenError() const { return m_openError; }
    // Takes the fields; false with the field at fault in error (the dialog then stays open).
    bool Apply(QString& error);

    // Finds an edit by its object name; null if there is none.
    QLineEdit* Field(const char* name) const;
    QRadioButton* ByAddress() const { return m_byAddress; }
    QRadioButton* ByName() const { return m_byName; }
    QComboBox* Protocol() const { return m_protocol; }

    void accept() override;

private:
    void OnDataSourceRadio();

    CGenSetup m_setup;
    // The values last read or written, from which Apply starts.
    GenSetupValues m_values;
    QString m_openError;
    // Starting texts of the two data source edits, kept where the file does not supply one.
    QString m_rememberedName = "(Local)";
    QString m_rememberedAddress = "0.0.0.0";
    QComboBox* m_protocol = nullptr;
    QRadioButton* m_byAddress = nullptr;
    QRadioButton* m_byName = nullptr;
};

// Works like CGenSetupDialog for the logging configuration, and also tells the caller whether the
// log file moved.
class CLoggerSetupDialog : public QDialog
{
    Q_OBJECT
public:
    explicit CLoggerSetupDialog(QString path, QWidget* parent = nullptr);
    const QString& OpenError() const { return m_openError; }
    bool Apply(QString& error);
    // Set by Apply, so it has a meaning only after the dialog was accepted.
    bool LocationChanged() const { return m_locationChanged; }

    QLineEdit* Field(const char* name) const;
    // program must lie between 0 and kLoggerPrograms - 1; it is not checked.
    QComboBox* Level(int program) const { return m_levels[program]; }
    QCheckBox* Exclusive(int program) const { return m_exclusive[program]; }
    QCheckBox* Forward() const { return m_forward; }
    // Index 0 is the file size, 1 the files per day, 2 the days to log.
    QSpinBox* Spin(int index) const { return m_spins[index]; }

    void accept() override;

private:
    CLoggerSetup m_setup;
    LoggerSetupValues m_values;
    QString m_openError;
    bool m_locationChanged = false;
    QComboBox* m_levels[kLoggerPrograms] = {};
    QCheckBox* m_exclusive[kLoggerPrograms] = {};
    QCheckBox* m_forward = nullptr;
    QSpinBox* m_spins[3] = {};
};

// Changes the caller's preferences in place, on accept only. Saving them is left to the caller.
class CPreferenceSetupDialog : public QDialog
{
    Q_OBJECT
public:
    CPreferenceSetupDialog(TaviskPreferences& prefs, QWidget* parent = nullptr);
    void accept() override;

private:
    // A reference, so the preferences must outlive the dialog.
    TaviskPreferences& m_prefs;
    QCheckBox* m_dontShow;
    QCheckBox* m_runAtStart;
    QCheckBox* m_fromFile;
    QLineEdit* m_lines;
};
