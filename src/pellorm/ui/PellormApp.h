// The program with its windows: the launcher, then one wizard run.
#pragma once

// advice: what the line says works without a display, when none can be opened.
int RunPellormApp(int argc, char** argv, const char* advice);
