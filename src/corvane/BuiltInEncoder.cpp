/*
 * Fills the table with the linked encoder's four functions, optional flush included.
 */
#include "AudioServiceFactory.h"
#include "encoder/api/EncoderApi.h"

EncoderEntryPoints BuiltInEncoder()
{
    EncoderEntryPoints api;
    api.open = encoderOpen;
    api.encode = encoderEncode;
    api.close = encoderClose;
    api.flush = encoderFlush;
    return api;
}
