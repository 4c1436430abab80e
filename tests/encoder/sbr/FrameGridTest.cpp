// Grid classes, borders and their chaining across frames, from the worked cases and over random
// transient sequences.
#include "FrameGrid.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace
{

struct Gen
{
    FrameGridGen* g = nullptr;
    explicit Gen(int staticFraming = 0, int numEnvStatic = 2)
    {
        EXPECT_EQ(createFrameGrid(&g, 1, numEnvStatic, staticFraming, 1, 1, 16, 1), nullptr);
    }
    ~Gen() { destroyFrameGrid(g); }
    const SbrFrameGrid& frame(int position, int transient)
    {
        const int info[2] = {position, transient};
        return *computeFrameGrid(g, info, 0);
    }
};

std::vector<int> borders(const SbrFrameGrid& f)
{
    return std::vector<int>(f.borders, f.borders + f.numEnvelopes + 1);
}
std::vector<int> noiseBorders(const SbrFrameGrid& f)
{
    return std::vector<int>(f.noiseBorders, f.noiseBorders + f.numNoiseEnvelopes + 1);
}

TEST(FrameGrid, FixfixWithoutTransients)
{
    Gen gen;
    EXPECT_EQ(borders(gen.frame(0, 0)), (std::vector<int>{0, 16}));
    EXPECT_EQ(gen.g->gridInfo->frameClass, FIXFIX);
    const SbrFrameGrid& split = gen.frame(1, 0);
    EXPECT_EQ(borders(split), (std::vector<int>{0, 8, 16}));
    EXPECT_EQ(noiseBorders(split), (std::vector<int>{0, 8, 16}));

    Gen fixed(1, 2);
    for (int i = 0; i < 3; ++i)
    {
        const SbrFrameGrid& f = fixed.frame(6, 1);
        EXPECT_EQ(fixed.g->gridInfo->frameClass, FIXFIX);
        EXPECT_EQ(borders(f), (std::vector<int>{0, 8, 16}));
        EXPECT_EQ(noiseBorders(f), (std::vector<int>{0, 8, 16}));
    }
    Gen four(1, 4);
    EXPECT_EQ(borders(four.frame(0, 0)), (std::vector<int>{0, 4, 8, 12, 16}));
    FrameGridGen* bad = nullptr;
    EXPECT_NE(createFrameGrid(&bad, 1, 8, 1, 1, 1, 16, 1), nullptr);
    EXPECT_EQ(bad, nullptr);
}

TEST(FrameGrid, TransientAtSixThenVarfix)
{
    Gen gen;
    const SbrFrameGrid& f = gen.frame(6, 1);
    const SbrGridInfo& gi = *gen.g->gridInfo;
    EXPECT_EQ(gi.frameClass, FIXVAR);
    EXPECT_EQ(gi.absBorder, 16);
    ASSERT_EQ(gi.numRelBorders, 2);
    EXPECT_EQ(gi.relBorders[0], 4);
    EXPECT_EQ(gi.relBorders[1], 2);
    EXPECT_EQ(gi.pointer, 3);
    EXPECT_EQ(gi.freqResVar[0], 0);
    EXPECT_EQ(gi.freqResVar[1], 0);
    EXPECT_EQ(gi.freqResVar[2], 1); // freqResFill
    EXPECT_EQ(borders(f), (std::vector<int>{0, 10, 12, 16}));
    EXPECT_EQ(f.shortenedEnvelope, 1);
    EXPECT_EQ(noiseBorders(f), (std::vector<int>{0, 10, 16}));

    const SbrFrameGrid& next = gen.frame(0, 0);
    EXPECT_EQ(gen.g->gridInfo->frameClass, VARFIX);
    EXPECT_EQ(borders(next), (std::vector<int>{0, 8, 16}));
    EXPECT_EQ(gen.g->gridInfo->pointer, 0);
    EXPECT_EQ(noiseBorders(next), (std::vector<int>{0, 8, 16}));
}

TEST(FrameGrid, TransientAtFifteenThenVarfix)
{
    Gen gen;
    const SbrFrameGrid& f = gen.frame(15, 1);
    const SbrGridInfo& gi = *gen.g->gridInfo;
    EXPECT_EQ(gi.absBorder, 19);
    ASSERT_EQ(gi.numRelBorders, 1);
    EXPECT_EQ(gi.relBorders[0], 8);
    EXPECT_EQ(gi.pointer, 1);
    EXPECT_EQ(borders(f), (std::vector<int>{0, 11, 19}));
    EXPECT_EQ(f.shortenedEnvelope, 2);
    EXPECT_EQ(noiseBorders(f), (std::vector<int>{0, 11, 19}));
    EXPECT_EQ(std::vector<int>(gen.g->followBorders, gen.g->followBorders + gen.g->numFollowBorders),
              (std::vector<int>{3, 5, 9}));
    EXPECT_EQ(gen.g->fillFollow, 3);
    EXPECT_EQ(gen.g->tranFollow, 0);

    const SbrFrameGrid& next = gen.frame(0, 0);
    EXPECT_EQ(gen.g->gridInfo->frameClass, VARFIX);
    EXPECT_EQ(gen.g->gridInfo->absBorder, 3);
    EXPECT_EQ(gen.g->gridInfo->pointer, 1);
    EXPECT_EQ(borders(next), (std::vector<int>{3, 5, 9, 16}));
    EXPECT_EQ(noiseBorders(next), (std::vector<int>{3, 9, 16}));
}

TEST(FrameGrid, TransientMergedIntoTheLeadBorderIsNotShortened)
{
    // A click found at the end of one frame and again at the start of the next: the second transient
    // border (4) lies within the minimum length of the carried border 3 and gives way to it, so the
    // envelope 3..6 holds the click. No pointer can name it; pointing at the envelope after it would
    // shorten the click's own envelope and drop the click's tail from its estimate.
    Gen gen;
    gen.frame(15, 1);
    const SbrFrameGrid& f = gen.frame(0, 1);
    EXPECT_EQ(gen.g->gridInfo->frameClass, VARVAR);
    EXPECT_EQ(borders(f), (std::vector<int>{3, 6, 10, 16}));
    EXPECT_EQ(gen.g->gridInfo->pointer, 0);
    EXPECT_EQ(noiseBorders(f), (std::vector<int>{3, 10, 16}));
    EXPECT_EQ(f.shortenedEnvelope, 0);

    // With room before the transient its border stays and the envelope before it is shortened.
    Gen kept;
    kept.frame(15, 1);
    const SbrFrameGrid& g = kept.frame(6, 1);
    EXPECT_EQ(borders(g).front(), 3);
    EXPECT_NE(g.shortenedEnvelope, 0);
    EXPECT_EQ(g.borders[g.shortenedEnvelope], 10);
}

TEST(FrameGrid, CompletionAfterTheTransientByPosition)
{
    const struct
    {
        int position;
        std::vector<int> appended;
    } cases[] = {
        {0, {16, 22}}, {3, {19, 25}}, {4, {18, 22}}, {6, {24}}, {9, {25}}, {10, {}}, {15, {}},
    };
    for (const auto& c : cases)
    {
        Gen gen;
        gen.frame(c.position, 1);
        const int last = 4 + c.position + 6;
        std::vector<int> appended;
        for (int i = 0; i < gen.g->numWorkBorders; ++i)
            if (gen.g->workBorders[i] > last)
                appended.push_back(gen.g->workBorders[i]);
        EXPECT_EQ(appended, c.appended) << "position " << c.position;
        const int end = appended.empty() ? last : appended.back();
        EXPECT_GE(32 - end, 7);
        EXPECT_LE(32 - end, 12);
    }
}

TEST(FrameGrid, VarvarLeadInWithALongGap)
{
    Gen gen;
    FrameGridGen* g = gen.g;
    g->prevFrameClass = FIXVAR;
    g->followBorders[0] = 0;
    g->followBorders[1] = 6;
    g->followFreqRes[0] = g->followFreqRes[1] = 1;
    g->numFollowBorders = g->numFollowFreqRes = 2;
    g->fillFollow = 0;
    const SbrFrameGrid& f = gen.frame(15, 1);
    const SbrGridInfo& gi = *g->gridInfo;
    EXPECT_EQ(gi.frameClass, VARVAR);
    EXPECT_EQ(gi.absBorderLead, 0);
    ASSERT_EQ(gi.numRelLead, 1);
    EXPECT_EQ(gi.relBordersLead[0], 6);
    EXPECT_EQ(gi.absBorderTrail, 19);
    ASSERT_EQ(gi.numRelTrail, 1);
    EXPECT_EQ(gi.relBordersTrail[0], 6);
    EXPECT_EQ(borders(f), (std::vector<int>{0, 6, 13, 19}));
}

// A transient right after the border carried from the last frame: the lead-in is too short for an
// envelope, so that border starts the transient's envelope. No pointer is sent (one naming the next
// envelope would make a decoder start new sinusoids after the onset), and the noise border sits
// before the last envelope, where a decoder reading no pointer puts it.
TEST(FrameGrid, VarvarTransientMergedIntoTheCarriedBorder)
{
    Gen gen;
    FrameGridGen* g = gen.g;
    g->prevFrameClass = FIXVAR;
    g->followBorders[0] = 3;
    g->followFreqRes[0] = 0;
    g->numFollowBorders = g->numFollowFreqRes = 1;
    g->fillFollow = 0;
    const SbrFrameGrid& f = gen.frame(0, 1);
    const SbrGridInfo& gi = *g->gridInfo;
    EXPECT_EQ(gi.frameClass, VARVAR);
    EXPECT_EQ(borders(f), (std::vector<int>{3, 6, 10, 16}));
    EXPECT_EQ(gi.pointer, 0);
    EXPECT_EQ(f.shortenedEnvelope, 0);
    EXPECT_EQ(noiseBorders(f), (std::vector<int>{3, 10, 16}));
}

// Without its pointer a transient frame keeps its borders; nothing is shortened and the noise border
// moves to where a decoder reading no pointer puts it (before the last envelope).
TEST(FrameGrid, DroppedPointerKeepsTheBorders)
{
    Gen gen;
    const std::vector<int> before = borders(gen.frame(5, 1));
    ASSERT_EQ(gen.g->gridInfo->frameClass, FIXVAR);
    ASSERT_NE(gen.g->gridInfo->pointer, 0);
    const SbrFrameGrid& f = *dropTransientPointer(gen.g);
    EXPECT_EQ(gen.g->gridInfo->pointer, 0);
    EXPECT_EQ(borders(f), before);
    EXPECT_EQ(f.shortenedEnvelope, 0);
    ASSERT_EQ(f.numNoiseEnvelopes, 2);
    EXPECT_EQ(f.noiseBorders[1], f.borders[f.numEnvelopes - 1]);
}

// A transient found at one frame's end starts an envelope of the next frame, which may point at a
// transient of its own (a tone switched on at one frame's end and off near the next one's): the carried
// envelope is marked whatever the pointer names, so that the onset's click is judged as a click there.
TEST(FrameGrid, CarriedTransientMarkedBesideTheFramesOwn)
{
    const struct
    {
        int firstPosition, firstTransient, position, transient, carried;
    } cases[] = {
        {15, 1, 0, 0, 0},  // VARFIX after it: its pointer names the same envelope
        {15, 1, 15, 1, 0}, // VARVAR pointing at its own transient at the frame's end
        {15, 1, 6, 1, 0},  // VARVAR pointing at its own transient inside the frame
        {15, 1, 0, 1, 0},  // the frame's transient merged into the carried border
        {6, 1, 0, 0, -1},  // the last frame's transient lay inside that frame
        {6, 1, 15, 1, -1},
        {0, 0, 6, 1, -1}, // none in the last frame
    };
    for (const auto& c : cases)
    {
        Gen gen;
        gen.frame(c.firstPosition, c.firstTransient);
        const SbrFrameGrid& f = gen.frame(c.position, c.transient);
        SCOPED_TRACE(::testing::Message() << "after " << c.firstPosition << "/" << c.firstTransient << ", "
                                          << c.position << "/" << c.transient);
        EXPECT_EQ(f.carriedTransient, c.carried);
        if (c.carried >= 0)
        {
            EXPECT_EQ(f.borders[c.carried], 3);
        }
        // Dropping the pointer keeps the mark.
        EXPECT_EQ(dropTransientPointer(gen.g)->carriedTransient, c.carried);
    }
    Gen fixed(1, 2);
    fixed.frame(15, 1);
    EXPECT_EQ(fixed.frame(6, 1).carriedTransient, -1);
}

// Over long random sequences every grid stays within what the payload can carry.
TEST(FrameGrid, RandomSequencesStayCodable)
{
    for (int seed = 0; seed < 20; ++seed)
    {
        Gen gen;
        std::mt19937 rng(seed);
        for (int frame = 0; frame < 300; ++frame)
        {
            const int transient = rng() % 3 == 0;
            const int position = transient ? static_cast<int>(rng() % 16) : static_cast<int>(rng() % 2);
            const SbrFrameGrid& f = gen.frame(position, transient);
            const SbrGridInfo& gi = *gen.g->gridInfo;
            SCOPED_TRACE(::testing::Message() << "seed " << seed << " frame " << frame);
            ASSERT_LE(gen.g->numWorkBorders, 7);
            ASSERT_LE(gen.g->numFollowBorders, 3);
            ASSERT_GE(f.numEnvelopes, 1);
            ASSERT_LE(f.numEnvelopes, 5);
            for (int e = 0; e < f.numEnvelopes; ++e)
                ASSERT_LT(f.borders[e], f.borders[e + 1]);
            auto relOk = [](int r) { return r == 2 || r == 4 || r == 6 || r == 8; };
            switch (gi.frameClass)
            {
            case FIXVAR:
                ASSERT_GE(gi.absBorder, 16);
                ASSERT_LE(gi.absBorder, 19);
                for (int i = 0; i < gi.numRelBorders; ++i)
                    ASSERT_TRUE(relOk(gi.relBorders[i]));
                break;
            case VARFIX:
                ASSERT_GE(gi.absBorder, 0);
                ASSERT_LE(gi.absBorder, 3);
                for (int i = 0; i < gi.numRelBorders; ++i)
                    ASSERT_TRUE(relOk(gi.relBorders[i]));
                break;
            case VARVAR:
                ASSERT_GE(gi.absBorderLead, 0);
                ASSERT_LE(gi.absBorderLead, 3);
                ASSERT_GE(gi.absBorderTrail, 16);
                ASSERT_LE(gi.absBorderTrail, 19);
                ASSERT_LE(gi.numRelLead + gi.numRelTrail, 3);
                for (int i = 0; i < gi.numRelLead; ++i)
                    ASSERT_TRUE(relOk(gi.relBordersLead[i]));
                for (int i = 0; i < gi.numRelTrail; ++i)
                    ASSERT_TRUE(relOk(gi.relBordersTrail[i]));
                break;
            default:
                break;
            }
            if (gi.frameClass != FIXFIX && gi.frameClass != VARFIX)
            {
                // The transient border (frame offset 4 + position) is a border of the frame or beyond it,
                // and the pointer fits its field (log2 of the envelope count + 1, rounded up).
                ASSERT_GE(gi.pointer, 0);
                ASSERT_LE(gi.pointer, f.numEnvelopes);
            }
        }
    }
}

} // namespace
