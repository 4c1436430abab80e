/*
 * Turns the position of a transient into the time borders of a frame's envelopes and into the grid
 * info that codes them. computeFrameGrid picks the frame class from the last class and the
 * transient flag, lays out borders in the work lists and splits them at the frame end. What lies
 * beyond goes into the follow lists, from which a next frame with a variable start takes its first
 * borders. The grid handed out is rebuilt from the coded info, not from the work lists, so the two
 * agree. Frames therefore have to be computed in order, once each, on the same generator.
 */
#include "FrameGrid.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace
{

const ErrorRecord kError = ENCODER_ERROR_RECORD;

// Even envelope length: 2 x floor(0.5 x (trunc(x / c) - 2)) + 2.
int evenLength(int x, int c)
{
    // The inner division is between integers: 15 over 2 gives 7, floor(2.5) gives 2, and the
    // length is 6. A quotient of 1 gives 0, which splitCount turns down.
    return 2 * static_cast<int>(std::floor(0.5 * (x / c - 2))) + 2;
}

// Smallest count c >= 2 whose c - 1 steps of min(cap, evenLength(span, c)) bring span within maxLength;
// the step is returned in *step.
int splitCount(int span, int cap, int maxLength, int* step)
{
    // A span of 20 with cap 8 and limit 12 takes one step of 8 and leaves 12. A span of 23 would
    // leave 15 that way, so it goes on to c = 3, where two steps of 6 leave 11.
    for (int c = 2; c < 16; ++c)
    {
        const int b = std::min(cap, evenLength(span, c));
        if (b > 0 && span - (c - 1) * b <= maxLength)
        {
            *step = b;
            return c;
        }
    }
    *step = 2;
    return 1 + (span - maxLength + 1) / 2; // not reached within the configured limits
}

int calcFrameClass(int previous, int transient)
{
    // How a frame starts has to match how the last one ended, and FIXFIX and VARFIX both end on
    // the fixed border. A transient makes the end variable, so that its envelopes may run past the
    // frame end.
    if (previous == FIXFIX || previous == VARFIX)
        return transient ? FIXVAR : FIXFIX;
    return transient ? VARVAR : VARFIX;
}

// Borders before the transient (FIXVAR).
void fillBeforeTransient(FrameGridGen* g, int first, int frameStart)
{
    // With frameStart 0 and the transient at 19, one border goes in at 11, which leaves envelopes
    // of 11 and 8 slots. The frame start is not in the list, since a FIXVAR grid implies it.
    const int u = first - frameStart;
    if (u <= g->maxEnvLength)
        return;
    int b;
    const int c = splitCount(u, 8, g->maxEnvLength, &b);
    for (int i = 1; i < c; ++i)
    {
        prependInt(g->workBorders, &g->numWorkBorders, first - i * b);
        prependInt(g->workFreqRes, &g->numWorkFreqRes, g->freqResFill);
    }
}

// Borders after the transient section up to the end of the next frame; returns X.
int completeAfterTransient(FrameGridGen* g, int last, int frameStart, int numSlots, int maxAfter)
{
    // Reaches through the next frame because that frame, if it has no transient of its own, is
    // coded from these borders. X is the number of pieces the span is cut into, so X - 1 borders
    // are added; splitForNextFrame needs it to tell them from the transient's own.
    const int v = frameStart + 2 * numSlots - last;
    if (v <= g->maxEnvLength)
        return 1;
    int d;
    const int x = splitCount(v, maxAfter, g->maxEnvLength, &d);
    for (int i = 1; i < x; ++i)
    {
        appendInt(g->workBorders, &g->numWorkBorders, last + i * d);
        appendInt(g->workFreqRes, &g->numWorkFreqRes, g->freqResTrail);
    }
    return x;
}

// Leading borders of a VARVAR frame from the previous frame's follow lists; returns the leading count.
int fillLeadingBorders(FrameGridGen* g, int first)
{
    // Gives up the borders that only filled out the span after the last transient, as this frame
    // lays out its own. With fillFollow at 0 or below the list is left whole here.
    if (g->fillFollow > 0)
    {
        g->numFollowBorders = std::min(g->numFollowBorders, g->fillFollow);
        g->numFollowFreqRes = std::min(g->numFollowFreqRes, g->fillFollow);
    }
    // Carried borders beyond the new transient go too, but the first stays whatever its place: the
    // last frame ended there.
    while (g->numFollowBorders > 1 && g->followBorders[g->numFollowBorders - 1] > first)
    {
        --g->numFollowBorders;
        --g->numFollowFreqRes;
    }
    const int kept = g->numFollowBorders;
    int leading = kept - 1;
    const int gap = first - g->followBorders[kept - 1];
    // The fill borders added here are not counted in leading, so encodeGridInfo codes them from
    // the trailing side.
    if (gap > g->maxEnvLength)
    {
        int b;
        const int n = splitCount(gap, 8, g->maxEnvLength, &b);
        for (int i = 1; i < n; ++i)
        {
            prependInt(g->workBorders, &g->numWorkBorders, first - i * b);
            prependInt(g->workFreqRes, &g->numWorkFreqRes, g->freqResFill);
        }
        prependInts(g->workBorders, &g->numWorkBorders, g->followBorders, kept);
        prependInts(g->workFreqRes, &g->numWorkFreqRes, g->followFreqRes, kept);
    }
    else if (gap < g->minEnvLength)
    {
        // The last carried border is too near the transient for an envelope of its own. It is left
        // out, and the envelope before it runs on up to the transient.
        if (kept > 1)
        {
            prependInts(g->workBorders, &g->numWorkBorders, g->followBorders, kept - 1);
            prependInts(g->workFreqRes, &g->numWorkFreqRes, g->followFreqRes, kept - 1);
            --leading;
        }
        else
        {
            // The one carried border cannot go, as the last frame ended on it, so the transient's
            // border gives way. With 2 carried over and the transient at 4, the borders 4, 6, 10
            // become 2, 6, 10.
            for (int i = 1; i < g->numWorkBorders; ++i)
                g->workBorders[i - 1] = g->workBorders[i];
            for (int i = 1; i < g->numWorkFreqRes; ++i)
                g->workFreqRes[i - 1] = g->workFreqRes[i];
            --g->numWorkBorders;
            --g->numWorkFreqRes;
            prependInt(g->workBorders, &g->numWorkBorders, g->followBorders[0]);
            prependInt(g->workFreqRes, &g->numWorkFreqRes, g->followFreqRes[0]);
        }
    }
    else
    {
        prependInts(g->workBorders, &g->numWorkBorders, g->followBorders, kept);
        prependInts(g->workFreqRes, &g->numWorkFreqRes, g->followFreqRes, kept);
    }
    return leading;
}

// Carries the borders from the frame end on into the next frame; returns f.
int splitForNextFrame(FrameGridGen* g, int tranBorder, int frameStart, int numSlots, int x, int* t)
{
    // Finds the first border at or past the frame end, which becomes this frame's last. With 16
    // slots, frameStart 0 and borders 12, 14, 18, 24, f is 2 and the next frame is handed 2 and 8.
    int f = 0;
    while (f < g->numWorkBorders - 1 && g->workBorders[f] < frameStart + numSlots)
        ++f;
    int ti = 0;
    while (ti < g->numWorkBorders - 1 && g->workBorders[ti] < tranBorder)
        ++ti;
    *t = ti;
    g->numFollowBorders = 0;
    g->numFollowFreqRes = 0;
    for (int i = f; i < g->numWorkBorders && g->numFollowBorders < 5; ++i)
    {
        // Entry f goes along as well: it ends this frame and starts the next.
        g->followBorders[g->numFollowBorders++] = g->workBorders[i] - numSlots;
        g->followFreqRes[g->numFollowFreqRes++] = g->workFreqRes[i];
    }
    // The transient's index in the follow list, negative where it lies before the border this
    // frame ends on.
    g->tranFollow = ti - f;
    // Counts the carried borders that are not fill. In the example above X is 2, so 4 - 2 - 2 + 1
    // = 1: the 2 belongs to the transient section and the 8 is fill.
    g->fillFollow = g->numWorkBorders - f - x + 1;
    return f;
}

void encodeGridInfo(FrameGridGen* g, int frameClass, const int* b, const int* r, int f, int t, int leading,
                    int numBorders)
{
    SbrGridInfo* gi = g->gridInfo;
    switch (frameClass)
    {
    case FIXVAR:
        // Lengths and resolutions are coded backwards from the end border. The envelope from the
        // frame start comes last and has no entry in r, hence freqResFill.
        gi->absBorder = b[f];
        gi->numRelBorders = std::min(f, 3);
        for (int i = 0; i < gi->numRelBorders; ++i)
            gi->relBorders[i] = b[f - i] - b[f - i - 1];
        for (int i = 0; i < gi->numRelBorders; ++i)
            gi->freqResVar[i] = r[f - 1 - i];
        gi->freqResVar[gi->numRelBorders] = g->freqResFill;
        // Counts back from the end border. With f = 3 and t = 0 it is 4, and gridInfoToFrameGrid
        // turns that into 4 + 1 - 4 = 1, the envelope starting at the transient.
        gi->pointer = f - t + 1;
        break;
    case VARFIX:
        gi->absBorder = b[0];
        gi->numRelBorders = std::min(numBorders - 1, 3);
        for (int i = 0; i < gi->numRelBorders; ++i)
            gi->relBorders[i] = b[i + 1] - b[i];
        for (int i = 0; i <= gi->numRelBorders; ++i)
            gi->freqResVar[i] = r[i];
        // Counted from the front here, with 0 for a transient that did not carry over into this
        // frame.
        gi->pointer = t >= 0 ? t + 1 : 0;
        break;
    case VARVAR:
        gi->absBorderLead = b[0];
        gi->absBorderTrail = b[f];
        gi->numRelLead = std::clamp(leading, 0, 3);
        for (int i = 0; i < gi->numRelLead; ++i)
            gi->relBordersLead[i] = b[i + 1] - b[i];
        // Lead and trail share at most three relative borders. The envelope between them needs no
        // length, as the two sides fix it.
        gi->numRelTrail = std::clamp(f - 1 - leading, 0, 3 - gi->numRelLead);
        for (int i = 0; i < gi->numRelTrail; ++i)
            gi->relBordersTrail[i] = b[f - i] - b[f - i - 1];
        for (int i = 0; i < f && i < 5; ++i)
            gi->freqResVarvar[i] = r[i];
        gi->pointer = f - t + 1;
        break;
    default:
        break;
    }
}

void gridInfoToFrameGrid(const FrameGridGen* g, SbrFrameGrid* fg)
{
    const SbrGridInfo* gi = g->gridInfo;
    const int start = gi->frameStart;
    const int end = gi->frameStart + gi->numTimeSlots;
    *fg = SbrFrameGrid{};
    if (gi->frameClass == FIXFIX)
    {
        const int n = gi->numEnvFixfix;
        fg->numEnvelopes = n;
        // The last border comes from the slot count, not from the even step: four envelopes over
        // 15 slots start at 0, 4, 8 and 12 and end at 15.
        for (int i = 0; i <= n; ++i)
            fg->borders[i] = start + (i == n ? gi->numTimeSlots : i * (16 / n));
        for (int i = 0; i < n; ++i)
            fg->freqRes[i] = g->freqResFixfix != 0 ? 1 : 0;
        fg->numNoiseEnvelopes = n == 1 ? 1 : 2;
        fg->noiseBorders[0] = start;
        if (n == 1)
            fg->noiseBorders[1] = end;
        else
        {
            fg->noiseBorders[1] = start + 8;
            fg->noiseBorders[2] = end;
        }
        return;
    }
    // Chooses where the second noise envelope starts: 1 for the transient's border, -1 for the end
    // of the first envelope, 0 for the start of the last.
    int pointerForNoise;
    switch (gi->frameClass)
    {
    case FIXVAR:
        fg->numEnvelopes = gi->numRelBorders + 1;
        fg->borders[0] = start;
        fg->borders[fg->numEnvelopes] = gi->absBorder;
        for (int i = 0; i < gi->numRelBorders; ++i)
            fg->borders[fg->numEnvelopes - 1 - i] = fg->borders[fg->numEnvelopes - i] - gi->relBorders[i];
        for (int i = 0; i < fg->numEnvelopes; ++i)
            fg->freqRes[i] = gi->freqResVar[fg->numEnvelopes - 1 - i];
        fg->shortenedEnvelope = gi->pointer != 0 ? fg->numEnvelopes + 1 - gi->pointer : 0;
        pointerForNoise = gi->pointer > 1 ? 1 : 0;
        break;
    case VARFIX:
        fg->numEnvelopes = gi->numRelBorders + 1;
        fg->borders[0] = gi->absBorder;
        for (int i = 0; i < gi->numRelBorders; ++i)
            fg->borders[i + 1] = fg->borders[i] + gi->relBorders[i];
        fg->borders[fg->numEnvelopes] = end;
        for (int i = 0; i < fg->numEnvelopes; ++i)
            fg->freqRes[i] = gi->freqResVar[i];
        // A pointer of 1 names the frame's first envelope, index 0, which reads the same here as
        // no pointer; just the noise split tells the two apart.
        fg->shortenedEnvelope = gi->pointer > 1 ? gi->pointer - 1 : 0;
        pointerForNoise = gi->pointer > 1 ? 1 : (gi->pointer == 0 ? -1 : 0);
        break;
    default: // VARVAR
        fg->numEnvelopes = gi->numRelLead + gi->numRelTrail + 1;
        fg->borders[0] = gi->absBorderLead;
        for (int i = 0; i < gi->numRelLead; ++i)
            fg->borders[i + 1] = fg->borders[i] + gi->relBordersLead[i];
        fg->borders[fg->numEnvelopes] = gi->absBorderTrail;
        for (int i = 0; i < gi->numRelTrail; ++i)
            fg->borders[fg->numEnvelopes - 1 - i] =
                fg->borders[fg->numEnvelopes - i] - gi->relBordersTrail[i];
        for (int i = 0; i < fg->numEnvelopes; ++i)
            fg->freqRes[i] = gi->freqResVarvar[i];
        fg->shortenedEnvelope = gi->pointer != 0 ? fg->numEnvelopes + 1 - gi->pointer : 0;
        pointerForNoise = gi->pointer > 1 ? 1 : 0;
        break;
    }
    const int n = fg->numEnvelopes;
    fg->noiseBorders[0] = fg->borders[0];
    if (n == 1)
    {
        fg->numNoiseEnvelopes = 1;
        fg->noiseBorders[1] = fg->borders[1];
        return;
    }
    fg->numNoiseEnvelopes = 2;
    int middle;
    if (pointerForNoise > 0)
        middle = fg->borders[fg->shortenedEnvelope];
    else if (pointerForNoise < 0)
        middle = fg->borders[1];
    else
        middle = fg->borders[n - 1];
    fg->noiseBorders[1] = middle;
    fg->noiseBorders[2] = fg->borders[n];
}

} // namespace

