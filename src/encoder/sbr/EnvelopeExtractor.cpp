#include "EnvelopeExtractor.h"

#include "EnvelopeCoder.h"
#include "PanningEncoder.h"
#include "PayloadWriter.h"
#include "QmfBank.h"

#include <algorithm>
#include <new>
#include <utility>

namespace
{

const ErrorRecord kError = ENCODER_ERROR_RECORD;

float** allocRows(int count, int length)
{
    float** rows = new (std::nothrow) float* [count] {};
    if (rows == nullptr)
        return nullptr;
    for (int i = 0; i < count; ++i)
    {
        rows[i] = new (std::nothrow) float[length]{};
        if (rows[i] == nullptr)
            return rows; // the caller frees what exists
    }
    return rows;
}

void freeRows(float** rows, int count)
{
    if (rows == nullptr)
        return;
    for (int i = 0; i < count; ++i)
        delete[] rows[i];
    delete[] rows;
}

bool rowsComplete(float** rows, int count)
{
    if (rows == nullptr)
        return false;
    for (int i = 0; i < count; ++i)
        if (rows[i] == nullptr)
            return false;
    return true;
}

bool sameGrid(const SbrFrameGrid* a, const SbrFrameGrid* b)
{
    if (a->numEnvelopes != b->numEnvelopes || a->shortenedEnvelope != b->shortenedEnvelope)
        return false;
    for (int i = 0; i <= a->numEnvelopes; ++i)
        if (a->borders[i] != b->borders[i])
            return false;
    for (int i = 0; i < a->numEnvelopes; ++i)
        if (a->freqRes[i] != b->freqRes[i])
            return false;
    return true;
}

} // namespace

const ErrorRecord* createEnvExtractor(SbrEnvExtractor** out, int columns, int channels, int /*bankSpan*/,
                                      int /*slots*/, int slotLength, SbrCommonData* common)
{
    *out = nullptr;
    if (common->coreCodecType != 0 || columns <= 0 || channels <= 0)
        return &kError;
    SbrEnvExtractor* ext = new (std::nothrow) SbrEnvExtractor{};
    if (ext == nullptr)
        return &kError;
    ext->energyReadOffset = 0;
    ext->energyWriteOffset = columns;
    ext->qmfReadOffset = 0;
    ext->qmfWriteOffset = columns / 2;
    ext->columns = columns;
    ext->channels = channels;
    ext->slotLength = slotLength;
    common->qmfBufferSize = (columns + columns / 2) * channels;
    common->tonalityBlockSize = 3 * channels * slotLength;
    const int qmfRows = columns + columns / 2;
    ext->energyRows = allocRows(2 * columns, channels);
    ext->qmfReal = allocRows(qmfRows, channels);
    ext->qmfImag = allocRows(qmfRows, channels);
    ext->bandCompensation = new (std::nothrow) int[SBR_MAX_FREQ_BANDS]{};
    if (!rowsComplete(ext->energyRows, 2 * columns) || !rowsComplete(ext->qmfReal, qmfRows) ||
        !rowsComplete(ext->qmfImag, qmfRows) || ext->bandCompensation == nullptr)
    {
        destroyEnvExtractor(ext);
        return &kError;
    }
    *out = ext;
    return nullptr;
}

int destroyEnvExtractor(SbrEnvExtractor* ext)
{
    if (ext == nullptr)
        return 0;
    freeRows(ext->energyRows, 2 * ext->columns);
    freeRows(ext->qmfReal, ext->columns + ext->columns / 2);
    freeRows(ext->qmfImag, ext->columns + ext->columns / 2);
    delete[] ext->bandCompensation;
    delete ext;
    return 0;
}

