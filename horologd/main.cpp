// The horologd program: all of it is in horologd_core.
#include "horologd.h"

int main(int argc, char **argv)
{
    return horologd_main(argc, argv);
}
