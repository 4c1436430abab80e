// The About box: the console's name, and the build, version and notice lines of its component
// record.
#pragma once

#include <QDialog>

class QLabel;

class CAboutDlg : public QDialog
{
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent = nullptr);

    QLabel* Name() const { return m_name; }
    QLabel* Build() const { return m_build; }
    QLabel* Version() const { return m_version; }
    QLabel* Notice() const { return m_notice; }

private:
    QLabel* m_name = nullptr;
    QLabel* m_build = nullptr;
    QLabel* m_version = nullptr;
    QLabel* m_notice = nullptr;
};
