// The listener's maker of audio services: one SPSPipeReceptor per request, with its encoder opened.
#pragma once

#include "AudioEncoder.h"
#include "ListenerThread.h"

// The audio encoder this build links; incomplete when it has none.
EncoderEntryPoints BuiltInEncoder();

// A factory over the given encoder; with an incomplete one every audio request is refused (logged).
AudioServiceFactory MakeAudioServiceFactory(const EncoderEntryPoints& encoder);