void sbrExtractEnvelope(const float* samples, SbrEncoder* enc, int stereoMode, PayloadBuffers* payload)
{
    SbrCommonData* common = enc->common;
    SbrHeaderData* header = enc->header;
    const int coded = enc->channels == 2 && stereoMode != SBR_PANNING ? 2 : 1;

    // 1. QMF analysis of every analysis channel into the rows after the history.
    for (int c = 0; c < enc->analysisChannels; ++c)
    {
        SbrChannel* ch = enc->channel[c];
        SbrEnvExtractor* ext = ch->envExtractor;
        qmfAnalysisFrame(samples + c, enc->inputStride, ext->qmfReal + ext->qmfWriteOffset,
                         ext->qmfImag + ext->qmfWriteOffset, ch->qmf);
    }
    SbrEnvExtractor* ext0 = enc->channel[0]->envExtractor;
    const int columns = ext0->columns;
    const int history = columns / 2;

    // 2. Panning: the encoder sees both channels before channel 0 becomes their mix.
    if (enc->panning != nullptr &&
        (stereoMode == SBR_PANNING || (stereoMode == SBR_COUPLED && common->panningSplit)))
    {
        SbrEnvExtractor* ext1 = enc->channel[1]->envExtractor;
        saPanEncFrame(enc->panning, ext0->qmfImag + history, ext0->qmfReal + history, ext1->qmfImag + history,
                      ext1->qmfReal + history);
        if (stereoMode == SBR_PANNING)
        {
            for (int t = history; t < history + columns; ++t)
                for (int k = 0; k < ext0->channels; ++k)
                {
                    ext0->qmfReal[t][k] = (ext0->qmfReal[t][k] + ext1->qmfReal[t][k]) * 0.5f;
                    ext0->qmfImag[t][k] = (ext0->qmfImag[t][k] + ext1->qmfImag[t][k]) * 0.5f;
                }
        }
    }

    // 3. Energies of the columns that trail the newest by the history length.
    int transientInfo[2][2] = {{0, 0}, {0, 0}};
    for (int i = 0; i < coded; ++i)
    {
        SbrEnvExtractor* ext = enc->channel[i]->envExtractor;
        qmfEnergies(ext->energyRows + ext->energyWriteOffset, ext->qmfReal + ext->qmfReadOffset,
                    ext->qmfImag + ext->qmfReadOffset, ext->channels, columns);
    }

    // 5. Grids.
    const SbrFrameGrid* grid[2] = {nullptr, nullptr};
    grid[0] = computeFrameGrid(enc->channel[0]->gridGen, transientInfo[0], common->coreCodecType);
    enc->channel[0]->envData.gridInfo = enc->channel[0]->gridGen->gridInfo;
    if (coded == 2)
    {
        if (stereoMode == SBR_COUPLED)
        {
            grid[1] = grid[0];
            enc->channel[1]->envData.gridInfo = enc->channel[0]->gridGen->gridInfo;
        }
        else
        {
            grid[1] = computeFrameGrid(enc->channel[1]->gridGen, transientInfo[1], common->coreCodecType);
            enc->channel[1]->envData.gridInfo = enc->channel[1]->gridGen->gridInfo;
            if (!sameGrid(grid[0], grid[1]))
                stereoMode = SBR_LEFT_RIGHT;
        }
    }

    // 6, 8. Per channel: envelope count, the frame's amplitude resolution, values per envelope.
    int values[2][SBR_MAX_ENVELOPES * SBR_MAX_FREQ_BANDS] = {};
    int noise[2][2 * SBR_MAX_NOISE_VALUES] = {};
    for (int i = 0; i < coded; ++i)
    {
        SbrChannel* ch = enc->channel[i];
        SbrEnvData* env = &ch->envData;
        env->numEnvelopes = grid[i]->numEnvelopes;
        const int ampRes =
            env->gridInfo->frameClass == FIXFIX && grid[i]->numEnvelopes == 1 ? 0 : header->ampRes;
        if (env->ampRes != ampRes)
            setEnvCodingTables(env, ch->envCoder, ch->noiseCoder, ampRes, common->coreCodecType);
        env->numNoiseBands = common->numNoiseBands;
        for (int b = 0; b < env->numNoiseBands; ++b)
            env->invfMode[b] = 0;
        for (int e = 0; e < env->numEnvelopes; ++e)
            env->valuesPerEnvelope[e] =
                grid[i]->freqRes[e] ? common->numHighResBands : common->numLowResBands;
    }

    // 10, 11. Noise-floor and envelope coding (each channel on its own).
    static const int kOnes[SBR_MAX_NOISE_VALUES] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    header->coupling = 0;
    for (int i = 0; i < coded; ++i)
    {
        SbrChannel* ch = enc->channel[i];
        SbrEnvData* env = &ch->envData;
        env->balance = 0;
        codeEnvelope(noise[i], kOnes, ch->noiseCoder, env->noiseDeltaDir, 0,
                     grid[i]->numEnvelopes > 1 ? 2 : 1, 0, enc->control->sendHeader);
        codeEnvelope(values[i], grid[i]->freqRes, ch->envCoder, env->envDeltaDir, 0, env->numEnvelopes, 0,
                     enc->control->sendHeader);
    }

    // 12. Run of frames whose first envelope was time coded.
    bool timeCoded = false;
    for (int i = 0; i < coded; ++i)
        timeCoded = timeCoded || enc->channel[i]->envData.envDeltaDir[0] == 1;
    for (int i = 0; i < coded; ++i)
    {
        SbrEnvCoder* coder = enc->channel[i]->envCoder;
        coder->timeCodedRun = timeCoded ? coder->timeCodedRun + 1 : 0;
    }

    // 13. Store the coded frame.
    for (int i = 0; i < coded; ++i)
    {
        SbrEnvData* env = &enc->channel[i]->envData;
        const int* v = values[i];
        for (int e = 0; e < env->numEnvelopes; ++e)
        {
            std::copy(v, v + env->valuesPerEnvelope[e], env->envValues[e]);
            v += env->valuesPerEnvelope[e];
        }
        std::copy(noise[i], noise[i] + 2 * SBR_MAX_NOISE_VALUES, env->noiseValues);
    }

    // 14. Write.
    bitBufferReset(payload->buffer);
    bitBufferReset(payload->buffer2);
    if (coded == 2)
        writeSbrCpe(enc, payload, common->coreCodecType);
    else
        writeSbrSce(enc, payload, common->coreCodecType);

    // 15. Rotate: the newest energies become the next coded frame, the last columns the history.
    for (int i = 0; i < coded; ++i)
    {
        SbrEnvExtractor* ext = enc->channel[i]->envExtractor;
        for (int r = 0; r < columns; ++r)
            std::swap(ext->energyRows[r], ext->energyRows[columns + r]);
    }
    for (int c = 0; c < enc->analysisChannels; ++c)
    {
        SbrEnvExtractor* ext = enc->channel[c]->envExtractor;
        for (int r = 0; r < history; ++r)
        {
            std::swap(ext->qmfReal[r], ext->qmfReal[columns + r]);
            std::swap(ext->qmfImag[r], ext->qmfImag[columns + r]);
        }
    }
    header->prevCoupling = header->coupling;
}
