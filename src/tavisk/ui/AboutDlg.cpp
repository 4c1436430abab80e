/*
 * Builds the About box once in its constructor: an icon beside four stacked labels, filled from
 * the component record, above an OK button that closes it.
 */
#include "AboutDlg.h"

#include "ComponentVersion.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QStyle>
#include <QVBoxLayout>

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent)
{
    setWindowTitle("About Kestrom Tavisk");
    // The date and time macros expand here, so they tell when this source file was compiled. The
    // record is local; fromLatin1 copies its texts into the labels.
    const CComponentVersion version(COMPONENT_TAVISK, __DATE__, __TIME__, __FILE__);
    auto* layout = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    auto* icon = new QLabel(this);
    // The pixmap comes from the current style, so the icon follows the desktop's look.
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(32, 32));
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    m_name = new QLabel("Kestrom Tavisk", this);
    m_build = new QLabel(QString::fromLatin1(version.GetBuildString()), this);
    m_version = new QLabel(QString::fromLatin1(version.GetVersionString()), this);
    m_notice = new QLabel(QString::fromLatin1(version.GetNotice()), this);
    for (QLabel* label : {m_name, m_build, m_version, m_notice})
        texts->addWidget(label);
    row->addLayout(texts);
    layout->addLayout(row);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    layout->addWidget(buttons);
}
