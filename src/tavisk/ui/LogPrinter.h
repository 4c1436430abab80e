// Draws the log list onto a printer with the page layout of CListCtrlPrint.
#pragma once

#include "LogModel.h"

#include <QString>

class QPrinter;

// screenCharWidth: the list's average character width on screen; columnWidth: its column's
// width in screen pixels. False with the reason when the page cannot hold a row.
bool PrintLogList(QPrinter& printer, const CLogModel& model, const QString& title, const QString& subtitle,
                  int screenCharWidth, int columnWidth, QString& error);
