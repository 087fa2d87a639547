#include <cstdio>

#include "version.h"

int main(int argc, char **argv)
{
  (void) argc;
  (void) argv;
  std::fputs(version().c_str(), stdout);
  return 0;
}
