// The program with its windows: the launcher, then one wizard run.
#pragma once

int RunPellormApp(int argc, char** argv);
