// tavisk: the operator console. One per user: a second one says so and ends.
#include "NamedLock.h"
#include "ui/TaviskApp.h"

#include <QApplication>
#include <QMessageBox>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    app.setApplicationName("Kestrom Tavisk");
    app.setQuitOnLastWindowClosed(false);
    NamedLock instance("TaviskMutex");
    if (!instance.TryLock())
    {
        QMessageBox::warning(nullptr, "Kestrom Tavisk",
                             "\nKestrom Tavisk is already running...\nPlease check the Task Tray.");
        return 1;
    }
    // The system's programs lie beside the console; they run in the console's current directory,
    // where kestromCfg.xml and loggerCfg.xml are.
    QString programDir = QApplication::applicationDirPath();
    if (const char* dir = std::getenv("KESTROM_PROGRAM_DIR"); dir && *dir)
        programDir = QString::fromLocal8Bit(dir);
    CTaviskApp tavisk(programDir);
    if (!tavisk.InitInstance())
        return 1;
    const int rc = app.exec();
    tavisk.ExitInstance();
    return rc;
}