void appendInt(int* list, int* count, int value)
{
    list[(*count)++] = value;
}

void prependInt(int* list, int* count, int value)
{
    // Runs from the end so that no entry is overwritten before it has been moved. Like the other
    // list helpers it checks no bounds: the caller's array must have room.
    for (int i = *count; i > 0; --i)
        list[i] = list[i - 1];
    list[0] = value;
    ++*count;
}

void prependInts(int* list, int* count, const int* values, int n)
{
    // Moves the old entries by n in one pass, last first. The values must not lie in the list
    // itself, as they are read after the move.
    for (int i = *count - 1; i >= 0; --i)
        list[i + n] = list[i];
    for (int i = 0; i < n; ++i)
        list[i] = values[i];
    *count += n;
}

const ErrorRecord* createFrameGrid(FrameGridGen** gen, int allowSpread, int numEnvStatic, int staticFraming,
                                   int freqResFill, int freqResTrail, int numTimeSlots, int freqResFixfix)
{
    *gen = nullptr;
    // The static counts are those that divide 16 evenly, as a FIXFIX grid places its borders at
    // multiples of 16 / n.
    if ((numEnvStatic != 1 && numEnvStatic != 2 && numEnvStatic != 4) ||
        (numTimeSlots != 15 && numTimeSlots != 16))
        return &kError;
    FrameGridGen* g = new (std::nothrow) FrameGridGen{};
    if (g == nullptr)
        return &kError;
    g->gridInfo = new (std::nothrow) SbrGridInfo{};
    g->frameGrid = new (std::nothrow) SbrFrameGrid{};
    if (g->gridInfo == nullptr || g->frameGrid == nullptr)
    {
        // Copes with a half-built generator, since deleting a null member does nothing; *gen stays
        // null for the caller.
        destroyFrameGrid(g);
        return &kError;
    }
    g->allowSpread = allowSpread;
    g->numEnvStatic = numEnvStatic;
    g->staticFraming = staticFraming;
    g->freqResFill = freqResFill;
    g->freqResTrail = freqResTrail;
    g->freqResFixfix = freqResFixfix;
    g->gridInfo->numTimeSlots = numTimeSlots;
    g->minEnvLength = 4;
    g->maxEnvLength = 12;
    g->frameOffset = 4;
    g->tranLengths[0] = 0;
    g->tranLengths[1] = 2;
    g->tranLengths[2] = 4;
    g->carriedBorder = -1;
    *gen = g;
    return nullptr;
}

