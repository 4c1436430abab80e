#pragma once

// Channel-element layout of one coded stream, as the core coder's set-up fills it.
enum ElementKind
{
    ELEMENT_SINGLE = 0,
    ELEMENT_PAIR = 1,
    ELEMENT_LFE = 3
};

struct ElementInfo
{
    int channels;
    int firstChannel;
    int secondChannel;
    float bitRateShare;
    int bitRate;
    int kind;
};

struct ElementConfig
{
    int channelMode;
    int inputChannels;
    int codedChannels;
    int elementCount;
    ElementInfo elements[2];
    int bitsPerFrame;
    int codedChannelsFromKinds;
};
