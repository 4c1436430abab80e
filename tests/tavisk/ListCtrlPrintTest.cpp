// Page layout of the printed log list.
#include "ListCtrlPrint.h"

#include <gtest/gtest.h>

namespace
{
// Row height 50 gives (body - 50) / 50 rows; a body of 2050 units holds 40 rows.
PrintMetrics Metrics(int pageHeight)
{
    PrintMetrics m;
    m.pageWidth = 4000;
    m.pageHeight = pageHeight;
    m.titleHeight = 100;
    m.footerHeight = 75;
    m.rowHeight = 50;
    return m;
}
constexpr int kFortyRows = 2050 + 150 + 150 + 200 + 150; // body + margins + header + footer
} // namespace

TEST(ListCtrlPrint, PagesAndTheirRows)
{
    CListCtrlPrint print;
    std::string error;
    ASSERT_TRUE(print.Begin(Metrics(kFortyRows), 100, {5000}, error)) << error;
    EXPECT_EQ(print.RowsPerPage(), 40);
    EXPECT_EQ(print.PageCount(), 3);
    int first = 0, last = 0;
    print.RowsOfPage(3, first, last);
    EXPECT_EQ(first, 80);
    EXPECT_EQ(last, 100);
    // Row 80 is drawn in the first row position of its page, under the column titles.
    EXPECT_EQ(print.CellRect(80, 0).top, print.Body().top + 50);
    EXPECT_EQ(print.FooterText(3), "Page 3 of 3");
    // A column wider than the body is cut at its right edge.
    EXPECT_EQ(print.CellRect(0, 0).right, print.Body().right);
    // Exactly full pages and an empty list.
    ASSERT_TRUE(print.Begin(Metrics(kFortyRows), 80, {100}, error));
    EXPECT_EQ(print.PageCount(), 2);
    ASSERT_TRUE(print.Begin(Metrics(kFortyRows), 0, {100}, error));
    EXPECT_EQ(print.PageCount(), 1);
}

TEST(ListCtrlPrint, RowsFollowThePrintersResolution)
{
    CListCtrlPrint full, half;
    std::string error;
    PrintMetrics m = Metrics(6600);
    ASSERT_TRUE(full.Begin(m, 1000, {100}, error));
    m.pageHeight = 3300;
    m.titleHeight /= 2;
    m.footerHeight /= 2;
    m.rowHeight /= 2; // the same fonts on half the resolution
    ASSERT_TRUE(half.Begin(m, 1000, {100}, error));
    // The fonts keep their size on paper, so about as many rows fit; the margins, fixed in device
    // units, take a larger share of the smaller page.
    EXPECT_LT(half.RowsPerPage(), full.RowsPerPage());
    EXPECT_GT(half.RowsPerPage(), full.RowsPerPage() * 9 / 10);
}

TEST(ListCtrlPrint, APageWithoutRoomForARowIsRefused)
{
    CListCtrlPrint print;
    std::string error;
    for (int height : {kFortyRows - 2000, 600, 0})
    {
        EXPECT_FALSE(print.Begin(Metrics(height), 10, {100}, error)) << height;
        EXPECT_EQ(print.RowsPerPage(), 0);
        EXPECT_EQ(print.PageCount(), 0);
        EXPECT_FALSE(error.empty());
    }
    PrintMetrics zeroRows = Metrics(kFortyRows);
    zeroRows.rowHeight = 0;
    EXPECT_FALSE(print.Begin(zeroRows, 10, {100}, error));
}
