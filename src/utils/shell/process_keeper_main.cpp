/*
 * Passes its arguments to runProcessKeeper, which may end the process without returning.
 */
#include "utils/shell/process_keeper.h"

int main(int argc, char** argv)
{
    return tallisk::runProcessKeeper(argc, argv);
}
