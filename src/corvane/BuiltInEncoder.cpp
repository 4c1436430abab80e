#include "AudioServiceFactory.h"

EncoderEntryPoints BuiltInEncoder()
{
    // The encoder's entry points join here once its top level is part of the build.
    return EncoderEntryPoints{};
}
