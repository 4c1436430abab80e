/*
 * Prints the log list by measuring the fonts at the printer's resolution, handing those sizes to
 * the page layout, and then painting page by page the rectangles it returns. The layout must be
 * begun first, since the page count and every band and cell come from it; a refusal there ends the
 * call before the printer is opened.
 */
#include "LogPrinter.h"

#include "ListCtrlPrint.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QPrinter>

namespace
{
const char* const kSample = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSATUVWXYZ";

QFont MakeFont(const char* face, int points, bool bold)
{
    QFont font(QString::fromLatin1(face), points);
    font.setBold(bold);
    font.setItalic(false);
    return font;
}

// QRect takes a width and height as its last two arguments, not the right and bottom edges.
QRect ToQRect(const PrintRect& r)
{
    return QRect(r.left, r.top, r.Width(), r.Height());
}
} // namespace

bool PrintLogList(QPrinter& printer, const CLogModel& model, const QString& title, const QString& subtitle,
                  int screenCharWidth, int columnWidth, QString& error)
{
    const QFont titleFont = MakeFont("Arial", 12, true);
    const QFont footerFont = MakeFont("Arial", 10, false);
    const QFont columnFont = MakeFont("Arial", 9, true);
    const QFont rowFont = MakeFont("Times New Roman", 10, false);
    const QFontMetrics titleMetrics(titleFont, &printer);
    const QFontMetrics footerMetrics(footerFont, &printer);
    const QFontMetrics rowMetrics(rowFont, &printer);
    const QString sample = QString::fromLatin1(kSample).left(52);

    PrintMetrics metrics;
    const QRect page = printer.pageLayout().fullRectPixels(printer.resolution());
    metrics.pageWidth = page.width();
    metrics.pageHeight = page.height();
    metrics.titleHeight = titleMetrics.height();
    metrics.footerHeight = footerMetrics.height();
    metrics.rowHeight = rowMetrics.height();
    // An average over the sample's 52 characters; the cut above and this divisor must stay equal.
    const int rowCharWidth = rowMetrics.horizontalAdvance(sample) / 52;
    // Ratio of printed to screen character width: 40 printer pixels against 8 on screen give 5.0.
    // The cast keeps the fraction, and a width of zero or less falls back to 1.0 instead of
    // dividing by it.
    metrics.scale = screenCharWidth > 0 ? static_cast<double>(rowCharWidth) / screenCharWidth : 1.0;

    CListCtrlPrint layout;
    layout.SetTitle(title.toStdString());
    layout.SetSubtitle(subtitle.toStdString());
    std::string why;
    if (!layout.Begin(metrics, static_cast<int>(model.Size()), {columnWidth}, why))
    {
        error = QString::fromStdString(why);
        return false;
    }
    // Puts the painter's origin at the paper's corner, to match the full page rectangle measured
    // above.
    printer.setFullPage(true);
    printer.setFromTo(1, layout.PageCount());
    QPainter painter;
    if (!painter.begin(&printer))
    {
        error = "The printer cannot be opened";
        return false;
    }
    for (int pageNo = 1; pageNo <= layout.PageCount(); ++pageNo)
    {
        // Opening the painter already provides the first page, so a new one is asked for only from
        // the second on.
        if (pageNo > 1)
            printer.newPage();
        // Header: title left, subtitle right, a bar under them.
        painter.setFont(titleFont);
        QRect strip = ToQRect(layout.HeaderBand());
        strip.setHeight(metrics.titleHeight);
        painter.setPen(Qt::black);
        painter.drawText(strip, Qt::AlignLeft | Qt::AlignTop, title);
        painter.drawText(strip, Qt::AlignRight | Qt::AlignTop, subtitle);
        painter.fillRect(ToQRect(layout.HeaderBar()), Qt::black);
        // Column title and rows.
        painter.setFont(columnFont);
        painter.drawText(ToQRect(layout.ColumnTitleRect(0)), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                         "Logger Message");
        painter.setFont(rowFont);
        int first = 0, last = 0;
        layout.RowsOfPage(pageNo, first, last);
        // The end row is exclusive: 0 and 40 print rows 0 to 39, and equal values print none.
        for (int row = first; row < last; ++row)
        {
            const QRect cell = ToQRect(layout.CellRect(row, 0));
            // The clip cuts long text at the cell's edge. Without the restore it would still apply
            // to the footer.
            painter.save();
            painter.setClipRect(cell);
            painter.drawText(cell, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                             QString::fromStdString(model.At(static_cast<size_t>(row)).text));
            painter.restore();
        }
        // Footer: a bar and the page number at the bottom right.
        painter.setFont(footerFont);
        painter.fillRect(ToQRect(layout.FooterBar()), Qt::black);
        QRect footer = ToQRect(layout.FooterBand());
        // Moves only the top edge, so the text strip stays at the band's bottom: a bottom of 999
        // and a height of 40 give a top of 959.
        footer.setTop(footer.bottom() - metrics.footerHeight);
        painter.drawText(footer, Qt::AlignRight | Qt::AlignBottom, QString::fromStdString(layout.FooterText(pageNo)));
    }
    painter.end();
    return true;
}
