/*
 * Serialises one coded SBR frame, field by field, into bit buffers. writeSbrSce and writeSbrCpe
 * clear the payload's counts, write the header part, and then hand over to writeSceData or
 * writeCpeData, which call the part writers in bitstream order. The part writers pass on the
 * counts bitBufferPutBits returns, so writing and counting share one path and cannot drift apart.
 * Values arrive in SbrEnvData already quantised and delta-coded; here they only select codes and
 * field widths. The order of the calls is the format itself, so moving one changes the stream.
 */
#include "PayloadWriter.h"

#include "PanningEncoder.h"
#include "encoder/core/VectorOps.h"

namespace
{

// Code tables start at the most negative value, so value is shifted by lav to index them: with lav
// 12, -12 takes entry 0 and 3 takes entry 15. There is no range check here; a value below -lav
// would read in front of the table.
int putHuff(BitBuffer* buffer, const SbrHuffTable* table, int value)
{
    const int i = value + table->lav;
    return bitBufferPutBits(buffer, table->codes[i], table->lengths[i]);
}

int writeDirections(const SbrEnvData* d, BitBuffer* buffer)
{
    int bits = 0;
    for (int e = 0; e < d->numEnvelopes; ++e)
        bits += bitBufferPutBits(buffer, static_cast<uint32_t>(d->envDeltaDir[e]), 1);
    // A frame has one noise envelope when it has a single envelope and two otherwise;
    // writeSbrNoise derives the count by the same rule, and the two must agree.
    const int noiseEnvelopes = d->numEnvelopes > 1 ? 2 : 1;
    for (int n = 0; n < noiseEnvelopes; ++n)
        bits += bitBufferPutBits(buffer, static_cast<uint32_t>(d->noiseDeltaDir[n]), 1);
    return bits;
}

int writeInvf(const SbrEnvData* d, BitBuffer* buffer)
{
    int bits = 0;
    for (int i = 0; i < d->numNoiseBands; ++i)
        bits += bitBufferPutBits(buffer, static_cast<uint32_t>(d->invfMode[i]), 2);
    return bits;
}

// The coupled flag alone does not choose the balance tables: the channel's own balance flag must
// be set too, so a coupled pair can pass 1 for both channels and still code each with its own
// tables.
int writeEnvelopes(const SbrEnvData* d, BitBuffer* buffer, int coupled)
{
    const bool balance = coupled && d->balance;
    const SbrHuffTable* timeTable = balance ? d->envTimeBalance : d->envTime;
    const SbrHuffTable* freqTable = balance ? d->envFreqBalance : d->envFreq;
    const int startBits = balance ? d->startBitsBalance : d->startBits;
    int bits = 0;
    for (int e = 0; e < d->numEnvelopes; ++e)
    {
        const int* v = d->envValues[e];
        int k = 0;
        if (d->envDeltaDir[e] == 0)
        {
            // Coding along frequency has no predecessor for the first band, so its value goes out
            // raw in startBits bits. The mask keeps a negative number's upper bits out of the
            // field: 6 start bits leave a mask of 63.
            bits +=
                bitBufferPutBits(buffer, static_cast<uint32_t>(v[0]) & ((1u << startBits) - 1u), startBits);
            k = 1;
        }
        const SbrHuffTable* table = d->envDeltaDir[e] == 0 ? freqTable : timeTable;
        // Along time every band is a delta, so k still is 0 here; along frequency the loop goes on
        // from band 1.
        for (; k < d->valuesPerEnvelope[e]; ++k)
            bits += putHuff(buffer, table, v[k]);
    }
    return bits;
}

int writeAddHarmonics(const SbrEnvData* d, BitBuffer* buffer)
{
    int bits = bitBufferPutBits(buffer, d->addHarmonicFlag ? 1u : 0u, 1);
    if (d->addHarmonicFlag)
        for (int i = 0; i < d->numAddHarmonicBands; ++i)
            bits += bitBufferPutBits(buffer, d->addHarmonic[i] ? 1u : 0u, 1);
    return bits;
}

// writeSaPanData runs in a counting pass as well, since the size of the extension is known only
// once its bits exist. Its -1 is turned into 0, which writeSbrExtension writes as a lone cleared
// flag.
int writeExtendedData(SbrEncoder* enc, BitBuffer* buffer)
{
    if (enc->panning == nullptr)
        return bitBufferPutBits(buffer, 0, 1);
    const int produced = writeSaPanData(enc->panning, enc->control->sendHeader);
    return writeSbrExtension(buffer, enc->panning->bitBuffer, produced > 0 ? produced : 0);
}

int writeHeaderPart(SbrEncoder* enc, PayloadBuffers* out)
{
    out->crcFlag = enc->control->crcFlag;
    out->crcFlag2 = enc->control->crcFlag;
    int bits;
    if (enc->control->sendHeader)
        bits = bitBufferPutBits(out->buffer, 1, 1) + writeSbrHeader(enc->header, out->buffer);
    else
        bits = bitBufferPutBits(out->buffer, 0, 1);
    // The flag bit is included, so headerBits is 1 in a frame that carries no header.
    out->headerBits = bits;
    return bits;
}

int writeSceData(SbrEncoder* enc, BitBuffer* buffer, int coreCodecType)
{
    const SbrEnvData* d = &enc->channel[0]->envData;
    int bits = bitBufferPutBits(buffer, 0, 1); // bs_data_extra
    if (!enc->standardLayout)
        bits += bitBufferPutBits(buffer, 1, 1); // the compact layout's fixed bit
    bits += writeSbrGrid(d, buffer, coreCodecType);
    bits += writeDirections(d, buffer);
    bits += writeInvf(d, buffer);
    bits += writeEnvelopes(d, buffer, 0);
    bits += writeSbrNoise(d, buffer, 0);
    bits += writeAddHarmonics(d, buffer);
    bits += writeExtendedData(enc, buffer);
    return bits;
}

// Returns the bits of the first buffer; *second receives those of the second.
int writeCpeData(SbrEncoder* enc, BitBuffer* first, BitBuffer* secondBuffer, int* second, int coreCodecType)
{
    const SbrEnvData* d0 = &enc->channel[0]->envData;
    const SbrEnvData* d1 = &enc->channel[1]->envData;
    const bool split = enc->common->splitStream != 0;
    BitBuffer* other = split ? secondBuffer : first;
    int bits = 0, bits2 = 0;
    // Without a split this is another name for bits, so everything lands in the returned count and
    // *second becomes 0.
    int& otherBits = split ? bits2 : bits;
    bits += bitBufferPutBits(first, 0, 1); // bs_data_extra
    bits += bitBufferPutBits(first, enc->header->coupling ? 1u : 0u, 1);
    if (enc->header->coupling)
    {
        // A coupled pair sends only channel 0's grid and inverse filtering modes. Channel 1's
        // directions, envelopes and noise are read against that grid, so its envelope count has to
        // match.
        bits += writeSbrGrid(d0, first, coreCodecType);
        bits += writeDirections(d0, first);
        otherBits += writeDirections(d1, other);
        bits += writeInvf(d0, first);
        bits += writeEnvelopes(d0, first, 1);
        bits += writeSbrNoise(d0, first, 1);
        otherBits += writeEnvelopes(d1, other, 1);
        otherBits += writeSbrNoise(d1, other, 1);
    }
    else
    {
        // Uncoupled channels each send a full set, interleaved kind by kind rather than one
        // channel after the other.
        bits += writeSbrGrid(d0, first, coreCodecType);
        bits += writeSbrGrid(d1, first, coreCodecType);
        bits += writeDirections(d0, first);
        bits += writeDirections(d1, first);
        bits += writeInvf(d0, first);
        bits += writeInvf(d1, first);
        bits += writeEnvelopes(d0, first, 0);
        bits += writeEnvelopes(d1, first, 0);
        bits += writeSbrNoise(d0, first, 0);
        bits += writeSbrNoise(d1, first, 0);
    }
    bits += writeAddHarmonics(d0, first);
    otherBits += writeAddHarmonics(d1, other);
    bits += writeExtendedData(enc, first);
    *second = bits2;
    return bits;
}

} // namespace

