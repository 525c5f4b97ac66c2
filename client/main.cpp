// mirel_desktop: the desktop client's entry point.
#include "programSteps.h"
#include "startup.h"

int main(int argc, char **argv)
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    mirel::ProgramSteps steps(argc, argv);
    return mirel::runMain(&steps, args);
}
