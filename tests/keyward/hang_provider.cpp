// A provider library for the agent's scenarios whose entry point never returns, like
// a token that hangs: C_GetFunctionList sleeps for good.
#include <unistd.h>

extern "C" __attribute__((visibility("default"))) unsigned long C_GetFunctionList(void **)
{
    for (;;)
        pause();
}