int writeSbrHeader(const SbrHeaderData* h, BitBuffer* buffer)
{
    int bits = 0;
    bits += bitBufferPutBits(buffer, static_cast<uint32_t>(h->ampRes), 1);
    bits += bitBufferPutBits(buffer, static_cast<uint32_t>(h->startFreq), 4);
    bits += bitBufferPutBits(buffer, static_cast<uint32_t>(h->stopFreq), 4);
    bits += bitBufferPutBits(buffer, static_cast<uint32_t>(h->xoverBand), 3);
    bits += bitBufferPutBits(buffer, 0, 2);
    bits += bitBufferPutBits(buffer, static_cast<uint32_t>(h->headerExtra1), 1);
    bits += bitBufferPutBits(buffer, static_cast<uint32_t>(h->headerExtra2), 1);
    // Each optional group is present only when its flag was written as 1 above.
    if (h->headerExtra1)
    {
        bits += bitBufferPutBits(buffer, static_cast<uint32_t>(h->freqScale), 2);
        bits += bitBufferPutBits(buffer, static_cast<uint32_t>(h->alterScale), 1);
        bits += bitBufferPutBits(buffer, static_cast<uint32_t>(h->noiseBands), 2);
    }
    if (h->headerExtra2)
    {
        bits += bitBufferPutBits(buffer, static_cast<uint32_t>(h->limiterBands), 2);
        bits += bitBufferPutBits(buffer, static_cast<uint32_t>(h->limiterGains), 2);
        bits += bitBufferPutBits(buffer, static_cast<uint32_t>(h->interpolFreq), 1);
        bits += bitBufferPutBits(buffer, static_cast<uint32_t>(h->smoothingMode), 1);
    }
    return bits;
}

