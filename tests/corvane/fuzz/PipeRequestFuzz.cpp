// The broker's CreateDataPipe request, from any text: a request taken holds only values the mux can
// serve, and written back as a request of our own it reads to the same settings.
#include "AATMuxThread.h"
#include "FuzzSupport.h"
#include "PipeRequest.h"

#include <string>

namespace
{
// Turns a parsed request back into request text, so that the caller can parse it a second time.
// The values go in by number or fixed word without escaping, which works because no free text is
// among them.
std::string Write(const PipeRequest& r)
{
    const DataPipeSettings& s = r.data;
    std::string t = std::string("<CreateDataPipe type=\"") + (r.audio ? "audio" : "data") + "\"";
    if (r.audio)
        t += " genreID=\"" + std::to_string(r.stream.genreID) + "\"";
    t += "><ca>" + std::string(s.ca ? "true" : "false") + "</ca><caLevel>" + std::to_string(s.caLevel) +
         "</caLevel>";
    if (r.audio)
    {
        // Audio channels count from 0 in the request and from 1 in the text, so coreChannel 0 is
        // written as channelID="1". The data branch writes its channel unchanged, so the two must
        // not be made alike.
        const AudioPipeRequest& a = r.stream;
        t += "<Source protocol=\"Default\"/><AudioConfig programID=\"" + std::to_string(a.programID) +
             "\" codecMode=\"" + std::to_string(a.codecMode) + "\"><stream type=\"core\" channelID=\"" +
             std::to_string(a.coreChannel + 1) + "\" pduSize=\"" + std::to_string(a.corePduSize) + "\"/>";
        // Channel -1 with size 0 stands for no enhanced stream and is left out. If just one of the
        // two differs, the element is still written, for example channel -1 with a size as
        // channelID="0", so that the second parse sees the same pair.
        if (a.enhancedChannel != -1 || a.enhancedPduSize != 0)
            t += "<stream type=\"enhanced\" channelID=\"" + std::to_string(a.enhancedChannel + 1) +
                 "\" pduSize=\"" + std::to_string(a.enhancedPduSize) + "\"/>";
        return t + "</AudioConfig></CreateDataPipe>";
    }
    // Only streamType 0 becomes Standard-Packet, and every other value becomes Stream. Since Same
    // compares streamType, the parse has to give back the very number it gave before. Priority is
    // a constant here and is not compared.
    return t + "<DataConfig><ChannelID>" + std::to_string(s.channel) + "</ChannelID><BW>" +
           std::to_string(s.bw) + "</BW><Intrlv>" + std::to_string(s.interleaving) + "</Intrlv><Parity>" +
           std::to_string(s.parity) + "</Parity><Priority>0</Priority><qosType>" +
           (s.streamType == 0 ? "Standard-Packet" : "Stream") + "</qosType><DestinationService>" +
           std::to_string(s.port) + "</DestinationService></DataConfig></CreateDataPipe>";
}

// Compares both halves whatever the kind of pipe. A value that the first parse kept in a half
// Write does not put out, such as a genre on a data pipe, therefore shows as a difference. A new
// field needs a place both here and in Write.
bool Same(const PipeRequest& a, const PipeRequest& b)
{
    const DataPipeSettings &x = a.data, &y = b.data;
    const AudioPipeRequest &p = a.stream, &q = b.stream;
    return a.audio == b.audio && x.channel == y.channel && x.bw == y.bw && x.port == y.port &&
           x.interleaving == y.interleaving && x.parity == y.parity && x.streamType == y.streamType &&
           x.ca == y.ca && x.caLevel == y.caLevel && p.programID == q.programID &&
           p.codecMode == q.codecMode && p.genreID == q.genreID && p.ca == q.ca &&
           p.coreChannel == q.coreChannel && p.corePduSize == q.corePduSize &&
           p.enhancedChannel == q.enhancedChannel && p.enhancedPduSize == q.enhancedPduSize;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    PipeRequest request;
    std::string reason;
    if (!ParsePipeRequest(reinterpret_cast<const char*>(data), size, request, reason))
        return 0;
    Require(reason.empty());
    const DataPipeSettings& s = request.data;
    Require(s.caLevel >= 0 && s.caLevel <= 255);
    if (request.audio)
    {
        const AudioPipeRequest& a = request.stream;
        // The core stream is required, so its channel starts at 0, while the enhanced one below
        // may also be -1 for none. Both are indexes counted from 0 and must stay under kChannels.
        Require(a.coreChannel >= 0 && a.coreChannel < AATMuxThread::kChannels && a.corePduSize > 0);
        Require(a.enhancedChannel >= -1 && a.enhancedChannel < AATMuxThread::kChannels);
        Require(a.ca == s.ca);
    }
    else
    {
        // A data pipe may not use channel 0, unlike an audio stream, whose first channel is 0.
        Require(s.channel >= 1 && s.channel < AATMuxThread::kChannels);
        // The lower bound is tested first, so the cast to size_t never sees a negative width.
        Require(s.bw >= 1 && static_cast<size_t>(s.bw) <= AATMuxThread::kScratchSize);
        Require(s.port >= 1 && s.port <= 0xFFFF);
        // A data pipe without conditional access must carry level 0; for audio only the range and
        // the equal ca flags are checked.
        Require(s.caLevel == 0 || s.ca);
    }
    const std::string written = Write(request);
    PipeRequest again;
    Require(ParsePipeRequest(written.data(), written.size(), again, reason) && Same(request, again));
    return 0;
}