void destroyFrameGrid(FrameGridGen* gen)
{
    if (gen == nullptr)
        return;
    delete gen->gridInfo;
    delete gen->frameGrid;
    delete gen;
}

namespace
{

// The envelope that holds the transient carried over from the last frame: a frame with a transient of
// its own (VARVAR) points at that one only, while the carried one still starts its first envelopes.
void markCarriedTransient(const FrameGridGen* g, SbrFrameGrid* fg)
{
    // Ranges are half-open, so a shared border belongs to the later envelope. A carried border of
    // 3 in a grid of 3, 5, 9, 16 marks envelope 0.
    fg->carriedTransient = -1;
    for (int e = 0; e < fg->numEnvelopes && g->carriedBorder >= 0; ++e)
        if (fg->borders[e] <= g->carriedBorder && g->carriedBorder < fg->borders[e + 1])
            fg->carriedTransient = e;
}

} // namespace

const SbrFrameGrid* computeFrameGrid(FrameGridGen* g, const int* tranInfo, int /*coreCodecType*/)
{
    SbrGridInfo* gi = g->gridInfo;
    const int position = std::clamp(tranInfo[0], 0, 15);
    const int transient = tranInfo[1];
    const int n = gi->numTimeSlots;
    const int s = gi->frameStart;

    // Static framing leaves the transient out of account and starts and ends on fixed borders, so
    // nothing is carried over.
    if (g->staticFraming)
    {
        gi->frameClass = FIXFIX;
        gi->numEnvFixfix = g->numEnvStatic;
        g->prevFrameClass = FIXFIX;
        gridInfoToFrameGrid(g, g->frameGrid);
        return g->frameGrid;
    }
    // Has to be read first: the class, the follow lists and tranFollow still describe the last
    // frame here, and the steps below overwrite them.
    g->carriedBorder = (g->prevFrameClass == FIXVAR || g->prevFrameClass == VARVAR) && g->tranFollow >= 0 &&
                               g->tranFollow < g->numFollowBorders
                           ? g->followBorders[g->tranFollow]
                           : -1;
    const int frameClass = calcFrameClass(g->prevFrameClass, transient);
    g->prevFrameClass = frameClass;
    gi->frameClass = frameClass;

    int tranBorder = 0, first = 0, last = 0, maxAfter = 8;
    if (transient)
    {
        // Caps the step of the borders filled in after the transient section. At position 4, with
        // 16 slots and frameStart 0, the section is 8, 10, 14 and steps of 4 add 18 and 22.
        maxAfter = position < 4 ? 6 : (position < 6 ? 4 : 8);
        tranBorder = g->frameOffset + s + position;
        g->numWorkBorders = 0;
        g->numWorkFreqRes = 0;
        appendInt(g->workBorders, &g->numWorkBorders, tranBorder);
        appendInt(g->workBorders, &g->numWorkBorders, tranBorder + g->tranLengths[1]);
        appendInt(g->workBorders, &g->numWorkBorders, tranBorder + g->tranLengths[1] + g->tranLengths[2]);
        appendInt(g->workFreqRes, &g->numWorkFreqRes, g->tranFreqRes[0]);
        appendInt(g->workFreqRes, &g->numWorkFreqRes, g->tranFreqRes[1]);
        appendInt(g->workFreqRes, &g->numWorkFreqRes, g->freqResTrail);
        first = tranBorder;
        last = g->workBorders[2];
    }

    switch (frameClass)
    {
    case FIXFIX:
        // The position counts even without a transient: any value but 0 splits the frame in two.
        gi->numEnvFixfix = position != 0 ? 2 : 1;
        break;
    case FIXVAR:
    {
        fillBeforeTransient(g, first, s);
        const int x = completeAfterTransient(g, last, s, n, maxAfter);
        int t;
        const int f = splitForNextFrame(g, tranBorder, s, n, x, &t);
        encodeGridInfo(g, FIXVAR, g->workBorders, g->workFreqRes, f, t, 0, g->numWorkBorders);
        break;
    }
    case VARFIX:
        // Coded straight from the follow lists, which stay as they were. The frame after a VARFIX
        // one starts on a fixed border and does not read them.
        encodeGridInfo(g, VARFIX, g->followBorders, g->followFreqRes, 0, g->tranFollow, 0,
                       g->numFollowBorders);
        break;
    default:
    {
        // Must run before splitForNextFrame, which replaces the follow lists that this reads.
        const int leading = fillLeadingBorders(g, first);
        const bool merged = std::find(g->workBorders, g->workBorders + g->numWorkBorders, tranBorder) ==
                            g->workBorders + g->numWorkBorders;
        const int x = completeAfterTransient(g, last, s, n, maxAfter);
        int t;
        const int f = splitForNextFrame(g, tranBorder, s, n, x, &t);
        encodeGridInfo(g, VARVAR, g->workBorders, g->workFreqRes, f, t, leading, g->numWorkBorders);
        // A lead-in too short for an envelope of its own has taken the transient border's place: the
        // transient starts the frame's first envelope, at the border carried from the last frame. The
        // pointer cannot name that envelope, and pointing one envelope later makes a decoder start the
        // tone's sinusoid there and rebuild the onset from the low band; no pointer starts it at once.
        if (merged)
            gi->pointer = 0;
        break;
    }
    }
    gridInfoToFrameGrid(g, g->frameGrid);
    markCarriedTransient(g, g->frameGrid);
    // The grid belongs to the generator and is overwritten by the next call.
    return g->frameGrid;
}

const SbrFrameGrid* dropTransientPointer(FrameGridGen* g)
{
    // FIXFIX codes no pointer. For the other classes the borders and resolutions stay, while the
    // shortened envelope becomes 0 and the noise split may move.
    if (g->gridInfo->frameClass != FIXFIX)
    {
        g->gridInfo->pointer = 0;
        gridInfoToFrameGrid(g, g->frameGrid);
        // The rebuild resets the whole grid, so the carried transient has to be marked again.
        markCarriedTransient(g, g->frameGrid);
    }
    return g->frameGrid;
}