int writeSbrGrid(const SbrEnvData* d, BitBuffer* buffer, int /*coreCodecType*/)
{
    const SbrGridInfo* g = d->gridInfo;
    const int slotsEnd = g->frameStart + g->numTimeSlots;
    int bits = bitBufferPutBits(buffer, static_cast<uint32_t>(g->frameClass), 2);
    switch (g->frameClass)
    {
    case FIXFIX:
        // The envelope count travels as its logarithm: 1, 2 and 4 become 0, 1 and 2. It has to be
        // a power of two, as 3 would be written like 4.
        bits += bitBufferPutBits(buffer, static_cast<uint32_t>(ceilLog2(g->numEnvFixfix)), 2);
        bits += bitBufferPutBits(buffer, static_cast<uint32_t>(d->freqResFixfix), 1);
        break;
    case FIXVAR:
    case VARFIX:
    {
        // The variable border is sent as an offset from the frame edge it belongs to, the end for
        // FIXVAR and the start for VARFIX. With frameStart 0 and 16 slots, a FIXVAR border at 18
        // is sent as 2; the field holds 0 to 3.
        const int base = g->frameClass == FIXVAR ? slotsEnd : g->frameStart;
        bits += bitBufferPutBits(buffer, static_cast<uint32_t>(g->absBorder - base), 2);
        bits += bitBufferPutBits(buffer, static_cast<uint32_t>(g->numRelBorders), 2);
        // Relative borders are even distances from 2 to 8, sent as 0 to 3: a distance of 6 gives
        // (6 - 2) / 2 = 2.
        for (int i = 0; i < g->numRelBorders; ++i)
            bits += bitBufferPutBits(buffer, static_cast<uint32_t>((g->relBorders[i] - 2) / 2), 2);
        // The pointer's width follows from the border count, which is why that count is written
        // first: 2 borders take 2 bits, 3 take 3.
        bits += bitBufferPutBits(buffer, static_cast<uint32_t>(g->pointer), ceilLog2(g->numRelBorders + 2));
        // One more envelope than relative borders, hence the inclusive bound.
        for (int i = 0; i <= g->numRelBorders; ++i)
            bits += bitBufferPutBits(buffer, static_cast<uint32_t>(g->freqResVar[i]), 1);
        break;
    }
    default:
    {
        bits += bitBufferPutBits(buffer, static_cast<uint32_t>(g->absBorderLead - g->frameStart), 2);
        bits += bitBufferPutBits(buffer, static_cast<uint32_t>(g->absBorderTrail - slotsEnd), 2);
        bits += bitBufferPutBits(buffer, static_cast<uint32_t>(g->numRelLead), 2);
        bits += bitBufferPutBits(buffer, static_cast<uint32_t>(g->numRelTrail), 2);
        for (int i = 0; i < g->numRelLead; ++i)
            bits += bitBufferPutBits(buffer, static_cast<uint32_t>((g->relBordersLead[i] - 2) / 2), 2);
        for (int i = 0; i < g->numRelTrail; ++i)
            bits += bitBufferPutBits(buffer, static_cast<uint32_t>((g->relBordersTrail[i] - 2) / 2), 2);
        // Both sides' borders count together for the pointer's width and the n + 1 resolution
        // bits.
        const int n = g->numRelLead + g->numRelTrail;
        bits += bitBufferPutBits(buffer, static_cast<uint32_t>(g->pointer), ceilLog2(n + 2));
        for (int i = 0; i <= n; ++i)
            bits += bitBufferPutBits(buffer, static_cast<uint32_t>(g->freqResVarvar[i]), 1);
        break;
    }
    }
    return bits;
}

