// Page layout of the log list for printing: title band, column titles, rows, footer band, in
// printer device units. The drawing itself belongs to the window code; this decides what goes
// where and on which page.
#pragma once

#include <string>
#include <vector>

struct PrintRect
{
    int left = 0, top = 0, right = 0, bottom = 0;
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
};

struct PrintMetrics
{
    int pageWidth = 0;  // device units
    int pageHeight = 0;
    int titleHeight = 0;  // character height of the title font
    int footerHeight = 0; // of the footer font
    int rowHeight = 0;    // of the row font
    double scale = 1.0;   // printer row-font character width over the list's on screen
};

class CListCtrlPrint
{
public:
    static constexpr int kMarginLeft = 200, kMarginTop = 150, kMarginRight = 200, kMarginBottom = 150;

    void SetTitle(std::string title) { m_title = std::move(title); }
    void SetSubtitle(std::string subtitle) { m_subtitle = std::move(subtitle); }
    const std::string& Title() const { return m_title; }
    const std::string& Subtitle() const { return m_subtitle; }

    // Lays out the page for rowCount rows and the columns' screen widths. False, with the reason,
    // when the page cannot hold one row: printing is then refused.
    bool Begin(const PrintMetrics& metrics, int rowCount, const std::vector<int>& columnWidths, std::string& error);

    int RowsPerPage() const { return m_rowsPerPage; }
    int PageCount() const { return m_pageCount; }
    // Rows [first, last) of a page (1-based).
    void RowsOfPage(int page, int& first, int& last) const;

    const PrintRect& HeaderBand() const { return m_header; }
    const PrintRect& FooterBand() const { return m_footer; }
    const PrintRect& Body() const { return m_body; }
    // The bar under the title and the one over the page number, 5 units high.
    PrintRect HeaderBar() const;
    PrintRect FooterBar() const;
    PrintRect ColumnTitleRect(int column) const;
    PrintRect CellRect(int row, int column) const;
    std::string FooterText(int page) const;

private:
    int ColumnLeft(int column) const;

    std::string m_title;
    std::string m_subtitle;
    PrintMetrics m_metrics;
    PrintRect m_page, m_area, m_header, m_footer, m_body;
    std::vector<int> m_widths;
    int m_rowCount = 0;
    int m_rowsPerPage = 0;
    int m_pageCount = 0;
};
