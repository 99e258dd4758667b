/*
 * Passes the process arguments to runVortel and returns its exit status.
 */
#include "OstrelCore/RuntimeConfig.h"
#include "vortel/VortelRuntime.h"

int main() { return vortel::runVortel(ostrel::processArguments()); }
