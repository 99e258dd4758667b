/*
 * Passes control to the service's start-up and returns its exit status.
 */
#include "saffrin/SaffrinRuntime.h"

int main() { return saffrin::saffrinMain(); }
