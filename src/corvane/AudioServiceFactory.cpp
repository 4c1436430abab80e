/*
 * Makes a closure that builds one audio service per request, or returns null when the encoder is
 * incomplete or does not open.
 */
#include "AudioServiceFactory.h"

#include "SPSPipeReceptor.h"
#include "common/Logger.h"

AudioServiceFactory MakeAudioServiceFactory(const EncoderEntryPoints& encoder)
{
    return
        [encoder](const AudioPipeRequest& request, int socket,
                  const std::shared_ptr<std::atomic<bool>>& socketTaken) -> std::unique_ptr<IMuxAudioService>
    {
        if (!encoder.Complete())
        {
            KLOG(LOGX_LEVEL_INFO | LOGX_KIND_ERROR,
                 "audio service SPS-%d refused: no audio encoder in this build", request.programID);
            return nullptr;
        }
        auto receptor = std::make_unique<SPSPipeReceptor>(socket, request, encoder);
        if (!receptor->InitEncoder())
            return nullptr;
        // Handed over only once the encoder is open, so a receptor that failed is destroyed
        // without the flag.
        receptor->SetSocketTakenFlag(socketTaken);
        return receptor;
    };
}
