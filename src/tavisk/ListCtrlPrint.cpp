/*
 * Splits a printed page into a title band, a body and a footer band, then works out where bars,
 * column titles and cells go. Begin must succeed first, since the geometry comes from the bands,
 * widths and row count it stores. Pages count from 1, while rows count from 0 across the whole
 * list.
 */
#include "ListCtrlPrint.h"

#include <algorithm>

bool CListCtrlPrint::Begin(const PrintMetrics& metrics, int rowCount, const std::vector<int>& columnWidths,
                           std::string& error)
{
    m_metrics = metrics;
    m_rowCount = std::max(rowCount, 0);
    m_widths = columnWidths;
    m_page = {0, 0, metrics.pageWidth, metrics.pageHeight};
    m_area = {kMarginLeft, kMarginTop, metrics.pageWidth - kMarginRight, metrics.pageHeight - kMarginBottom};
    m_header = {m_area.left, m_area.top, m_area.right, m_area.top + 2 * metrics.titleHeight};
    m_footer = {m_area.left, m_area.bottom - 2 * metrics.footerHeight, m_area.right, m_area.bottom};
    m_body = {m_area.left, m_header.bottom, m_area.right, m_footer.top};
    // One row height goes to the column titles: a body 1000 high with rows of 90 holds (1000 - 90)
    // / 90 = 10 rows.
    m_rowsPerPage = metrics.rowHeight > 0 ? (m_body.Height() - metrics.rowHeight) / metrics.rowHeight : 0;
    if (m_rowsPerPage < 1 || m_body.Width() <= 0)
    {
        // One row under the column titles is the least a page can show.
        m_rowsPerPage = 0;
        m_pageCount = 0;
        error = "The page is too small to print the list on (no room for one row between the margins)";
        return false;
    }
    // Rounds up, so 25 rows at 10 per page need 34 / 10 = 3 pages; an empty list still gets one.
    m_pageCount = std::max(1, (m_rowCount + m_rowsPerPage - 1) / m_rowsPerPage);
    return true;
}

void CListCtrlPrint::RowsOfPage(int page, int& first, int& last) const
{
    // Both ends stop at the row count: with 25 rows at 10 per page, page 3 gives 20 to 25 and page
    // 4 an empty range.
    first = std::min(m_rowCount, (page - 1) * m_rowsPerPage);
    last = std::min(m_rowCount, page * m_rowsPerPage);
}

PrintRect CListCtrlPrint::HeaderBar() const
{
    const int top = m_header.top + m_metrics.titleHeight * 3 / 2;
    return {m_header.left, top, m_header.right, top + 5};
}

PrintRect CListCtrlPrint::FooterBar() const
{
    const int top = m_footer.top + m_metrics.footerHeight / 2;
    return {m_footer.left, top, m_footer.right, top + 5};
}

int CListCtrlPrint::ColumnLeft(int column) const
{
    int left = m_body.left;
    for (int i = 0; i < column && i < static_cast<int>(m_widths.size()); ++i)
        left += static_cast<int>(m_widths[i] * m_metrics.scale);
    return left;
}

PrintRect CListCtrlPrint::ColumnTitleRect(int column) const
{
    const int start = ColumnLeft(column);
    const int width = column < static_cast<int>(m_widths.size()) ? static_cast<int>(m_widths[column] * m_metrics.scale) : 0;
    return {start + static_cast<int>(5 * m_metrics.scale), m_body.top, std::min(m_body.right, start + width),
            m_body.top + m_metrics.rowHeight};
}

PrintRect CListCtrlPrint::CellRect(int row, int column) const
{
    PrintRect r = ColumnTitleRect(column);
    // The remainder is the place on the page: row 23 at 10 per page sits at place 3, below the
    // titles.
    r.top = m_body.top + m_metrics.rowHeight + (row % m_rowsPerPage) * m_metrics.rowHeight;
    r.bottom = r.top + m_metrics.rowHeight;
    return r;
}

std::string CListCtrlPrint::FooterText(int page) const
{
    return "Page " + std::to_string(page) + " of " + std::to_string(m_pageCount);
}
