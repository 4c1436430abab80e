// For the programs' window code only (it needs Qt). Qt ends a program with abort() when its
// platform cannot open the display it was given (an X server that is gone, a display name that
// points nowhere). While a guard lives, that end becomes one line saying a display is needed and
// exit code 2; Qt's warning before it (which display it tried) still appears.
#pragma once

#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <utility>

class CQtDisplayGuard
{
public:
    // program: the name the line starts with; advice: what works without a display (may be empty).
    CQtDisplayGuard(const char* program, std::string advice)
    {
        Program() = program;
        Advice() = std::move(advice);
        Previous() = qInstallMessageHandler(&Handler);
    }
    ~CQtDisplayGuard() { Release(); }
    CQtDisplayGuard(const CQtDisplayGuard&) = delete;
    CQtDisplayGuard& operator=(const CQtDisplayGuard&) = delete;

    // The display is open: later fatal messages are Qt's own again.
    void Release()
    {
        if (!m_released)
            qInstallMessageHandler(Previous());
        m_released = true;
    }

private:
    static void Handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        if (type != QtFatalMsg)
        {
            // Which display failed is worth reading; that the plugin then failed to load is not.
            if (context.category && std::strcmp(context.category, "qt.qpa.plugin") == 0)
                return;
            if (Previous())
                Previous()(type, context, message);
            return;
        }
        std::fprintf(stderr, "%s: needs a display, and none could be opened%s%s\n", Program(),
                     Advice().empty() ? "" : "; ", Advice().c_str());
        std::fflush(stdout);
        std::fflush(stderr);
        // Nothing of the program runs yet; exit handlers would only report the half-built Qt.
        ::_exit(2);
    }
    static const char*& Program()
    {
        static const char* name = "";
        return name;
    }
    static std::string& Advice()
    {
        static std::string text;
        return text;
    }
    static QtMessageHandler& Previous()
    {
        static QtMessageHandler handler = nullptr;
        return handler;
    }

    bool m_released = false;
};
