/*
 * Runs the program and turns an escaping exception into one error line and exit status 1.
 */
#include <cstdlib>
#include <exception>
#include <string>

#include "OstrelCore/Console.h"
#include "lumbrac/Lumbrac.h"

int main() {
  try {
    lumbrac::Lumbrac::main();
  } catch (const std::exception& e) {
    ostrel::printErrorLine(e.what());
    return 1;
  } catch (...) {
    ostrel::printErrorLine("unknown error");
    return 1;
  }
  return 0;
}
