// corvane: the real-time multiplexer, run headless.
#include "Corvane.h"

int main()
{
    CCorvaneApp app;
    return app.Run();
}