int writeSbrNoise(const SbrEnvData* d, BitBuffer* buffer, int coupled)
{
    const bool balance = coupled && d->balance;
    const int noiseEnvelopes = d->numEnvelopes > 1 ? 2 : 1;
    int bits = 0;
    for (int n = 0; n < noiseEnvelopes; ++n)
    {
        // Noise values lie in one flat array, the second envelope directly after numNoiseBands
        // values of the first.
        const int* v = d->noiseValues + n * d->numNoiseBands;
        if (d->noiseDeltaDir[n] == 0)
        {
            bits += bitBufferPutBits(buffer, static_cast<uint32_t>(v[0]) & 31u, 5);
            const SbrHuffTable* table = balance ? d->noiseFreqBalance : d->noiseFreq;
            for (int k = 1; k < d->numNoiseBands; ++k)
                bits += putHuff(buffer, table, v[k]);
        }
        else
        {
            const SbrHuffTable* table = balance ? d->noiseTimeBalance : d->noiseTime;
            for (int k = 0; k < d->numNoiseBands; ++k)
                bits += putHuff(buffer, table, v[k]);
        }
    }
    return bits;
}

int sbrExtendedDataSize(int extBits)
{
    // The 2 bits of the extension id count towards the size, which is rounded up: 6 payload bits
    // fit 1 byte, 7 need 2. No payload gives 0, not a byte for the id alone.
    return extBits > 0 ? (extBits + 2 + 7) / 8 : 0;
}

int writeSbrExtension(BitBuffer* buffer, BitBuffer* extension, int extBits)
{
    const int size = sbrExtendedDataSize(extBits);
    if (size == 0)
        return bitBufferPutBits(buffer, 0, 1);
    int bits = bitBufferPutBits(buffer, 1, 1);
    // Sizes up to 14 fit the 4-bit field; 15 there announces a further byte with the remainder, so
    // 20 is sent as 15 and 5. The largest size is 15 + 255 = 270 bytes.
    if (size < 15)
        bits += bitBufferPutBits(buffer, static_cast<uint32_t>(size), 4);
    else
    {
        bits += bitBufferPutBits(buffer, 15, 4);
        bits += bitBufferPutBits(buffer, static_cast<uint32_t>(size - 15), 8);
    }
    bits += bitBufferPutBits(buffer, 0, 2); // bs_extension_id
    // writeSaPanData returns -1 while its buffer still holds bits, so a counting pass has to empty
    // it too.
    if (buffer != nullptr)
        bitBufferCopyBits(buffer, extension, extBits);
    else
        bitBufferReset(extension); // counting: the bits are spent all the same
    bits += extBits;
    // The fill matches the announced size: 20 payload bits and the id make 22, 2 zero bits follow,
    // and the size is 3 bytes.
    const int rest = (2 + extBits) % 8;
    if (rest != 0)
        bits += bitBufferPutBits(buffer, 0, 8 - rest);
    return bits;
}

int writeSbrSce(SbrEncoder* enc, PayloadBuffers* out, int coreCodecType)
{
    // Cleared before the channel check, so an element without its channel reports zero bits rather
    // than the last frame's.
    out->headerBits = 0;
    out->dataBits = 0;
    out->crcFlag = 0;
    if (enc->channel[0] == nullptr)
        return 0;
    const int header = writeHeaderPart(enc, out);
    out->dataBits = writeSceData(enc, out->buffer, coreCodecType);
    return header + out->dataBits;
}

int writeSbrCpe(SbrEncoder* enc, PayloadBuffers* out, int coreCodecType)
{
    out->headerBits = 0;
    out->dataBits = 0;
    out->crcFlag = 0;
    out->dataBits2 = 0;
    out->crcFlag2 = 0;
    if (enc->channel[0] == nullptr || enc->channel[1] == nullptr)
        return 0;
    const int header = writeHeaderPart(enc, out);
    int second = 0;
    out->dataBits = writeCpeData(enc, out->buffer, out->buffer2, &second, coreCodecType);
    out->dataBits2 = second;
    return header + out->dataBits + second;
}

int emitSbrCpe(SbrEncoder* enc, PayloadBuffers* out, int coreCodecType)
{
    return writeSbrCpe(enc, out, coreCodecType);
}

int countSbrCpe(SbrEncoder* enc, PayloadBuffers* out, int coreCodecType)
{
    // Null buffers turn the writers into counters; the pointers are put back afterwards, while the
    // bit counts and CRC flags in out keep the counted frame's values.
    BitBuffer* first = out->buffer;
    BitBuffer* second = out->buffer2;
    out->buffer = nullptr;
    out->buffer2 = nullptr;
    const int bits = writeSbrCpe(enc, out, coreCodecType);
    out->buffer = first;
    out->buffer2 = second;
    return bits;
}
